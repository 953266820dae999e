// Lease states from the files, version comparison, and the vault's choice of
// key and guard with several leases.
#include <gtest/gtest.h>

#include "auth/token_status.hpp"
#include "config/session.hpp"
#include "fsx_test_support.hpp"
#include "lease_test_support.hpp"
#include "lease_files/lease_file.hpp"
#include "lease/open.hpp"
#include "lease/status.hpp"
#include "lease_files/timestamp.hpp"
#include "lease/unlocked_vault.hpp"

namespace qvl {
namespace {

using namespace test;

TEST(TokenStatus, VersionOlderThan) {
    struct Case {
        const char* a;
        const char* b;
        bool older;
    } cases[] = {
        {"0.5.1", "0.6", true},      {"0.5.1", "0.5.10", true}, {"0.5.1", "1", true},
        {"0.5.1", "0.5.1", false},   {"0.5.1", "0.5.1-beta", false}, {"0.5.1", "0.5", false},
        {"0.5.1", "0.4.9", false},   {"0.5", "0.5.0", true},    {"1.2", "1.2.0", true},
        {"1.2.3.4", "1.2.3.9", false}, {"", "0", false},        {"v1.0.0", "0.0.0", false},
        {"1..2", "1.0.2", false},    {"0.5.1", "0.6.0", true},
    };
    for (const auto& c : cases) EXPECT_EQ(version_older_than(c.a, c.b), c.older) << c.a << " vs " << c.b;
}

// The session starts without a profile, so the token fingerprint in a lease file has nothing to be
// compared with until sign_in is called.
struct LeaseStatusTest : ::testing::Test {
    TempDir dir;
    SessionContext session;
    LeaseStatusTest() {
        session.configDir = dir.path();
        session.profileName = "work";
    }
    // Overwrites the same file on each call, so a test can step through the states one by one. A
    // retired lease is written without a local key.
    void write_lease(const std::string& expires, bool retired = false, const std::string& token = "qvl_a") {
        LeaseFile f;
        f.leaseId = "lease_1";
        f.expiresAt = expires;
        f.retired = retired;
        if (!retired) f.localKey = SecretString(std::string_view("k"));
        f.tokenFingerprint = token_fingerprint(token);
        write_lease_file(dir / "lease-work.json", f);
    }
    // Starts from a fresh profile each time and sets just the token, which is what the lease's
    // fingerprint is held against.
    void sign_in(const std::string& token) {
        session.profile.emplace();
        session.profile->token = SecretString(std::string_view(token));
    }
};

TEST_F(LeaseStatusTest, StatesOfTheUnlockLease) {
    LeaseStatus s = personal_lease_status(session);
    EXPECT_EQ(s.state, "locked");
    EXPECT_FALSE(s.leaseId);
    EXPECT_FALSE(s.raw);

    // Half a second is left, but the time is counted in whole seconds, so this is 0 and already
    // expired.
    write_lease(time_in(0.5));
    EXPECT_EQ(personal_lease_status(session).state, "expired");

    write_lease(time_in(100));
    s = personal_lease_status(session);
    EXPECT_EQ(s.state, "unlocked");
    // Either value is right, depending on how much time passed between writing the file and
    // reading it.
    EXPECT_TRUE(s.leaseExpiresInSeconds == 99 || s.leaseExpiresInSeconds == 100);
    EXPECT_EQ(s.leaseId, "lease_1");

    // The file carries the fingerprint of qvl_a. The lease has time left, yet it is invalid for
    // this token, and its expiry is not reported.
    sign_in("qvl_b");  // a lease of an earlier login
    s = personal_lease_status(session);
    EXPECT_EQ(s.state, "invalid");
    EXPECT_FALSE(s.expiresAt);
    // Without this the mismatched token would stay in the session for the cases that follow.
    session.profile.reset();

    // The expiry is far off, so the state and the 0 seconds left can come only from the retired
    // flag. The file was readable, so raw is still filled.
    write_lease("2099-01-01T00:00:00Z", true);
    s = personal_lease_status(session);
    EXPECT_EQ(s.state, "revoked");
    EXPECT_EQ(s.leaseExpiresInSeconds, 0u);
    EXPECT_TRUE(s.raw);

    // A file that cannot be read as a lease becomes a state, not a thrown error.
    write_file(dir / "lease-work.json", R"({"version": 2})");
    EXPECT_EQ(personal_lease_status(session).state, "invalid");
}

TEST(LeaseExpiry, EffectiveExpiryPrefersTheEarlierWholeSecond) {
    const std::string soon = time_in(600.5), later = time_in(1800.5);
    // Asked both ways round, so the earlier time must win by its value and not by its place.
    EXPECT_EQ(effective_expiry(soon, later), soon);
    EXPECT_EQ(effective_expiry(later, soon), soon);
    const std::string a = time_in(300.2), b = time_in(300.6);  // the same whole seconds
    // On a tie the second argument is returned, although a is 0.4 seconds earlier: fractions do
    // not count.
    EXPECT_EQ(effective_expiry(a, b), b);
}

// Makes the lease in memory alone and writes no file at the path; the tests decide whether one
// exists. Each call generates a new key pair, so a payload for one lease cannot be opened with
// another's.
OpenedLease opened(const fs::path& path, const std::string& id, LeaseKind kind, const std::string& expires) {
    OpenedLease l;
    l.lease = LeaseRef{kind, id, path};
    l.identities.push_back(vault::UnlockedIdentity::generate());
    l.expiresAt = expires;
    return l;
}

// The secret and the attachment have separate recipients, so a payload can be made that no single
// lease opens whole. With no recipients for the file there is no attachment.
vault::SealedPayload payload(const std::vector<std::string>& secret_to, const std::vector<std::string>& file_to) {
    vault::SealedPayload p;
    p.secret = vault::age_encrypt_to_recipients(std::string_view("s3cret"), secret_to).value();
    if (!file_to.empty()) {
        p.attachments.push_back({"a.txt", "text/plain", 3, vault::age_encrypt_to_recipients(std::string_view("abc"), file_to).value()});
    }
    return p;
}

TEST(UnlockedVaultKeys, DecryptRecordsTheKeyAndTheGuardChecksOnlyIt) {
    TempDir dir;
    LeaseFile personal_file;
    // The id must equal that of the opened lease below, since the guard compares the file with the
    // lease in memory.
    personal_file.leaseId = "p1";
    personal_file.expiresAt = time_in(3600);
    write_lease_file(dir / "lease-work.json", personal_file);
    auto personal = opened(dir / "lease-work.json", "p1", LeaseKind::Personal, time_in(3600));
    auto ring1 = opened(dir / "missing-1.json", "r1", LeaseKind::Keyring, "");
    auto ring2 = opened(dir / "missing-2.json", "r2", LeaseKind::Keyring, "");
    // Copied out now, because the leases are moved into the vault below.
    const std::string mine = personal.identities[0].recipient(), second = ring2.identities[0].recipient();
    // Taken right before the vault compares them, so a slow key generation
    // above cannot move them into different whole seconds.
    ring1.expiresAt = time_in(300.6);
    ring2.expiresAt = time_in(300.3);
    UnlockedVault v(std::move(personal), {std::move(ring1), std::move(ring2)}, LeaseGate{});
    // Every lease here has one identity, so the third entry starts at 2, after one identity for
    // each of the two before it.
    EXPECT_EQ(v.keys().size(), 3u);
    EXPECT_EQ(v.keys()[2].start, 2u);
    EXPECT_EQ(v.expiresAt(), v.keys()[1].expiresAt);  // 300 and 300.x count alike: the earlier listed

    // Sealed to the second keyring lease alone, so the key used is the one at index 2 and its
    // lease id is reported as covering.
    auto second_only = v.decrypt(payload({second}, {}));
    ASSERT_TRUE(second_only);
    EXPECT_EQ(v.usedKey(), 2u);
    EXPECT_EQ(second_only->coveringLeaseId, "r2");
    // Its lease file is gone, so the guard refuses; the other leases are not looked at.
    EXPECT_EQ(error_of([&] { v.ensure_unchanged(); }).message,
              "The vault was locked (or unlocked again) while this operation ran; nothing was revealed.");

    // A new decryption replaces the recorded key, so the guard that just refused now passes: the
    // personal lease file exists and is unchanged.
    auto personal_only = v.decrypt(payload({mine}, {}));
    ASSERT_TRUE(personal_only);
    EXPECT_EQ(v.usedKey(), 0u);
    EXPECT_NO_THROW(v.ensure_unchanged());  // the keyring lease files are not looked at

    // The secret needs the personal key and the attachment the second keyring's. No one key covers
    // both, so none is recorded and the guard looks at all three leases, two of which have no
    // file.
    auto mixed = v.decrypt(payload({mine}, {second}));
    ASSERT_TRUE(mixed);
    EXPECT_FALSE(v.usedKey());
    EXPECT_FALSE(mixed->coveringLeaseId);
    EXPECT_EQ(v.lease_watch().leases.size(), 3u);
    EXPECT_THROW(v.ensure_unchanged(), CliError);

    // A vault without leases decrypts nothing and has nothing to guard, so neither call throws.
    UnlockedVault empty(std::nullopt, {}, LeaseGate{});
    EXPECT_FALSE(empty.decrypt(payload({mine}, {})));
    EXPECT_NO_THROW(empty.ensure_unchanged());
    EXPECT_EQ(empty.expiresAt(), "");
}

TEST(UnlockedVaultKeys, AnExpiredKeyFailsBeforeItsFileIsRead) {
    TempDir dir;
    // Two things are wrong with this lease, the past expiry and the absent file. The message tells
    // which is checked first: a missing file would be reported as a locked vault.
    auto lease = opened(dir / "absent.json", "p1", LeaseKind::Personal, "2001-01-01T00:00:00Z");
    UnlockedVault v(std::move(lease), {}, LeaseGate{});
    auto e = error_of([&] { v.ensure_unchanged(); });
    EXPECT_EQ(e.message, "Your unlock lease expired during the operation.");
    EXPECT_EQ(e.code, "locked");
}

}  // namespace
}  // namespace qvl
