/*
 * Converts key bytes to URL-safe base64 and back, draws random 32-byte keys and fingerprints
 * tokens. Encoding and decoding both go through the vault's standard base64 and swap the two
 * characters in which the alphabets differ.
 */
#include "lease/keys.hpp"

#include "text/output.hpp"
#include "platform/platform.hpp"
#include "vault/encoding.hpp"

namespace qvl {

namespace {

// Between the URL-safe and the standard alphabet; false for a character
// that belongs to the other alphabet only.
bool swap_alphabet(char& c, bool to_url) {
    const char from62 = to_url ? '+' : '-', from63 = to_url ? '/' : '_';
    const char to62 = to_url ? '-' : '+', to63 = to_url ? '_' : '/';
    if (c == to62 || c == to63) return false;
    if (c == from62) c = to62;
    else if (c == from63) c = to63;
    return true;
}

}  // namespace

SecretString base64url_encode(ByteSpan bytes) {
    SecretString out(vault::base64_encoded_size(bytes.size(), false), '\0');
    vault::base64_encode_to(bytes, out.data(), false);
    // The result can be ignored here: standard output never contains "-" or "_".
    for (char& c : out) swap_alphabet(c, true);
    return out;
}

std::optional<SecretBytes> base64url_decode(std::string_view text) {
    SecretString standard(text);
    for (char& c : standard) {
        if (!swap_alphabet(c, false)) return std::nullopt;
    }
    // Room for the longest result: 43 characters give 43 / 4 * 3 + 2 = 32 bytes. The buffer is
    // then cut to the decoded length.
    SecretBytes out(standard.size() / 4 * 3 + 2);
    auto n = vault::base64_decode_to(standard.view(), out.data(), false);
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
}

SecretBytes random_key32() {
    SecretBytes key(32);
    platform::random_bytes(key.data(), key.size());
    return key;
}

// Accepts surrounding white space and trailing "=" but only exactly 32 decoded bytes.
std::optional<SecretBytes> decode_key32(std::string_view text) {
    std::string_view t = trim_white_space(text);
    while (!t.empty() && t.back() == '=') t.remove_suffix(1);
    auto decoded = base64url_decode(t);
    if (!decoded || decoded->size() != 32) return std::nullopt;
    return decoded;
}

SecretString raw_session_string(std::string_view leaseId, ByteSpan key) {
    SecretString encoded = base64url_encode(key);
    SecretString out;
    out.reserve(leaseId.size() + 1 + encoded.size());
    out.append(leaseId.data(), leaseId.size());
    out.push_back('.');
    out.append(encoded.data(), encoded.size());
    return out;
}

// Keeps 16 hex digits, which is 8 bytes of the hash.
std::string token_fingerprint(std::string_view token) { return vault::sha256_hex(token).substr(0, 16); }

// Without a stored fingerprint there is nothing to compare, so every token matches.
bool fingerprint_matches(const std::optional<std::string>& fingerprint, std::string_view token) {
    return !fingerprint || *fingerprint == token_fingerprint(token);
}

}  // namespace qvl
