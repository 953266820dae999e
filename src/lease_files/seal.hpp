#pragma once
// The seal of lease secrets: a key from HKDF-SHA256 (salt = the service's
// share, input = the local key, info = the associated data) and AES-256-GCM
// with that same associated data bound in.
#include <array>
#include <cstdint>
#include <optional>

#include "lease_files/keys.hpp"
#include "platform/secure.hpp"
#include "vault/crypto.hpp"

namespace qvl {

inline constexpr std::size_t kSealNonceSize = vault::crypto::kAesGcmNonce;
inline constexpr std::size_t kSealTagSize = vault::crypto::kAesGcmTag;

// Encrypts under HKDF(share, localKey, aad) with a fresh random nonce.
// Returns nonce || ciphertext || tag.
SecretBytes seal_with_lease_keys(ByteSpan plaintext, ByteSpan localKey, ByteSpan share, ByteSpan aad);
// Opens nonce || ciphertext || tag; nothing when anything fails to verify.
std::optional<SecretBytes> open_with_lease_keys(ByteSpan sealed, ByteSpan localKey, ByteSpan share, ByteSpan aad);

}  // namespace qvl
