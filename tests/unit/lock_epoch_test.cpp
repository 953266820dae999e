// The per-profile lock epoch.
#include <gtest/gtest.h>

#include "config/session.hpp"
#include "fsx_test_support.hpp"
#include "config/lock_epoch.hpp"

namespace qvl {
namespace {

using namespace test;

// Views the string's bytes in place with an explicit size, so an empty string and a byte above
// 0x7F reach the parser as they are; nothing is copied, and the view is used only within the call.
std::optional<std::uint64_t> parse(const std::string& s) {
    return parse_lock_epoch({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

TEST(LockEpoch, Parse) {
    EXPECT_EQ(parse("41\n"), 41u);
    EXPECT_EQ(parse("41"), 41u);
    EXPECT_EQ(parse("007"), 7u);
    EXPECT_EQ(parse("18446744073709551615\n"), UINT64_MAX);
    // One above UINT64_MAX is refused instead of wrapping to 0. The long zero-padded 1 is refused
    // too although its value fits and "007" passes, so the length is bounded as well as the value.
    // One trailing newline is the only extra byte allowed.
    for (const std::string bad : {"", "\n", "+5", "-1", " 5", "5\n\n", "5\r\n", "18446744073709551616",
                                  "000000000000000000001\n", "\xFF"}) {
        EXPECT_FALSE(parse(bad).has_value()) << bad;
    }
}

TEST(LockEpoch, ReadBumpAndCheck) {
    TempDir d;
    // A missing file reads as 0, so the first bump writes 1.
    EXPECT_EQ(read_lock_epoch(d.path(), "work"), 0u);
    EXPECT_EQ(bump_lock_epoch(d.path(), "work"), 1u);
    EXPECT_EQ(read_file(d / "lock-epoch-work"), "1\n");
    EXPECT_EQ(test::mode_of(d / "lock-epoch-work"), 0600u);

    write_file(d / "lock-epoch-work", "41");
    EXPECT_EQ(bump_lock_epoch(d.path(), "work"), 42u);
    // The largest epoch wraps to 0 instead of failing, which still differs from the value a
    // waiting unlock read earlier.
    write_file(d / "lock-epoch-work", "18446744073709551615\n");
    EXPECT_EQ(bump_lock_epoch(d.path(), "work"), 0u);

    write_file(d / "lock-epoch-work", "3\n");
    EXPECT_NO_THROW(check_lock_epoch_unchanged(d.path(), "work", 3));
    write_file(d / "lock-epoch-work", "4\n");
    auto e = error_of([&] { check_lock_epoch_unchanged(d.path(), "work", 3); });
    EXPECT_EQ(e.code, "unlock_superseded_by_lock");
    EXPECT_EQ(e.exit_code(), 1);
    EXPECT_EQ(e.message,
              "The vault was locked from another qvl command while this unlock waited. Nothing was unlocked; run `qvl "
              "unlock` again.");
}

TEST(LockEpoch, CorruptFileStopsUnlockUntilBumped) {
    TempDir d;
    write_file(d / "lock-epoch-work", "5\r\n");
    auto e = error_of([&] { read_lock_epoch(d.path(), "work"); });
    EXPECT_EQ(e.message, "The lock epoch file " + (d / "lock-epoch-work").string() +
                             " is corrupt. Run `qvl lock` to reset it, then unlock again.");
    // The digits match the expected 5, yet the check fails with the reading error, so a corrupt
    // file cannot pass as unchanged.
    EXPECT_EQ(error_of([&] { check_lock_epoch_unchanged(d.path(), "work", 5); }).message, e.message);
    // A bump works without a readable old value. The test fixes no number, only that the next read
    // returns what the bump returned.
    std::uint64_t fresh = bump_lock_epoch(d.path(), "work");
    EXPECT_EQ(read_lock_epoch(d.path(), "work"), fresh);

    // A link at the epoch path is refused on reading and replaced by nothing.
    fs::remove(d / "lock-epoch-work");
    // The target holds a valid epoch, so only the link itself can cause the refusal.
    write_file(d / "elsewhere", "9\n");
    fs::create_symlink(d / "elsewhere", d / "lock-epoch-work");
    EXPECT_EQ(error_of([&] { read_lock_epoch(d.path(), "work"); }).message,
              "Refusing to use " + (d / "lock-epoch-work").string() + ": it is a symbolic link");
}

TEST(LockEpoch, FailedBumpBecomesWarning) {
    TempDir d;
    // A directory at the epoch path makes the bump fail whatever rights the user running the tests
    // has.
    fs::create_directory(d / "lock-epoch-work");
    SessionContext s;
    s.configDir = d.path();
    s.profileName = "work";
    auto warning = bump_lock_epoch_or_warn(s);
    ASSERT_TRUE(warning);
    std::string path = (d / "lock-epoch-work").string();
    EXPECT_EQ(*warning, path + ": Refusing to use " + path +
                            ": it is not a regular file (an unlock still waiting in another qvl process may save its "
                            "lease; run `qvl lock` again once it finishes)");
    fs::remove(d / "lock-epoch-work");
    EXPECT_FALSE(bump_lock_epoch_or_warn(s));
    EXPECT_EQ(read_file(d / "lock-epoch-work"), "1\n");
}

}  // namespace
}  // namespace qvl
