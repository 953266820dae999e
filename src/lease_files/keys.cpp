/*
 * Makes random 32-byte lease keys, joins a lease id and key into the raw session string, and
 * fingerprints CLI tokens.
 */
#include "lease_files/keys.hpp"

#include "platform/platform.hpp"
#include "vault/encoding.hpp"

namespace qvl {

SecretBytes random_key32() {
    SecretBytes key(32);
    platform::random_bytes(key.data(), key.size());
    return key;
}

SecretString raw_session_string(std::string_view leaseId, ByteSpan key) {
    SecretString encoded = base64url_encode(key);
    SecretString out;
    // Reserved in full, so appending never moves the key text; a 32-byte key adds 43 characters
    // after the dot.
    out.reserve(leaseId.size() + 1 + encoded.size());
    out.append(leaseId.data(), leaseId.size());
    out.push_back('.');
    out.append(encoded.data(), encoded.size());
    return out;
}

std::string token_fingerprint(std::string_view token) { return vault::sha256_hex(token).substr(0, 16); }

bool fingerprint_matches(const std::optional<std::string>& fingerprint, std::string_view token) {
    return !fingerprint || *fingerprint == token_fingerprint(token);
}

}  // namespace qvl
