// The line reader of the MCP server's input: line ends, lines past the
// limit (refused and skipped, whatever the reads' boundaries), memory taken
// only as a line grows, and a stop from another thread.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fsx/line_reader.hpp"

using namespace qvl;
using fsx::LineReader;

namespace {

// A line as read ("<N bytes>" when long), "<long HEAD>" or "<no memory HEAD>"
// for a refused one, HEAD being the first bytes of the part read of it.
std::string shown(const LineReader::Next& next) {
    switch (next.status) {
        case LineReader::Status::TooLong: return "<long " + std::string(next.line.substr(0, 4)) + ">";
        case LineReader::Status::NoMemory: return "<no memory " + std::string(next.line.substr(0, 4)) + ">";
        case LineReader::Status::End: return "<end>";
        default:
            return next.line.size() > 64 ? "<" + std::to_string(next.line.size()) + " bytes>" : std::string(next.line);
    }
}

// What the reader makes of the bytes.
std::vector<std::string> read_all(int fd, std::size_t max_line) {
    LineReader reader(fd, max_line);
    std::vector<std::string> out;
    for (;;) {
        const LineReader::Next next = reader.next();
        if (next.status == LineReader::Status::End) return out;
        out.push_back(shown(next));
    }
}

std::vector<std::string> read_text(const std::string& text, std::size_t max_line) {
    const int fd = ::memfd_create("lines", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::lseek(fd, 0, SEEK_SET);
    auto lines = read_all(fd, max_line);
    ::close(fd);
    return lines;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(LineReader, LineEndsAndLimits) {
    struct Case {
        const char* name;
        std::string text;
        Lines want;
    };
    const std::string eight(8, 'x'), nine(9, 'y');
    const Case cases[] = {
        {"empty input", "", {}},
        {"line feeds and carriage returns", "a\nb\r\n\n\r\nlast", {"a", "b", "", "", "last"}},
        {"a last line ending in a carriage return", "a\r", {"a"}},
        {"at the limit", eight + "\n" + eight, {eight, eight}},
        {"past the limit, then more", "a\n" + nine + "\nb\n", {"a", "<long yyyy>", "b"}},
        {"a long last line", "a\n" + nine, {"a", "<long yyyy>"}},
        {"a long line with its carriage return", eight + "\r\nb", {"<long xxxx>", "b"}},
        {"long lines in a row", nine + "\n" + std::string(18, 'w') + "\n\n", {"<long yyyy>", "<long wwww>", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_text(c.text, 8), c.want) << c.name;
}

// A long line arrives over many reads and is dropped as it comes: far more
// than the reader's buffer could hold passes through it.
TEST(LineReader, SkipsALongLineWithoutKeepingIt) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([fd = fds[1]] {
        const std::string chunk(1 << 20, 'z');
        auto put = [fd](std::string_view s) {
            while (!s.empty()) {
                const ssize_t n = ::write(fd, s.data(), s.size());
                if (n <= 0) return;
                s.remove_prefix(static_cast<std::size_t>(n));
            }
        };
        put("first\n");
        for (int i = 0; i < 64; ++i) put(chunk);
        put("\nafter\n");
        ::close(fd);
    });
    EXPECT_EQ(read_all(fds[0], 1000), (Lines{"first", "<long zzzz>", "after"}));
    writer.join();
    ::close(fds[0]);
}

// Under an address-space limit (ulimit -v) the reader starts with a limit
// far above what is left, refuses only the line that cannot get memory and
// reads the next one, and gives a long line's memory back once it is gone.
// In a child, whose limit the test binary does not share.
TEST(LineReader, TakesMemoryOnlyAsALineGrows) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitiser's shadow memory cannot live under an address-space limit";
#else
    constexpr std::size_t kMiB = std::size_t(1) << 20;
    const std::string big(100 * kMiB, 'x'), mid(20 * kMiB, 'y');
    const int fd = ::memfd_create("lines", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string text = "a\n" + big + "\nb\n" + mid + "\nc\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::lseek(fd, 0, SEEK_SET);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        try {
            // 48 MiB over what the child maps now: a buffer of 32 MiB fits, one
            // of 64 MiB does not.
            std::size_t mapped = 0;
            std::ifstream status("/proc/self/status");
            for (std::string word; status >> word;) {
                if (word == "VmSize:") status >> mapped;
            }
            const rlimit limit{mapped * 1024 + 48 * kMiB, RLIM_INFINITY};
            if (mapped == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
            LineReader reader(fd, 342 * kMiB);
            const Lines want = {"a", "<no memory xxxx>", "b", "<20971520 bytes>", "c"};
            for (const auto& line : want) {
                if (shown(reader.next()) != line) _exit(11);
            }
            if (reader.next().status != LineReader::Status::End) _exit(12);
            // The 32 MiB that held the 20 MiB line are free again.
            const bool kept =
                ::mmap(nullptr, 40 * kMiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED;
            _exit(kept ? 13 : 0);
        } catch (...) {
            _exit(14);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ::close(fd);
    // 10: no limit set; 11, 12: a line read wrong; 13: memory kept; 14: the
    // reader failed (its start, when it maps the limit at once).
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "status " + std::to_string(status));
#endif
}

TEST(LineReader, StopWakesAWaitingReader) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "one\ntwo\n", 8), 8);
    LineReader reader(fds[0], 100);
    EXPECT_EQ(reader.next().line, "one");
    reader.stop();
    // Buffered lines are not handed out any more.
    EXPECT_EQ(reader.next().status, LineReader::Status::End);

    LineReader waiting(fds[0], 100);
    auto got = std::async(std::launch::async, [&waiting] { return waiting.next().status; });
    EXPECT_EQ(got.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);  // nothing to read
    waiting.stop();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(got.get(), LineReader::Status::End);
    ::close(fds[0]);
    ::close(fds[1]);
}

// A wake ends wait_for_wake (made before it too) and leaves next() alone;
// unread input does not end the wait, a hang-up or stop() does.
TEST(LineReader, WaitForWakeSeesWakesAndHangUps) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    LineReader reader(fds[0], 100);
    reader.wake();
    ASSERT_EQ(::write(fds[1], "one\n", 4), 4);
    EXPECT_EQ(shown(reader.next()), "one");  // the pending wake is no end of input
    ASSERT_EQ(::write(fds[1], "two\n", 4), 4);
    reader.wake();
    EXPECT_TRUE(reader.wait_for_wake());
    auto waiting = std::async(std::launch::async, [&reader] { return reader.wait_for_wake(); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);  // "two" is unread
    reader.wake();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    ::close(fds[1]);
    EXPECT_FALSE(reader.wait_for_wake());  // hung up, "two" still unread
    // Past the hang-up only wakes count, within the time given.
    EXPECT_FALSE(reader.wait_for_wake(false, 0));
    reader.wake();
    EXPECT_TRUE(reader.wait_for_wake(false, -1));
    EXPECT_EQ(shown(reader.next()), "two");
    EXPECT_EQ(reader.next().status, LineReader::Status::End);
    reader.stop();
    EXPECT_FALSE(reader.wait_for_wake());
    ::close(fds[0]);
}

// The watched output's reader leaving stops every wait, a next() waiting for
// input too; an output that is a regular file never does.
TEST(LineReader, AGoneOutputStopsTheReader) {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    const int file = ::memfd_create("answers", MFD_CLOEXEC);
    ASSERT_GE(file, 0);
    LineReader beside_file(in[0], 100, file);
    EXPECT_FALSE(beside_file.wait_for_wake(false, 0));
    EXPECT_FALSE(beside_file.stopped());

    LineReader reader(in[0], 100, out[1]);
    auto got = std::async(std::launch::async, [&reader] { return reader.next().status; });
    EXPECT_EQ(got.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);  // nothing to read
    EXPECT_FALSE(reader.output_gone());
    ::close(out[0]);
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(got.get(), LineReader::Status::End);
    EXPECT_TRUE(reader.output_gone());
    EXPECT_TRUE(reader.stopped());
    EXPECT_FALSE(reader.wait_for_wake(false, -1));

    LineReader late(in[0], 100, out[1]);  // gone before the wait began
    EXPECT_FALSE(late.wait_for_wake(false, -1));
    EXPECT_TRUE(late.output_gone());
    for (int fd : {in[0], in[1], out[1], file}) ::close(fd);
}
