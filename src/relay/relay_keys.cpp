/*
 * Builds the values a browser unlock shares with the web app and checks what the service answers.
 * RelayKeyPair::generate draws the secret and derives the recipient from it; that recipient text
 * then feeds the commitment, the link and the confirmation code. Because the web app computes the
 * same values, a change to a tag, a separator or a byte order here breaks the match.
 */
#include "relay/relay_keys.hpp"

#include "lease_files/keys.hpp"

#include <algorithm>
#include <cstdint>

#include "error/closures.hpp"
#include "vault/age.hpp"
#include "vault/encoding.hpp"

namespace qvl::relay {

namespace {

bool ascii_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

vault::crypto::Digest tagged_digest(std::string_view tag, vault::ByteView data) {
    vault::crypto::Sha256 h;
    h.update(tag);
    const std::uint8_t zero = 0;
    // The zero byte marks where the tag ends, so tag "ab" with data "c" does not hash like tag "a"
    // with data "bc".
    h.update(vault::ByteView(&zero, 1));
    h.update(data);
    return h.finish();
}

}  // namespace

RelayKeyPair RelayKeyPair::generate() {
    RelayKeyPair kp;
    vault::crypto::random_fill(kp.secret.data(), kp.secret.size());
    auto id = vault::UnlockedIdentity::from_secret(kp.secret.data());
    kp.recipient = id.recipient();
    return kp;
}

std::string base64url_nopad(vault::ByteView bytes) {
    return std::string(base64url_encode(ByteSpan(bytes.data(), bytes.size())).view());
}

std::string key_commitment(std::string_view recipient) {
    auto d = tagged_digest(kKeyCommitmentTag, vault::bytes_of(recipient));
    return base64url_nopad(d);
}

std::string unlock_link(std::string_view origin, std::string_view requestId, std::string_view recipient) {
    std::string s;
    // The fixed parts take 12 and 5 characters, so 20 covers them without a second allocation.
    s.reserve(origin.size() + requestId.size() + recipient.size() + 20);
    // The recipient goes after '#', and browsers do not send that part of a link to the server.
    s.append(origin).append("/cli/unlock/").append(requestId).append("#key=").append(recipient);
    return s;
}

std::string unlock_code(std::string_view requestId, std::string_view recipient) {
    // Length prefixes keep the field boundary in the hash; plain joining would give "ab","c" and
    // "a","bc" the same code.
    auto fields = vault::encode_length_prefixed({vault::bytes_of(requestId), vault::bytes_of(recipient)});
    // Both fields are far below the field limit after is_request_id.
    if (!fields) throw CliError::general("Internal error: unlock code fields too long.");
    auto d = tagged_digest(kUnlockCodeTag, fields.value());
    std::uint64_t g = 0;
    // Reads the first 8 digest bytes as one big-endian number: 01 02 would begin as 0x0102.
    for (int i = 0; i < 8; ++i) g = (g << 8) | d[i];
    std::string letters;
    for (int i = 0; i < 8; ++i) {
        // Base-20 digits come out lowest first: g = 45 gives index 5, then 2, then six zeros.
        letters.push_back(kUnlockCodeAlphabet[g % 20]);
        g /= 20;
    }
    return letters.substr(0, 4) + "-" + letters.substr(4, 4);
}

bool is_request_id(std::string_view text) noexcept {
    return text.size() == 22 && std::all_of(text.begin(), text.end(), ascii_alnum);
}

bool is_safe_id(std::string_view text) noexcept {
    return !text.empty() && text.size() <= 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '_'; });
}

void check_unlock_purpose(const api::UnlockRequestCreated& created, const std::optional<KeyringTarget>& target) {
    bool ok = created.purpose == (target ? "keyring" : "personal") && !created.identityId.empty();
    if (ok && !target) ok = !created.keyring.has_value();
    if (ok && target) {
        // The short-circuit order matters, since has_value guards each access to the keyring. Only
        // the id's form is checked, because the user may have typed a label instead.
        ok = created.keyring.has_value() && created.keyring->teamId == target->teamId &&
             is_safe_id(created.keyring->id) && !created.keyring->currentGenerationId.empty();
    }
    if (!ok) throw unlock_relay_invalid_error();
}

}  // namespace qvl::relay
