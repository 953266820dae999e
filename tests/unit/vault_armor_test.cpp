/*
 * Pins down which armored texts are accepted and how strict the encodings beneath them are:
 * Base64, Bech32, length-prefixed lists, SHA-256 hex and UTF-8 checking. The armor tests send
 * bytes through armor_encode and back through armor_decode, then build broken texts by hand and
 * expect a refusal. ArmorWriter and armor_decode_range must agree with the whole-buffer data. Two
 * Base64 implementations are compared with each other, so a change in what one accepts has to be
 * matched in the other.
 */
#include <gtest/gtest.h>

#include "vault/armor.hpp"
#include "vault/encoding.hpp"

using namespace qvl;
using namespace qvl::vault;

namespace {
// Needs a text at least as long as header and footer together (69 characters), or the unsigned
// subtraction wraps. The line feed before the footer belongs to kArmorFooter, so a well-formed
// body does not end in one.
std::string body_of(const std::string& armored) {
    return armored.substr(kArmorHeader.size(), armored.size() - kArmorHeader.size() - kArmorFooter.size());
}
// Checks nothing and adds no line feed, so a test can put a malformed body between a correct
// header and footer.
std::string armor_of(const std::string& body) {
    return std::string(kArmorHeader) + body + std::string(kArmorFooter);
}
}  // namespace

TEST(VaultArmor, LineLayout) {
    // 48 bytes fill one line of 64 characters exactly; the 49th byte opens a second line holding a
    // single padded group.
    std::vector<std::uint8_t> b48(48, 0xab), b49(49, 0xcd);
    std::string a48 = armor_encode(b48);
    EXPECT_EQ(body_of(a48).size(), 64u);
    EXPECT_EQ(body_of(a48).find('\n'), std::string::npos);
    std::string a49 = armor_encode(b49);
    std::string body = body_of(a49);
    ASSERT_EQ(body.size(), 64u + 1 + 4);
    EXPECT_EQ(body[64], '\n');
    // 0xcd is 110011 01: the first six bits are 51 (z), the other two with four zero bits are 16
    // (Q), and two pads complete the group.
    EXPECT_EQ(body.substr(65), "zQ==");
    // Zero bytes encode to just header and footer, yet decoding refuses that text, so the round
    // trips below start at one byte.
    EXPECT_EQ(armor_encode({}).size(), 69u);
    EXPECT_FALSE(armor_decode(armor_encode({})).has_value());

    for (std::size_t n : {1u, 47u, 48u, 49u, 96u, 1000u}) {
        std::vector<std::uint8_t> data(n);
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
        auto back = armor_decode(armor_encode(data));
        ASSERT_TRUE(back.has_value()) << n;
        EXPECT_EQ(std::vector<std::uint8_t>(back->begin(), back->end()), data) << n;
    }
}

TEST(VaultArmor, PiecewiseWritingAndRangedReading) {
    std::vector<std::uint8_t> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 5);
    // Pieces of 47 and 49 bytes never line up with the 48-byte lines for long, so the writer has
    // to carry a part-filled line or group from one call to the next. The data itself ends in a
    // short line: 20 x 48 = 960, leaving 40 bytes.
    for (std::size_t piece : {1u, 7u, 47u, 48u, 49u, 500u}) {
        ArmorWriter w(data.size());
        for (std::size_t i = 0; i < data.size(); i += piece)
            w.write(ByteView(data).subspan(i, std::min(piece, data.size() - i)));
        EXPECT_EQ(w.finish(), armor_encode(data)) << piece;
    }
    std::string armored = armor_encode(data);
    ASSERT_EQ(armor_check(armored), data.size());
    // With 48 bytes to a line, {47, 2} straddles the first line end, {95, 50} touches three lines
    // (bytes 95 to 144), {1, 2} starts inside a Base64 group and {500, 0} reads nothing.
    const std::pair<std::size_t, std::size_t> ranges[] = {{0, 1000}, {0, 1}, {1, 2}, {47, 2}, {95, 50}, {998, 2}, {500, 0}};
    for (const auto& [off, n] : ranges) {
        std::vector<std::uint8_t> out(n);
        armor_decode_range(armored, off, n, out.data());
        EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + static_cast<std::ptrdiff_t>(off))) << off << "+" << n;
    }
}

TEST(VaultArmor, RefusesAnyOtherForm) {
    // 100 bytes give lines of 64, 64 and 8 characters; the cuts below rely on the first line feed
    // being at offset 64.
    std::vector<std::uint8_t> data(100, 0x5a);
    std::string good = armor_encode(data);
    std::string body = body_of(good);  // 64 + "\n" + 72 characters
    // Shows that the unaltered sample decodes, so the refusals below come from the changes and not
    // from the sample.
    ASSERT_TRUE(armor_decode(good).has_value());
    // Moves the first line feed one place back: the lines become 63, 65 and 8 characters while the
    // Base64 stays the same, so a decoder that merely skipped line feeds would accept it.
    std::string short_line_body = body.substr(0, 63) + "\n" + body.substr(63, 1) + body.substr(65);
    const std::pair<const char*, std::string> cases[] = {
        {"carriage return", armor_of(body.substr(0, 64) + "\r\n" + body.substr(65))},
        {"CRLF header", "-----BEGIN AGE ENCRYPTED FILE-----\r\n" + body + std::string(kArmorFooter)},
        {"space after footer", good + " "},
        {"missing final line feed", good.substr(0, good.size() - 1)},
        {"empty line before footer", armor_of(body + "\n")},
        {"empty line after header", armor_of("\n" + body)},
        {"63-character line not last", armor_of(short_line_body)},
        {"line of 65 characters", armor_of(body.substr(0, 65 - 1) + body.substr(65, 1) + "\n" + body.substr(66))},
        {"leading space", " " + good},
        {"lower-case header", "-----begin age encrypted file-----\n" + body + std::string(kArmorFooter)},
        {"invalid character", armor_of(body.substr(0, 10) + "*" + body.substr(11))},
        {"too short", std::string(kArmorHeader) + std::string(kArmorFooter)},
    };
    for (const auto& [what, text] : cases) EXPECT_FALSE(armor_decode(text).has_value()) << what;
}

TEST(VaultArmor, LastLineOfExactly64Decodes) {
    // 96 bytes fill two lines without padding, so the footer follows a full line; a rule that the
    // last line must be shorter would fail here.
    std::vector<std::uint8_t> data(96, 0x11);
    std::string a = armor_encode(data);
    EXPECT_EQ(body_of(a).size(), 64u + 1 + 64);
    EXPECT_TRUE(armor_decode(a).has_value());
}

TEST(VaultArmor, CanonicalPaddedBase64Only) {
    // Each byte string has one accepted spelling. The letter a is 011000 01, so Y must be followed
    // by Q (010000); R (010001) sets a bit that no byte uses, and ignoring it would let several
    // texts stand for the same data.
    const std::pair<const char*, std::string> cases[] = {
        {"missing padding", "YQ"},
        {"missing one pad", "YWI"},
        {"= before the end", "YQ==YWJj"},
        {"= inside a group", "Y=Jj"},
        {"non-zero unused bits", "YR=="},
        {"non-zero unused bits (one pad)", "YWJ="},
        {"three pads", "Y==="},
    };
    for (const auto& [what, body] : cases) EXPECT_FALSE(armor_decode(armor_of(body)).has_value()) << what;
    auto ok = armor_decode(armor_of("YQ=="));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->size(), 1u);
    EXPECT_EQ((*ok)[0], 'a');
}

TEST(VaultEncoding, UnpaddedBase64IsStrict) {
    EXPECT_EQ(base64_encode(bytes_of("ab"), false), "YWI");
    EXPECT_EQ(base64_encode(bytes_of("ab"), true), "YWI=");
    // In order: a pad where none is allowed, a lone character with only six bits, a set unused bit
    // (J is 001001), a character from the URL-safe alphabet, and a line feed.
    const char* bad[] = {"YWI=", "Y", "YWJ", "YW-", "YWJjZ\n"};
    for (const char* b : bad) EXPECT_FALSE(base64_decode(b, false).has_value()) << b;
    auto ok = base64_decode("YWJjZA", false);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(std::string(ok->begin(), ok->end()), "abcd");
}

TEST(VaultEncoding, WideTableBase64AgreesWithPlain) {
    // The armor's Base64 (wide tables, vector code where the processor has
    // it) must give and refuse exactly what the plain one does.
    std::uint32_t seed = 7;
    // The fixed seed makes a failure repeatable. Bits 16 to 23 are taken because the lowest bits
    // of such a generator repeat after short cycles.
    auto next = [&] { return static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16); };
    for (std::size_t n = 0; n <= 200; ++n) {
        std::vector<std::uint8_t> in(n);
        for (auto& b : in) b = next();
        for (bool padded : {true, false}) {
            std::string plain(base64_encoded_size(n, padded), '?'), wide = plain;
            base64_encode_to(in, plain.data(), padded);
            base64_encode_public_to(in, wide.data(), padded);
            ASSERT_EQ(wide, plain) << n;
            // A changed text can decode to more than n bytes: 50 bytes end in one pad, and a
            // letter in its place gives 51.
            std::vector<std::uint8_t> a(n + 3), b(n + 3);
            // Every character replaced by every byte value, on a few lengths.
            const bool every = n == 50 || n == 96;
            // Padded, 50 bytes give 68 positions with 256 values each. At the other lengths both
            // loops run once on the unchanged text, even when it is empty.
            for (std::size_t pos = 0; pos < (every ? plain.size() : 1); ++pos) {
                for (int c = 0; c < (every ? 256 : 1); ++c) {
                    std::string text = plain;
                    if (every) text[pos] = static_cast<char>(c);
                    auto x = base64_decode_to(text, a.data(), padded);
                    auto y = base64_decode_public_to(text, b.data(), padded);
                    ASSERT_EQ(x.has_value(), y.has_value()) << n << " " << pos << " " << c;
                    if (x) {
                        ASSERT_TRUE(*x == *y && std::equal(a.begin(), a.begin() + *x, b.begin())) << n;
                    }
                }
            }
            // Agreement alone would let both decoders be wrong in the same way, so the result is
            // also compared with the input.
            auto back = base64_decode_public_to(plain, b.data(), padded);
            ASSERT_TRUE(back && *back == n && std::equal(in.begin(), in.end(), b.begin())) << n;
        }
    }
}

TEST(VaultEncoding, Bech32) {
    std::vector<std::uint8_t> key(32);
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 9 + 1);
    std::string lower = bech32_encode("age", key, false);
    // Three characters of prefix, the separator 1, 52 for 256 bits in groups of five, and 6 of
    // checksum.
    EXPECT_EQ(lower.size(), 62u);
    auto d = bech32_decode(lower);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->hrp, "age");
    EXPECT_EQ(std::vector<std::uint8_t>(d->data.begin(), d->data.end()), key);

    std::string upper = bech32_encode("AGE-SECRET-KEY-", key, true);
    auto du = bech32_decode(upper);
    ASSERT_TRUE(du.has_value());
    EXPECT_EQ(du->hrp, "AGE-SECRET-KEY-");

    std::string mixed = lower;
    // For this key position 10 holds the letter p, so the case really becomes mixed; a digit there
    // would leave the text valid.
    mixed[10] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[10])));
    std::string flipped = lower;
    // The replacement always differs and stays in the alphabet, so the checksum has to catch it.
    flipped[20] = flipped[20] == 'q' ? 'p' : 'q';
    std::string bad_char = lower;
    bad_char[15] = 'b';  // not in the alphabet
    // The last two lack the final checksum character and any prefix before the separator.
    for (const auto& s : {mixed, flipped, bad_char, lower.substr(0, 61), std::string("1qqqqqqq")})
        EXPECT_FALSE(bech32_decode(s).has_value()) << s;
}

TEST(VaultEncoding, LengthPrefixed) {
    auto r = encode_length_prefixed({bytes_of("a"), bytes_of("")});
    ASSERT_TRUE(r.ok());
    // Each item follows its length in two big-endian bytes, so an empty item still leaves 00 00,
    // unlike an empty list.
    EXPECT_EQ(*r, (std::vector<std::uint8_t>{0x00, 0x01, 0x61, 0x00, 0x00}));
    auto empty = encode_length_prefixed({});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    // 65535 is the largest length two bytes can hold; 65536 would wrap to 00 00, so it must be an
    // error, also when it is not the first item.
    std::vector<std::uint8_t> max(65535, 7), over(65536, 7);
    auto m = encode_length_prefixed({max});
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->size(), 65537u);
    EXPECT_EQ((*m)[0], 0xff);
    EXPECT_EQ((*m)[1], 0xff);
    EXPECT_FALSE(encode_length_prefixed({bytes_of("x"), over}).ok());
}

TEST(VaultEncoding, Sha256Hex) {
    // A default string_view has a null data pointer, so hashing must work without a buffer.
    EXPECT_EQ(sha256_hex(std::string_view()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(VaultEncoding, Utf8Validation) {
    // U+FFFD is valid input, so a check that decodes with replacement and then looks for that
    // character would wrongly refuse the last case.
    const std::pair<std::string, bool> cases[] = {
        {"plain", true}, {"\xc3\xa9", true}, {"\xf0\x9f\x98\x80", true}, {"", true},
        {"\xc0\xaf", false},          // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xc3", false},              // cut short
        {"\xff", false},
        {"\xef\xbf\xbd", true},       // U+FFFD itself
    };
    for (const auto& [s, ok] : cases) EXPECT_EQ(is_valid_utf8(bytes_of(s)), ok);
}
