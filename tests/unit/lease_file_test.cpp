// Unlock lease files, their seal, keys and timestamps.
#include <gtest/gtest.h>

#include "fsx_test_support.hpp"
#include "lease_files/keys.hpp"
#include "lease_files/lease_file.hpp"
#include "lease_files/timestamp.hpp"

namespace qvl {
namespace {

using namespace test;

constexpr WallTicks kSecond = kTicksPerSecond;
// 2030-01-01T00:00:00Z
constexpr WallTicks k2030 = 1893456000LL * kSecond;

TEST(LeaseTimestamp, ParsesTheLenientForms) {
    // nullopt marks text that must be refused. A missing zone is read as UTC, and a written offset
    // has to be zero. Digits after the seventh are cut off, so .1234567891 adds 1234567 ticks of
    // 100 nanoseconds. Second 60 becomes 59, but hour 24 is refused, and so is a point without
    // digits.
    struct Case {
        const char* text;
        std::optional<WallTicks> want;
    } cases[] = {
        {"2030-01-01T00:00:00Z", k2030},
        {"2030-01-01T00:00:00.5Z", k2030 + kSecond / 2},
        {"2030-01-01 00:00:00", k2030},
        {"2030-01-01T00:00:00+00:00", k2030},
        {"  2030-01-01T00:00:00.1234567891Z  ", k2030 + 1234567},
        {"2030-01-01T00:00:60Z", k2030 + 59 * kSecond},
        {"2028-02-29T00:00:00Z", 1835395200LL * kSecond},
        {"2030-01-01T00:00:00+01:00", std::nullopt},
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"2029-02-29T00:00:00Z", std::nullopt},
        {"2030-01-01T24:00:00Z", std::nullopt},
        {"2030-01-01T00:00:00.Z", std::nullopt},
        {"", std::nullopt},
        {"soon", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_timestamp(c.text), c.want) << c.text;
}

TEST(LeaseTimestamp, ExpiryIsInclusiveAndSecondsRoundDown) {
    // The moment of expiry itself already counts as expired; one tick earlier does not.
    EXPECT_TRUE(timestamp_expired("2030-01-01T00:00:00Z", k2030));
    EXPECT_FALSE(timestamp_expired("2030-01-01T00:00:00Z", k2030 - 1));
    // Text that cannot be read counts as expired at any time, so a damaged timestamp can never
    // keep a lease alive.
    EXPECT_TRUE(timestamp_expired("garbage", 0));
    EXPECT_EQ(seconds_until("2030-01-01T00:00:00Z", k2030 - kSecond / 2), 0u);
    // One tick past the full second leaves 9.9999999 seconds, which rounds down to 9. Rounding up
    // would promise time that is not there.
    EXPECT_EQ(seconds_until("2030-01-01T00:00:10Z", k2030 + 1), 9u);
    EXPECT_EQ(seconds_until("2030-01-01T00:00:00+01:00", 0), 0u);
}

TEST(LeaseKeys, Base64UrlIsStrict) {
    const std::uint8_t bytes[] = {0xfb, 0xff, 0x01};
    // The 24 bits split into 62, 63, 60 and 1, which are '-', '_', '8' and 'B'. The first two
    // differ from the standard alphabet.
    EXPECT_EQ(base64url_encode(bytes).view(), "-_8B");
    EXPECT_TRUE(base64url_decode("-_8B"));
    EXPECT_FALSE(base64url_decode("+/8B"));  // standard alphabet
    EXPECT_FALSE(base64url_decode("-_8="));  // padding
    EXPECT_FALSE(base64url_decode("AB"));    // 'B' leaves non-zero unused bits
    // Two characters hold 12 bits for one byte, and the four left over are zero here, so this is
    // the only accepted spelling of that byte.
    EXPECT_TRUE(base64url_decode("AA"));
    // One character carries six bits, too few for a byte.
    EXPECT_FALSE(base64url_decode("A"));
}

TEST(LeaseKeys, DecodeKey32TrimsAndAcceptsTrailingPadding) {
    SecretBytes key = random_key32();
    SecretString text = base64url_encode(key);
    // 32 bytes are 256 bits, and 43 characters of six bits are the fewest that hold them.
    ASSERT_EQ(text.size(), 43u);
    // Pasted keys may carry spaces, a line feed and the one padding sign that 32 bytes call for,
    // although base64url_decode itself refuses padding.
    auto back = decode_key32(" " + std::string(text.view()) + "=\n");
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == key);
    // The key is random, so the 42nd character may also leave non-zero unused bits. The text is
    // refused either way, and the test does not depend on chance.
    EXPECT_FALSE(decode_key32(std::string(text.view()).substr(0, 42)));  // 31 bytes
    EXPECT_FALSE(decode_key32(std::string(text.view()) + "A"));         // 44 characters
    EXPECT_EQ(raw_session_string("lease_1", key).view(), "lease_1." + std::string(text.view()));
}

TEST(LeaseKeys, TokenFingerprintIsTheDigestPrefix) {
    // SHA-256("abc") = ba7816bf8f01cfea...
    EXPECT_EQ(token_fingerprint("abc"), "ba7816bf8f01cfea");
    // Without a stored fingerprint there is nothing to compare, so the summary accepts the token
    // it is asked about. Once one is set, only a token with that fingerprint matches.
    LeaseSummary s{"l", std::nullopt, std::nullopt, false};
    EXPECT_TRUE(s.token_matches("anything"));
    s.tokenFingerprint = token_fingerprint("qvl_a");
    EXPECT_TRUE(s.token_matches("qvl_a"));
    EXPECT_FALSE(s.token_matches("qvl_b"));
}

// The iv, ciphertext and local key are only placeholders in the right fields. Reading and writing
// do not decode the key, so "k" will do; the sealing test puts in a real iv and ciphertext.
LeaseFile sample_lease() {
    LeaseFile f;
    f.leaseId = "lease_1";
    f.server = "https://vault.example";
    f.userId = "user_1";
    f.identityId = "ident_1";
    f.publicKey = "age1example";
    f.iv = "AAAAAAAAAAAAAAAA";
    f.ciphertext = "AAAA";
    f.expiresAt = "2030-01-01T00:00:00.000Z";
    f.localKey = SecretString(std::string_view("k"));
    f.tokenFingerprint = "0123456789abcdef";
    return f;
}

// dir must be declared before path, because members are initialised in that order and path is
// built from dir. Each test gets a fresh fixture.
struct LeaseFileTest : ::testing::Test {
    TempDir dir;
    std::filesystem::path path = dir / "lease-work.json";
};

TEST_F(LeaseFileTest, WritesThePrettyFormAndReadsItBack) {
    write_lease_file(path, sample_lease());
    // The exact text fixes the field order, the indent of two spaces and the missing final line
    // feed. A lease that is not retired gets no "retired" field at all.
    EXPECT_EQ(read_file(path),
              "{\n  \"version\": 1,\n  \"leaseId\": \"lease_1\",\n  \"server\": \"https://vault.example\",\n"
              "  \"userId\": \"user_1\",\n  \"identityId\": \"ident_1\",\n  \"publicKey\": \"age1example\",\n"
              "  \"iv\": \"AAAAAAAAAAAAAAAA\",\n  \"ciphertext\": \"AAAA\",\n"
              "  \"expiresAt\": \"2030-01-01T00:00:00.000Z\",\n  \"localKey\": \"k\",\n"
              "  \"tokenFingerprint\": \"0123456789abcdef\"\n}");
    // The file holds the local key, so only its owner may read or write it.
    EXPECT_EQ(test::mode_of(path), 0600u);
    auto back = read_lease_file(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->leaseId, "lease_1");
    EXPECT_EQ(back->localKey->view(), "k");
    EXPECT_FALSE(back->retired);
    // A missing file gives an empty result, whereas a damaged one raises an error.
    EXPECT_FALSE(read_lease_file(dir / "absent.json"));
    EXPECT_FALSE(read_lease_summary(dir / "absent.json"));
}

TEST_F(LeaseFileTest, RefusesCorruptAndOtherVersions) {
    // Holds all required fields except version, and no outer braces, so each row can add its own.
    // Unknown fields are ignored, and localKey and tokenFingerprint may be null, but retired may
    // not. A repeated key or anything after the object makes the file corrupt. A version that is
    // no positive number is corrupt as well, while 2 is reported as unsupported.
    const std::string body =
        R"("leaseId": "lease_1", "server": "s", "userId": "u", "identityId": "i", "publicKey": "p",
           "iv": "", "ciphertext": "", "expiresAt": "2030-01-01T00:00:00Z")";
    struct Case {
        std::string text;
        const char* message;  // nullptr: reads fine
    } cases[] = {
        {"{\"version\": 1, " + body + ", \"localKey\": null, \"tokenFingerprint\": null, \"x\": 5}", nullptr},
        {"{\"version\": 2, " + body + "}", "Unsupported lease file version; unlock again to replace it."},
        {"{\"version\": \"1\", " + body + "}", "The lease file is corrupt; unlock again to replace it."},
        {"{\"version\": -1, " + body + "}", "The lease file is corrupt; unlock again to replace it."},
        {"{\"version\": 1, " + body + ", \"retired\": null}", "The lease file is corrupt; unlock again to replace it."},
        {"{\"version\": 1, " + body + ", \"leaseId\": \"again\"}",
         "The lease file is corrupt; unlock again to replace it."},
        {"{\"version\": 1, " + body + "} {}", "The lease file is corrupt; unlock again to replace it."},
        {"{\"version\": 1}", "The lease file is corrupt; unlock again to replace it."},
        {"not json", "The lease file is corrupt; unlock again to replace it."},
    };
    for (const auto& c : cases) {
        write_file(path, c.text);
        if (c.message == nullptr) {
            EXPECT_TRUE(read_lease_file(path)) << c.text;
            continue;
        }
        auto e = error_of([&] { read_lease_file(path); });
        EXPECT_EQ(e.message, c.message) << c.text;
        // Code and kind are the same for both messages, so only the text tells the two cases
        // apart.
        EXPECT_EQ(e.code, "locked");
        EXPECT_EQ(e.kind.code(), 4);
    }
}

TEST_F(LeaseFileTest, SummaryFallsBackToAnyObjectWithAUsableLeaseId) {
    // A summary needs far less than a full read: version 7 and missing fields are accepted as long
    // as the id is usable. Ids of 65 characters, with a leading hyphen or with a slash are not,
    // and a list is no object.
    struct Case {
        std::string text;
        std::optional<std::string> lease_id;
    } cases[] = {
        {R"({"version": 7, "leaseId": "lease_7", "tokenFingerprint": "ff", "retired": true})", "lease_7"},
        {R"({"leaseId": ")" + std::string(65, 'a') + R"("})", std::nullopt},
        {R"({"leaseId": "-x"})", std::nullopt},
        {R"({"leaseId": "a/b"})", std::nullopt},
        {R"(["lease_1"])", std::nullopt},
    };
    for (const auto& c : cases) {
        write_file(path, c.text);
        auto s = read_lease_summary(path);
        // ASSERT is needed because the lines below read both values once s is set.
        ASSERT_EQ(s.has_value(), c.lease_id.has_value()) << c.text;
        if (s) {
            EXPECT_EQ(s->leaseId, *c.lease_id);
        }
    }
    // The loop left its last row, the list, in the file, so the first case is written again to
    // look at the other fields.
    write_file(path, R"({"version": 7, "leaseId": "lease_7", "tokenFingerprint": "ff", "retired": true})");
    auto s = read_lease_summary(path);
    EXPECT_EQ(s->tokenFingerprint, "ff");
    EXPECT_TRUE(s->retired);
    EXPECT_FALSE(s->expiresAt);
}

TEST_F(LeaseFileTest, RetiringKeepsTheIdsAndDropsTheKeyMaterial) {
    auto f = sample_lease();
    write_lease_file(path, f);
    std::string text = read_file(path);
    // The file ends in a line feed and a brace, so two characters before the end is just after the
    // last field, where another can be added.
    text.insert(text.size() - 2, ",\n  \"extra\": 1");
    write_file(path, text);
    // The id must match, so a newer lease at the same path is not retired by mistake.
    EXPECT_FALSE(retire_lease_file(path, "other"));
    EXPECT_TRUE(retire_lease_file(path, "lease_1"));
    // The return value tells whether this call changed the file, so retiring a second time gives
    // false.
    EXPECT_FALSE(retire_lease_file(path, "lease_1"));
    std::string after = read_file(path);
    // The unknown field is gone because retiring writes the file anew from the fields it knows.
    EXPECT_EQ(after.find("extra"), std::string::npos);
    EXPECT_EQ(after.find("localKey"), std::string::npos);
    auto back = read_lease_file(path);
    EXPECT_TRUE(back->retired);
    // Both fields are emptied, not removed, since a lease file without them would be read as
    // corrupt.
    EXPECT_EQ(back->iv, "");
    EXPECT_EQ(back->ciphertext, "");
    EXPECT_EQ(back->tokenFingerprint, "0123456789abcdef");
    EXPECT_EQ(back->expiresAt, f.expiresAt);
    EXPECT_FALSE(retire_lease_file(dir / "absent.json", "lease_1"));
}

TEST(LeaseSeal, OpensOnlyWithTheSameFieldsAndKeys) {
    SecretBytes local = random_key32();
    SecretBytes share = random_key32();
    LeaseFile f = sample_lease();
    // These four fields are stored in plain text but are bound to the ciphertext as additional
    // data, so changing any of them later makes opening fail.
    auto sealed = seal_lease("AGE-SECRET-KEY-1XYZ", local, share, lease_aad(f.server, f.leaseId, f.userId, f.identityId));
    f.iv = sealed.iv;
    f.ciphertext = sealed.ciphertext;
    // Sixteen characters are 12 bytes, and no padding is needed.
    EXPECT_EQ(f.iv.size(), 16u);
    EXPECT_EQ(open_lease(f, local, share).view(), "AGE-SECRET-KEY-1XYZ");

    const std::string cannot =
        "The unlock lease could not be opened (it was changed, revoked or belongs to another session).";
    // The same message is expected for each cause, so the error does not tell which field or key
    // was wrong.
    auto expect_refused = [&](LeaseFile g, const SecretBytes& l, const SecretBytes& s, const char* what) {
        auto e = error_of([&] { open_lease(g, l, s); });
        EXPECT_EQ(e.message, cannot) << what;
        EXPECT_EQ(e.code, "locked") << what;
    };
    // Each key has its own role; the right pair in the wrong order must not open the lease.
    expect_refused(f, share, local, "keys swapped");
    for (auto field : {&LeaseFile::server, &LeaseFile::leaseId, &LeaseFile::userId, &LeaseFile::identityId}) {
        // Each round starts from the intact lease, so exactly one field is wrong at a time.
        LeaseFile g = f;
        g.*field += "x";
        expect_refused(g, local, share, "field changed");
    }
    LeaseFile padded = f;
    // The iv still stands for the same bytes, but the strict decoder refuses the padding, and that
    // ends in the same error.
    padded.iv += "=";
    expect_refused(padded, local, share, "padded iv");
}

}  // namespace
}  // namespace qvl
