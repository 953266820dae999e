/*
 * Exercises the browser step of signing in and unlocking, from the wording of the prompts to the
 * start of a real process. The prompt and browser rule tests work on plain values and a callback,
 * so they open nothing. The launch tests put a script called xdg-open in a temporary directory,
 * point PATH at it and read the file it leaves behind. Each EnvGuard must therefore be alive when
 * the launcher is called.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>

#include "auth/browser_prompt.hpp"
#include "fsx_test_support.hpp"
#include "platform/browser.hpp"

namespace qvl {
namespace {

using test::EnvGuard;
using test::TempDir;

TEST(AuthBrowser, WaitingLineRoundsMinutesUpAndAtLeastOne) {
    // Seconds are divided by 60 and rounded up, so 60 gives 1 and 61 gives 2; 0 is raised to 1.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "1"}, {59, "1"}, {60, "1"}, {61, "2"}, {3600, "60"}, {7200, "120"}};
    for (const auto& [secs, minutes] : cases) {
        BrowserPrompt p{"https://x", "CODE", std::nullopt, secs};
        EXPECT_EQ(format_waiting_line(p, std::nullopt),
                  std::string("Waiting for approval (expires in ") + minutes + " min). Press Ctrl-C to cancel.")
            << secs;
    }
    BrowserPrompt p{"https://x", "CODE", std::nullopt, 60};
    EXPECT_EQ(format_waiting_line(p, "a note"), "a note\nWaiting for approval (expires in 1 min). Press Ctrl-C to cancel.");
}

TEST(AuthBrowser, LinkPromptHeadings) {
    BrowserPrompt personal{"https://q.example/cli/unlock/r1#key=age1x", "BCDFGHJK", std::nullopt, 300};
    EXPECT_EQ(format_unlock_link_prompt(personal),
              "Open this link to unlock qvl in your browser:\n\n  https://q.example/cli/unlock/r1#key=age1x\n\n"
              "Check that the page shows this code: BCDFGHJK");

    std::string long_label(70, 'L');
    BrowserPrompt ring{"https://l", "C", std::make_pair("Ops\nkey\t" + long_label, std::string("Team\r\nOne")), 60};
    std::string out = format_unlock_link_prompt(ring);
    std::string heading = out.substr(0, out.find('\n'));
    // Line breaks and tabs turn into spaces, with "\r\n" making a single one, so the heading stays
    // on one line. The label is cut at 64 characters: "Ops key " takes 8 and leaves room for 56 of
    // the 70 letters.
    EXPECT_EQ(heading, "Open this link to unlock the team vault key \"Ops key " + std::string(56, 'L') +
                           "\" (Team One) for qvl:");
}

TEST(AuthBrowser, BrowserRule) {
    struct Case {
        const char* name;
        TerminalEnvironment env;
        bool launch_ok;
        bool expect_launch;
        std::optional<std::string> note;
    };
    const std::string ssh_note = "ssh note";
    // The environment's flags are, in order: no browser wanted, stdin is a terminal, stderr is a
    // terminal, SSH session. The first and third rows also have the SSH flag set but expect no
    // note, so those checks come before the SSH one. A note is returned for SSH or a failed
    // launch.
    const Case cases[] = {
        {"no-browser", {true, true, true, true}, true, false, std::nullopt},
        {"stdin redirected", {false, false, true, false}, true, false, std::nullopt},
        {"stderr redirected", {false, true, false, true}, true, false, std::nullopt},
        {"ssh", {false, true, true, true}, true, false, ssh_note},
        {"opened", {false, true, true, false}, true, true, std::nullopt},
        {"launch failed", {false, true, true, false}, false, true, std::string(kBrowserFailedNote)},
    };
    for (const auto& c : cases) {
        int launched = 0;
        auto note = open_browser_or_note(c.env, "https://l", ssh_note, [&](const std::string& url) {
            ++launched;
            EXPECT_EQ(url, "https://l");
            return c.launch_ok;
        });
        EXPECT_EQ(launched, c.expect_launch ? 1 : 0) << c.name;
        EXPECT_EQ(note, c.note) << c.name;
    }
}

// Either variable is enough, and an empty value counts as unset. Both are set or removed in each
// block, so a real SSH session running the tests cannot change the result.
TEST(AuthBrowser, SshSessionNeedsANonEmptyValue) {
    {
        EnvGuard env{{"SSH_CONNECTION", ""}, {"SSH_TTY", "/dev/pts/3"}};
        EXPECT_TRUE(session_environment().ssh);
    }
    {
        EnvGuard env{{"SSH_CONNECTION", "1.2.3.4 5 6.7.8.9 22"}, {"SSH_TTY", std::nullopt}};
        EXPECT_TRUE(session_environment().ssh);
    }
    {
        EnvGuard env{{"SSH_CONNECTION", ""}, {"SSH_TTY", ""}};
        EXPECT_FALSE(session_environment().ssh);
    }
    {
        EnvGuard env{{"SSH_CONNECTION", std::nullopt}, {"SSH_TTY", std::nullopt}};
        EXPECT_FALSE(session_environment().ssh);
    }
}

// A stand-in xdg-open on PATH that records its arguments and exits with `rc`.
void fake_launcher(const TempDir& dir, int rc) {
    auto script = dir / "xdg-open";
    test::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"${0%/*}/args\"\n"
                             "exit " + std::to_string(rc) + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

TEST(AuthBrowser, LaunchesXdgOpenWithoutAShell) {
    TempDir dir;
    fake_launcher(dir, 0);
    EnvGuard env{{"PATH", dir.path().string()}};
    // A shell would split this link at the semicolon and space and expand the `$(...)`; arriving
    // as one unchanged line proves it was passed as a single argument.
    const std::string link = "https://q.example/cli/device?code=AB;CD $(touch x) 'q'";
    EXPECT_TRUE(platform::open_in_browser(link));
    EXPECT_EQ(test::read_file(dir / "args"), link + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));

    // The first launch's record has to go, or the check below would find it.
    std::filesystem::remove(dir / "args");
    EXPECT_FALSE(platform::open_in_browser("-x"));  // never handed over as an option
    EXPECT_FALSE(std::filesystem::exists(dir / "args"));
}

TEST(AuthBrowser, LauncherGetsNoOwnVariablesNoDescriptorsAndIsReaped) {
    TempDir dir;
    // Records what it inherited, then stays around past the wait like a
    // launcher that hands over to a running browser.
    auto script = dir / "xdg-open";
    // The record is written under a temporary name and then renamed, so the polling loop cannot
    // read it half written. Names are upper-cased before the prefix test, which makes
    // `qvl_session` count as well.
    test::write_file(script,
                     "#!/usr/bin/python3 -I\n"
                     "import os, sys, time\n"
                     "fds = [fd for fd in range(3, 1024) if os.path.exists('/proc/self/fd/%d' % fd)]\n"
                     "own = sorted(k for k in os.environ if k.upper().startswith('QVL_'))\n"
                     "out = os.path.join(os.path.dirname(sys.argv[0]), 'seen')\n"
                     "open(out + '.tmp', 'w').write('%d %r %r %s' % (os.getpid(), fds, own, os.environ.get('KEPT')))\n"
                     "os.rename(out + '.tmp', out)\n"
                     "time.sleep(0.5)\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    EnvGuard env{{"PATH", dir.path().string() + ":/usr/bin:/bin"},
                 {"QVL_TOKEN", "qvl_secret"},
                 {"qvl_session", "lease.key"},
                 {"KEPT", "yes"}};
    const int inherited = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(inherited, 0);
    // With no wait the call returns while the script is still running, and that counts as success.
    EXPECT_TRUE(platform::open_in_browser("https://q.example/", std::chrono::milliseconds(0)));
    ::close(inherited);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(dir / "seen") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string seen = test::read_file(dir / "seen");
    // stoi stops at the space after the process id; the rest of the record is compared below.
    const int pid = std::stoi(seen);
    EXPECT_EQ(seen.substr(seen.find(' ')), " [] [] yes") << seen;
    // Waited for once it ends: no zombie stays behind.
    while (std::filesystem::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A finished child keeps its /proc entry until its parent waits for it, so the entry's
    // disappearance shows that it was reaped.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

// A launcher that exits with a non-zero status and a PATH without any xdg-open must both give
// false.
TEST(AuthBrowser, LaunchFailures) {
    TempDir dir;
    fake_launcher(dir, 3);
    {
        EnvGuard env{{"PATH", dir.path().string()}};
        EXPECT_FALSE(platform::open_in_browser("https://q.example/"));
    }
    TempDir empty;
    EnvGuard env{{"PATH", empty.path().string()}};
    EXPECT_FALSE(platform::open_in_browser("https://q.example/"));
}

}  // namespace
}  // namespace qvl
