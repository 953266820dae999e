#pragma once
// Key material of the leases: 32-byte keys, their URL-safe Base64 texts,
// the raw session string and the CLI-token fingerprint.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secure.hpp"
#include "vault/encoding.hpp"

namespace qvl {

using ByteSpan = vault::ByteView;

// Unpadded URL-safe Base64 (RFC 4648 section 5); the reader refuses padding,
// characters outside the alphabet, a length of 1 modulo 4 and non-zero unused
// trailing bits. They live with the other encodings, below the configuration,
// which reads the raw session string too.
using vault::base64url_decode;
using vault::base64url_encode;
// White space trimmed, trailing "=" removed, then exactly 32 bytes.
using vault::decode_key32;

// 32 bytes from the operating system's random source.
SecretBytes random_key32();

// "{leaseId}.{key}", the key in unpadded URL-safe Base64.
SecretString raw_session_string(std::string_view leaseId, ByteSpan key);

// The first 16 lower-case hex digits of SHA-256 over the token's bytes.
std::string token_fingerprint(std::string_view token);
// A lease file without a fingerprint belongs to whichever token reads it.
bool fingerprint_matches(const std::optional<std::string>& fingerprint, std::string_view token);

}  // namespace qvl
