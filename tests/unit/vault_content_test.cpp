/*
 * Checks the rules for asset content before it is encrypted: size and name limits with their exact
 * messages, the quoting of names in those messages, and the salted commitment over the whole
 * content. Limits run through limit_message, which turns a result into one comparable string.
 * Commitments are compared with fixed digests and with reference_commitment, a separate writer of
 * the same byte layout. A change to that layout therefore has to be made in the library, the fixed
 * digests and the reference together.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "vault/content.hpp"

using namespace qvl;
using namespace qvl::vault;

namespace {

AttachmentContent attachment(std::string name, std::string type, std::size_t n, char fill = 'x') {
    return {std::move(name), std::move(type), SecretBytes(n, static_cast<std::uint8_t>(fill))};
}

std::vector<std::uint8_t> salt_of(std::uint8_t start) {
    std::vector<std::uint8_t> s(32);
    for (int i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(start + i);
    return s;
}

// Gives the error text or "ok", so one string comparison covers both acceptance and the exact
// refusal.
std::string limit_message(const AssetContent& c) {
    auto r = validate_content_limits(c);
    return r.ok() ? "ok" : r.error().text();
}

// The commitment computed a second way: the whole input stream written out
// from the byte layout, then hashed in one go.
std::string reference_commitment(const std::vector<std::uint8_t>& salt, const AssetContent& c) {
    // Variable-length fields follow their lengths, so bytes cannot move from one field to the next
    // unnoticed: name "ab" with type "c" differs from "a" with "bc".
    std::vector<std::uint8_t> s;
    // Big-endian, highest byte first: 37 is written as 00 00 00 25.
    auto u32 = [&](std::uint32_t v) { for (int i = 3; i >= 0; --i) s.push_back(static_cast<std::uint8_t>(v >> (8 * i))); };
    auto u64 = [&](std::uint64_t v) { for (int i = 7; i >= 0; --i) s.push_back(static_cast<std::uint8_t>(v >> (8 * i))); };
    auto put = [&](const void* p, std::size_t n) { s.insert(s.end(), (const std::uint8_t*)p, (const std::uint8_t*)p + n); };
    auto digest = [](const void* p, std::size_t n) {
        std::vector<std::uint8_t> d(32);
        unsigned len = 0;
        EVP_Digest(p, n, d.data(), &len, EVP_sha256(), nullptr);
        return d;
    };
    const std::string tag = "quorvelia.vault.content-commitment.v1";
    // 37 is the tag's length in bytes and has to change with the tag.
    u32(37); put(tag.data(), tag.size());
    u32(32); put(salt.data(), salt.size());
    // The leading byte tells an absent secret (00) from an empty one (01 00 00 00 00).
    if (c.secret) { s.push_back(1); u32(static_cast<std::uint32_t>(c.secret->size())); put(c.secret->data(), c.secret->size()); }
    else s.push_back(0);
    u32(static_cast<std::uint32_t>(c.attachments.size()));
    for (const auto& a : c.attachments) {
        u32(static_cast<std::uint32_t>(a.name.size())); put(a.name.data(), a.name.size());
        u32(static_cast<std::uint32_t>(a.type.size())); put(a.type.data(), a.type.size());
        // The size takes eight bytes, unlike the four-byte lengths around it, and the content
        // enters as its SHA-256 digest instead of in full.
        u64(a.bytes.size());
        u32(32);
        auto d = digest(a.bytes.data(), a.bytes.size());
        put(d.data(), 32);
    }
    return hex_lower(digest(s.data(), s.size()));
}

}  // namespace

TEST(VaultContent, Limits) {
    AssetContent twenty, twenty_one;
    for (int i = 0; i < 20; ++i) twenty.attachments.push_back(attachment("f" + std::to_string(i), "", 1));
    twenty_one.attachments = twenty.attachments;
    twenty_one.attachments.push_back(attachment("extra", "", 1));
    EXPECT_EQ(limit_message(twenty), "ok");
    EXPECT_EQ(limit_message(twenty_one), "An asset can have at most 20 attachments");

    std::string astral;
    // Each character is four bytes in UTF-8 but two units in UTF-16, so 128 of them are one unit
    // over the limit although they are far fewer than 255 characters.
    for (int i = 0; i < 128; ++i) astral += "\xf0\x9f\x98\x80";  // 256 UTF-16 units
    std::string bmp;
    // Stays within the limit only if units are counted; a limit on bytes would refuse it.
    for (int i = 0; i < 255; ++i) bmp += "\xc3\xa9";  // 255 units, 510 bytes
    struct Case { const char* what; AttachmentContent a; std::string want; };
    // 10485760 is 10 x 1024 x 1024. The last case breaks two rules at once and expects the size
    // message, which fixes the order of the checks. The name a"b shows that messages quote and
    // escape the name.
    const Case cases[] = {
        {"10 MiB exactly", attachment("big.bin", "", 10485760), "ok"},
        {"one byte over", attachment("big.bin", "", 10485761), "Attachment \"big.bin\" exceeds the 10 MiB limit"},
        {"255 ASCII", attachment(std::string(255, 'n'), "", 1), "ok"},
        {"255 BMP units", attachment(bmp, "", 1), "ok"},
        {"256 ASCII", attachment(std::string(256, 'n'), "", 1),
         "Attachment names must be 1-255 characters: \"" + std::string(256, 'n') + "\""},
        {"128 astral", attachment(astral, "", 1), "Attachment names must be 1-255 characters: \"" + astral + "\""},
        {"empty name", attachment("", "", 1), "Attachment names must be 1-255 characters: \"\""},
        {"empty type", attachment("a", "", 1), "ok"},
        {"type 255", attachment("a", std::string(255, 't'), 1), "ok"},
        {"type 256", attachment("a\"b", std::string(256, 't'), 1), "Attachment type for \"a\\\"b\" is too long"},
        {"size before name", attachment("", "", 10485761), "Attachment \"\" exceeds the 10 MiB limit"},
    };
    for (const auto& c : cases) {
        AssetContent content;
        content.attachments.push_back(AttachmentContent{c.a.name, c.a.type, c.a.bytes});
        EXPECT_EQ(limit_message(content), c.want) << c.what;
    }
}

TEST(VaultContent, QuotedNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain.txt", "\"plain.txt\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {std::string("a\0b\n\r\t", 6), "\"a\\0b\\n\\r\\t\""},
        {"bell\x07", "\"bell\\u{7}\""},
        {"del\x7f", "\"del\\u{7f}\""},
        {"nbsp\xc2\xa0", "\"nbsp\\u{a0}\""},
        {"e\xcc\x81", "\"e\\u{301}\""},          // combining acute accent
        {"rtl\xe2\x80\xae", "\"rtl\\u{202e}\""},  // format character
        {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
        {"it's", "\"it's\""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(quoted_text(in), want) << in;
}

TEST(VaultContent, CommitmentLayout) {
    auto salt = salt_of(0);
    AssetContent c;
    c.secret = SecretString("hunter2");
    c.attachments.push_back(attachment("a.txt", "text/plain", 0));
    c.attachments[0].bytes = secret_bytes("hello");
    // Name lengths in the layout are UTF-8 bytes, 10 here (2 + 4 + 4), whereas the name limit
    // would count 7 UTF-16 units.
    c.attachments.push_back(attachment("\xc3\xa9\xf0\x9f\x98\x80.bin", "", 0));
    // Known answers computed independently from the byte layout.
    EXPECT_EQ(*content_commitment(salt, c), "be79f29c40ddf42a2aeb5d710517bfa75f8a2ac4ebb9950e02ba1a6a92d03bb4");
    EXPECT_EQ(*content_commitment(salt, AssetContent{}), "1972bcea62607722767b4f1a3ab4f8f9eb8cb37fd280cbece6675be5be5ed3b9");
    AssetContent empty_secret;
    empty_secret.secret = SecretString("");
    EXPECT_EQ(*content_commitment(salt, empty_secret), "790d186b65092867496feff5eb98349bf2f85d4e633bc9fbfd884e40672f145d");

    // Varied content against the second implementation.
    for (int round = 0; round < 8; ++round) {
        AssetContent v;
        // Rounds 0, 3 and 6 have no secret; round 7 has one of 259 bytes, which needs a second
        // byte in its length field.
        if (round % 3 != 0) v.secret = SecretString(std::string(static_cast<std::size_t>(round * 37), 's'));
        // Round 0 has no attachments and round 7 has seven, of 0 to 6000 bytes. The names hold
        // stray 0xce bytes, which are not valid UTF-8, so the commitment must take names as raw
        // bytes.
        for (int i = 0; i < round; ++i)
            v.attachments.push_back(attachment("n" + std::string(static_cast<std::size_t>(i), '\xce'), "t/" + std::to_string(i),
                                               static_cast<std::size_t>(i * 1000), static_cast<char>('a' + i)));
        auto s = salt_of(static_cast<std::uint8_t>(round * 5));
        EXPECT_EQ(*content_commitment(s, v), reference_commitment(s, v)) << round;
    }
}

TEST(VaultContent, CommitmentDistinguishesAndFails) {
    auto salt = salt_of(9);
    AssetContent none, empty;
    empty.secret = SecretString("");
    // Guards the presence byte: without it a removed secret and an empty one could look alike.
    EXPECT_NE(*content_commitment(salt, none), *content_commitment(salt, empty));

    AssetContent ab, ba;
    // Both contents hold the same two attachments, so only their order differs, and the commitment
    // must depend on it.
    ab.attachments.push_back(attachment("a", "", 1, 'a'));
    ab.attachments.push_back(attachment("b", "", 1, 'b'));
    ba.attachments.push_back(attachment("b", "", 1, 'b'));
    ba.attachments.push_back(attachment("a", "", 1, 'a'));
    EXPECT_NE(*content_commitment(salt, ab), *content_commitment(salt, ba));
    EXPECT_EQ(*content_commitment(salt, ab), *content_commitment(salt, ab));
    EXPECT_EQ(content_commitment(salt, ab)->size(), 64u);

    // No salt, one byte short and one byte over: the length must match exactly, with no padding or
    // cutting.
    for (std::size_t n : {0u, 31u, 33u}) {
        std::vector<std::uint8_t> bad(n, 1);
        auto r = content_commitment(bad, ab);
        ASSERT_FALSE(r.ok()) << n;
        EXPECT_EQ(r.error().message(), "The content salt must be exactly 32 bytes");
    }
    std::string_view five = "12345";
    // The declared size is 6 but only 5 bytes are given. The size goes into the commitment, so a
    // false one has to stop the call.
    auto mismatch = commit_content(salt, std::nullopt, {{"report.pdf", "application/pdf", 6, bytes_of(five)}});
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().message(), "Attachment size mismatch: report.pdf");
}
