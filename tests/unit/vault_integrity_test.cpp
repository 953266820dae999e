/*
 * Follows asset content through sealing, the JSON body sent to the service and opening again. Keys
 * supplies fresh identities, seal_asset_content encrypts to their recipients, and payload_of turns
 * the result into what open_asset_content takes. open_outcome reduces each opening to a short
 * word, so that changed payloads can be compared in a table. wire_body builds the body with the
 * service client's own writer, against which the computed serialized_size is checked.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/records.hpp"
#include "error/error.hpp"
#include "vault/armor.hpp"
#include "vault/integrity.hpp"

using namespace qvl;
using namespace qvl::vault;

namespace {

// me has to be declared before mine, because members are initialised in order and mine copies it.
// other stands for a key holder outside mine.
struct Keys {
    UnlockedIdentity me = UnlockedIdentity::generate();
    UnlockedIdentity other = UnlockedIdentity::generate();
    std::vector<UnlockedIdentity> mine{me};
};

AttachmentContent attachment(std::string name, std::string_view bytes, std::string type = "text/plain") {
    return {std::move(name), std::move(type), secret_bytes(bytes)};
}

// Leaves out recipient_fingerprint, so opening works from the sealed parts alone.
SealedPayload payload_of(const SealedContent& s) { return {s.secret, s.attachments, s.integrity}; }

// The body the service receives, written by the service client's record.
std::string wire_body(const SealedContent& s) {
    api::SealedContent w;
    w.secret = s.secret;
    for (const auto& a : s.attachments) w.attachments.push_back({a.name, a.type, a.size, a.ciphertext});
    w.recipientFingerprint = s.recipient_fingerprint;
    w.integrity = {s.integrity.salt, s.integrity.commitment};
    auto bytes = w.serialize();
    return std::string(bytes.begin(), bytes.end());
}

// Vault errors are read through vault_error() because the outer message adds advice for the user,
// as the last check on foreign keys shows.
std::string open_outcome(const SealedPayload& p, const std::vector<UnlockedIdentity>& ids) {
    auto r = open_asset_content(p, ids);
    if (r.ok()) return r->verified ? "verified" : "unverified";
    switch (r.error().kind()) {
        case ContentError::Kind::Legacy: return "legacy";
        case ContentError::Kind::Tampered: return "tampered";
        case ContentError::Kind::Vault: return "vault: " + r.error().vault_error()->message();
        case ContentError::Kind::Invalid: return "invalid: " + r.error().text();
    }
    return "?";
}

AssetContent sample() {
    AssetContent c;
    c.secret = SecretString("s3cret \xe2\x9c\x93");
    c.attachments.push_back(attachment("one.txt", "first"));
    c.attachments.push_back(attachment("two.txt", "second"));
    c.attachments.push_back(attachment("three.txt", "third"));  // same size as "first"
    return c;
}

}  // namespace

// The content has 21 attachments and there are no recipients, so both rules are broken; the
// recipient error must win. With a recipient given, the same content fails on the limit.
TEST(VaultIntegrity, SealRefusesEmptyRecipientsFirst) {
    AssetContent too_many;
    for (int i = 0; i < 21; ++i) too_many.attachments.push_back(attachment("f", "x"));
    auto r = seal_asset_content(too_many, {});
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().kind(), ContentError::Kind::Vault);
    EXPECT_EQ(r.error().vault_error()->message(), "No enrolled recipients are available");

    Keys k;
    auto limits = seal_asset_content(too_many, {k.me.recipient()});
    ASSERT_FALSE(limits.ok());
    EXPECT_EQ(limits.error().message(), "An asset can have at most 20 attachments");
    // One malformed key fails the whole seal, even beside a valid one; it is not silently left
    // out.
    auto bad_key = seal_asset_content(sample(), {k.me.recipient(), "age1nope"});
    ASSERT_FALSE(bad_key.ok());
    EXPECT_EQ(bad_key.error().vault_error()->message(), "Invalid age public key");
}

TEST(VaultIntegrity, RecipientFingerprint) {
    // Duplicates are dropped and the rest sorted and joined with commas, so neither the order nor
    // repeats of recipients alter the fingerprint.
    EXPECT_EQ(recipient_fingerprint({"b", "a", "b"}), "a,b");
    EXPECT_EQ(recipient_fingerprint({"age1b", "age1a"}), recipient_fingerprint({"age1a", "age1b", "age1a"}));
    // Plain byte order without trimming or case folding: space (0x20) comes before B (0x42), and B
    // before a (0x61).
    EXPECT_EQ(recipient_fingerprint({"B", "a", " a"}), " a,B,a");
    EXPECT_EQ(recipient_fingerprint({}), "");
}

TEST(VaultIntegrity, EmptyContentSealsAndVerifies) {
    Keys k;
    auto sealed = seal_asset_content(AssetContent{}, {k.me.recipient()});
    ASSERT_TRUE(sealed.ok());
    EXPECT_FALSE(sealed->secret.has_value());
    EXPECT_TRUE(sealed->attachments.empty());
    EXPECT_EQ(sealed->integrity.commitment.size(), 64u);
    EXPECT_EQ(sealed->recipient_fingerprint, k.me.recipient());
    auto j = nlohmann::json::parse(wire_body(*sealed));
    EXPECT_TRUE(j["secret"].is_null());
    // rfind from position 0 acts as a starts-with test. It fixes the order of the keys, which the
    // parsed object above cannot show because it sorts them.
    EXPECT_EQ(wire_body(*sealed).rfind("{\"secret\":null,\"attachments\":[],\"recipientFingerprint\":", 0), 0u);
    EXPECT_EQ(open_outcome(payload_of(*sealed), k.mine), "verified");
}

TEST(VaultIntegrity, RoundTripToEveryRecipient) {
    Keys k;
    auto sealed = seal_asset_content(sample(), {k.other.recipient(), k.me.recipient()});
    ASSERT_TRUE(sealed.ok());
    // Each identity opens the content alone, so access does not depend on its place in the
    // recipient list.
    for (const auto& id : {k.me, k.other}) {
        std::vector<UnlockedIdentity> ids{id};
        auto opened = open_asset_content(payload_of(*sealed), ids);
        ASSERT_TRUE(opened.ok());
        EXPECT_TRUE(opened->verified);
        EXPECT_EQ(opened->content.secret->view(), "s3cret \xe2\x9c\x93");
        ASSERT_EQ(opened->content.attachments.size(), 3u);
        EXPECT_EQ(opened->content.attachments[1].name, "two.txt");
        EXPECT_EQ(opened->content.attachments[1].type, "text/plain");
        EXPECT_EQ(std::string(opened->content.attachments[1].bytes.begin(), opened->content.attachments[1].bytes.end()),
                  "second");
    }
    // The serialized body lists the attachments in order with their plaintext sizes.
    auto j = nlohmann::json::parse(wire_body(*sealed));
    // 5 is the length of "first", the plaintext, not of its ciphertext.
    EXPECT_EQ(j["attachments"][0]["size"], 5);
    EXPECT_EQ(j["attachments"][1]["name"], "two.txt");
    EXPECT_EQ(j["integrity"]["commitment"], sealed->integrity.commitment);
}

TEST(VaultIntegrity, OpeningDetectsLegacyTamperingAndForeignKeys) {
    Keys k;
    auto sealed = seal_asset_content(sample(), {k.me.recipient()});
    ASSERT_TRUE(sealed.ok());
    const SealedPayload base = payload_of(*sealed);

    struct Case { const char* what; SealedPayload p; std::string want; };
    std::vector<Case> cases;
    // Each case changes its own copy of base, so changes do not add up from case to case.
    auto add = [&](const char* what, auto change, std::string want) {
        SealedPayload p = base;
        change(p);
        cases.push_back({what, std::move(p), std::move(want)});
    };
    add("untouched", [](SealedPayload&) {}, "verified");
    // Without integrity data the content still opens, but it is reported as unverified.
    add("no integrity", [](SealedPayload& p) { p.integrity.reset(); }, "unverified");
    add("plain-text secret", [](SealedPayload& p) { p.secret = "hunter2"; }, "legacy");
    add("attachment without ciphertext", [](SealedPayload& p) { p.attachments[2].ciphertext.reset(); }, "legacy");
    // Always changes the digit and keeps it valid hex, so the comparison of commitments has to
    // catch it and not a format check.
    add("commitment digit changed", [](SealedPayload& p) {
        char& c = p.integrity->commitment[10];
        c = c == '0' ? '1' : '0';
    }, "tampered");
    // The value is the same as hex but spelled differently; the comparison is on the exact text.
    add("upper-case commitment", [](SealedPayload& p) {
        for (auto& c : p.integrity->commitment) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }, "tampered");
    add("size one more", [](SealedPayload& p) { p.attachments[0].size += 1; }, "tampered");
    // The size is compared with the decrypted length even when there is no commitment, so this is
    // tampered and not merely unverified.
    add("size one more without integrity", [](SealedPayload& p) {
        p.attachments[0].size += 1;
        p.integrity.reset();
    }, "tampered");
    add("swapped, sizes differ", [](SealedPayload& p) { std::swap(p.attachments[0].ciphertext, p.attachments[1].ciphertext); },
        "tampered");
    // "first" and "third" both have 5 bytes, so the size check passes and only the commitment
    // reveals the swap. The swap before this one, 5 against 6 bytes, already fails on size.
    add("swapped, sizes equal", [](SealedPayload& p) { std::swap(p.attachments[0].ciphertext, p.attachments[2].ciphertext); },
        "tampered");
    add("salt not armor", [](SealedPayload& p) { p.integrity->salt = "garbage"; }, "tampered");
    // The salt decrypts correctly but is one byte short, and that counts as tampering, not as a
    // vault error.
    add("salt of 31 bytes", [&](SealedPayload& p) {
        p.integrity->salt = *age_encrypt_to_recipients(std::string_view(std::string(31, 's')), {k.me.recipient()});
    }, "tampered");
    add("secret to other keys", [&](SealedPayload& p) {
        p.secret = *age_encrypt_to_recipients(std::string_view("x"), {k.other.recipient()});
    }, "vault: Unable to decrypt: No matching keys found");
    for (const auto& c : cases) EXPECT_EQ(open_outcome(c.p, k.mine), c.want) << c.what;

    // Relies on the case with the secret for other keys being the last one added; a new case has
    // to go before it.
    auto foreign = open_asset_content(cases.back().p, k.mine);
    EXPECT_EQ(foreign.error().message(),
              "Unable to decrypt: No matching keys found. If the asset was shared before you enrolled, rotated or reset "
              "your identity, ask the Custodian to open it in the web app so it is re-encrypted. After a reset, the "
              "team owner must confirm your new identity first.");
}

TEST(VaultIntegrity, SerializedSizeMatchesTheWriter) {
    Keys k;
    AssetContent c = sample();
    // Characters that need escaping make the JSON longer than the raw text: the byte 0x01 has no
    // short form and takes six characters. A size summed from raw lengths would come out too
    // small.
    c.attachments.push_back(attachment("q\"uo\\te\x01\t\xc3\xa9", "", "application/x-\"odd\""));
    auto sealed = seal_asset_content(c, {k.me.recipient(), k.other.recipient()});
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(sealed->serialized_size(), wire_body(*sealed).size());
    // Absent values are written as well, so the computed size must count them exactly as the
    // writer does.
    sealed->secret.reset();
    sealed->attachments[0].ciphertext.reset();
    EXPECT_EQ(sealed->serialized_size(), wire_body(*sealed).size());
    // 0xff is not valid UTF-8 and has no JSON form: the size comes back empty and the writer
    // throws.
    sealed->attachments[0].name = "\xff";
    EXPECT_FALSE(sealed->serialized_size().has_value());
    EXPECT_THROW(wire_body(*sealed), qvl::CliError);
}

TEST(VaultIntegrity, SealedBodyLimit) {
    // With one recipient the sealed body's length depends only on the secret's
    // length, so the boundary can be found by arithmetic.
    Keys k;
    auto seal_secret = [&](std::size_t n) {
        AssetContent c;
        c.secret = SecretString(std::string(n, 'x'));
        return seal_asset_content(c, {k.me.recipient()});
    };
    // Computes the length of the secret's armor inside JSON. Base64 turns each started group of
    // three bytes into four characters, and a full last line adds no break. For a binary of 201
    // bytes b64 is 268 and breaks is 4, so the result is 69 + 268 + 8 + 3 = 348. The 69 covers
    // header and footer, and the 3 is the second character for each of their line feeds.
    auto escaped_armor = [](std::size_t n) {
        std::size_t binary = 168 + 16 + expected_payload_size(n);
        std::size_t b64 = (binary + 2) / 3 * 4;
        std::size_t breaks = (b64 - 1) / 64;
        return 69 + b64 + breaks * 2 + 3;  // every line feed is written as two characters
    };
    // What remains is the part of the body that does not depend on the secret's length.
    std::size_t base = *seal_secret(1)->serialized_size() - escaped_armor(1);
    // Tests the formula before the search relies on it. 70000 bytes is more than one 64 KiB chunk
    // of the age payload, so the cost of a further chunk is covered too.
    ASSERT_EQ(seal_secret(70000)->serialized_size(), base + escaped_armor(70000));
    // The smallest secret whose sealed body is over the limit.
    std::size_t lo = 0, hi = kMaxSealedBytes;
    // The answer stays between lo and hi. This works because the size never shrinks as the secret
    // grows, and a secret of kMaxSealedBytes is certainly too long once encoded.
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (base + escaped_armor(mid) > kMaxSealedBytes) hi = mid;
        else lo = mid + 1;
    }
    std::size_t n = lo;

    auto refused = seal_secret(n);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "Encrypted asset exceeds the 64 MiB request limit. Remove attachments or reduce their size.");
    auto at_limit = seal_secret(n - 1);
    // The message is evaluated only if the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(at_limit.ok()) << at_limit.error().message();
    EXPECT_EQ(at_limit->serialized_size(), base + escaped_armor(n - 1));
    // Less or equal, because Base64 grows four characters at a time and the largest accepted body
    // need not hit the limit exactly.
    EXPECT_LE(*at_limit->serialized_size(), kMaxSealedBytes);
}
