/*
 * Checks how text, sizes, JSON and errors are made ready for output, and what the program reports
 * when that output can't be written. The first tests compare pure functions with tables of
 * expected strings. The later ones put a socket, a broken pipe or /dev/full in place of a standard
 * descriptor, call the real printing functions and look at what arrived or was thrown. The count
 * of lost output outlives a single test, so it is compared with its earlier value, and signal
 * handling and descriptors are put back afterwards.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "text/output.hpp"
#include "error/error.hpp"
#include "error/report.hpp"
#include "platform/secure.hpp"

using namespace qvl;

TEST(Output, FormatByteSize) {
    struct Case { std::uint64_t n; const char* want; };
    // The unit is chosen before rounding, so 1048575 stays in KiB and rounds up to 1024.0. 1280 is
    // exactly 1.25 KiB and the tie goes to the even digit, 1.2. GiB is the largest unit, hence
    // 1024.0 GiB for 2^40.
    const Case cases[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1280, "1.2 KiB"}, {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"}, {1048576, "1.0 MiB"}, {1073741824ull, "1.0 GiB"},
        {1099511627776ull, "1024.0 GiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_byte_size(c.n), c.want) << c.n;
}

TEST(Output, ClipText) {
    struct Case { std::string in; std::size_t limit; std::string want; };
    // A run of whitespace or controls becomes one space and is dropped at either end. With a limit
    // of 4, "abc def" is cut to "abc " and then loses the space the cut left at its end.
    const Case cases[] = {
        {"  hello\n\tworld", 2048, "hello world"},
        {"abc def", 4, "abc"},
        {" \t\x01\n", 2048, ""},
        {"anything", 0, ""},
        {"a\u202Eb", 2048, "a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(clip_text(c.in, c.limit), c.want) << c.in;
    // The limit counts characters, not bytes: 64 two-byte letters are 128 bytes and still pass a
    // limit of 64 whole.
    std::string e64;
    for (int i = 0; i < 64; ++i) e64 += "\u00e9";
    EXPECT_EQ(clip_text(e64, 64), e64);
}

TEST(Output, SanitizeTerminalText) {
    EXPECT_EQ(sanitize_terminal_text("a\rb"), "a\uFFFDb");
    EXPECT_EQ(sanitize_terminal_text("a\tb\nc"), "a\tb\nc");
    EXPECT_EQ(sanitize_terminal_text("\x1b[31m"), "\uFFFD[31m");
    EXPECT_EQ(sanitize_terminal_text("x\u202Ey"), "x\uFFFDy");
    EXPECT_EQ(sanitize_terminal_text("x\u200By\u2028"), "x\u200By\u2028");
    // These two bytes are the valid encoding of U+009B, so they give one replacement; an
    // ill-formed pair would give two.
    EXPECT_EQ(sanitize_terminal_text("\xc2\x9b"), "\uFFFD");
}

TEST(Output, IllFormedUtf8BecomesReplacementEverywhere) {
    // Each ill-formed byte is one U+FFFD in every text form; a real U+FFFD stays.
    struct Case { const char* name; std::string in; std::string want; };
    // The first literal is split because a hex escape takes as many digits as follow: unsplit,
    // "31" would join \x9b.
    const Case cases[] = {
        {"8-bit CSI", "a\x9b" "31mb", "a\uFFFD" "31mb"},
        {"overlong lead", "\xc0\xafx", "\uFFFD\uFFFDx"},
        {"truncated at end", "ok\xe2\x82", "ok\uFFFD\uFFFD"},
        {"surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"stray continuation", "\x80", "\uFFFD"},
        {"real replacement char", "\uFFFD", "\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_terminal_text(c.in), c.want) << c.name;
        EXPECT_EQ(clip_text(c.in, kClipDefault), c.want) << c.name;
        EXPECT_EQ(format_error_text(CliError::general(c.in), false), "error: " + c.want) << c.name;
        std::string secret;
        // The result tells whether anything had to be replaced, so it is false only for the row
        // whose U+FFFD was already in the input.
        EXPECT_EQ(sanitize_secret_text(c.in, secret), c.in != "\uFFFD") << c.name;
        EXPECT_EQ(secret, c.want) << c.name;
    }
}

TEST(Output, CleanLabel) {
    // Unlike clip_text, the inner tab is removed without leaving a space, so the two words join.
    EXPECT_EQ(clean_label("  word\tsecond \n", 255), "wordsecond");
}

TEST(Output, InputLimitMessage) {
    // 50331648 is 48 * 1048576.
    auto e = input_limit_message("the secret", 50331648);
    EXPECT_EQ(e.message, "The secret exceeds the 48.0 MiB input limit");
    EXPECT_EQ(e.code, "usage");
    EXPECT_EQ(e.exit_code(), 2);
    // Capitalising the first letter can lengthen the text: one sharp s becomes two letters.
    EXPECT_EQ(input_limit_message("\u00dfx", 1024).message, "SSx exceeds the 1.0 KiB input limit");
}

TEST(Output, JsonEscapesTerminalControls) {
    nlohmann::json j = {{"a", "x\x1b\u009b\u202Ey"}};
    EXPECT_EQ(dump_json(j), "{\n  \"a\": \"x\\u001b\\u009b\\u202ey\"\n}");
}

namespace {

// Puts `fd` in place of a standard descriptor for the object's lifetime.
class Redirect {
public:
    // Takes ownership of `fd`. The old target is duplicated in the initialiser, before dup2 closes
    // it; afterwards the target is the only descriptor left here for what `fd` named, so restoring
    // it closes that end.
    Redirect(int target, int fd) : target_(target), saved_(::dup(target)) {
        ::dup2(fd, target);
        ::close(fd);
    }
    ~Redirect() { restore(); }
    // May be called early and again by the destructor: saved_ becomes -1 after the first call, so
    // the second does nothing.
    void restore() {
        if (saved_ >= 0) { ::dup2(saved_, target_); ::close(saved_); saved_ = -1; }
    }

private:
    int target_;
    int saved_;
};

}  // namespace

TEST(Output, JsonDocumentIsOneWrite) {
    // Each write on a packet socket is one packet: a document written in two
    // writes would come out without its line feed.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    SecretString built;
    built += "{\n  \"s\": ";
    append_json_string(built, "x");
    built += "\n}";
    {
        Redirect out(STDOUT_FILENO, sv[0]);
        print_json(nlohmann::json{{"a", 1}});
        print_json_text(built.view());
    }
    std::vector<std::string> packets;
    char buf[256];
    // MSG_DONTWAIT keeps a missing packet from hanging the test; the loop ends on an error as well
    // as on the closed peer.
    for (ssize_t n; (n = ::recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) packets.emplace_back(buf, n);
    ::close(sv[1]);
    EXPECT_EQ(packets, (std::vector<std::string>{"{\n  \"a\": 1\n}\n", "{\n  \"s\": \"x\"\n}\n"}));
    EXPECT_TRUE(json_document_begun());
}

TEST(Output, AFailureKeepsItsCodeWhenItsDocumentIsLost) {
    struct sigaction ignore {}, old {};
    // With the read end closed, a write would raise SIGPIPE and kill the test binary; ignored, it
    // fails with EPIPE instead.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    auto thrown = [](std::optional<CliError> failure) -> std::optional<CliError> {
        try {
            print_json_outcome(nlohmann::json{{"a", 1}}, std::move(failure));
        } catch (const CliError& e) {
            return e;
        }
        return std::nullopt;
    };
    // Filled while stdout is the broken pipe and checked once it is back, since the test framework
    // prints its failures to stdout.
    std::optional<CliError> failed, succeeded;
    {
        Redirect out(STDOUT_FILENO, p[1]);
        failed = thrown(locked_error("The vault is locked."));
        succeeded = thrown(std::nullopt);
    }
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(failed && succeeded);
    // The document was the failure's report: its code, and nothing more to print.
    EXPECT_EQ(failed->exit_code(), 4);
    EXPECT_TRUE(failed->reported);
    // A success whose one document was lost fails with the write's error.
    EXPECT_EQ(succeeded->message, CliError::from_io_errno(EPIPE).message);
    EXPECT_EQ(succeeded->exit_code(), 1);
    EXPECT_FALSE(succeeded->reported);
}

TEST(Output, OnlyStdoutLossesThatWentNowhereCount) {
    // An earlier test in the same process may already have lost output, so the value is compared,
    // not assumed to be 0.
    const int before = lost_output_errno();
    {
        // stderr never counts; a reader that left is its own choice.
        Redirect err(STDERR_FILENO, ::open("/dev/full", O_WRONLY | O_CLOEXEC));
        print_err_line("lost");
        EXPECT_FALSE(write_err_raw("lost\n"));
    }
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);  // as main has it: a write error, not a kill
    {
        Redirect out(STDOUT_FILENO, p[1]);
        print_out_line("gone");
        const bool written = write_out_raw("gone\n");
        // Stays 0 if nothing is thrown and becomes -1 for some other error, so both differ from
        // EPIPE in the check below.
        int json_errno = 0;
        try {
            print_json(nlohmann::json::array());
        } catch (const CliError& e) {
            json_errno = e.message == CliError::from_io_errno(EPIPE).message ? EPIPE : -1;
        }
        // Restored before the checks, so that a failure message reaches the real stdout.
        out.restore();
        EXPECT_FALSE(written);
        EXPECT_EQ(json_errno, EPIPE);  // a JSON document not written is still the command's error
    }
    ::sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(lost_output_errno(), before);
    {
        Redirect out(STDOUT_FILENO, ::open("/dev/full", O_WRONLY | O_CLOEXEC));
        print_out_line("nowhere");
    }
    // The first error is kept: a full device gives ENOSPC only if none was recorded before.
    EXPECT_EQ(lost_output_errno(), before != 0 ? before : ENOSPC);
}

TEST(Error, ExitCodes) {
    // The status is 128 plus the signal number, so 1 gives 129 and 2 gives 130; 0 and 256 fall
    // back to 130.
    EXPECT_EQ(interrupted_error(0, "m").exit_code(), 130);
    EXPECT_EQ(interrupted_error(256, "m").exit_code(), 130);
    EXPECT_EQ(interrupted_error(1, "m").exit_code(), 129);
    EXPECT_EQ(interrupted_error(2, "m").exit_code(), 130);
    // 8-bit exit statuses: anything outside 1..255 would read as another status.
    EXPECT_EQ(interrupted_error(255, "m").exit_code(), 1);
    EXPECT_EQ(CliError(ErrorKind::exit(-1), "x", "m").exit_code(), 1);
    // Cut to 8 bits, 256 would be 0 and read as success, so it becomes 1.
    EXPECT_EQ(CliError(ErrorKind::exit(256), "x", "m").exit_code(), 1);
    EXPECT_EQ(CliError(ErrorKind::exit(3), "x", "m").exit_code(), 3);
    EXPECT_EQ(locked_error("m").exit_code(), 4);
    EXPECT_EQ(*locked_error("m").hint, kUnlockHint);
}
