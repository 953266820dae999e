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
#include <cstddef>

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

// Exactly n bytes from qvl, waiting as long as it takes; false at the
// channel's end (qvl gone) or on an error.
bool receive(int channel, void* to, std::size_t n) {
    char* p = static_cast<char*>(to);
    while (n > 0) {
        const ssize_t got = ::recv(channel, p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Reads and drops n bytes, so the channel stays in step.
bool skip(int channel, std::uint64_t n) {
    char buf[4096];
    while (n > 0) {
        const std::size_t part = n < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf;
        if (!receive(channel, buf, part)) return false;
        n -= part;
    }
    return true;
}

void wipe(char* p, std::size_t n) {
    for (volatile char* v = p; n > 0; --n) *v++ = '\0';
}

std::size_t length(const char* s) {
    std::size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

bool same(const char* a, const char* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// A mapping of the keeper's own: nothing of it is in qvl, and nothing of qvl
// is in it.
char* map_private(std::size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

// The credential files' paths: each a mark (1 while the file is ours), its
// text and a NUL, one after another in a mapping that grows as needed.
struct Files {
    char* base = nullptr;
    std::size_t used = 0;
    std::size_t cap = 0;

    bool room(std::size_t more) {
        if (cap - used >= more) return true;
        std::size_t want = cap == 0 ? 65536 : cap;
        while (want - used < more) want *= 2;
        void* p = cap == 0 ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                           : ::mremap(base, cap, want, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) return false;
        base = static_cast<char*>(p);
        cap = want;
        return true;
    }

    // A path of `size` bytes from qvl: kept when `ours`, else the last one
    // kept with the same text is given up. False when it cannot be read or
    // kept.
    bool read(int channel, std::uint64_t size, bool ours) {
        if (size == 0 || size > kMaxPathBytes || !room(static_cast<std::size_t>(size) + 2)) return false;
        const auto n = static_cast<std::size_t>(size);
        char* entry = base + used;
        if (!receive(channel, entry + 1, n)) return false;
        entry[n + 1] = '\0';
        if (ours) {
            entry[0] = 1;
            used += n + 2;
            return true;
        }
        char* last = nullptr;
        for (char* p = base; p < base + used;) {
            const std::size_t len = length(p + 1);
            if (p[0] == 1 && len == n && same(p + 1, entry + 1, n)) last = p;
            p += len + 2;
        }
        if (last != nullptr) last[0] = 0;
        return true;
    }

    void unlink_all() const {
        for (const char* p = base; p < base + used;) {
            if (p[0] == 1) ::unlink(p + 1);  // follows no link
            p += length(p + 1) + 2;
        }
    }
};

// The program to start, in a mapping of the keeper's own: the pointer lists
// first, then the texts they point into.
struct Program {
    char* area = nullptr;
    std::size_t size = 0;
    char* const* candidates = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
};

// Reads the start block of `size` bytes: 0 once `out` holds the program, an
// errno when the block cannot be used (read all the same, so the channel
// stays in step), -1 at the channel's end.
int read_program(int channel, std::uint64_t size, Program& out) {
    StartHeader h{};
    if (size < sizeof h) return skip(channel, size) ? EINVAL : -1;
    if (!receive(channel, &h, sizeof h)) return -1;
    const std::uint64_t texts = size - sizeof h;
    const std::uint64_t count = std::uint64_t(h.candidates) + h.args + h.env;
    // Each text takes one byte at least.
    if (h.candidates == 0 || h.args == 0 || count > texts || texts > (std::uint64_t(1) << 40))
        return skip(channel, texts) ? EINVAL : -1;
    const std::uint64_t pointers = (count + 3) * sizeof(char*);
    out.size = static_cast<std::size_t>(pointers + texts);
    out.area = map_private(out.size);
    if (out.area == nullptr) return skip(channel, texts) ? ENOMEM : -1;
    char* text = out.area + pointers;
    char* const end = text + texts;
    if (!receive(channel, text, static_cast<std::size_t>(texts))) return -1;
    char** slot = reinterpret_cast<char**>(out.area);
    const std::uint32_t counts[3] = {h.candidates, h.args, h.env};
    char* const* lists[3] = {};
    for (int l = 0; l < 3; ++l) {
        lists[l] = slot;
        for (std::uint32_t i = 0; i < counts[l]; ++i) {
            *slot++ = text;
            while (text < end && *text != '\0') ++text;
            if (text == end) return EINVAL;
            ++text;
        }
        *slot++ = nullptr;
    }
    if (text != end) return EINVAL;
    out.candidates = lists[0];
    out.argv = lists[1];
    out.envp = lists[2];
    return 0;
}

// The program's side of the fork: it asks for SIGKILL when the keeper ends,
// goes back to qvl's process group (the terminal's job: Ctrl-C, Ctrl-Z and
// fg reach it as they reach qvl), gives every signal the disposition qvl was
// started with (ignored stays ignored, as under nohup; what qvl handles or
// ignores for itself goes back to the default) and unblocks it (dispositions
// and masks survive exec), marks every descriptor above 2 close-on-exec, and
// tries the candidates as a PATH search does. A failed exec reports its
// errno on `exec_report`.
[[noreturn]] void exec_program(const Program& p, bool pause, int exec_report, pid_t keeper, pid_t group) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != keeper) ::_exit(127);
    int err = 0;
    if (::setpgid(0, group) != 0) {
        err = errno;
    } else {
        err = ENOENT;
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig == SIGKILL || sig == SIGSTOP) continue;
            struct sigaction sa {};
            sa.sa_handler = platform::ignored_at_start(sig) ? SIG_IGN : SIG_DFL;
            ::sigaction(sig, &sa, nullptr);
        }
        close_range_or_loop(3, ~0u, CLOSE_RANGE_CLOEXEC);
        if (pause) ::raise(SIGSTOP);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (char* const* c = p.candidates; *c != nullptr; ++c) {
            ::execve(*c, p.argv, p.envp);
            err = errno;
            // What a PATH search skips; anything else is the answer.
            if (err != ENOENT && err != ENOTDIR && err != EACCES && err != ELOOP && err != ENAMETOOLONG &&
                err != ESTALE && err != ENODEV && err != ETIMEDOUT)
                break;
        }
    }
    [[maybe_unused]] const ssize_t n = ::write(exec_report, &err, sizeof err);
    ::_exit(127);
}

struct Keeper {
    int channel;
    bool pause_before_exec;
    pid_t group;  // qvl's process group, the program's
    Files files;
    platform::Watched program;
    int exec_read = -1;
    bool started = false;  // the program's process exists
    bool exec_told = false;
    bool status_told = false;
    bool stopped = false;

    // Once the program has exec'd or failed to, the pipe tells which: an
    // errno, or its end without one. Never waits; false while neither came.
    bool look_at_exec() {
        if (exec_told) return true;
        int err = 0;
        ssize_t n;
        do {
            n = ::read(exec_read, &err, sizeof err);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EAGAIN) return false;
        report(channel, kExec, n == static_cast<ssize_t>(sizeof err) ? err : 0);
        ::close(exec_read);
        exec_read = -1;
        exec_told = true;
        return true;
    }

    void tell_status() {
        if (!program.reaped || status_told) return;
        look_at_exec();  // the program is gone, and its end of the pipe with it
        report(channel, kStatus, program.status);
        status_told = true;
    }

    void stop() {
        // What the exec had come to before the kill: a program killed before
        // its exec was done has not started.
        look_at_exec();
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
        if (started && !exec_told) {
            report(channel, kExec, kNotStarted);
            ::close(exec_read);
            exec_read = -1;
            exec_told = true;
        }
        tell_status();
        for (int i = 0; i < still && i < cap; ++i) report(channel, kStillRuns, left[i]);
        report(channel, kStopped, still);
        if (mapped != MAP_FAILED) ::munmap(mapped, kMaxNamed * sizeof(pid_t));
        stopped = true;
    }

    // qvl is gone without a word: what it would have done, it cannot. It
    // decided nothing about what runs, so all of it goes (what a program
    // that had ended left running too), and so do the files.
    [[noreturn]] void orphaned() {
        if (started && !stopped) {
            pid_t none[1];
            platform::stop_descendants(kStopIdleMs, kStopLimitMs, program, none, 0);
        }
        files.unlink_all();
        ::_exit(0);
    }

    // 0 once the program's process is forked, else an errno.
    int fork_program(const Program& p) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
        ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
        const pid_t self = ::getpid();
        const pid_t pid = ::_Fork();
        if (pid == 0) exec_program(p, pause_before_exec, ends[1], self, group);
        const int fork_errno = errno;
        ::close(ends[1]);
        if (pid < 0) {
            ::close(ends[0]);
            return fork_errno;
        }
        program.pid = pid;
        exec_read = ends[0];
        started = true;
        return 0;
    }

    void start(std::uint64_t size) {
        Program p;
        int err = read_program(channel, size, p);
        if (err < 0) orphaned();
        if (err == 0) err = fork_program(p);
        // The program has its own copy of its environment: the keeper's goes.
        if (p.area != nullptr) {
            wipe(p.area, p.size);
            ::munmap(p.area, p.size);
        }
        if (err != 0) {
            report(channel, kExec, err);
            exec_told = true;
        }
    }

    // Until the start: the files' paths as qvl writes them, then the
    // program. Nothing runs below the keeper yet, so it waits on the channel
    // alone.
    void await_start() {
        for (;;) {
            char word = 0;
            if (!receive(channel, &word, 1)) orphaned();
            if (word == kReleaseWord) ::_exit(0);
            if (word == kStopWord) {
                report(channel, kStopped, 0);
                continue;
            }
            std::uint64_t size = 0;
            if ((word != kFileWord && word != kWithdrawWord && word != kStartWord) ||
                !receive(channel, &size, sizeof size))
                orphaned();
            if (word == kStartWord) return start(size);
            if (!files.read(channel, size, word == kFileWord)) orphaned();
        }
    }

    [[noreturn]] void serve(int ended) {
        for (;;) {
            pollfd fds[3] = {{channel, POLLIN, 0}, {ended, POLLIN, 0}, {exec_read, POLLIN, 0}};
            // Without a signalfd, ended children are looked for every 50 ms.
            const int r = ::poll(fds, 3, ended < 0 ? 50 : -1);
            if (r < 0 && errno != EINTR) ::_exit(1);
            if (exec_read >= 0 && fds[2].revents != 0) look_at_exec();
            if (ended >= 0 && fds[1].revents != 0) {
                signalfd_siginfo info[8];
                while (::read(ended, info, sizeof info) > 0) {
                }
            }
            platform::reap_ended_children(program);
            tell_status();
            if (fds[0].revents != 0) {
                char word = 0;
                const ssize_t n = ::recv(channel, &word, 1, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) orphaned();
                if (n == 1 && word == kStopWord) stop();
                if (n == 1 && word == kReleaseWord) ::_exit(0);
            }
        }
    }
};

}  // namespace

void run_keeper(const KeeperStart& s) noexcept {
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    // A process group of its own: a signal to qvl's job (`kill -9 %1`, a
    // supervisor's) must leave the keeper to clean up after it. qvl does the
    // same from its side, so the keeper is out before any file is written.
    ::setpgid(0, 0);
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

    Keeper k{s.channel, s.pause_before_exec, s.group, {}, {}};
    k.await_start();
    k.serve(ended);
}

}  // namespace qvl::process_control
