// Command input readers and output-file helpers.
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fsx/command_io.hpp"
#include "fsx_test_support.hpp"

namespace qvl {
namespace {

using namespace test;

// Puts `input` on standard input for the life of the object.
class StdinFrom {
public:
    // Writing happens on a thread because a pipe holds a limited amount: a large input written
    // here would block before the test could start reading.
    explicit StdinFrom(std::string input) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        saved_ = ::dup(STDIN_FILENO);
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
        // The thread owns the write end. Closing it after the last byte gives the reader its end
        // of file; without that, a read to the end would never return. The loop is needed because
        // write may take only part of the data.
        writer_ = std::thread([fd = fds[1], input = std::move(input)] {
            std::size_t off = 0;
            while (off < input.size()) {
                ssize_t w = ::write(fd, input.data() + off, input.size() - off);
                if (w <= 0) break;
                off += static_cast<std::size_t>(w);
            }
            ::close(fd);
        });
    }
    ~StdinFrom() {
        ::dup2(saved_, STDIN_FILENO);  // closes the read end, which ends a blocked writer
        ::close(saved_);
        // Joining comes after the read end is closed, or a writer stuck on a full pipe would be
        // waited for without end. It cannot be left out: destroying a joinable std::thread
        // terminates the program.
        writer_.join();
    }

private:
    int saved_ = -1;
    std::thread writer_;
};

TEST(CommandIo, SecretStdinDropsOneLineEnding) {
    // At most one "\n" or "\r\n" is removed. So "abc\n\n" keeps a newline, a lone "\r" is no line
    // ending, and "a\r\r\n" loses its last two characters only.
    const std::pair<std::string, std::string> cases[] = {
        {"abc\r\n", "abc"}, {"abc\n\n", "abc\n"}, {"abc\r", "abc\r"}, {"\n", ""}, {"", ""}, {"a\r\r\n", "a\r"},
    };
    for (const auto& [in, out] : cases) {
        StdinFrom stdin_(in);
        auto got = read_secret_input(std::nullopt, true);
        // Empty input still yields a value, an empty secret; no value at all means that no source
        // was given, as in the check after the loop.
        ASSERT_TRUE(got);
        EXPECT_EQ(got->view(), out);
    }
    EXPECT_FALSE(read_secret_input(std::nullopt, false).has_value());
}

TEST(CommandIo, FilesAreReadExactly) {
    TempDir d;
    write_file(d / "secret", "abc\n");
    auto secret = read_secret_input(d / "secret", true);  // the file wins over --secret-stdin
    // Unlike standard input, a file keeps its final newline.
    EXPECT_EQ(secret->view(), "abc\n");
    write_file(d / "notes.md", "");
    // An empty file gives an empty text, which differs from no instructions given.
    EXPECT_EQ(read_instructions_input((d / "notes.md").string()), "");
    EXPECT_FALSE(read_instructions_input(std::nullopt).has_value());
    StdinFrom stdin_("# From stdin\n");
    EXPECT_EQ(read_instructions_input("-"), "# From stdin\n");
}

TEST(CommandIo, LimitsAndUtf8) {
    TempDir d;
    // The limit is inclusive: exactly kInstructionsLimit bytes pass and one more is refused.
    write_file(d / "exact", std::string(kInstructionsLimit, 'x'));
    EXPECT_EQ(read_instructions_input((d / "exact").string())->size(), kInstructionsLimit);
    write_file(d / "over", std::string(kInstructionsLimit + 1, 'x'));
    auto e = error_of([&] { read_instructions_input((d / "over").string()); });
    EXPECT_EQ(e.code, "usage");
    EXPECT_EQ(e.message, "The instructions exceeds the 8.0 MiB input limit");

    // 0xC3 opens a two-byte sequence, and the space after it cannot continue one.
    write_file(d / "bad", "ok \xC3 bad");
    EXPECT_EQ(error_of([&] { read_instructions_input((d / "bad").string()); }).message, "The instructions must be UTF-8 text");
    EXPECT_EQ(error_of([&] { read_secret_input(d / "bad", false); }).message,
              "The secret must be UTF-8 text; attach binary files with --attach");
    {
        // The inner block puts the real standard input back before the next StdinFrom saves and
        // replaces it.
        StdinFrom stdin_("\xFF\n");
        EXPECT_EQ(error_of([&] { read_secret_input(std::nullopt, true); }).message,
                  "The secret must be UTF-8 text; attach binary files with --attach");
    }
    // The limit is a parameter here, and the message is built from it: 10000 / 1024 is about 9.77,
    // shown as 9.8 KiB. The label "the secret" gets a capital at the start of the sentence.
    StdinFrom stdin_(std::string(20000, 'y'));
    e = error_of([&] { read_stdin_text(10000, "the secret", "unused"); });
    EXPECT_EQ(e.message, "The secret exceeds the 9.8 KiB input limit");
}

TEST(CommandIo, SingleStdinReader) {
    auto e = error_of([] { check_single_stdin_reader(std::string("-"), true); });
    EXPECT_EQ(e.code, "usage");
    EXPECT_EQ(e.message, "Only one of --instructions-file - and --secret-stdin can read stdin");
    // Only the exact text "-" means standard input; "./-" names a file called "-".
    EXPECT_NO_THROW(check_single_stdin_reader(std::string("./-"), true));
    EXPECT_NO_THROW(check_single_stdin_reader(std::string("-"), false));
}

TEST(CommandIo, PrepareOutputPath) {
    TempDir d;
    fs::create_directory(d / "dir");
    write_file(d / "file", "x");
    // The link leads to a regular file that could be replaced, yet the link itself is judged and
    // not followed.
    fs::create_symlink(d / "file", d / "link");
    struct Case {
        fs::path path;
        bool force;
        std::string error;  // empty: accepted
    };
    // Without force, anything present "already exists", even a directory. With force, the kind of
    // file is looked at, and only a regular one may be replaced. Force does not help with a bad
    // parent.
    const Case cases[] = {
        {d / "new", false, ""},
        {d / "file", true, ""},
        {d / "file", false, (d / "file").string() + " already exists; pass --force to replace it"},
        {d / "dir", false, (d / "dir").string() + " already exists; pass --force to replace it"},
        {d / "dir", true, "Cannot replace " + (d / "dir").string() + ": it is not a regular file"},
        {d / "link", true, "Cannot replace " + (d / "link").string() + ": it is not a regular file"},
        {d / "missing" / "out", false,
         "Cannot create " + (d / "missing" / "out").string() + ": the parent directory does not exist or is not a directory"},
        {d / "file" / "out", true,
         "Cannot create " + (d / "file" / "out").string() + ": the parent directory does not exist or is not a directory"},
    };
    for (const auto& c : cases) {
        if (c.error.empty()) {
            EXPECT_NO_THROW(prepare_output_path(c.path, c.force)) << c.path;
        } else {
            auto e = error_of([&] { prepare_output_path(c.path, c.force); });
            EXPECT_EQ(e.code, "usage");
            EXPECT_EQ(e.message, c.error);
        }
    }
    // A bare name is checked in the current directory.
    auto cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is set back below, before TempDir
    // goes away. A bare name has an empty parent path, which must not count as a missing
    // directory.
    fs::current_path(d.path());
    EXPECT_EQ(error_of([] { prepare_output_path("file", false); }).message, "file already exists; pass --force to replace it");
    EXPECT_NO_THROW(prepare_output_path("fresh", false));
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_empty(d / "dir"));
}

TEST(CommandIo, WriteOutputFile) {
    TempDir d;
    write_output_file(d / "out", "one", false);
    EXPECT_EQ(test::mode_of(d / "out"), 0600u);
    // The write refuses by itself, without prepare_output_path having run. Error 17 below is
    // EEXIST, and the earlier content has to survive the refusal.
    EXPECT_EQ(error_of([&] { write_output_file(d / "out", "two", false); }).code, "usage");
    EXPECT_EQ(read_file(d / "out"), "one");
    write_output_file(d / "out", "two", true);
    EXPECT_EQ(read_file(d / "out"), "two");
    auto e = error_of([&] { write_output_file(d / "out", "three", false); });
    EXPECT_EQ(e.message, "Cannot create " + (d / "out").string() + ": File exists (os error 17)");
    EXPECT_EQ(read_file(d / "out"), "two");
}

TEST(CommandIo, WriteOutputFileRemovesWhatAKilledWriteLeft) {
    TempDir d;
    fs::create_directory(d / "real");
    fs::create_directory_symlink(d / "real", d / "via");
    // Named temporary files of killed writes: of this target and of another.
    const fs::path mine = d / "real/.out.0123456789abcdef.tmp";
    // Differs from the first only in the target's name, so cleaning up by the .tmp ending alone
    // would wrongly delete it.
    const fs::path other = d / "real/.other.0123456789abcdef.tmp";
    for (const auto& p : {mine, other}) {
        write_file(p, "plaintext");
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    }
    for (bool force : {false, true}) {
        SCOPED_TRACE(force);
        // The previous pass removed this file, so it is made again. The output goes too, as the
        // pass without force needs a free name.
        write_file(mine, "plaintext");
        fs::permissions(mine, fs::perms::owner_read | fs::perms::owner_write);
        fs::remove(d / "real/out");
        // The directory as the user named it, through a link.
        write_output_file(d / "via/out", "new", force);
        EXPECT_EQ(read_file(d / "real/out"), "new");
        EXPECT_FALSE(fs::exists(mine));
        EXPECT_TRUE(fs::exists(other));
    }
}

TEST(CommandIo, AttachmentOutputPath) {
    TempDir d;
    fs::create_directory(d / "dir");
    // For an existing directory the attachment's name is used, reduced to its last part and with
    // "?" replaced: "../report?.pdf" becomes "report_.pdf" and cannot climb out of the directory.
    EXPECT_EQ(attachment_output_path((d / "dir").string(), "../report?.pdf"), d / "dir" / "report_.pdf");
    // A path that is no directory is taken as the file itself, and the attachment's name plays no
    // part.
    EXPECT_EQ(attachment_output_path((d / "new.pdf").string(), "x.pdf"), d / "new.pdf");
    // Nothing usable is left of a name made of dots, so the user has to give a file path.
    auto e = error_of([&] { attachment_output_path((d / "dir").string(), "..."); });
    EXPECT_EQ(e.message, "The attachment name is not a usable file name; pass a file path");
}

}  // namespace
}  // namespace qvl
