// A session's stdin and stdout moved to descriptors of its own: a library
// that closes descriptor 0 (and a file that then takes its number) or writes
// to descriptor 1 touches nothing of the session; an input closed under the
// reader is a read error, never the end of input.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error/error.hpp"
#include "fsx/line_reader.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"

using namespace qvl;
using fsx::LineReader;

namespace {

std::string read_all(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// What a reader of `fd` gets until its end, or "<error: ...>".
std::vector<std::string> lines_of(int fd) {
    std::vector<std::string> out;
    try {
        LineReader reader(fd, 1024);
        for (LineReader::Next next = reader.next(); next.status != LineReader::Status::End; next = reader.next())
            out.emplace_back(next.line);
    } catch (const CliError& e) {
        out.push_back("<error: " + e.message + ">");
    }
    return out;
}

}  // namespace

TEST(SessionStreams, AClosedStandardInputTakesNothingFromTheSession) {
    int in[2], out[2], report[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::write(in[1], "one\ntwo\n", 8), 8);
    ::close(in[1]);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(in[0]);
        ::close(out[0]);
        ::close(out[1]);
        ::close(report[0]);
        std::string seen = platform::take_session_streams() == 0 ? "moved" : "not moved";
        const platform::SessionStreams s = platform::session_streams();
        if (s.input > 2 && s.output > 2 && close_on_exec(s.input) && close_on_exec(s.output)) seen += " aside";
        // What libcurl does when its resolver is refused memory; a file
        // opened next takes the freed number.
        ::close(STDIN_FILENO);
        const int foreign = ::memfd_create("foreign", 0);
        if (foreign == STDIN_FILENO && ::write(foreign, "foreign\n", 8) == 8 && ::lseek(foreign, 0, SEEK_SET) == 0)
            seen += " reused";
        if (::write(STDOUT_FILENO, "stray\n", 6) < 0 && errno == EBADF) seen += " stray-refused";
        for (const std::string& line : lines_of(s.input)) seen += " " + line;
        if (platform::write_line(s.output, "answer") == 0) seen += " answered";
        (void)::write(report[1], seen.data(), seen.size());
        ::_exit(0);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(report[1]);
    EXPECT_EQ(read_all(report[0]), "moved aside reused stray-refused one two answered");
    EXPECT_EQ(read_all(out[0]), "answer\n");
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(out[0]);
    ::close(report[0]);
}

TEST(SessionStreams, AnInputClosedUnderTheReaderIsAReadError) {
    // A descriptor not open for reading when the reader is made (a stdin
    // closed at start, held write-only) has no input: its end, at once.
    const int write_only = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(write_only, 0);
    EXPECT_EQ(lines_of(write_only), std::vector<std::string>{});
    ::close(write_only);

    // One closed while it is read fails, with and without a line read first.
    for (const char* text : {"", "one\n"}) {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        ASSERT_EQ(::write(p[1], text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
        std::vector<std::string> got;
        {
            LineReader reader(p[0], 1024);
            try {
                if (*text != '\0') got.emplace_back(reader.next().line);
                ::close(p[0]);
                const LineReader::Next next = reader.next();
                got.push_back(next.status == LineReader::Status::End ? "<end>" : "<line>");
            } catch (const CliError& e) {
                got.push_back(e.message.find("Bad file descriptor") != std::string::npos ? "<EBADF>" : e.message);
            }
        }
        std::vector<std::string> want;
        if (*text != '\0') want.push_back("one");
        want.push_back("<EBADF>");
        EXPECT_EQ(got, want) << "after " << std::strlen(text) << " bytes";
        ::close(p[1]);
    }
}
