#pragma once
// The exact pieces of a browser unlock that the web app computes the same
// way: the one-time key pair, the key commitment, the approval link, the
// confirmation code, and the checks on the service's answer to the creation.
#include <optional>
#include <string>
#include <string_view>

#include "api/records.hpp"
#include "vault/crypto.hpp"
#include "vault/encoding.hpp"
#include "vault/shared_values.hpp"

namespace qvl::relay {

using vault::kUnlockEnvelopeType;
using vault::kKeyCommitmentTag;
using vault::kUnlockCodeAlphabet;
using vault::kUnlockCodeTag;

// One per browser unlock, never stored. The secret is kept as drawn
// (X25519 clamps it) and wiped with the record.
struct RelayKeyPair {
    vault::crypto::Key32 secret;
    std::string recipient;  // "age1..." lower case

    static RelayKeyPair generate();
    void wipe() noexcept { secure_zero(secret.data(), secret.size()); }
};

// The keyring a keyring unlock asks for; absent for a personal unlock.
struct KeyringTarget {
    std::string teamId;
    std::string teamName;  // used only when the service names none
    std::string keyring;   // label or id as typed
};

// Unpadded URL-safe Base64 of SHA-256(tag, 0, recipient): 43 characters.
std::string key_commitment(std::string_view recipient);
// "{origin}/cli/unlock/{requestId}#key={recipient}", nothing escaped.
std::string unlock_link(std::string_view origin, std::string_view requestId, std::string_view recipient);
// "ABCD-EFGH" from the alphabet, from SHA-256 over the tag and the fields.
std::string unlock_code(std::string_view requestId, std::string_view recipient);

// 22 ASCII letters or digits.
bool is_request_id(std::string_view text) noexcept;
// 1 to 64 of ASCII letters, digits, '-' and '_'.
bool is_safe_id(std::string_view text) noexcept;

// Throws unlock_relay_invalid_error() unless the answer is the kind of
// request that was asked for.
void check_unlock_purpose(const api::UnlockRequestCreated& created, const std::optional<KeyringTarget>& target);

// Unpadded URL-safe Base64.
std::string base64url_nopad(vault::ByteView bytes);

}  // namespace qvl::relay
