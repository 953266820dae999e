#pragma once
// Byte encodings of the vault: strict Base64 (padded for the armor, unpadded
// inside age headers), Bech32 for age keys, the length-prefixed field
// encoding and hexadecimal SHA-256 digests.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secure.hpp"
#include "vault/result.hpp"

namespace qvl::vault {

using ByteView = std::span<const std::uint8_t>;

inline ByteView bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view text_of(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The standard alphabet, or the URL-safe one of RFC 4648 section 5 ('-' and
// '_' for '+' and '/'); `padded` selects "=" padding.
enum class Base64Alphabet { Standard, UrlSafe };
std::size_t base64_encoded_size(std::size_t n, bool padded);
// Writes exactly base64_encoded_size(in.size(), padded) characters to out.
void base64_encode_to(ByteView in, char* out, bool padded, Base64Alphabet alphabet = Base64Alphabet::Standard);
std::string base64_encode(ByteView in, bool padded);

// Canonical decoding only: with `padded` the length is a multiple of four and
// "=" appears only as the final one or two characters; without it no "="
// may appear and the length may not be 1 modulo 4. Unused low bits of the
// last character must be zero. Any other character (one of the other
// alphabet included) is refused.
// Writes to out (room for in.size() / 4 * 3 + 2 bytes) and returns the
// decoded length, or nothing on refusal.
std::optional<std::size_t> base64_decode_to(std::string_view in, std::uint8_t* out, bool padded,
                                            Base64Alphabet alphabet = Base64Alphabet::Standard);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view in, bool padded);
// The same into wiped memory, for keys and sealed values.
std::optional<SecretBytes> base64_decode_secret(std::string_view in, bool padded,
                                                Base64Alphabet alphabet = Base64Alphabet::Standard);
// The same two with look-up tables of several kilobytes, about twice as
// fast. Which table entries they touch depends on the data, so they serve
// only data that is not secret: the armored ciphertext.
void base64_encode_public_to(ByteView in, char* out, bool padded);
std::optional<std::size_t> base64_decode_public_to(std::string_view in, std::uint8_t* out, bool padded);

// Unpadded URL-safe Base64 of key material, and its strict reading.
SecretString base64url_encode(ByteView bytes);
std::optional<SecretBytes> base64url_decode(std::string_view text);
// A 32-byte key as the leases and the raw session string write it: white
// space trimmed, every trailing "=" removed, then unpadded URL-safe Base64 of
// exactly 32 bytes.
std::optional<SecretBytes> decode_key32(std::string_view text);

// Bech32 (BIP 173 checksum) without the 90-character limit. Encoding writes
// lower case, or upper case with `upper`.
std::string bech32_encode(std::string_view hrp, ByteView data, bool upper);
struct Bech32Decoded {
    std::string hrp;   // as written (letter case kept)
    SecretBytes data;  // 8-bit data; key material, so wiped on release
};
// Refuses mixed case, a bad checksum, characters outside the alphabet and
// non-zero padding bits.
std::optional<Bech32Decoded> bech32_decode(std::string_view s);

struct FieldTooLong {};
// Each field as a 16-bit big-endian length and its bytes.
Result<std::vector<std::uint8_t>, FieldTooLong> encode_length_prefixed(const std::vector<ByteView>& fields);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(ByteView data);
inline std::string sha256_hex(std::string_view data) { return sha256_hex(bytes_of(data)); }
std::string hex_lower(ByteView data);
// Whether every character is a digit of hex_lower (true for an empty text).
bool is_hex_lower(std::string_view text) noexcept;

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(ByteView data);

}  // namespace qvl::vault
