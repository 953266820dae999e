// Wiping lease export directories, reconciliation and the MCP server's
// questions about exports.
#include <gtest/gtest.h>

#include "config/gate.hpp"
#include "config/session.hpp"
#include "exports/credential_files.hpp"
#include "exports/records.hpp"
#include "exports/wipe.hpp"
#include "fsx_test_support.hpp"
#include "lease_files/lease_file.hpp"
#include "lease_test_support.hpp"
#include "lease_files/ring_lease_file.hpp"

namespace qvl::exports {
namespace {

using namespace test;

// Each test starts with an empty configuration directory. The helpers create leases and exports
// through the library's own writers, so names and records are those the code under test expects.
struct ExportWipeTest : ::testing::Test {
    TempDir cfg;
    TempDir outside;  // what must never be touched

    // A registered default export directory holding one file.
    fs::path exported(const std::string& profile, const std::string& leaseId) {
        // This call creates the directory and registers it, so each use leaves one record for a
        // wipe to find. Default directories carry the lease id but not the profile in their path.
        fs::path dir = ensure_lease_export_dir(cfg.path(), profile, leaseId);
        write_file(dir / "secret", "plaintext");
        return dir;
    }
    fs::path record_of(const std::string& profile, const std::string& leaseId, const fs::path& dir) {
        return export_record_path(cfg.path(), profile, leaseId, dir);
    }
    void write_lease(const std::string& profile, const std::string& leaseId, const std::string& expires,
                     bool retired = false) {
        LeaseFile f;
        f.leaseId = leaseId;
        f.expiresAt = expires;
        f.retired = retired;
        // Only a lease that is not retired is given a key; the keyring variant below does the
        // same.
        if (!retired) f.localKey = SecretString(std::string_view("k"));
        // The path depends on the profile alone, so a second lease for a profile replaces the
        // first.
        write_lease_file(lease_file_path_for(cfg.path(), profile), f);
    }
    // Unlike the profile's own lease, several of these can stand side by side under one profile,
    // one for each keyring id.
    fs::path write_ring(const std::string& profile, const std::string& keyring, const std::string& leaseId,
                        const std::string& expires, bool retired = false) {
        RingLeaseFile r;
        r.leaseId = leaseId;
        r.keyringId = keyring;
        r.expiresAt = expires;
        r.tokenFingerprint = "0123456789abcdef";
        r.retired = retired;
        if (!retired) r.localKey = SecretString(std::string_view("k"));
        return write_ring_lease_file(cfg.path(), profile, r);
    }
    void plant_outside_file() { write_file(outside / "keep.txt", "not qvl's"); }
    // Needs plant_outside_file() first. It reads the file's content, so a file that was truncated
    // or overwritten is caught as well as one that was deleted.
    bool outside_intact() { return read_file(outside / "keep.txt") == "not qvl's"; }
};

TEST_F(ExportWipeTest, WipesTheLeaseDirectoriesAndTheirRecords) {
    const fs::path l1 = exported("p", "L1");
    const fs::path l2 = exported("p", "L2");
    auto report = wipe_lease_exports(cfg.path(), "p", "L1");
    // The count is of recorded directories dealt with, not of files.
    EXPECT_EQ(report.wiped, 1u);
    EXPECT_TRUE(report.failures.empty());
    EXPECT_FALSE(fs::exists(l1));
    EXPECT_FALSE(fs::exists(record_of("p", "L1", l1)));
    EXPECT_TRUE(fs::exists(l2 / "secret"));

    // A record whose directory is already gone is deleted and counted.
    fs::remove_all(l2);
    report = wipe_lease_exports(cfg.path(), "p", "L2");
    EXPECT_EQ(report.wiped, 1u);
    EXPECT_TRUE(list_export_records(cfg.path(), "p").empty());
}

TEST_F(ExportWipeTest, MalformedIdsTouchNothingAndTheDefaultDirectoryGoesWithoutARecord) {
    const fs::path l1 = exported("p", "L1");
    // A malformed id gives an empty report and no failure; the export of L1 is left as it was.
    auto report = wipe_lease_exports(cfg.path(), "p", std::string(65, 'a'));
    EXPECT_EQ(report.wiped, 0u);
    EXPECT_TRUE(report.failures.empty());
    EXPECT_TRUE(fs::exists(l1 / "secret"));

    // Made by hand, so no record names it. It is removed all the same, subdirectory included, but
    // "wiped" stays 0 because there was no record to settle.
    fs::create_directories(cfg / "exports/L9/sub");
    write_file(cfg / "exports/L9/sub/f", "x");
    report = wipe_lease_exports(cfg.path(), "p", "L9");
    EXPECT_EQ(report.wiped, 0u);
    EXPECT_TRUE(report.failures.empty());
    EXPECT_FALSE(fs::exists(cfg / "exports/L9"));
}

TEST_F(ExportWipeTest, LinksAreRemovedAsLinks) {
    plant_outside_file();
    // A link planted in place of a lease's export directory.
    const fs::path l1 = exported("p", "L1");
    // The record from exported() stays behind and still names this path, so the wipe is led
    // straight to the link.
    fs::remove_all(l1);
    fs::create_directory_symlink(outside.path(), l1);
    // A link inside an export directory pointing outside.
    const fs::path l2 = exported("p", "L2");
    fs::create_directory_symlink(outside.path(), l2 / "escape");
    fs::create_symlink(outside / "keep.txt", l2 / "file-link");

    // An empty set of leases to keep: everything recorded for "p" is to go.
    auto failures = wipe_exports_except(cfg.path(), "p", {}, std::nullopt).failures;
    // failures.front() is evaluated only when the check fails, so it is never called on an empty
    // vector.
    EXPECT_TRUE(failures.empty()) << failures.front();
    // symlink_status looks at the link itself. A plain exists() follows it and would answer for
    // the directory outside.
    EXPECT_FALSE(fs::exists(fs::symlink_status(l1)));
    EXPECT_FALSE(fs::exists(l2));
    EXPECT_TRUE(outside_intact());
    EXPECT_TRUE(list_export_records(cfg.path(), "p").empty());
}

TEST_F(ExportWipeTest, RecordsThatCannotBeTrustedAreReportedAndKept) {
    plant_outside_file();
    // The records are written by hand because register_export_dir would refuse to create them.
    // Their suffix is no digest of the path, and listing does not object to that.
    const fs::path records = export_records_dir(cfg.path(), "p");
    fs::create_directories(records);
    // Names a directory whose last component is not its lease id.
    write_file(records / "L1.0000", outside.path().string());
    // Bytes that are not UTF-8.
    write_file(records / "L2.0000", "\xff");
    // A directory left where the record file should be.
    fs::create_directories(records / "L3.0000");

    auto failures = wipe_exports_except(cfg.path(), "p", {}, std::nullopt).failures;
    // The order in which the records are read is not fixed. After sorting, the message that starts
    // with a path comes first, since '/' (0x2F) sorts before the 'e' (0x65) of "export record",
    // and L2 comes before L3.
    std::sort(failures.begin(), failures.end());
    ASSERT_EQ(failures.size(), 3u);
    const std::string o = outside.path().string();
    EXPECT_EQ(failures[0], o + ": Refusing to wipe " + o + ": it is not a lease export directory");
    EXPECT_EQ(failures[1], "export record " + (records / "L2.0000").string() +
                               " could not be read (the recorded path cannot be decoded); the directory it names was "
                               "not wiped. Fix or inspect the record, then run `qvl lock` again");
    EXPECT_EQ(failures[2], "export record " + (records / "L3.0000").string() + " could not be read (Refusing to use " +
                               (records / "L3.0000").string() +
                               ": it is not a regular file); the directory it names was not wiped. Fix or inspect "
                               "the record, then run `qvl lock` again");
    EXPECT_TRUE(outside_intact());
    // The records survive, so the next run can report them again and the user can still see what
    // they named.
    EXPECT_EQ(list_export_records(cfg.path(), "p").size(), 3u);
}

TEST_F(ExportWipeTest, KeptLeasesAndOtherProfilesAreLeftAlone) {
    const fs::path mine = exported("p", "L1");
    const fs::path kept = exported("p", "L2");
    // Another profile's record of the same lease id, in a directory of its own.
    TempDir root;
    // It needs a root of its own: the default directory for L1 under "q" would be the very
    // directory that "p" uses, and wiping one would empty the other.
    const fs::path theirs = root / "L1";
    fs::create_directory(theirs);
    write_file(theirs / "f", "x");
    register_export_dir(cfg.path(), "q", "L1", theirs);

    // Other profiles are spared because only the records of "p" are read, not because their leases
    // are looked up.
    auto failures = wipe_exports_except(cfg.path(), "p", {"L2"}, std::string("L2")).failures;
    EXPECT_TRUE(failures.empty());
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(kept / "secret"));
    EXPECT_TRUE(fs::exists(theirs / "f"));
    EXPECT_TRUE(is_registered_export_dir(cfg.path(), "q", "L1", theirs));
}

TEST_F(ExportWipeTest, ReconcileKeepsLiveLeasesAndRetiresEndedOnes) {
    write_lease("live", "LA", time_in(600));
    const fs::path live = exported("live", "LA");
    // The profile's lease file names LA, so LOLD has no lease behind it and counts as ended
    // although the profile is unlocked.
    const fs::path live_stale = exported("live", "LOLD");  // an older lease of the same profile

    // The expiry is still ten minutes away, so it is the retired flag alone that ends this lease.
    write_lease("retired", "LB", time_in(600), true);
    const fs::path retired = exported("retired", "LB");

    write_lease("expired", "LC", time_in(-5));
    const fs::path expired = exported("expired", "LC");

    // Three keyring leases of one profile: retired but not yet expired, retired and expired, and
    // live. Only the first and the last get exports, so the second shows what happens to the lease
    // file by itself.
    const fs::path ring_retired = write_ring("rings", "kr1", "RL1", time_in(600), true);
    const fs::path ring_gone = write_ring("rings", "kr2", "RL2", time_in(-5), true);
    write_ring("rings", "kr3", "RL3", time_in(600));
    const fs::path by_retired_ring = exported("rings", "RL1");
    const fs::path by_live_ring = exported("rings", "RL3");

    // A live lease of another profile protects nothing here.
    TempDir root;
    // The directory bears the id of the live lease LA but is recorded under a profile without any
    // lease. Matching by id alone would wrongly keep it.
    const fs::path orphan = root / "LA";
    fs::create_directory(orphan);
    register_export_dir(cfg.path(), "orphan", "LA", orphan);

    // Five directories go: LOLD, LB, LC, RL1 and the orphan's LA. Deleting the file of the expired
    // keyring lease RL2 adds nothing to the count, as it had no exports.
    EXPECT_EQ(reconcile_exports(cfg.path()), 5u);
    EXPECT_TRUE(fs::exists(live / "secret"));
    EXPECT_TRUE(fs::exists(by_live_ring / "secret"));
    for (const auto& gone : {live_stale, retired, expired, by_retired_ring, orphan}) {
        EXPECT_FALSE(fs::exists(gone)) << gone;
    }
    EXPECT_FALSE(fs::exists(lease_file_path_for(cfg.path(), "retired")));  // retired: deleted at once
    EXPECT_TRUE(fs::exists(lease_file_path_for(cfg.path(), "expired")));   // expired, not retired: kept
    EXPECT_TRUE(fs::exists(ring_retired));  // retired keyring lease: kept until it expires
    EXPECT_FALSE(fs::exists(ring_gone));
    // A second pass finds nothing more to do, so reconciling can be repeated at will.
    EXPECT_EQ(reconcile_exports(cfg.path()), 0u);
}

// The profile has no lease at all, so its export is due to be wiped and only the held lock saves
// it.
TEST_F(ExportWipeTest, ReconcileSkipsAProfileWhoseLeaseGateIsHeld) {
    const fs::path dir = exported("busy", "L1");
    {
        LeaseLockFiles held = open_lease_lock_files(cfg.path(), "busy");
        ASSERT_TRUE(lock_lease_file(held.lease));
        // A busy profile is passed over without an error and counts as nothing; its exports wait
        // for a later pass.
        EXPECT_EQ(reconcile_exports(cfg.path()), 0u);
        EXPECT_TRUE(fs::exists(dir / "secret"));
    }
    // The lock files closed with the block above, so the same call now goes through.
    EXPECT_EQ(reconcile_exports(cfg.path()), 1u);
    EXPECT_FALSE(fs::exists(dir));
}

// The error passed in is returned either way. It gains a sentence about deleted files only when
// something was in fact deleted.
TEST_F(ExportWipeTest, OldLeaseExportsAfterAReveal) {
    SessionContext session;
    session.configDir = cfg.path();
    session.profileName = "p";
    const fs::path dir = exported("p", "L1");
    const CliError ended = locked_error("Your unlock lease expired.");

    // Busy: the error as it was, the exports kept.
    {
        LeaseLockFiles held = open_lease_lock_files(cfg.path(), "p");
        // Holding the intent lock is enough to make the wipe give up; the lease lock itself is
        // free here.
        ASSERT_TRUE(lock_lease_file(held.intent));
        // A gate that holds nothing, so it is the other holder and not the caller that blocks the
        // wipe.
        LeaseGate shared;
        EXPECT_EQ(wipe_old_lease_exports(session, shared, {"L1"}, ended).message, ended.message);
        EXPECT_TRUE(fs::exists(dir));
    }
    // The caller's own shared gate is released first, so it never blocks itself.
    LeaseGate shared = acquire_reveal_gate(cfg.path(), "p", std::chrono::seconds(1));
    auto e = wipe_old_lease_exports(session, shared, {"L1"}, ended);
    // The gate was passed in held and comes back released. A caller must not count on its
    // protection after this call.
    EXPECT_FALSE(shared.held());
    EXPECT_EQ(e.message, "Your unlock lease expired. Files exported under the old lease were deleted; export them "
                         "again after the user unlocks.");
    EXPECT_EQ(e.code, "locked");
    EXPECT_FALSE(fs::exists(dir));
    LeaseGate again;
    // The exports went in the call before, so the message comes back without the added sentence.
    EXPECT_EQ(wipe_old_lease_exports(session, again, {"L1"}, ended).message, ended.message);  // nothing left
}

// Names come from three places: lease-<name>.json files and the directories under export-dirs and
// ring-leases. A name found twice, as "alpha" is, appears once, and the list is sorted.
TEST_F(ExportWipeTest, ProfileNamesOnDisk) {
    write_file(cfg / "lease-alpha.json", "{}");
    // An empty name and one with a capital letter are passed over, and so are the lock files,
    // which do not end in ".json".
    write_file(cfg / "lease-.json", "{}");
    write_file(cfg / "lease-Upper.json", "{}");
    write_file(cfg / "lease-beta.lock", "");
    write_file(cfg / "lease-beta.intent.lock", "");
    fs::create_directories(cfg / "export-dirs/gamma");
    fs::create_directories(cfg / "export-dirs/Delta");
    fs::create_directories(cfg / "export-dirs/alpha");
    fs::create_directories(cfg / "ring-leases/~env-0123456789abcdef");
    // "~env-" must be followed by 16 hex digits, as in the entry above; four are not enough.
    fs::create_directories(cfg / "ring-leases/~env-0123");
    EXPECT_EQ(list_profile_dir_names(cfg.path()),
              (std::vector<std::string>{"alpha", "gamma", "~env-0123456789abcdef"}));

    // A configuration directory that is a link is listed; a link at
    // export-dirs or ring-leases is not.
    TempDir other;
    fs::create_directory_symlink(cfg.path(), other / "cfg");
    EXPECT_EQ(list_profile_dir_names(other / "cfg"),
              (std::vector<std::string>{"alpha", "gamma", "~env-0123456789abcdef"}));
    TempDir planted;
    write_file(planted / "lease-zeta.json", "{}");
    fs::create_directories(planted / "export-dirs/eta");
    // Both links lead to a directory that holds "eta", so that name would turn up in the list if
    // either were followed.
    fs::create_directory_symlink(planted / "export-dirs", other / "export-dirs");
    fs::create_directory_symlink(planted / "export-dirs", other / "ring-leases");
    write_file(other / "lease-theta.json", "{}");
    EXPECT_EQ(list_profile_dir_names(other.path()), std::vector<std::string>{"theta"});
}

TEST_F(ExportWipeTest, WatcherQueries) {
    EXPECT_FALSE(next_export_lease_expiry(cfg.path()));
    // Half a second over 600, so that a little time may pass before the reading. An answer rounded
    // down is at most 600, and the lower bound of 598 leaves a slow machine about two seconds.
    write_lease("p", "L1", time_in(600.5));
    EXPECT_FALSE(next_export_lease_expiry(cfg.path()));  // no records
    // "q" gets a record but no lease. It adds nothing to the expiry, but counts among the recorded
    // directories at the end.
    exported("q", "LQ");
    EXPECT_FALSE(next_export_lease_expiry(cfg.path()));  // records, but no live lease of theirs

    exported("p", "L1");
    auto next = next_export_lease_expiry(cfg.path());
    ASSERT_TRUE(next);
    EXPECT_GE(*next, 598u);
    EXPECT_LE(*next, 600u);
    // The answer is the earliest expiry among the profile's live leases, so this one at 100
    // seconds takes the place of the 600.
    write_ring("p", "kr", "RL", time_in(100));  // owns no record, still counts
    next = next_export_lease_expiry(cfg.path());
    ASSERT_TRUE(next);
    EXPECT_LE(*next, 100u);

    // Ownership is stricter than the expiry above: a lease is listed only if a record bears its
    // own id. L1 has one; RL has none until the export below.
    auto owning = export_owning_leases(cfg.path());
    ASSERT_EQ(owning.size(), 1u);
    EXPECT_EQ(owning[0].first, "p");
    EXPECT_EQ(owning[0].second.leaseId, "L1");
    EXPECT_TRUE(export_owning_ring_leases(cfg.path()).empty());
    exported("p", "RL");
    auto rings = export_owning_ring_leases(cfg.path());
    ASSERT_EQ(rings.size(), 1u);
    EXPECT_EQ(std::get<0>(rings[0]), "p");
    EXPECT_EQ(std::get<2>(rings[0]).leaseId, "RL");
    // The three are LQ, L1 and RL; whether a lease is live plays no part here.
    EXPECT_EQ(recorded_export_dirs(cfg.path()).size(), 3u);
}

TEST_F(ExportWipeTest, ProtectedRootsAreCanonicalAndExisting) {
    const fs::path dir = exported("p", "L1");
    const fs::path gone = exported("p", "L2");
    // The record for L2 remains, but its directory is gone and so drops out of the roots.
    fs::remove_all(gone);
    // The extra root does not exist and is left out as well, without an error.
    auto roots = protected_export_roots(cfg.path(), cfg / "not-yet");
    EXPECT_EQ(roots, (std::vector<fs::path>{fs::canonical(cfg.path()), fs::canonical(cfg / "exports"), dir}));
    // The configuration directory is now spelled with a detour through its parent, and the extra
    // root exists. The four roots are the configuration directory, "exports", the extra root in
    // third place, and the directory of L1.
    roots = protected_export_roots(cfg / "../" / cfg.path().filename(), outside.path());
    EXPECT_EQ(roots.size(), 4u);
    EXPECT_EQ(roots[2], fs::canonical(outside.path()));
}

TEST(CredentialFiles, WhatCannotBeDeletedStaysListed) {
    TempDir dir;
    write_file(dir / "a", "x");
    fs::create_directories(dir / "b/inner");  // a directory left where a file should be deleted
    // The list is changed in place: what was deleted or was already missing is struck off, and
    // what remains is what still needs deleting.
    std::vector<fs::path> files{dir / "a", dir / "b", dir / "missing"};
    // The error is raised only after every entry has been tried, so "b" failing does not keep
    // "missing" on the list.
    auto e = error_of([&] { remove_credential_files(files); });
    EXPECT_EQ(e.message,
              "Some temporary credential files could not be deleted. Run qvl lock and check the export directory.");
    EXPECT_EQ(files, std::vector<fs::path>{dir / "b"});
    EXPECT_FALSE(fs::exists(dir / "a"));

    testing::internal::CaptureStderr();
    // Tries the deletion again and, if something is still left, warns on standard error instead of
    // throwing.
    cleanup_warning_after_run(files);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Temporary credential cleanup is incomplete; run qvl lock and check the export directory.\n");
    fs::remove_all(dir / "b");
    // With the obstacle gone the same call clears the list, so a later run has nothing to retry.
    cleanup_warning_after_run(files);
    EXPECT_TRUE(files.empty());
}

}  // namespace
}  // namespace qvl::exports
