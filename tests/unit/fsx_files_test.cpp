// Private files, atomic replacement, never-replace placement and readers.
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fsx/fsx.hpp"
#include "fsx_test_support.hpp"

namespace qvl {
namespace {

using namespace test;

TEST(FsxPrivateFile, CreatesOwnerOnlyFileAndReplacesAtomically) {
    TempDir d;
    auto target = d / "state.json";
    ::umask(0);  // a permissive umask must not widen the file
    fsx::write_private_file(target, std::string_view("one"));
    ::umask(022);
    EXPECT_EQ(read_file(target), "one");
    EXPECT_EQ(test::mode_of(target), 0600u);

    // The second write meets an existing file. The mode is checked again because the replacement
    // is a new file that has to be made owner-only in its own right, and the count of temporary
    // files shows that the rename consumed it.
    fsx::write_private_file(target, std::string_view("two"));
    EXPECT_EQ(read_file(target), "two");
    EXPECT_EQ(test::mode_of(target), 0600u);
    EXPECT_EQ(test::count_temp_files(d.path()), 0);
}

TEST(FsxPrivateFile, RefusesDirectoryAndLinkTargetsWithoutTouchingThem) {
    TempDir d;
    fs::create_directory(d / "dir");
    write_file(d / "real", "keep");
    fs::create_symlink(d / "real", d / "link");
    // "link" leads to a regular file, so following it would succeed and overwrite "real". The
    // checks after the loop make sure that neither the link nor its target changed and that the
    // refusal left no temporary file.
    for (const char* name : {"dir", "link"}) {
        auto e = error_of([&] { fsx::write_private_file(d / name, std::string_view("x")); });
        EXPECT_EQ(e.code, "error");
        EXPECT_EQ(e.message, "Refusing to use " + (d / name).string() + ": it is not a regular file");
    }
    EXPECT_EQ(read_file(d / "real"), "keep");
    EXPECT_TRUE(fs::is_symlink(d / "link"));
    EXPECT_EQ(test::count_temp_files(d.path()), 0);
}

// A write that fails half-way (file size limit) leaves the old file whole and
// no temporary file behind. Runs in a child so the limit stays there.
TEST(FsxPrivateFile, FailedWriteLeavesOldFileWhole) {
    TempDir d;
    auto target = d / "config.json";
    write_file(target, "old content");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit of 16 bytes is far below the 4096 written, so the write must fail part of the
        // way. Because SIGXFSZ is ignored, the failure arrives as an error from write; by default
        // the signal would kill the child before any cleanup ran.
        rlimit lim{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        // The exit status carries the verdict to the parent: 0 for the expected I/O error, 3 if
        // the write succeeded, 4 for another message. _exit runs no destructors, so the child's
        // copy of the TempDir cannot remove the directory the parent still has to inspect.
        try {
            fsx::write_private_file(target, std::string(4096, 'n'));
            ::_exit(3);
        } catch (const CliError& e) {
            ::_exit(e.message.starts_with("I/O error: ") ? 0 : 4);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal fails here, before its exit status is read, since WEXITSTATUS has
    // meaning only after a normal exit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_EQ(test::count_temp_files(d.path()), 0);
}

TEST(FsxPrivateFile, NewFileNeverReplaces) {
    TempDir d;
    auto target = d / "out.txt";
    fsx::write_new_private_file(target, std::string_view("first"));
    EXPECT_EQ(read_file(target), "first");
    EXPECT_EQ(test::mode_of(target), 0600u);

    // An existing target counts as a usage error, unlike the refusals of write_private_file, which
    // carry the code "error". Only the start of the message is compared, so further text after the
    // system's wording is allowed.
    auto e = error_of([&] { fsx::write_new_private_file(target, std::string_view("second")); });
    EXPECT_EQ(e.code, "usage");
    EXPECT_TRUE(e.message.starts_with("Cannot create " + target.string() + ": File exists")) << e.message;
    EXPECT_EQ(read_file(target), "first");

    // A dangling link is an existing name too: nothing is written through it.
    fs::create_symlink(d / "elsewhere", d / "dangling");
    EXPECT_EQ(error_of([&] { fsx::write_new_private_file(d / "dangling", std::string_view("x")); }).code, "usage");
    EXPECT_FALSE(fs::exists(d / "elsewhere"));
    EXPECT_EQ(test::count_temp_files(d.path()), 0);
}

TEST(FsxPrivateFile, WithoutHardLinksFallsBackToNoReplaceRename) {
    TempDir d;
    // Stands in for link() on a file system without hard links: it fails with EPERM, which pushes
    // place_without_replace onto its rename path. The result is an errno value, with 0 for
    // success.
    auto no_links = [](const char*, const char*) -> int {
        errno = EPERM;
        return -1;
    };
    write_file(d / "tmp1", "new");
    EXPECT_EQ(fsx::detail::place_without_replace(d / "tmp1", d / "target", no_links), 0);
    EXPECT_EQ(read_file(d / "target"), "new");
    EXPECT_FALSE(fs::exists(d / "tmp1"));

    write_file(d / "tmp2", "newer");
    // The fallback must keep the same promise as a hard link: a plain rename would silently
    // replace "target", so the second placement has to report EEXIST and leave "new" in place.
    EXPECT_EQ(fsx::detail::place_without_replace(d / "tmp2", d / "target", no_links), EEXIST);
    EXPECT_EQ(read_file(d / "target"), "new");
}

TEST(FsxPrivateFile, CreateInRefusesUnusableNames) {
    TempDir d;
    // The explicit length in the last name keeps its embedded NUL; built from the bare literal it
    // would be just "a". Such a name would be cut short at the NUL by the system call and create a
    // different file from the one asked for.
    for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                             std::string("a\\b"), std::string("a\0b", 3)}) {
        auto r = fsx::create_private_file_in(d.path(), name);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().code, EINVAL);
        EXPECT_EQ(r.error().text(), "invalid file name");
    }
    auto ok = fsx::create_private_file_in(d.path(), "good");
    ASSERT_TRUE(ok.ok());
    // The first call left "good" behind, so creation is exclusive: the second one reports EEXIST
    // instead of opening or truncating the file.
    auto again = fsx::create_private_file_in(d.path(), "good");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code, EEXIST);
}

TEST(FsxPrivateFile, TempSiblingName) {
    auto p = fsx::temp_sibling_path("/a/b/config.json");
    EXPECT_EQ(p.parent_path(), fs::path("/a/b"));
    std::string name = p.filename().string();
    // The name is a dot, the target's name, a dot, 16 random-looking digits and ".tmp": 13 + 16 +
    // 4 = 33 characters here. The digits start at index 13 and must be lower-case hex, because the
    // cleanup functions recognise leftovers by exactly this shape.
    ASSERT_EQ(name.size(), std::string(".config.json.").size() + 16 + 4);
    EXPECT_TRUE(name.starts_with(".config.json."));
    EXPECT_TRUE(name.ends_with(".tmp"));
    EXPECT_EQ(name.substr(13, 16).find_first_not_of("0123456789abcdef"), std::string::npos);
}

// What a writer killed before its rename left goes, unless a writer still
// holds it (locked) or it is a fresh empty one (its writer may not have
// locked it yet).
TEST(FsxLeftovers, TemporaryFilesOfRunningWritersStay) {
    TempDir d;
    auto target = d / "lease-work.json";
    struct Leftover {
        const char* name;
        const char* content;
        bool locked;
        bool stays;
    };
    // The three rows differ in what protects them. The first has content and no lock, so its
    // writer is gone and it is removed; the second is saved by its lock; the third is saved by
    // being empty, although nobody holds it.
    const Leftover cases[] = {
        {".lease-work.json.0123456789abcdef.tmp", "sealed key", false, false},
        {".lease-work.json.1111111111111111.tmp", "in progress", true, true},
        {".lease-work.json.2222222222222222.tmp", "", false, true},
    };
    std::vector<int> held;
    for (const auto& c : cases) {
        write_file(d / c.name, c.content);
        ::chmod((d / c.name).c_str(), 0600);  // as the writer made it
        if (c.locked) {
            // A flock belongs to the open file description, so this lock also conflicts with one
            // tried through a separate open in the same process, and no second process is needed.
            // The descriptors are kept until the checks are done, since closing one would drop its
            // lock.
            int fd = ::open((d / c.name).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(::flock(fd, LOCK_EX), 0);
            held.push_back(fd);
        }
    }
    // The result is empty although the first file was removed, so it is not a list of what was
    // deleted.
    EXPECT_TRUE(fsx::remove_temp_siblings(target).empty());
    for (const auto& c : cases) EXPECT_EQ(fs::exists(d / c.name), c.stays) << c.name;
    for (int fd : held) ::close(fd);
}

TEST(FsxRead, StateFileRules) {
    TempDir d;
    // A missing parent directory counts the same as a missing file: both give no value rather than
    // an error, so a first run needs no special handling.
    EXPECT_FALSE(fsx::read_file_if_exists(d / "missing", 1024).has_value());
    EXPECT_FALSE(fsx::read_file_if_exists(d / "no-dir" / "missing", 1024).has_value());

    write_file(d / "f", "content");
    auto got = fsx::read_file_if_exists(d / "f", 1024);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), "content");

    fs::create_symlink(d / "f", d / "link");
    EXPECT_EQ(error_of([&] { fsx::read_file_if_exists(d / "link", 1024); }).message,
              "Refusing to use " + (d / "link").string() + ": it is a symbolic link");
    fs::create_directory(d / "dir");
    EXPECT_EQ(error_of([&] { fsx::read_file_if_exists(d / "dir", 1024); }).message,
              "Refusing to use " + (d / "dir").string() + ": it is not a regular file");
}

TEST(FsxRead, CappedStreamAcceptsExactlyTheLimit) {
    // Ten bytes meet the limit and eleven pass it by one. The reader therefore has to look beyond
    // the tenth byte to tell an input that ends there from one that goes on.
    for (std::size_t n : {std::size_t(10), std::size_t(11)}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::string data(n, 'x');
        // So few bytes fit in the pipe's buffer, so the write does not block though nobody reads
        // yet. The write end is closed next, because a reader that reads to the end would
        // otherwise wait forever.
        ASSERT_EQ(::write(fds[1], data.data(), n), static_cast<ssize_t>(n));
        ::close(fds[1]);
        if (n == 10) {
            auto buf = fsx::read_to_end_capped(fds[0], 10, "the secret");
            EXPECT_EQ(buf.size(), 10u);
        } else {
            auto e = error_of([&] { fsx::read_to_end_capped(fds[0], 10, "the secret"); });
            EXPECT_EQ(e.code, "usage");
            // The label is passed as "the secret" and opens the sentence with a capital, so
            // callers should give it in lower case.
            EXPECT_EQ(e.message, "The secret exceeds the 10 B input limit");
        }
        ::close(fds[0]);
    }
}

TEST(FsxRead, InputFileFailures) {
    TempDir d;
    fs::create_directory(d / "dir");
    write_file(d / "big", std::string(11, 'x'));
    write_file(d / "ok", std::string(10, 'x'));

    // All the failures of an input file named by the user are reported in words about that path or
    // label. The directory is caught with its own message rather than the system's error for
    // reading one.
    auto e = error_of([&] { fsx::read_input_file(d / "dir", 10, "the instructions"); });
    EXPECT_EQ(e.code, "usage");
    EXPECT_EQ(e.message, (d / "dir").string() + " is a directory");

    e = error_of([&] { fsx::read_input_file(d / "missing", 10, "the instructions"); });
    EXPECT_EQ(e.code, "usage");
    EXPECT_TRUE(e.message.starts_with("Cannot read " + (d / "missing").string() + ": No such file")) << e.message;

    e = error_of([&] { fsx::read_input_file(d / "big", 10, "the instructions"); });
    EXPECT_EQ(e.message, "The instructions exceeds the 10 B input limit");
    EXPECT_EQ(fsx::read_input_file(d / "ok", 10, "the instructions").size(), 10u);
}

TEST(FsxRead, Utf8OrWipe) {
    SecretBytes good = secret_bytes("h\xC3\xA9llo");
    auto text = fsx::into_utf8_or_wipe(std::move(good));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->view(), "h\xC3\xA9llo");
    // The byte 0xFF cannot occur anywhere in UTF-8, so this input is invalid whatever surrounds
    // it. The failure is an empty result, not an exception.
    EXPECT_FALSE(fsx::into_utf8_or_wipe(secret_bytes("bad \xFF byte")).has_value());
}

TEST(FsxRead, ExtendZeroizingDoublesCapacity) {
    SecretBytes buf;
    buf.reserve(8);
    std::vector<std::uint8_t> six(6, 1);
    // Capacity grows to the larger of twice the old one and the size needed. 6 bytes fit in 8; 12
    // do not, so it doubles to 16; 52 exceeds even 32, so it becomes exactly 52. Changing the
    // growth rule changes these numbers.
    fsx::extend_zeroizing(buf, six);
    EXPECT_EQ(buf.capacity(), 8u);
    fsx::extend_zeroizing(buf, six);
    EXPECT_EQ(buf.capacity(), 16u);
    fsx::extend_zeroizing(buf, std::vector<std::uint8_t>(40, 2));
    EXPECT_EQ(buf.capacity(), 52u);
    EXPECT_EQ(buf.size(), 52u);
}

TEST(FsxRemove, MissingFileIsFine) {
    TempDir d;
    EXPECT_NO_THROW(fsx::remove_file_if_exists(d / "missing"));
    write_file(d / "f", "x");
    fsx::remove_file_if_exists(d / "f");
    EXPECT_FALSE(fs::exists(d / "f"));
}

}  // namespace
}  // namespace qvl

namespace qvl {
namespace {

using namespace test;

TEST(FsxStateFile, OversizedOwnerAndModeRules) {
    TempDir d;
    // A sparse file far beyond its limit is damaged: not read, no allocation.
    {
        int fd = ::open((d / "big").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // The cast comes before the shift because 200 << 30 does not fit in a 32-bit int. The file
        // has a length of 200 GiB but takes up almost no disk space, and a reader that sized its
        // buffer from that length would fail here.
        ASSERT_EQ(::ftruncate(fd, off_t(200) << 30), 0);
        ::close(fd);
    }
    // read_state_file reports the excess through a flag and leaves bytes empty, so that the caller
    // can decide; read_file_if_exists throws for the same file.
    fsx::StateRead big = fsx::read_state_file(d / "big", 64);
    EXPECT_TRUE(big.oversized);
    EXPECT_FALSE(big.bytes);
    EXPECT_NE(error_of([&] { fsx::read_file_if_exists(d / "big", 64); }).message.find("it is larger than 64 B"),
              std::string::npos);

    write_file(d / "exact", std::string(64, 'x'));
    ::chmod((d / "exact").c_str(), 0600);
    // The limit is inclusive: 64 bytes under a limit of 64 are read in full.
    EXPECT_EQ(fsx::read_state_file(d / "exact", 64).bytes->size(), 64u);

    ::chmod((d / "exact").c_str(), 0620);
    EXPECT_EQ(error_of([&] { fsx::read_state_file(d / "exact", 64); }).message,
              "Refusing to use " + (d / "exact").string() + ": it is writable by group or other users; run `chmod 600 " +
                  (d / "exact").string() + "`");
    // Only root may give a file away, so the ownership rules are checked only when the tests run
    // as root. The mode goes back to 0600 first, otherwise the group-writable refusal could answer
    // in place of the one wanted.
    if (::geteuid() == 0) {
        ::chmod((d / "exact").c_str(), 0600);
        ASSERT_EQ(::chown((d / "exact").c_str(), 4321, 4321), 0);
        EXPECT_NE(error_of([&] { fsx::read_state_file(d / "exact", 64); }).message.find("it is owned by another user (uid 4321)"),
                  std::string::npos);
        ASSERT_EQ(::chown(d.path().c_str(), 4321, 4321), 0);
        EXPECT_NE(error_of([&] { fsx::ensure_private_dir(d.path()); }).message.find("owned by another user"),
                  std::string::npos);
        // Ownership is restored so that the mode checks below are not answered by the refusal of a
        // foreign owner.
        ASSERT_EQ(::chown(d.path().c_str(), 0, 0), 0);
    }
    ::chmod(d.path().c_str(), 0777);
    EXPECT_EQ(error_of([&] { fsx::ensure_private_dir(d.path()); }).message,
              "Refusing to use " + d.path().string() + ": it is writable by group or other users; run `chmod 700 " +
                  d.path().string() + "`");
    ::chmod(d.path().c_str(), 0755);
    // 0755 passes: others may read and enter a private directory, and it is write access by them
    // that is refused.
    EXPECT_NO_THROW(fsx::ensure_private_dir(d.path()));
}

TEST(FsxDirs, SubdirectoriesRefuseLinksAndListThroughTheDescriptor) {
    TempDir d;
    fs::create_directories(d / "real" / "sub");
    write_file(d / "real" / "b.json", "");
    write_file(d / "real" / "a.json", "");
    fs::create_directory(d / "elsewhere");
    fs::create_directory_symlink(d / "elsewhere", d / "real" / "link");
    write_file(d / "real" / "file", "");

    auto root = fsx::open_dir_nofollow(d / "real");
    ASSERT_TRUE(root);
    // The last argument only supplies the path for messages; the lookup itself uses the descriptor
    // and the name. That is why "shown", which does not exist, can appear in the refusals below. A
    // missing name gives an empty result, whereas a wrong type throws.
    EXPECT_TRUE(fsx::open_subdir(root.value(), "sub", d / "real" / "sub"));
    EXPECT_FALSE(fsx::open_subdir(root.value(), "missing", d / "real" / "missing"));
    EXPECT_EQ(error_of([&] { fsx::open_subdir(root.value(), "link", d / "shown"); }).message,
              "Refusing to use " + (d / "shown").string() + ": it is a symbolic link");
    EXPECT_EQ(error_of([&] { fsx::open_subdir(root.value(), "file", d / "shown"); }).message,
              "Refusing to use " + (d / "shown").string() + ": it is not a directory");
    EXPECT_EQ(fsx::open_dir_nofollow(d / "real" / "link").error().code, ELOOP);

    auto names = fsx::list_dir(root.value());
    ASSERT_TRUE(names);
    // The names come back sorted, although b.json was made before a.json, and without "." and
    // "..". The link is listed under its own name and not followed.
    EXPECT_EQ(names.value(), (std::vector<std::string>{"a.json", "b.json", "file", "link", "sub"}));
    // Listing again through the same descriptor gives the same names.
    EXPECT_EQ(fsx::list_dir(root.value()).value().size(), 5u);

    // A directory renamed away and replaced by a link: the descriptor still
    // deletes in the directory it opened, never in the link's target.
    write_file(d / "elsewhere" / "a.json", "decoy");
    // The open descriptor stays with the directory it was opened on, now called "moved". The path
    // "real" leads to "elsewhere" from here on, so a removal that went by path would delete the
    // decoy.
    fs::rename(d / "real", d / "moved");
    fs::create_directory_symlink(d / "elsewhere", d / "real");
    EXPECT_EQ(fsx::remove_file_in(root.value(), "a.json"), 0);
    EXPECT_TRUE(fs::exists(d / "elsewhere" / "a.json"));
    EXPECT_FALSE(fs::exists(d / "moved" / "a.json"));
}

TEST(FsxLeftovers, OnlyQvlsOwnTemporarySiblingsAreRemoved) {
    TempDir d;
    const std::string hex = "0123456789abcdef";
    // Mode 0600 and a byte of content rule out two other reasons for a file to stay, so that each
    // name below is judged on its pattern alone.
    auto own = [&](const std::string& name) {
        write_file(d / name, "x");
        ::chmod((d / name).c_str(), 0600);
    };
    own(".lease-work.json." + hex + ".tmp");                  // removed
    own(".lease-work.json.0123456789ABCDEF.tmp");             // upper-case hex: not the pattern
    own(".lease-work.json." + hex.substr(1) + ".tmp");        // 15 digits
    own(".lease-other.json." + hex + ".tmp");                 // another file's
    write_file(d / (".lease-work.json.fedcba9876543210.tmp"), "x");
    ::chmod((d / ".lease-work.json.fedcba9876543210.tmp").c_str(), 0644);  // not owner-only
    // The name fits the pattern and "target" is about to become an owner-only file with content,
    // so only the fact that this is a link keeps it from being removed.
    fs::create_symlink(d / "target", d / (".lease-work.json.aaaaaaaaaaaaaaaa.tmp"));
    own("target");
    own("lease-work.json");

    EXPECT_TRUE(fsx::is_temp_sibling_name(".lease-work.json." + hex + ".tmp", "lease-work.json"));
    // The whole target name has to match; a mere prefix such as "lease-wor" must not claim the
    // temporary files of a longer name.
    EXPECT_FALSE(fsx::is_temp_sibling_name(".lease-work.json." + hex + ".tmp", "lease-wor"));
    EXPECT_TRUE(fsx::remove_temp_siblings(d / "lease-work.json").empty());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(d.path())) left.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared
    // with the list, which is in byte order: digits, then capitals, then small letters.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".lease-other.json." + hex + ".tmp",
                                              ".lease-work.json.0123456789ABCDEF.tmp",
                                              ".lease-work.json.123456789abcdef.tmp",
                                              ".lease-work.json.aaaaaaaaaaaaaaaa.tmp",
                                              ".lease-work.json.fedcba9876543210.tmp", "lease-work.json", "target"}));
}

TEST(FsxLeftovers, EveryAcceptedTargetInAnOpenDirectory) {
    TempDir d;
    const std::string hex = "0123456789abcdef";
    // The target is whatever lies between the leading dot and the dot before the 16 digits, so it
    // may contain dots itself. The other three names each lack one part: the target, the dot
    // before the digits, the leading dot.
    EXPECT_EQ(fsx::temp_sibling_target(".a.b." + hex + ".tmp"), "a.b");
    EXPECT_EQ(fsx::temp_sibling_target(".." + hex + ".tmp"), std::nullopt);  // no target
    EXPECT_EQ(fsx::temp_sibling_target(".a" + hex + ".tmp"), std::nullopt);
    EXPECT_EQ(fsx::temp_sibling_target("a.b." + hex + ".tmp"), std::nullopt);

    auto own = [&](const std::string& name) {
        write_file(d / name, "x");
        ::chmod((d / name).c_str(), 0600);
    };
    own(".rec_1.aaaa." + hex + ".tmp");  // removed
    own(".rec_2.bbbb." + hex + ".tmp");  // its writer still holds it
    own(".other." + hex + ".tmp");       // a target not accepted
    const platform::Fd held(::open((d / (".rec_2.bbbb." + hex + ".tmp")).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

    auto dir = fsx::open_dir_nofollow(d.path());
    ASSERT_TRUE(dir);
    // The predicate receives the target taken from the name, such as "rec_1.aaaa", and not the
    // full file name. It comes on top of the lock rule: ".rec_2.bbbb" is accepted by it and still
    // stays because it is locked, while ".other" is unlocked but not accepted.
    EXPECT_TRUE(fsx::remove_temp_leftovers_in(dir.value(), d.path(), [](std::string_view target) {
                    return target.starts_with("rec_");
                }).empty());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(d.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".other." + hex + ".tmp", ".rec_2.bbbb." + hex + ".tmp"}));
}

}  // namespace
}  // namespace qvl
