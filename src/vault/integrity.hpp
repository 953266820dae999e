#pragma once
// Sealing asset content for the service and opening what it stores: every
// piece age-encrypted to all of the team's recipients, and the salted
// content commitment checked after every decryption.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vault/age.hpp"
#include "vault/content.hpp"
#include "vault/result.hpp"

namespace qvl::vault {

// Largest sealed body, as compact JSON, that the service accepts.
inline constexpr std::size_t kMaxSealedBytes = 67108864;  // 64 MiB

// The commitment as stored with an asset. Its JSON form is read and
// written with the service's records (api::VaultIntegrity).
struct VaultIntegrity {
    std::string salt;        // armored age ciphertext of the 32-byte content salt
    std::string commitment;  // 64 lower-case hex digits

    friend bool operator==(const VaultIntegrity&, const VaultIntegrity&) = default;
};

// One stored attachment: plaintext size and armored ciphertext (absent in
// legacy payloads).
struct SealedAttachment {
    std::string name;
    std::string type;
    std::uint64_t size = 0;
    std::optional<std::string> ciphertext;
};

// What sealing produces for the create and edit bodies (api::SealedContent
// is its wire form).
struct SealedContent {
    std::optional<std::string> secret;
    std::vector<SealedAttachment> attachments;
    std::string recipient_fingerprint;
    VaultIntegrity integrity;

    // The length of its compact JSON as the service receives it (secret or
    // null, attachments with name, type, size and ciphertext, the
    // fingerprint, then salt and commitment), computed without writing it;
    // nothing when it cannot be written (a text that is not UTF-8).
    std::optional<std::size_t> serialized_size() const;
};

// What opening reads of the service's answer.
struct SealedPayload {
    std::optional<std::string> secret;
    std::vector<SealedAttachment> attachments;
    std::optional<VaultIntegrity> integrity;  // absent for content saved without a commitment
};

struct OpenedContent {
    AssetContent content;
    bool verified = false;  // a commitment was present and matched
};

Result<SealedContent, ContentError> seal_asset_content(const AssetContent& content,
                                                       const std::vector<std::string>& recipients);
// The recipient texts sorted bytewise, duplicates dropped, joined with ",".
std::string recipient_fingerprint(const std::vector<std::string>& recipients);
Result<OpenedContent, ContentError> open_asset_content(const SealedPayload& payload,
                                                       std::span<const UnlockedIdentity> identities);

}  // namespace qvl::vault
