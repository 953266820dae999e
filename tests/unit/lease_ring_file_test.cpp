// Keyring lease files: listing, strict and lenient reads, retirement, seal.
#include <gtest/gtest.h>

#include "fsx_test_support.hpp"
#include "lease_test_support.hpp"
#include "lease_files/keys.hpp"
#include "lease_files/ring_lease_file.hpp"

namespace qvl {
namespace {

using namespace test;

// Members are initialized in the order they are declared, so dir must stay above ring_dir, which
// is built from it. The keyring directory is only named here; a test that needs it creates it or
// lets a write do so.
struct RingFileTest : ::testing::Test {
    TempDir dir;
    fs::path ring_dir = dir / "ring-leases/work";
};

TEST_F(RingFileTest, ListsOnlyLeaseFileNamesInByteOrder) {
    // The directory does not exist yet, which lists as empty.
    EXPECT_TRUE(scan_ring_lease_dir(dir.path(), "work").empty());
    fs::create_directories(ring_dir);
    // Three of these are lease files. The others fail on the upper-case extension, on the ending
    // after .json, and on the leading dot and .tmp ending of a temporary file.
    for (const char* name : {"Key_1.json", "a.json", "-x.json", "b.JSON", "c.json.bak", ".a.json.0123.tmp"}) {
        write_file(ring_dir / name, "{}");
    }
    // The longest id allowed has 64 characters; the next file, with 65, is left out of the list.
    write_file(ring_dir / (std::string(64, 'k') + ".json"), "{}");
    write_file(ring_dir / (std::string(65, 'k') + ".json"), "{}");
    std::vector<std::string> names;
    for (const auto& p : scan_ring_lease_dir(dir.path(), "work")) names.push_back(p.filename().string());
    // Plain byte order: '-' is 0x2d, 'K' 0x4b, 'a' 0x61 and 'k' 0x6b, so upper case sorts before
    // lower case whatever the locale.
    EXPECT_EQ(names, (std::vector<std::string>{"-x.json", "Key_1.json", "a.json", std::string(64, 'k') + ".json"}));
    EXPECT_TRUE(load_ring_lease_files(dir.path(), "work").empty());  // none of them reads strictly
    // Building a path follows the same rule as listing: an id that is too long or holds a dot gets
    // no path at all.
    EXPECT_FALSE(ring_lease_path(dir.path(), "work", std::string(65, 'k')));
    EXPECT_FALSE(ring_lease_path(dir.path(), "work", "a.b"));
}

TEST_F(RingFileTest, WritesReadsAndRetires) {
    auto path = write_ring_lease_file(dir.path(), "work", sample_ring());
    EXPECT_EQ(path, ring_dir / "kr_1.json");
    // Readable and writable by the owner alone, since the file holds a local key.
    EXPECT_EQ(test::mode_of(path), 0600u);
    auto back = read_ring_lease_file(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->generations.size(), 1u);
    EXPECT_TRUE(back->is_live());
    EXPECT_TRUE(back->token_matches("qvl_token"));
    EXPECT_EQ(live_ring_lease_ids(dir.path(), "work"), std::vector<std::string>{"rlease_1"});
    // An empty user id is accepted, while a different one is refused. The server is compared as
    // exact text, so a trailing slash is enough to miss.
    EXPECT_TRUE(find_usable_ring_lease(dir.path(), "work", "https://vault.example", "", "qvl_token", "kr_1"));
    EXPECT_FALSE(find_usable_ring_lease(dir.path(), "work", "https://vault.example/", "", "qvl_token", "kr_1"));
    EXPECT_FALSE(find_usable_ring_lease(dir.path(), "work", "https://vault.example", "user_2", "qvl_token", "kr_1"));

    // True means that this call retired the lease. A wrong lease id leaves the file alone, and a
    // second try finds it retired already.
    EXPECT_FALSE(retire_ring_lease_file(path, "other"));
    EXPECT_TRUE(retire_ring_lease_file(path, "rlease_1"));
    EXPECT_FALSE(retire_ring_lease_file(path, "rlease_1"));
    std::string text = read_file(path);
    // Checked on the raw text, because what matters is what remains on disk: the generations are
    // emptied and no local key is left.
    EXPECT_NE(text.find("\"generations\": [],\n  \"retired\": true\n}"), std::string::npos) << text;
    EXPECT_EQ(text.find("localKey"), std::string::npos);
    EXPECT_TRUE(live_ring_lease_ids(dir.path(), "work").empty());
    // A tombstone that has not expired is still found; the caller judges retired.
    EXPECT_TRUE(find_usable_ring_lease(dir.path(), "work", "https://vault.example", "", "qvl_token", "kr_1"));

    // The keyring id becomes a file name, so one with a dot is refused at the write.
    auto e = error_of([&] { write_ring_lease_file(dir.path(), "work", sample_ring("bad.id")); });
    EXPECT_EQ(e.message, "The server returned a malformed keyring id.");
}

TEST_F(RingFileTest, StrictAndLenientReads) {
    fs::create_directories(ring_dir);
    // The tokenFingerprint is left out on purpose, so that each case can add it or go without.
    const std::string required =
        R"("leaseId": "rl", "server": "s", "userId": "u", "teamId": "t", "keyringId": "k",
           "currentGenerationId": "g", "personalIdentityId": "p", "expiresAt": "2099-01-01T00:00:00Z")";
    auto path = ring_dir / "k.json";
    // A null localKey reads as absent, and a missing teamName or generations falls back to empty.
    // Below, null for either of those two is corrupt: they may be missing but not null.
    write_file(path, "{\"version\": 1, " + required + ", \"tokenFingerprint\": \"f\", \"localKey\": null}");
    auto f = read_ring_lease_file(path);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->teamName, "");
    EXPECT_FALSE(f->localKey);
    EXPECT_TRUE(f->generations.empty());
    EXPECT_NE(render_ring_lease_file(*f).view().find("\"teamName\": \"\""), std::string_view::npos);

    const std::string corrupt = "A keyring lease file is corrupt; run `qvl lock` and unlock again.";
    // The last two rows show the order of the checks. Version 2 with its required fields is told
    // as unsupported, but version 2 without them is corrupt, so the fields are judged before the
    // version.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"{\"version\": 1, " + required + "}", corrupt},  // no fingerprint
        {"{\"version\": 1, " + required + ", \"tokenFingerprint\": \"f\", \"generations\": null}", corrupt},
        {"{\"version\": 1, " + required + ", \"tokenFingerprint\": \"f\", \"teamName\": null}", corrupt},
        {"{\"version\": 2, " + required + ", \"tokenFingerprint\": \"f\"}",
         "Unsupported keyring lease file version; run `qvl lock` and unlock again."},
        {"{\"version\": 2, \"leaseId\": \"rl\"}", corrupt},
    };
    for (const auto& c : cases) {
        write_file(path, c.text);
        EXPECT_EQ(error_of([&] { read_ring_lease_file(path); }).message, c.message) << c.text;
    }
    // The same text the strict read refuses as corrupt. The summary accepts it and leaves the
    // fingerprint unset.
    write_file(path, "{\"version\": 1, " + required + "}");
    auto s = read_ring_lease_summary(path);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->leaseId, "rl");
    EXPECT_FALSE(s->tokenFingerprint);
    // A lease id that starts with a dash gives no summary, although the JSON is valid.
    write_file(path, R"({"leaseId": "-rl"})");
    EXPECT_FALSE(read_ring_lease_summary(path));

    // A directory with a fitting name must fail with a clear message, not be read as an empty
    // file.
    fs::create_directories(ring_dir / "d.json");
    EXPECT_NE(error_of([&] { read_ring_lease_file(ring_dir / "d.json"); }).message.find("it is not a regular file"),
              std::string::npos);
    EXPECT_EQ(keyring_id_from_file_name(ring_dir / "abc.json"), "abc");
    // A name that is nothing but a leading dot and letters has no extension in std::filesystem, so
    // its stem is the whole name.
    EXPECT_EQ(keyring_id_from_file_name(ring_dir / ".json"), ".json");
}

TEST(RingSeal, EachGenerationHasItsOwnAssociatedData) {
    // Opening needs both keys in the same roles as sealing; the case below that swaps them fails.
    SecretBytes local = random_key32();
    SecretBytes share = random_key32();
    auto aad = ring_lease_aad("s", "rl", "u", "t", "k", "g1");
    std::string sealed = seal_ring_generation("AGE-SECRET-KEY-1", local, share, aad);
    EXPECT_EQ(open_ring_generation(sealed, local, share, aad).view(), "AGE-SECRET-KEY-1");
    const std::string cannot =
        "A keyring lease could not be opened (it was changed, revoked or belongs to another session).";
    // Only the generation differs, g1 against g2, and that is enough: a sealed text cannot be
    // moved from one generation to another.
    EXPECT_EQ(error_of([&] { open_ring_generation(sealed, local, share, ring_lease_aad("s", "rl", "u", "t", "k", "g2")); })
                  .message,
              cannot);
    EXPECT_EQ(error_of([&] { open_ring_generation(sealed, share, local, aad); }).message, cannot);
    // One padding character too many is refused rather than ignored. Changed text, swapped keys
    // and text that was never sealed all give the same message, so the error does not tell which
    // it was.
    EXPECT_EQ(error_of([&] { open_ring_generation(sealed + "=", local, share, aad); }).message, cannot);
    EXPECT_EQ(error_of([&] { open_ring_generation("AAAAAAAAAAAAAAAA", local, share, aad); }).message, cannot);

    // 65535 bytes is the longest field that passes. One more must fail instead of being cut or
    // wrapped.
    std::string edge(65535, 'x');
    EXPECT_NO_THROW(ring_lease_aad(edge, "", "", "", "", ""));
    EXPECT_EQ(error_of([&] { ring_lease_aad(edge + "x", "", "", "", "", ""); }).message,
              "A keyring lease field is too long.");
}

}  // namespace
}  // namespace qvl
