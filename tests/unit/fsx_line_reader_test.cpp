// The line reader of the MCP server's input: line ends, lines past the
// limit (refused and skipped, whatever the reads' boundaries), and a stop
// from another thread.
#include <sys/mman.h>
#include <unistd.h>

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

// What the reader makes of the bytes: lines as read, "<long>" for a refused one.
std::vector<std::string> read_all(int fd, std::size_t max_line) {
    LineReader reader(fd, max_line);
    std::vector<std::string> out;
    for (;;) {
        const LineReader::Next next = reader.next();
        if (next.status == LineReader::Status::End) return out;
        out.push_back(next.status == LineReader::Status::TooLong ? "<long>" : std::string(next.line));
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
        {"past the limit, then more", "a\n" + nine + "\nb\n", {"a", "<long>", "b"}},
        {"a long last line", "a\n" + nine, {"a", "<long>"}},
        {"a long line with its carriage return", eight + "\r\nb", {"<long>", "b"}},
        {"long lines in a row", nine + "\n" + nine + nine + "\n\n", {"<long>", "<long>", ""}},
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
    EXPECT_EQ(read_all(fds[0], 1000), (Lines{"first", "<long>", "after"}));
    writer.join();
    ::close(fds[0]);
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
