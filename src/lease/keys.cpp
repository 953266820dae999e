#include "lease/keys.hpp"

#include <openssl/evp.h>

#include "cli/output.hpp"
#include "platform/platform.hpp"

namespace qvl {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

SecretString base64url_encode(ByteSpan bytes) {
    SecretString out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t v = bytes[i] << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
    } else if (rest == 2) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
    }
    return out;
}

std::optional<SecretBytes> base64url_decode(std::string_view text) {
    if (text.size() % 4 == 1) return std::nullopt;
    SecretBytes out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = sextet(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // The bits left over must be zero, so each text has one decoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

SecretBytes random_key32() {
    SecretBytes key(32);
    platform::random_bytes(key.data(), key.size());
    return key;
}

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

std::string token_fingerprint(std::string_view token) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        out.push_back(kHex[md[i] >> 4]);
        out.push_back(kHex[md[i] & 15]);
    }
    return out;
}

}  // namespace qvl
