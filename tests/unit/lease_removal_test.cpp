// Removing a profile's local lease state.
#include <gtest/gtest.h>

#include "config/session.hpp"
#include "fsx_test_support.hpp"
#include "lease_files/lease_file.hpp"
#include "lease/removal.hpp"
#include "lease_files/ring_lease_file.hpp"

namespace qvl {
namespace {

using namespace test;

TEST(LeaseRemoval, DeletesEveryLeaseFileAndReportsWhatItFound) {
    TempDir dir;
    SessionContext session;
    session.configDir = dir.path();
    session.profileName = "work";

    // Nothing exists yet, neither lease files nor the keyring directory, and that gives an empty
    // report rather than an error.
    auto empty = remove_local_leases(session);
    EXPECT_FALSE(empty.lease);
    EXPECT_TRUE(empty.ringLeases.empty());
    EXPECT_TRUE(empty.ringLeaseFileErrors.empty());

    // Two fields and a version the other tests never write. The lease id and fingerprint are still
    // reported, so removal does not depend on a complete file.
    write_file(dir / "lease-work.json", R"({"version": 9, "leaseId": "lease_9", "tokenFingerprint": "aa"})");
    // Belongs to another profile and must survive.
    write_file(dir / "lease-other.json", R"({"leaseId": "keep"})");
    fs::create_directories(dir / "ring-leases/work");
    write_file(dir / "ring-leases/work/broken.json", "not json");
    // Has no keyring id, so the report must take it from the file name: "lenient".
    write_file(dir / "ring-leases/work/lenient.json", R"({"leaseId": "rl_2"})");
    RingLeaseFile ring;
    ring.leaseId = "rl_1";
    ring.keyringId = "kr";
    ring.keyringLabel = "Label";
    ring.tokenFingerprint = "bb";
    // A retired lease is removed and reported like the others, with its flag kept.
    ring.retired = true;
    write_ring_lease_file(dir.path(), "work", ring);

    auto r = remove_local_leases(session);
    ASSERT_TRUE(r.lease);
    EXPECT_EQ(r.lease->leaseId, "lease_9");
    EXPECT_EQ(r.lease->tokenFingerprint, "aa");
    EXPECT_FALSE(r.leaseFileError);
    ASSERT_EQ(r.ringLeases.size(), 2u);  // the broken file yields no lease id
    // The results follow the file names, kr.json before lenient.json, and not the order of
    // writing.
    EXPECT_EQ(r.ringLeases[0].leaseId, "rl_1");
    EXPECT_EQ(r.ringLeases[0].keyringId, "kr");
    EXPECT_EQ(r.ringLeases[0].keyringLabel, "Label");
    EXPECT_TRUE(r.ringLeases[0].retired);
    EXPECT_EQ(r.ringLeases[1].leaseId, "rl_2");
    EXPECT_EQ(r.ringLeases[1].keyringId, "lenient");
    EXPECT_EQ(r.ringLeases[1].keyringLabel, "");
    EXPECT_FALSE(r.ringLeases[1].retired);
    // A file whose contents cannot be read is no error here: broken.json was deleted all the same,
    // and this list is for failed deletions.
    EXPECT_TRUE(r.ringLeaseFileErrors.empty());
    EXPECT_FALSE(fs::exists(dir / "lease-work.json"));
    EXPECT_TRUE(fs::exists(dir / "lease-other.json"));
    // The directory itself stays; just its contents go.
    EXPECT_TRUE(fs::is_empty(dir / "ring-leases/work"));
}

TEST(LeaseRemoval, FilesThatCannotBeDeletedAreNamed) {
    TempDir dir;
    SessionContext session;
    session.configDir = dir.path();
    session.profileName = "work";
    // A non-empty directory where the lease file should be cannot be unlinked.
    fs::create_directories(dir / "lease-work.json/x");
    // The same obstacle for a keyring lease. Both failures must show up in one result, so the
    // first one may not stop the removal of the rest.
    fs::create_directories(dir / "ring-leases/work/kr.json/x");
    auto r = remove_local_leases(session);
    ASSERT_TRUE(r.leaseFileError);
    // The text begins with the full path and ends with what to do, because the user has to find
    // and delete the file.
    EXPECT_TRUE(r.leaseFileError->starts_with((dir / "lease-work.json").string() + ": "));
    EXPECT_TRUE(r.leaseFileError->ends_with(" (delete it by hand)"));
    ASSERT_EQ(r.ringLeaseFileErrors.size(), 1u);
    EXPECT_TRUE(r.ringLeaseFileErrors[0].ends_with(" (delete it by hand)"));
}

}  // namespace
}  // namespace qvl
