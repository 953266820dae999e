/*
 * Derives a fresh key for each call from the two key parts and the associated data, so opening
 * succeeds only with the same three inputs that sealing had.
 */
#include "lease_files/seal.hpp"

#include "vault/crypto.hpp"

namespace qvl {

namespace {

// One HKDF-SHA256 block: the 32-byte key of one seal.
SecretBytes derive_key(ByteSpan localKey, ByteSpan share, ByteSpan info) {
    SecretBytes key(32);
    vault::crypto::hkdf_sha256(localKey, share, std::string_view(reinterpret_cast<const char*>(info.data()), info.size()),
                               key.data(), key.size());
    return key;
}

}  // namespace

SecretBytes seal_with_lease_keys(ByteSpan plaintext, ByteSpan localKey, ByteSpan share, ByteSpan aad) {
    return vault::crypto::aes256gcm_seal(derive_key(localKey, share, aad), plaintext, aad);
}

std::optional<SecretBytes> open_with_lease_keys(ByteSpan sealed, ByteSpan localKey, ByteSpan share, ByteSpan aad) {
    // Input too short for a nonce and a tag is turned away before a key is derived; exactly that
    // length is an empty plaintext.
    if (sealed.size() < kSealNonceSize + kSealTagSize) return std::nullopt;
    return vault::crypto::aes256gcm_open(derive_key(localKey, share, aad), sealed, aad);
}

}  // namespace qvl
