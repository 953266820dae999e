// Directories, lock files, export-directory removal and outside names.
#include <unistd.h>

#include <gtest/gtest.h>

#include "fsx/fsx.hpp"
#include "fsx_test_support.hpp"

namespace qvl {
namespace {

using namespace test;

// Each level that ensure_dir had to make is held to 0700, not just the leaf: "a" is checked as
// well as "a/b/c", because an open parent would let others reach or rename what lies under it. The
// second call shows that an existing directory is accepted, so callers need not test for it first.
TEST(FsxDirs, EnsureDirCreatesChainOwnerOnly) {
    TempDir d;
    auto deep = d / "a" / "b" / "c";
    fsx::ensure_dir(deep);
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_EQ(test::mode_of(deep), 0700u);
    EXPECT_EQ(test::mode_of(d / "a"), 0700u);
    EXPECT_NO_THROW(fsx::ensure_dir(deep));
}

TEST(FsxDirs, EnsureDirRefusesFilesAndLinks) {
    TempDir d;
    write_file(d / "file", "x");
    fs::create_directory(d / "real");
    fs::create_symlink(d / "real", d / "link");
    // The refusal quotes the path as the caller spelled it, which is why the last case below
    // expects the slash to be kept. That case matters because path lookup follows a link when its
    // name ends in a slash, so a plain lstat of "link/" would report the directory behind it.
    EXPECT_EQ(error_of([&] { fsx::ensure_dir(d / "file"); }).message,
              "Refusing to use " + (d / "file").string() + ": it is not a directory");
    EXPECT_EQ(error_of([&] { fsx::ensure_dir(d / "link"); }).message,
              "Refusing to use " + (d / "link").string() + ": it is a symbolic link");
    // A trailing slash does not let the link through.
    EXPECT_EQ(error_of([&] { fsx::ensure_dir((d / "link").string() + "/"); }).message,
              "Refusing to use " + (d / "link").string() + "/: it is a symbolic link");
}

TEST(FsxDirs, LockFileIsCreatedAndWrongTypesRefused) {
    TempDir d;
    auto fd = fsx::open_lock_file(d / "config.lock");
    EXPECT_TRUE(fd.valid());
    EXPECT_TRUE(fs::is_regular_file(d / "config.lock"));
    fs::create_directory(d / "dir.lock");
    fs::create_symlink(d / "config.lock", d / "link.lock");
    // link.lock points at a perfectly good lock file, so opening through the link would succeed.
    // The refusal proves that the name itself is judged. Both wrong types share one message here,
    // unlike ensure_dir, which tells links and non-directories apart.
    for (const char* name : {"dir.lock", "link.lock"}) {
        auto e = error_of([&] { fsx::open_lock_file(d / name); });
        EXPECT_EQ(e.message, "Refusing to use " + (d / name).string() + ": it is not a regular file");
    }
}

TEST(FsxDirs, CreateExportDir) {
    TempDir d;
    auto made = fsx::create_export_dir(d.path(), "lease1", true);
    EXPECT_EQ(made, d / "lease1");
    EXPECT_EQ(test::mode_of(made), 0700u);
    // The last argument decides what an existing directory means: with true it is refused as
    // directory_exists, with false the same "lease1" is taken as it is.
    auto e = error_of([&] { fsx::create_export_dir(d.path(), "lease1", true); });
    EXPECT_EQ(e.code, "directory_exists");
    EXPECT_EQ(e.message, (d / "lease1").string() + " already exists and was not created by qvl");
    EXPECT_NO_THROW(fsx::create_export_dir(d.path(), "lease1", false));
    // A name must be a single path component. The empty name and "." would stand for the parent
    // itself, ".." would climb out of it, and both kinds of slash count as separators. Passing
    // false keeps the directory_exists refusal out of play.
    for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) {
        EXPECT_EQ(error_of([&] { fsx::create_export_dir(d.path(), bad, false); }).message, "Invalid directory name");
    }
}

TEST(FsxDirs, CanonicalDirectories) {
    TempDir d;
    // The temporary directory may itself be reached through a link. Without this step the
    // comparisons below would set a canonical result against a path that is not canonical and fail
    // for no fault of the function.
    fs::path base = fs::canonical(d.path());
    fs::create_directory(base / "real");
    fs::create_symlink(base / "real", base / "via");

    // A link among the ancestors is followed; the result is spelled canonically.
    auto got = fsx::ensure_canonical_dir(base / "via" / "x" / "y");
    EXPECT_EQ(got, base / "real" / "x" / "y");
    EXPECT_TRUE(fs::is_directory(base / "real" / "x" / "y"));

    // The leaf itself must not be a link.
    EXPECT_EQ(error_of([&] { fsx::ensure_canonical_dir(base / "via"); }).message,
              "Refusing to use " + (base / "via").string() + ": it is a symbolic link");

    // A relative path is resolved against the current directory.
    auto cwd = fs::current_path();
    // The current directory belongs to the whole process, so it is put back before the result is
    // checked and later tests start from where they expect.
    fs::current_path(base);
    auto rel = fsx::ensure_canonical_dir("rel/dir");
    fs::current_path(cwd);
    EXPECT_EQ(rel, base / "rel" / "dir");

    // Joining fs::path values does not normalise them, so the ".." and "." reach the function
    // intact. Both of those paths name the existing "real" directory and are refused for their
    // spelling alone.
    for (const fs::path& p : {fs::path("rel"), base / "real" / ".." / "real", base / "." / "real"}) {
        EXPECT_EQ(error_of([&] { fsx::require_canonical_dir(p); }).message,
                  "Refusing to use " + p.string() + ": it is not an absolute canonical path");
    }
    // The spelling of "via" passes, being absolute and without dots, so the refusal comes from
    // what it is. Note the wording: this function calls a link "not a directory", while
    // ensure_canonical_dir names it a symbolic link.
    EXPECT_EQ(error_of([&] { fsx::require_canonical_dir(base / "via"); }).message,
              "Refusing to use " + (base / "via").string() + ": it is not a directory");
    EXPECT_EQ(fsx::require_canonical_dir(base / "real"), base / "real");
}

TEST(FsxDirs, RemoveExportDirNeverFollowsLinks) {
    TempDir d;
    fs::path outside = d / "outside";
    fs::create_directory(outside);
    write_file(outside / "precious", "keep");

    fs::path exp = d / "exports" / "lease1";
    fs::create_directories(exp / "nested");
    write_file(exp / "secret.txt", "s");
    write_file(exp / "nested" / "deep.txt", "s");
    // One link leads to a directory from the top level and one to a file from a nested level, so
    // removal has to unlink rather than follow at both depths. Following either would destroy
    // "precious".
    fs::create_symlink(outside, exp / "to-outside");
    fs::create_symlink(outside / "precious", exp / "nested" / "to-file");

    fsx::remove_export_dir(exp);
    EXPECT_FALSE(fs::exists(exp));
    EXPECT_EQ(read_file(outside / "precious"), "keep");

    // An export directory that is itself a link: only the link goes.
    fs::create_symlink(outside, d / "exports" / "lease2");
    fsx::remove_export_dir(d / "exports" / "lease2");
    // symlink_status looks at the link itself. A plain exists() would ask about the target and
    // could miss a link left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / "exports" / "lease2")));
    EXPECT_EQ(read_file(outside / "precious"), "keep");

    EXPECT_NO_THROW(fsx::remove_export_dir(d / "exports" / "missing"));
    EXPECT_EQ(error_of([&] { fsx::remove_export_dir("/"); }).message, "Refusing to use /: it is not an export directory");
}

TEST(FsxNames, OpenBeneathRoot) {
    TempDir d;
    fs::create_directories(d / "a");
    write_file(d / "a" / "b", "x");
    write_file(d / "a" / "top", "x");
    // Doubled slashes and a "." in the middle are harmless and accepted, while a leading "./" is
    // in the refused list below. "a/../b" is refused too, although it would stay inside the root:
    // any ".." is enough.
    for (const char* ok : {"a/b", "a//b", "a/./b"}) {
        EXPECT_TRUE(fsx::open_beneath_root(d.path(), ok).ok()) << ok;
    }
    for (const char* bad : {"../a", "a/../b", "\\a", "/a", "C:a", "./a", ".."}) {
        auto r = fsx::open_beneath_root(d.path(), bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().text(), "path must stay beneath the root") << bad;
    }
    auto empty = fsx::open_beneath_root(d.path(), "");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().text(), "empty path");
    // A well-formed path that finds nothing keeps the system's own error code, so callers can tell
    // an absent file from a refused path.
    auto missing = fsx::open_beneath_root(d.path(), "a/none");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(FsxNames, SanitizeFileName) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // The order of the steps shows in two rows. White space is trimmed before dots, so "  .hidden.
    // " loses both, but ". name ." has no outer spaces at first and keeps those uncovered once its
    // dots go. Replacement is by character, not byte: "\xc2\x85" is one control character and
    // gives one underscore. Device names are matched without regard to case, on the part before
    // the extension, and only whole: "com10" and "coma" pass.
    const Case cases[] = {
        {"../../etc/passwd", "passwd"},
        {"dir\\file.txt", "file.txt"},
        {"a:b?.txt", "a_b_.txt"},
        {"a\tb\nc", "a_b_c"},
        {"x\x7f\xc2\x85y", "x__y"},
        {"  .hidden.  ", "hidden"},
        {"...", std::nullopt},
        {"   ", std::nullopt},
        {"dir/", std::nullopt},
        {". name .", " name "},
        {"con.txt", "_con.txt"},
        {"Com1", "_Com1"},
        {"lpt0.log", "_lpt0.log"},
        {"conout$", "_conout$"},
        {"com10", "com10"},
        {"CONSOLE", "CONSOLE"},
        {"coma", "coma"},
        {"\xE2\x80\x83name\xE2\x80\x83", "name"},  // EM SPACE is white space
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fsx::sanitize_file_name(c.in), c.out) << "input: " << c.in;
    }
    // 300 bytes of two-byte characters: cut at 200 without splitting one.
    std::string long_name;
    for (int i = 0; i < 150; ++i) long_name += "\xC3\xA9";
    auto cut = fsx::sanitize_file_name("x" + long_name);
    ASSERT_TRUE(cut);
    // The leading "x" makes the byte count odd: 1 + 99 * 2 = 199. A cut at exactly 200 would keep
    // only the first byte of the hundredth character and leave invalid UTF-8.
    EXPECT_EQ(cut->size(), 199u);
}

}  // namespace
}  // namespace qvl
