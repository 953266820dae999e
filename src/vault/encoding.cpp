/*
 * Turns bytes into text and back: base64 in two alphabets, Bech32 with its checksum,
 * length-prefixed fields and lower-case hex. The base64 functions are thin fronts over two
 * templates that write into a buffer the caller has sized. Their Wide flag picks between a
 * small-table loop, which the functions returning secret types use, and large tables with AVX2
 * blocks for public data. Both choices give the same result for the standard alphabet. Decoders
 * return nothing for malformed input and refuse spare bits that are not zero, so a value has no
 * second spelling that differs only in those bits.
 */
#include "vault/encoding.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "text/output.hpp"
#include "vault/crypto.hpp"

namespace qvl::vault {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Differs from kB64 only in the characters for 62 and 63.
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet at compile time. Characters outside it, '=' among them, stay at -1, so the
// OR of several look-ups is negative as soon as one is bad.
constexpr std::array<std::int8_t, 256> make_b64_table(const char* alphabet) {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kB64Table = make_b64_table(kB64);
constexpr auto kB64UrlTable = make_b64_table(kB64Url);

// Two characters for each 12 bits: three input bytes take two look-ups.
constexpr std::array<std::array<char, 2>, 4096> make_b64_pairs() {
    std::array<std::array<char, 2>, 4096> t{};
    // The upper six bits of the index give the first character and the lower six the second: 1
    // gives "AB", 4095 gives "//".
    for (int i = 0; i < 4096; ++i) t[i] = {kB64[i >> 6], kB64[i & 63]};
    return t;
}
constexpr auto kB64Pairs = make_b64_pairs();

// The value of a character already shifted into its place in a group of
// four; characters outside the alphabet set the top byte.
constexpr std::uint32_t kB64Invalid = 0xff000000u;
// A group's four look-ups can be ORed without further shifts because their six-bit fields do not
// overlap: 'B' (1) shifted by 18 is 0x40000. Valid characters reach bit 23 at most, which leaves
// the top byte free as the error mark.
constexpr std::array<std::uint32_t, 256> make_b64_shifted(int shift) {
    std::array<std::uint32_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = kB64Table[c] < 0 ? kB64Invalid : static_cast<std::uint32_t>(kB64Table[c]) << shift;
    return t;
}
constexpr auto kB64Shift18 = make_b64_shifted(18);
constexpr auto kB64Shift12 = make_b64_shifted(12);
constexpr auto kB64Shift6 = make_b64_shifted(6);
constexpr auto kB64Shift0 = make_b64_shifted(0);

// A character's position is its five-bit value: 'q' is 0 and 'l' is 31. It has no '1', which is
// why that character can separate the prefix from the data.
constexpr char kBech32[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// The Bech32 checksum as a 30-bit remainder, fed five bits at a time. The five bits pushed out at
// the top select which generator constants are XORed back in. Input order matters, and the encoder
// and decoder must feed the same sequence.
std::uint32_t bech32_polymod(std::span<const std::uint8_t> values) {
    constexpr std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::uint32_t chk = 1;
    for (std::uint8_t v : values) {
        std::uint32_t top = chk >> 25;
        // Masking to 25 bits before the shift keeps the state within 30 bits.
        chk = ((chk & 0x1ffffff) << 5) ^ v;
        for (int i = 0; i < 5; ++i)
            if ((top >> i) & 1) chk ^= gen[i];
    }
    return chk;
}

// Appends the prefix in the form the checksum covers: the high bits of each character, a zero,
// then the low five bits of each. 'a' (0x61) contributes 3 to the first half and 1 to the second.
// Callers pass a lower-cased prefix, as case would change the high bits.
void hrp_expand(std::string_view hrp, std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>& out) {
    for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
    out.push_back(0);
    for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
}

// Plain ASCII ranges, so the result does not depend on the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// The exact number of characters the encoders write, with no terminator. Four bytes take 8
// characters padded and 6 unpadded: 4 for the first three bytes, 2 for the last one.
std::size_t base64_encoded_size(std::size_t n, bool padded) {
    if (padded) return (n + 2) / 3 * 4;
    return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

namespace {

#if defined(__x86_64__)
// Base64 on AVX2, 24 bytes to 32 characters at a time: the bits of each
// three bytes are spread into four bytes by shuffles and multiplications,
// and the alphabet is applied (or checked) with nibble look-ups.

bool have_avx2() {
    // The processor is asked once, at the first call.
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

// Input bytes 0..11 at positions 4..15 and 12..23 at positions 16..27 (the
// 128-bit lanes work apart); out: one 6-bit value per byte.
__attribute__((target("avx2"))) __m256i spread_bits(__m256i in) {
    in = _mm256_shuffle_epi8(in, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                                                 14, 15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5));
    // After the shuffle each 32-bit group holds its three bytes in the order 1, 0, 2, 1, so every
    // six-bit value lies whole inside one 16-bit half. This mask keeps the first and third values.
    const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00));
    // The high half of a product with a power of two is a right shift, and each 16-bit half can
    // have its own: 10 for the low one, 6 for the high one. The values land in bytes 0 and 2.
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0));
    // Here the low product shifts left, by 4 and by 8, and puts the second and fourth values in
    // bytes 1 and 3.
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    return _mm256_or_si256(t1, t3);
}

// 6-bit values to characters: one offset per range of the alphabet.
__attribute__((target("avx2"))) __m256i to_alphabet(__m256i v) {
    const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                             65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    // The saturating subtraction gives 0 for values up to 51 and 1 to 12 above. The next step adds
    // 1 to all values over 25, so 0..25 use entry 0, 26..51 entry 1, the digits entries 2 to 11,
    // and 62 and 63 entries 12 and 13. For example, 26 becomes 26 + 71 = 97, 'a'.
    __m256i index = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
    index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(v, _mm256_set1_epi8(25)));
    return _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, index));
}

// Whole blocks of 48 bytes to 64 characters, reading no byte past the
// blocks; returns the bytes consumed.
__attribute__((target("avx2"))) std::size_t encode_avx2(const std::uint8_t* p, std::size_t n, char* out) {
    std::size_t done = 0;
    for (; n - done >= 48; done += 48, out += 64) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + done));
        // Only bytes 0..23 of this load are used; they move to where spread_bits expects them.
        a = _mm256_permutevar8x32_epi32(a, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
        // Loads from 16 rather than 24 so that the 32 bytes end at the block's end, 48. The
        // permutation then picks out bytes 24..47.
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + done + 16));
        b = _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 2, 3, 4, 5, 6, 7, 7));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), to_alphabet(spread_bits(a)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), to_alphabet(spread_bits(b)));
    }
    return done;
}

// Whole blocks of 32 characters (no padding) to 24 bytes, writing no byte
// past them; returns the characters consumed, or nothing when a character is
// outside the alphabet.
__attribute__((target("avx2"))) std::optional<std::size_t> decode_avx2(const unsigned char* s, std::size_t n,
                                                                      std::uint8_t* out) {
    // A character is refused when the classes of its two nibbles overlap.
    const __m256i lo_class = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                              0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                              0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i hi_class = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    // What to add to a character, by its high nibble: '0' (48) + 4 = 52, 'A' (65) - 65 = 0, 'a'
    // (97) - 71 = 26.
    const __m256i shift = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                           0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i slash = _mm256_set1_epi8(0x2F);
    std::size_t done = 0;
    for (; n - done >= 32; done += 32, out += 24) {
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + done));
        // 0x2F keeps each nibble and clears the top bit, which the shuffles need.
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(c, 4), slash);
        const __m256i lo = _mm256_and_si256(c, slash);
        // '=' (0x3D) has low class 0x1B and high class 0x02, which share a bit, so it is refused;
        // 'A' (0x41) has 0x11 and 0x04, which share none. Bytes from 0x80 up have high class 0x10,
        // a bit present in every low class.
        if (!_mm256_testz_si256(_mm256_shuffle_epi8(lo_class, lo), _mm256_shuffle_epi8(hi_class, hi)))
            return std::nullopt;
        // '/' and '+' share the high nibble 2 but need different offsets. The comparison yields -1
        // for '/', which moves it to entry 1: 47 + 16 = 63, while '+' gets 43 + 19 = 62.
        const __m256i is_slash = _mm256_cmpeq_epi8(c, slash);
        c = _mm256_add_epi8(c, _mm256_shuffle_epi8(shift, _mm256_add_epi8(is_slash, hi)));
        // Four 6-bit values to three bytes, then the twelve bytes of each lane together.
        c = _mm256_maddubs_epi16(c, _mm256_set1_epi32(0x01400140));
        // The step before joined pairs into 12 bits (first * 64 + second); this one joins two such
        // pairs into 24 bits (first * 4096 + second).
        c = _mm256_madd_epi16(c, _mm256_set1_epi32(0x00011000));
        // The 24-bit values are little-endian in the register, so each one's bytes are reversed
        // into output order.
        c = _mm256_shuffle_epi8(c, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                                    2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
        c = _mm256_permutevar8x32_epi32(c, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
        // Two stores, of 16 and 8 bytes, write exactly 24. One 32-byte store would run past the
        // end of the caller's buffer on the last block.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(c));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(c, 1));
    }
    return done;
}
#endif

// Wide selects the large tables (see base64_encode_public_to); they hold the
// standard alphabet only.
template <bool Wide>
void encode_base64(ByteView in, char* out, bool padded, Base64Alphabet alphabet) {
    const char* const chars = alphabet == Base64Alphabet::UrlSafe ? kB64Url : kB64;
    const std::uint8_t* p = in.data();
    std::size_t n = in.size();
    // Whole groups of three go through the loops; the one or two bytes left over are handled at
    // the end.
    std::size_t full = n / 3 * 3;
    std::size_t i = 0;
#if defined(__x86_64__)
    if constexpr (Wide) {
        if (have_avx2()) {
            // Consumes a multiple of 48, hence of 3, so the scalar loop resumes on a group
            // boundary. With 100 bytes, full is 99, this takes 96 and writes 128 characters, the
            // loop does one group and one byte remains.
            i = encode_avx2(p, full, out);
            out += i / 3 * 4;
        }
    }
#endif
    for (; i < full; i += 3) {
        std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
        if constexpr (Wide) {
            // "Man" is 0x4D616E: the upper 12 bits, 0x4D6, give "TW" and the lower, 0x16E, give
            // "Fu".
            std::memcpy(out, kB64Pairs[v >> 12].data(), 2);
            std::memcpy(out + 2, kB64Pairs[v & 0xfff].data(), 2);
        } else {
            out[0] = chars[v >> 18];
            out[1] = chars[(v >> 12) & 63];
            out[2] = chars[(v >> 6) & 63];
            out[3] = chars[v & 63];
        }
        out += 4;
    }
    std::size_t rest = n - full;
    if (rest == 1) {
        // Eight bits fill one character and part of a second, whose low four bits are zero: 0xFF
        // gives "/w". The decoder insists on those zeros.
        std::uint32_t v = std::uint32_t(p[full]) << 16;
        *out++ = chars[v >> 18];
        *out++ = chars[(v >> 12) & 63];
        if (padded) { *out++ = '='; *out++ = '='; }
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t(p[full]) << 16) | (std::uint32_t(p[full + 1]) << 8);
        *out++ = chars[v >> 18];
        *out++ = chars[(v >> 12) & 63];
        *out++ = chars[(v >> 6) & 63];
        if (padded) *out++ = '=';
    }
}

template <bool Wide>
std::optional<std::size_t> decode_base64(std::string_view in, std::uint8_t* out, bool padded,
                                         Base64Alphabet alphabet) {
    // Returns the number of bytes written. A refusal can come after some bytes were stored, so on
    // failure the contents of out must not be used.
    const auto& table = alphabet == Base64Alphabet::UrlSafe ? kB64UrlTable : kB64Table;
    std::size_t n = in.size();
    std::size_t pad = 0;
    if (padded) {
        if (n % 4 != 0) return std::nullopt;
        // At most two '=' count as padding. Any further one stays among the data characters and is
        // refused by the table, as in "A===".
        if (n >= 1 && in[n - 1] == '=') ++pad;
        if (n >= 2 && in[n - 2] == '=') ++pad;
    } else if (n % 4 == 1) {
        return std::nullopt;
    }
    std::size_t data_chars = n - pad;
    std::size_t full = data_chars / 4 * 4;
    // Read as unsigned so that bytes from 0x80 up index the upper half of the tables instead of
    // going negative.
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    std::uint8_t* o = out;
    if constexpr (Wide) {
        std::size_t i = 0;
#if defined(__x86_64__)
        if (have_avx2()) {
            // Takes whole blocks of 32 characters, so the scalar loop resumes at the start of a
            // group of four.
            auto done = decode_avx2(s, full, o);
            if (!done) return std::nullopt;
            i = *done;
            o += i / 4 * 3;
        }
#endif
        // Refusal is decided once after the loop, which keeps it free of branches.
        std::uint32_t bad = 0;
        for (; i < full; i += 4) {
            std::uint32_t v = kB64Shift18[s[i]] | kB64Shift12[s[i + 1]] | kB64Shift6[s[i + 2]] | kB64Shift0[s[i + 3]];
            bad |= v;
            o[0] = static_cast<std::uint8_t>(v >> 16);
            o[1] = static_cast<std::uint8_t>(v >> 8);
            o[2] = static_cast<std::uint8_t>(v);
            o += 3;
        }
        if ((bad & kB64Invalid) != 0) return std::nullopt;
    } else {
        for (std::size_t i = 0; i < full; i += 4) {
            int a = table[s[i]], b = table[s[i + 1]], c = table[s[i + 2]], d = table[s[i + 3]];
            if ((a | b | c | d) < 0) return std::nullopt;
            std::uint32_t v =
                (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
            o[0] = static_cast<std::uint8_t>(v >> 16);
            o[1] = static_cast<std::uint8_t>(v >> 8);
            o[2] = static_cast<std::uint8_t>(v);
            o += 3;
        }
    }
    std::size_t rest = data_chars - full;
    if (rest == 1) return std::nullopt;
    if (rest >= 2) {
        int a = table[s[full]], b = table[s[full + 1]];
        int c = rest == 3 ? table[s[full + 2]] : 0;
        if ((a | b | c) < 0) return std::nullopt;
        // Two characters hold 12 bits for one byte, three hold 18 for two, and the bits left over
        // must be zero. "TQ==" gives 0x4D0000 and decodes to 'M'; "TR==" gives 0x4D1000 and is
        // refused.
        std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6);
        *o++ = static_cast<std::uint8_t>(v >> 16);
        if (rest == 3) {
            *o++ = static_cast<std::uint8_t>(v >> 8);
            if ((v & 0xff) != 0) return std::nullopt;
        } else if ((v & 0xffff) != 0) {
            return std::nullopt;
        }
    }
    return static_cast<std::size_t>(o - out);
}

}  // namespace

// The caller provides base64_encoded_size(in.size(), padded) characters.
void base64_encode_to(ByteView in, char* out, bool padded, Base64Alphabet alphabet) {
    encode_base64<false>(in, out, padded, alphabet);
}
// Use only for data that is not secret: the look-ups go through large tables at positions that
// depend on the data.
void base64_encode_public_to(ByteView in, char* out, bool padded) {
    encode_base64<true>(in, out, padded, Base64Alphabet::Standard);
}

std::string base64_encode(ByteView in, bool padded) {
    std::string out(base64_encoded_size(in.size(), padded), '\0');
    base64_encode_to(in, out.data(), padded);
    return out;
}

std::optional<std::size_t> base64_decode_to(std::string_view in, std::uint8_t* out, bool padded,
                                            Base64Alphabet alphabet) {
    return decode_base64<false>(in, out, padded, alphabet);
}
std::optional<std::size_t> base64_decode_public_to(std::string_view in, std::uint8_t* out, bool padded) {
    return decode_base64<true>(in, out, padded, Base64Alphabet::Standard);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view in, bool padded) {
    // Room for the longest result: seven unpadded characters give 7 / 4 * 3 + 2 = 5 bytes, exactly
    // what they decode to. The resize below only shrinks it.
    std::vector<std::uint8_t> out(in.size() / 4 * 3 + 2);
    auto n = base64_decode_to(in, out.data(), padded);
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
}

std::optional<SecretBytes> base64_decode_secret(std::string_view in, bool padded, Base64Alphabet alphabet) {
    // The same bound as in base64_decode, so the secret is written once and the buffer never
    // grows.
    SecretBytes out(in.size() / 4 * 3 + 2);
    auto n = base64_decode_to(in, out.data(), padded, alphabet);
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
}

SecretString base64url_encode(ByteView bytes) {
    SecretString out(base64_encoded_size(bytes.size(), false), '\0');
    base64_encode_to(bytes, out.data(), false, Base64Alphabet::UrlSafe);
    return out;
}

std::optional<SecretBytes> base64url_decode(std::string_view text) {
    return base64_decode_secret(text, false, Base64Alphabet::UrlSafe);
}

std::optional<SecretBytes> decode_key32(std::string_view text) {
    // Dropping every trailing '=' lets one unpadded decode accept a key written with or without
    // padding. A key of 32 bytes is 43 characters without it.
    std::string_view t = trim_white_space(text);
    while (!t.empty() && t.back() == '=') t.remove_suffix(1);
    auto decoded = base64url_decode(t);
    if (!decoded || decoded->size() != 32) return std::nullopt;
    return decoded;
}

// Regroups the bytes into five-bit values, appends six checksum values and maps them to
// characters. 32 bytes become 52 values and, with the checksum, 58 characters after the prefix and
// '1'.
std::string bech32_encode(std::string_view hrp, ByteView data, bool upper) {
    std::string lhrp;
    for (char c : hrp) lhrp.push_back(ascii_lower(c));
    std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>> values;
    // Covers the rounded-up value count and the six checksum values, so the vector does not
    // regrow: 59 for 32 bytes, of which 58 are used.
    values.reserve(data.size() * 8 / 5 + 8);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : data) {
        // At most four bits wait from the previous byte, so 12 bits hold all that is still needed.
        acc = ((acc << 8) | b) & 0xfff;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            values.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
        }
    }
    // The last bits are filled up with zeros on the right: a single 0xFF gives 31, then its
    // remaining 111 becomes 11100, 28.
    if (bits > 0) values.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));
    acc = 0;
    std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>> chk_in;
    hrp_expand(lhrp, chk_in);
    chk_in.insert(chk_in.end(), values.begin(), values.end());
    // Six zeros stand where the checksum will go. XORing the remainder with 1 makes the finished
    // sequence give 1, which bech32_decode tests for.
    chk_in.insert(chk_in.end(), 6, 0);
    std::uint32_t mod = bech32_polymod(chk_in) ^ 1;
    for (int i = 0; i < 6; ++i) values.push_back(static_cast<std::uint8_t>((mod >> (5 * (5 - i))) & 31));
    // Sized once: the text may be a secret key, and a regrown buffer would
    // leave a copy behind.
    std::string out;
    out.reserve(lhrp.size() + 1 + values.size());
    out += lhrp;
    out += '1';
    for (std::uint8_t v : values) out.push_back(kBech32[v]);
    // Raised only at the end, since the checksum is computed over the lower-case prefix.
    if (upper)
        for (char& c : out) c = ascii_upper(c);
    return out;
}

std::optional<Bech32Decoded> bech32_decode(std::string_view s) {
    bool has_lower = false, has_upper = false;
    for (char c : s) {
        if (c >= 'a' && c <= 'z') has_lower = true;
        if (c >= 'A' && c <= 'Z') has_upper = true;
    }
    // All lower or all upper case is accepted, a mixture is not; digits count as neither.
    if (has_lower && has_upper) return std::nullopt;
    // The last '1' is the separator, as the prefix may contain that character and the data cannot.
    std::size_t pos = s.rfind('1');
    // The prefix needs one character and the six of the checksum must follow the separator; empty
    // data is allowed.
    if (pos == std::string_view::npos || pos < 1 || pos + 7 > s.size()) return std::nullopt;
    std::string_view hrp = s.substr(0, pos);
    for (char c : hrp)
        if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126) return std::nullopt;
    std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>> values;
    values.reserve(s.size());
    for (char c : s.substr(pos + 1)) {
        const char* hit = nullptr;
        char lc = ascii_lower(c);
        for (const char* q = kBech32; *q; ++q)
            if (*q == lc) { hit = q; break; }
        if (hit == nullptr) return std::nullopt;
        values.push_back(static_cast<std::uint8_t>(hit - kBech32));
    }
    std::string lhrp;
    for (char c : hrp) lhrp.push_back(ascii_lower(c));
    std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>> chk_in;
    // The prefix is lowered for the checksum only, so upper-case text verifies too; the result
    // carries it as it was written.
    hrp_expand(lhrp, chk_in);
    chk_in.insert(chk_in.end(), values.begin(), values.end());
    if (bech32_polymod(chk_in) != 1) return std::nullopt;

    Bech32Decoded out;
    out.hrp = std::string(hrp);
    out.data.reserve(values.size() * 5 / 8);
    std::uint32_t acc = 0;
    int bits = 0;
    // Leaves out the six checksum values. Adding to i rather than subtracting from the size avoids
    // wrapping below zero.
    for (std::size_t i = 0; i + 6 < values.size(); ++i) {
        acc = ((acc << 5) | values[i]) & 0xfff;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.data.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
        }
    }
    // What remains must be less than one whole character and zero. Two characters are 10 bits: one
    // byte and two zero bits. Three leave 7 bits, so the last character was superfluous and the
    // text is refused.
    bool pad_ok = bits < 5 && (acc & ((1u << bits) - 1)) == 0;
    acc = 0;
    if (!pad_ok) return std::nullopt;
    return out;
}

// Each field is preceded by its length as two big-endian bytes, so the field boundaries are part
// of the result: "ab", "c" and "a", "bc" encode differently. An empty field is 00 00. A field over
// 65535 bytes fails the whole call.
Result<std::vector<std::uint8_t>, FieldTooLong> encode_length_prefixed(const std::vector<ByteView>& fields) {
    std::size_t total = 0;
    for (const auto& f : fields) total += f.size() + 2;
    std::vector<std::uint8_t> out;
    out.reserve(total);
    for (const auto& f : fields) {
        if (f.size() > 0xffff) return fail(FieldTooLong{});
        out.push_back(static_cast<std::uint8_t>(f.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(f.size() & 0xff));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

std::string hex_lower(ByteView data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Checks the characters only: empty text passes, and a caller that needs a certain length must
// test it as well.
bool is_hex_lower(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string sha256_hex(ByteView data) {
    auto d = crypto::sha256(data);
    return hex_lower(d);
}

bool is_valid_utf8(ByteView data) { return utf8::valid(text_of(data)); }

}  // namespace qvl::vault
