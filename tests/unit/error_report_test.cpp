/*
 * Checks what a user or script sees when a command fails: the JSON document, the text form, the
 * streams they go to and the exit code. Capture redirects a standard descriptor while report_error
 * runs, and its text() puts the descriptor back before reading, so it has to be called after the
 * output was written. Tables then fix the codes and wording of ready-made errors, and short checks
 * cover the helpers for optional values. The final test ends the process on purpose, so each of
 * its cases runs in a child process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <thread>
#include <string>

#include <nlohmann/json.hpp>

#include "text/output.hpp"
#include "error/closures.hpp"
#include "error/memory_end.hpp"
#include "error/report.hpp"
#include "fsx/fsx.hpp"

using namespace qvl;

namespace {

// Points a standard descriptor at a temporary file (or a pseudo-terminal) for
// the lifetime of the object and gives back what was written to it.
class Capture {
public:
    // The descriptor number stays the same and only what it refers to changes, so code that writes
    // to 1 or 2 needs no knowledge of the capture. The copy in saved_ is the only way back to the
    // original.
    explicit Capture(int fd, bool terminal = false) : fd_(fd), saved_(::dup(fd)) {
        if (terminal) {
            int slave = -1;
            // After the slave end is copied onto fd_ and closed, fd_ is its only holder here, and
            // isatty reports a terminal for it.
            EXPECT_EQ(::openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
            ::dup2(slave, fd_);
            ::close(slave);
        } else {
            // The system deletes this file once it is closed, so nothing has to be removed by
            // name.
            file_ = std::tmpfile();
            ::dup2(::fileno(file_), fd_);
        }
    }
    // Restoring comes first, so that the standard descriptor does not stay on the temporary target
    // after the test.
    ~Capture() { restore(); if (file_) std::fclose(file_); if (master_ >= 0) ::close(master_); }

    // Ends the capture and returns what was written. Later output goes to the original descriptor
    // again, which also lets gtest print failures.
    std::string text() {
        restore();
        std::string out;
        char buf[4096];
        if (file_) {
            ::lseek(::fileno(file_), 0, SEEK_SET);
            // The redirected descriptor shared its file offset with this one, so the offset stands
            // at the end of the output; without the seek above, this would read nothing.
            for (ssize_t n; (n = ::read(::fileno(file_), buf, sizeof buf)) > 0;) out.append(buf, n);
        } else {
            ::fcntl(master_, F_SETFL, O_NONBLOCK);
            // Non-blocking mode ends the loop when the terminal has no more data, where a plain
            // read could wait forever.
            for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) out.append(buf, n);
        }
        return out;
    }

private:
    // Runs from both text() and the destructor; setting saved_ to -1 makes the second call do
    // nothing. Bytes still in a stdio buffer at this point would miss the capture, so the writer
    // must have flushed them.
    void restore() {
        if (saved_ >= 0) { ::dup2(saved_, fd_); ::close(saved_); saved_ = -1; }
    }
    int fd_;
    int saved_;
    // Null in terminal mode, just as master_ stays -1 in file mode; text() and the destructor
    // choose by these values.
    std::FILE* file_ = nullptr;
    int master_ = -1;
};

}  // namespace

// Scripts may parse this document, so its layout is fixed here: sorted keys, two-space indent, and
// null for absent values instead of a missing key.
TEST(ErrorReport, DocumentMatchesByteForByte) {
    EXPECT_EQ(dump_json(error_document(locked_error("The vault is locked."))),
              "{\n"
              "  \"error\": {\n"
              "    \"code\": \"locked\",\n"
              "    \"details\": null,\n"
              "    \"exitCode\": 4,\n"
              "    \"hint\": \"Run `qvl unlock` in your own terminal (never paste your passphrase into an AI chat), "
              "then retry.\",\n"
              "    \"message\": \"The vault is locked.\",\n"
              "    \"status\": null\n"
              "  }\n"
              "}");

    CliError e = CliError(ErrorKind::General, "server_error", "m\x1b\u202E").with_status(502);
    e.with_details({{"a", 1}});
    // A second call replaces the earlier details and does not merge with them, so only "b"
    // remains.
    e.with_details({{"b", 2}});
    // A signal overrides the exit code of the error's kind: 128 + 2 gives 130.
    e.signal = 2;
    auto doc = error_document(e)["error"];
    EXPECT_EQ(doc["details"], nlohmann::json({{"b", 2}}));
    EXPECT_EQ(doc["status"], 502);
    EXPECT_EQ(doc["exitCode"], 130);
    EXPECT_EQ(doc["message"], "m\x1b\u202E");  // the value is held as is; the writer escapes it
}

TEST(ErrorReport, TextForms) {
    // tty says whether the text is meant for a terminal; it matters for interruptions.
    struct Case { const char* name; CliError err; bool tty; std::string want; };
    // Each control or direction character becomes one U+FFFD, in the message and in the hint;
    // after an escape the harmless "[1m" stays. An interruption has no "error: " prefix and loses
    // its hint, and on a terminal it starts on a new line.
    const Case cases[] = {
        {"plain", CliError::general("boom"), false, "error: boom"},
        {"empty message", CliError::general(""), false, "error: "},
        {"hint", auth_required_error("out"), false, "error: out\nhint: Run `qvl login` in your own terminal."},
        {"sanitised", CliError::general("a\x1b[1m\u202Eb").with_hint("h\r"), false,
         "error: a\uFFFD[1m\uFFFDb\nhint: h\uFFFD"},
        {"interrupted on a terminal", interrupted_error(2, "Stopped.").with_hint("hidden"), true, "\nStopped."},
        {"interrupted redirected", interrupted_error(2, "Stopped.\x07"), false, "Stopped.\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_error_text(c.err, c.tty), c.want) << c.name;
}

TEST(ErrorReport, ReportErrorStreams) {
    CliError intr = interrupted_error(2, "Interrupted.").with_hint("h");
    {
        // In JSON mode the document goes to stdout, and the terminal on stderr gets only a line
        // break.
        Capture err(STDERR_FILENO, true);
        Capture out(STDOUT_FILENO);
        report_error(true, intr);
        EXPECT_EQ(out.text(), dump_json(error_document(intr)) + "\n");
        std::string e = err.text();
        EXPECT_TRUE(e == "\n" || e == "\r\n") << e;  // one empty line (the pty may map LF)
    }
    {
        Capture err(STDERR_FILENO);
        Capture out(STDOUT_FILENO);
        report_error(false, CliError::general("x").with_hint("y"));
        // In text mode stdout stays empty, so a pipe reading the command's output does not get the
        // error text.
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(err.text(), "error: x\nhint: y\n");
    }
    {
        // A closed stdout: nothing anywhere, and no failure escapes.
        Capture err(STDERR_FILENO);
        // Keeps the real stdout while descriptor 1 is closed. It must be back before the next
        // check, because gtest prints its failures there.
        int saved = ::dup(STDOUT_FILENO);
        ::close(STDOUT_FILENO);
        report_error(true, CliError::general("x"));
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        EXPECT_EQ(err.text(), "");
    }
}

TEST(ErrorReport, Conversions) {
    // ENOENT is 2, and the message carries both the system's text and the number.
    EXPECT_EQ(CliError::from_io_errno(ENOENT).message, "I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(CliError::from_json_error("parse error").message, "Invalid JSON: parse error");
    EXPECT_EQ(CliError::from_json_error("x").exit_code(), 1);
}

// A system call refused memory is a shortage whichever way its error is made,
// never an I/O error or a file that cannot be read (exit 2).
TEST(ErrorReport, ASystemCallRefusedMemoryIsAShortage) {
    const platform::IoError nomem(ENOMEM);
    // std::filesystem's errors come in the generic category.
    for (const CliError& e : {CliError::from_io_errno(ENOMEM), fsx::io_error(nomem),
                              fsx::cannot_read_error("/x", nomem), fsx::cannot_create_error("/x", nomem),
                              CliError::from_io_error(std::make_error_code(std::errc::not_enough_memory))}) {
        // The text is the same for all five ways of making the error, so the path "/x" does not
        // appear in it.
        EXPECT_EQ(e.message, "Out of memory: a system call needed more memory than the system would give.");
        EXPECT_EQ(e.exit_code(), 1);
        EXPECT_TRUE(e.for_lack_of_memory());
    }
}

TEST(ErrorReport, InvalidUtf8StillPrints) {
    // The byte 0xff never occurs in UTF-8, and nlohmann's dump throws on such input by default.
    // The writer has to replace it, or reporting an error would itself fail.
    std::string doc = dump_json(error_document(CliError::general("bad \xff byte")));
    EXPECT_NE(doc.find("bad \uFFFD byte"), std::string::npos);
}

TEST(ErrorClosures, Table) {
    // unlock_hint only says whether a hint must be present; its text is not compared here.
    struct Case { CliError err; const char* code; const char* message; int exit; bool unlock_hint; };
    // The four lease and identity errors share the code "locked", exit code 4 and a hint; the
    // others have no hint. Arguments such as "bad" or the directory and reason are placed into the
    // message.
    const Case cases[] = {
        {invalid_lease_share_error(), "locked", "The server returned an invalid lease share.", 4, true},
        {corrupt_lease_file_error(), "locked", "The lease file is corrupt.", 4, true},
        {invalid_unlocked_identity_error(), "locked", "The unlocked identity is invalid.", 4, true},
        {identity_mismatch_lease_error(), "locked", "The unlocked identity does not match the lease.", 4, true},
        {unusable_file_name_error(), "usage", "Unusable file name", 2, false},
        {unusable_attachment_name_error(), "usage", "The attachment name is not a usable file name; pass -o PATH", 2,
         false},
        {attachments_changed_error(), "asset_changed", "The attachments changed; call get_asset again.", 6, false},
        {unlock_relay_invalid_error(), "unlock_relay_invalid",
         "The server returned an unlock request qvl can't use. Nothing was saved. Run `qvl unlock` again.", 1, false},
        {unexpected_device_response_error("bad"), "error", "Unexpected device response: bad", 1, false},
        {ring_lease_list_error("/c/ring-leases", "Permission denied"), "error",
         "Cannot list team vault key leases in /c/ring-leases: Permission denied", 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.err.code, c.code) << c.message;
        EXPECT_EQ(c.err.message, c.message);
        EXPECT_EQ(c.err.exit_code(), c.exit) << c.message;
        // Compared both ways, so an unexpected hint fails as well as a missing one.
        EXPECT_EQ(c.err.hint.has_value(), c.unlock_hint) << c.message;
    }
}

TEST(ErrorClosures, ValueHelpers) {
    // The error is passed as the function that makes it, not as a finished value.
    EXPECT_EQ(value_or_throw(std::optional<int>(3), unusable_file_name_error), 3);
    try {
        value_or_throw(std::optional<int>(), unusable_file_name_error);
        // FAIL returns from the test and does not throw, so the catch below cannot swallow it.
        FAIL();
    } catch (const CliError& e) {
        EXPECT_EQ(e.message, "Unusable file name");
    }
    EXPECT_EQ(default_client_name(std::nullopt), "qvl");
    EXPECT_EQ(default_client_name(std::string("laptop")), "laptop");
    // The tab is removed, not turned into a space, and the ends are trimmed.
    EXPECT_EQ(clean_optional_label(std::string(" a\tb ")), "ab");
    EXPECT_EQ(clean_optional_label(std::nullopt), std::nullopt);
    EXPECT_EQ(trim_optional_string(std::string("\u3000 ex.com\n")), "ex.com");
    // Text that is only white space becomes an empty string, not an absent value.
    EXPECT_EQ(trim_optional_string(std::string(" \t")), "");
    // A pair needs both texts; one alone gives nothing.
    EXPECT_EQ(pair_optional_texts("a", std::nullopt), std::nullopt);
    EXPECT_EQ(pair_optional_texts("a", "b"), std::make_pair(std::string("a"), std::string("b")));

    // A local type will do, as the match needs only a name member.
    struct Att { std::string name; };
    std::vector<std::string> listed = {"a.txt", "b.txt"};
    // The index picks the listed name to compare: entry 1 is "b.txt". Case counts, and an absent
    // attachment does not match even at a valid index.
    EXPECT_TRUE(attachment_name_matches(std::optional<Att>(Att{"b.txt"}), listed, 1));
    EXPECT_FALSE(attachment_name_matches(std::optional<Att>(Att{"B.txt"}), listed, 1));
    EXPECT_FALSE(attachment_name_matches(std::optional<Att>(), listed, 0));
}

namespace {

// noinline keeps this a real call, so the exception has to leave one frame and then meet the
// noexcept function or the thread's entry.
[[gnu::noinline]] void throws(bool memory) {
    if (memory) throw std::bad_alloc();
    throw std::runtime_error("a fault");
}
// What nothing can unwind: an exception out of a noexcept function (a
// destructor) or out of a thread.
void out_of_noexcept(bool memory) noexcept { throws(memory); }
// An exception that leaves a thread's function calls std::terminate, so join does not return here.
void out_of_thread(bool memory) {
    std::thread t([memory] { throws(memory); });
    t.join();
}

}  // namespace

// std::bad_alloc where nothing can unwind ends with the prepared report and
// exit code 1, in the command's error format; any other cause keeps the
// default end (a signal: it is a fault of the program).
TEST(MemoryEndDeathTest, NamesMemoryWhereNothingUnwinds) {
    // This style starts the test program afresh for each child instead of going on from a plain
    // fork, which matters because one of the cases starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string line = "^error: Out of memory: the command needed more memory than the system would give\\.\n$";
    // The unary plus turns each lambda into a plain function pointer, which gives both list
    // elements the same type.
    for (void (*end)(bool) : {+[](bool m) { out_of_noexcept(m); }, +[](bool m) { out_of_thread(m); }}) {
        // The comma expression runs the preparation and the end together in the child, so the
        // parent process stays unprepared.
        EXPECT_EXIT((prepare_memory_end(false), end(true)), testing::ExitedWithCode(1), line);
        // EXPECT_EXIT matches only stderr, while the JSON report goes to stdout; dup2 sends stdout
        // there too.
        EXPECT_EXIT((prepare_memory_end(true), ::dup2(2, 1), end(true)), testing::ExitedWithCode(1),
                    "^\\{\n  \"error\": \\{\n    \"code\": \"error\",\n    \"details\": null,\n    \"exitCode\": 1,"
                    "\n    \"hint\": null,\n    \"message\": \"Out of memory: the command needed more memory than the"
                    " system would give\\.\",\n    \"status\": null\n  \\}\n\\}\n$");
        // Even when prepared, a cause other than memory ends in SIGABRT, with the exception's own
        // text on stderr.
        EXPECT_EXIT((prepare_memory_end(false), end(false)), testing::KilledBySignal(SIGABRT), "a fault");
    }
    // Before main prepares it, the stderr line stands.
    EXPECT_EXIT(end_for_want_of_memory(), testing::ExitedWithCode(1), line);
}
