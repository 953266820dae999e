#include "process_control/keeper.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process_tree.hpp"
#include "platform/signals.hpp"

// Plain C-style code on purpose: see keeper.hpp.
namespace qvl::process_control {

namespace {

void report(int channel, std::int32_t kind, std::int32_t value) {
    const Report r{kind, value};
    const char* p = reinterpret_cast<const char*>(&r);
    std::size_t left = sizeof r;
    while (left > 0) {
        const ssize_t n = ::send(channel, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // qvl gone: the channel's end tells the loop
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void close_range_or_loop(unsigned first, unsigned last, unsigned flags) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, flags) == 0) return;
    rlimit lim{};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : 65536;
    for (rlim_t fd = first; fd <= last && fd < top && fd < 1048576; ++fd) {
        if (flags & CLOSE_RANGE_CLOEXEC)
            ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        else
            ::close(static_cast<int>(fd));
    }
}

// The program's side of the fork: it asks for SIGKILL when the keeper ends,
// gives every signal the disposition qvl was started with (ignored stays
// ignored, as under nohup; what qvl handles or ignores for itself goes back
// to the default) and unblocks it (dispositions and masks survive exec),
// marks every descriptor above 2 close-on-exec, and tries the candidates as
// a PATH search does. A failed exec reports its errno on `exec_report`.
[[noreturn]] void exec_program(const KeeperStart& s, int exec_report, pid_t keeper) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != keeper) ::_exit(127);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction sa {};
        sa.sa_handler = platform::ignored_at_start(sig) ? SIG_IGN : SIG_DFL;
        ::sigaction(sig, &sa, nullptr);
    }
    close_range_or_loop(3, ~0u, CLOSE_RANGE_CLOEXEC);
    if (s.pause_before_exec) ::raise(SIGSTOP);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = ENOENT;
    for (const char* const* c = s.candidates; *c != nullptr; ++c) {
        ::execve(*c, s.argv, s.envp);
        err = errno;
        // What a PATH search skips; anything else is the answer.
        if (err != ENOENT && err != ENOTDIR && err != EACCES && err != ELOOP && err != ENAMETOOLONG &&
            err != ESTALE && err != ENODEV && err != ETIMEDOUT)
            break;
    }
    [[maybe_unused]] const ssize_t n = ::write(exec_report, &err, sizeof err);
    ::_exit(127);
}

struct Keeper {
    const KeeperStart& s;
    platform::Watched program;
    int exec_read = -1;
    bool exec_told = false;
    bool status_told = false;
    bool stopped = false;

    // Once the program has exec'd or failed to, the pipe tells which.
    void tell_exec() {
        if (exec_told) return;
        int err = 0;
        ssize_t n;
        do {
            n = ::read(exec_read, &err, sizeof err);
        } while (n < 0 && errno == EINTR);
        report(s.channel, kExec, n == static_cast<ssize_t>(sizeof err) ? err : 0);
        ::close(exec_read);
        exec_read = -1;
        exec_told = true;
    }

    void tell_status() {
        if (!program.reaped || status_told) return;
        tell_exec();  // readable at once: the program is gone
        report(s.channel, kStatus, program.status);
        status_told = true;
    }

    void stop() {
        pid_t fallback[16];
        pid_t* left = fallback;
        int cap = 16;
        void* mapped = ::mmap(nullptr, kMaxNamed * sizeof(pid_t), PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped != MAP_FAILED) {
            left = static_cast<pid_t*>(mapped);
            cap = kMaxNamed;
        }
        const int still = platform::stop_descendants(kStopIdleMs, kStopLimitMs, program, left, cap);
        tell_status();
        for (int i = 0; i < still && i < cap; ++i) report(s.channel, kStillRuns, left[i]);
        report(s.channel, kStopped, still);
        if (mapped != MAP_FAILED) ::munmap(mapped, kMaxNamed * sizeof(pid_t));
        stopped = true;
    }

    // qvl is gone without a word: what it would have done, it cannot.
    [[noreturn]] void orphaned() {
        // What a program that ended by itself left running is its own choice.
        if (!stopped && !program.reaped) {
            pid_t none[1];
            platform::stop_descendants(kStopIdleMs, kStopLimitMs, program, none, 0);
        }
        for (const char* const* f = s.files; *f != nullptr; ++f) ::unlink(*f);
        ::_exit(0);
    }
};

}  // namespace

void run_keeper(const KeeperStart& s) noexcept {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    // Nothing of qvl's stays open here: a lock file held open would keep
    // its lock (the lease gate) for as long as the program runs.
    const auto channel = static_cast<unsigned>(s.channel);
    close_range_or_loop(3, channel - 1, 0);
    close_range_or_loop(channel + 1, ~0u, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &dfl, nullptr);  // ignored, the kernel would reap for us
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    const int ended = ::signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC);

    Keeper k{s, {}};
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        report(s.channel, kExec, errno);
        k.exec_told = true;
    } else {
        const pid_t self = ::getpid();
        const pid_t pid = ::_Fork();
        if (pid == 0) exec_program(s, ends[1], self);
        const int fork_errno = errno;
        ::close(ends[1]);
        if (pid < 0) {
            ::close(ends[0]);
            report(s.channel, kExec, fork_errno);
            k.exec_told = true;
        } else {
            k.program.pid = pid;
            k.exec_read = ends[0];
        }
    }
    // The program has its own copy of its environment: the keeper's goes.
    for (char* const* e = s.envp; *e != nullptr; ++e) {
        for (volatile char* p = *e; *p != '\0'; ++p) *p = '\0';
    }

    for (;;) {
        pollfd fds[3] = {{s.channel, POLLIN, 0}, {ended, POLLIN, 0}, {k.exec_read, POLLIN, 0}};
        // Without a signalfd, ended children are looked for every 50 ms.
        const int r = ::poll(fds, 3, ended < 0 ? 50 : -1);
        if (r < 0 && errno != EINTR) ::_exit(1);
        if (k.exec_read >= 0 && fds[2].revents != 0) k.tell_exec();
        if (ended >= 0 && fds[1].revents != 0) {
            signalfd_siginfo info[8];
            while (::read(ended, info, sizeof info) > 0) {
            }
        }
        platform::reap_ended_children(k.program);
        k.tell_status();
        if (fds[0].revents != 0) {
            char word = 0;
            const ssize_t n = ::recv(s.channel, &word, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) k.orphaned();
            if (n == 1 && word == kStopWord) k.stop();
            if (n == 1 && word == kReleaseWord) ::_exit(0);
        }
    }
}

}  // namespace qvl::process_control
