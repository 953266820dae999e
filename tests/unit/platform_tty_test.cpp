#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/tty.hpp"

using namespace qvl;

namespace {

// Counts `what` in `text`.
int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace

// The kernel stops a background job that uses its terminal with a SIGTTOU to
// the whole process and retries the call until the reading thread takes one,
// so another thread may note one after the job was stopped, resumed and
// brought forward. That late note must not stop it again (its shell would
// have to bring it forward twice, and what was typed is dropped); a SIGTTOU
// a user sends still stops it, as its default would.
TEST(Terminal, ABackgroundStopNotedInTheForegroundIsNoLongerDue) {
    struct Case {
        int si_code;
        int prompts;  // shown before the line is read: 2 after a stop
    };
    for (const Case c : {Case{SI_KERNEL, 1}, Case{SI_USER, 2}}) {
        SCOPED_TRACE(c.si_code);
        int master = -1, slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            ::close(master);
            // The terminal's own session, its foreground group. The group is
            // orphaned, so a stop is discarded by the kernel instead of
            // waiting for a shell: the job goes on with a fresh prompt.
            if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0 || ::dup2(slave, STDERR_FILENO) < 0) ::_exit(10);
            try {
                platform::UnechoedInput input(slave, "p: ", "the line");
                siginfo_t info{};
                info.si_signo = SIGTTOU;
                info.si_code = c.si_code;
                info.si_pid = ::getpid();
                info.si_uid = ::getuid();
                if (::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::syscall(SYS_gettid), SIGTTOU, &info) != 0)
                    ::_exit(11);
                bool restarted = false;
                std::uint8_t buf[16];
                const std::size_t n = input.read(buf, sizeof buf, restarted);
                ::_exit(n == 4 && restarted == (c.prompts == 2) ? 0 : 12);
            } catch (...) {
                ::_exit(13);
            }
        }
        ::close(slave);
        // The line is typed once the expected prompt shows; a prompt more is
        // a stop taken, and the child is ended then.
        std::string seen;
        bool typed = false;
        int status = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline || count_of(seen, "p: ") > c.prompts) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            if (!typed && count_of(seen, "p: ") == c.prompts) {
                typed = ::write(master, "abc\n", 4) == 4;
            }
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char buf[256];
                const ssize_t n = ::read(master, buf, sizeof buf);
                if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
            }
        }
        ::close(master);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << seen;
        EXPECT_EQ(count_of(seen, "p: "), c.prompts) << seen;
    }
}
