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

#include "platform/platform.hpp"
#include "platform/process_tree.hpp"
#include "platform/signals.hpp"

// Plain C-style code on purpose: see keeper.hpp.
namespace qvl::process_control {

namespace {

// All of n bytes; false once the other end is gone.
bool send_all(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        p += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

void report(int channel, std::int32_t kind, std::int32_t value) {
    const Report r{kind, value};
    send_all(channel, &r, sizeof r);  // qvl gone: the channel's end tells the loop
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

// The program's side, once it has what to exec: it gives every signal the
// disposition qvl was started with (ignored stays ignored, as under nohup;
// what qvl handles or ignores for itself goes back to the default) and
// unblocks it (dispositions and masks survive exec), marks every descriptor
// above 2 close-on-exec, and tries the candidates as a PATH search does. A
// failed exec reports its errno on `exec_report`.
[[noreturn]] void exec_program(const Program& p, bool pause, int exec_report) {
    int err = ENOENT;
    // A stop that came while it waited (Ctrl-Z as qvl prepared) must not
    // freeze it before its exec: under a shell, the SIGCONT that resumed qvl
    // has already discarded it; in an orphaned group the kernel drops it.
    // Ignoring discards a pending signal. Every other signal still pending
    // reaches it as it would have reached a program started then.
    for (const int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        ::sigaction(sig, &ign, nullptr);
    }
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
    [[maybe_unused]] const ssize_t n = ::write(exec_report, &err, sizeof err);
    ::_exit(127);
}

// The program's process from its fork on: born in qvl's process group and
// session, so it is qvl's job at the terminal (Ctrl-C, Ctrl-Z and fg reach
// it as they reach qvl), it asks for SIGKILL when the keeper ends and waits,
// every signal blocked, for the start block on `handed`; the channel's end
// without one ends it. A fork of the keeper taken before anything secret
// was read, it holds no secret until it is handed its environment.
[[noreturn]] void await_program(int handed, int exec_report, pid_t keeper, bool pause) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != keeper) ::_exit(127);
    std::uint64_t size = 0;
    if (!receive(handed, &size, sizeof size)) ::_exit(127);
    Program p;
    int err = read_program(handed, size, p);
    if (err < 0) ::_exit(127);
    ::close(handed);
    if (err == 0) exec_program(p, pause, exec_report);
    [[maybe_unused]] const ssize_t n = ::write(exec_report, &err, sizeof err);
    ::_exit(127);
}

// The values of QVL_SESSION and QVL_TOKEN in this process's copy of the
// environment, overwritten in place: the keeper outlives the need for them.
void wipe_session_variables() {
    char* const* env = platform::environment();
    for (; env != nullptr && *env != nullptr; ++env) {
        for (const char* name : {"QVL_SESSION=", "QVL_TOKEN="}) {
            const std::size_t n = length(name);
            if (same(*env, name, n)) wipe(*env + n, length(*env + n));
        }
    }
}

struct Keeper {
    int channel;
    bool pause_before_exec;
    Files files;
    platform::Watched program;
    int exec_read = -1;
    int handing = -1;      // the keeper's end of the waiting program's channel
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

    // 0 once the program's process is forked, waiting for its start
    // block, else an errno. Before the keeper leaves qvl's session: a
    // process can only join a group of its own session.
    int fork_program() {
        int hand[2];
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hand) != 0) return errno;
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            const int err = errno;
            ::close(hand[0]);
            ::close(hand[1]);
            return err;
        }
        ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
        const pid_t self = ::getpid();
        const pid_t pid = ::_Fork();
        if (pid == 0) {
            ::close(channel);
            ::close(hand[0]);
            ::close(ends[0]);
            await_program(hand[1], ends[1], self, pause_before_exec);
        }
        const int fork_errno = errno;
        ::close(hand[1]);
        ::close(ends[1]);
        if (pid < 0) {
            ::close(hand[0]);
            ::close(ends[0]);
            return fork_errno;
        }
        program.pid = pid;
        handing = hand[0];
        exec_read = ends[0];
        started = true;
        return 0;
    }

    // The waiting program, ended before it had anything to exec.
    void drop_program() {
        if (!started || program.reaped) return;
        ::kill(program.pid, SIGKILL);  // not reaped yet: still ours
        while (!program.reaped && platform::reap_ended_children(program)) {
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 5);
        }
    }

    // The start block of `size` bytes, passed on from qvl to the waiting
    // program through a small buffer wiped after each part: the keeper
    // keeps no copy of the environment. A program gone meanwhile did not
    // start (ESRCH); the rest is still read, so the channel stays in step.
    void start(std::uint64_t size) {
        bool passed = handing >= 0 && send_all(handing, &size, sizeof size);
        char part[4096];
        while (size > 0) {
            const std::size_t n = size < sizeof part ? static_cast<std::size_t>(size) : sizeof part;
            const bool got = receive(channel, part, n);
            if (got && passed) passed = send_all(handing, part, n);
            wipe(part, n);
            if (!got) orphaned();
            size -= n;
        }
        if (handing >= 0) ::close(handing);
        handing = -1;
        if (!passed) {
            report(channel, kExec, ESRCH);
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
            if (word == kReleaseWord) {
                drop_program();
                ::_exit(0);
            }
            if (word == kStopWord) {
                // Nothing was started: the waiting program goes, and a
                // later start finds none.
                drop_program();
                if (handing >= 0) ::close(handing);
                handing = -1;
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
    // Resumed when qvl ends (a keeper stopped from outside must still clean
    // up): a SIGCONT when the forking thread alone ends is harmless.
    ::prctl(PR_SET_PDEATHSIG, SIGCONT);
    if (::getppid() != s.parent) ::_exit(0);  // qvl already gone: nothing was written
    wipe_session_variables();
    // Nothing of qvl's stays open here: a lock file held open would keep
    // its lock (the lease gate) for as long as the program runs.
    const auto channel = static_cast<unsigned>(s.channel);
    close_range_or_loop(3, channel - 1, 0);
    close_range_or_loop(channel + 1, ~0u, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &dfl, nullptr);  // ignored, the kernel would reap for us

    Keeper k{s.channel, s.pause_before_exec, {}, {}};
    int err = k.fork_program();
    // A session of its own: a signal to qvl's job (`kill -9 %1`, a
    // supervisor's) must leave the keeper to clean up after it, and a parent
    // in another session anchors nothing, so qvl's group is orphaned or not
    // as it would be without the keeper (a Ctrl-Z where no shell has job
    // control is dropped).
    if (err == 0 && ::setsid() < 0) err = errno;
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    const int ended = ::signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC);
    if (err == 0) report(s.channel, kProgram, k.program.pid);
    report(s.channel, kSession, err);
    if (err != 0) {
        k.drop_program();
        ::_exit(1);
    }
    k.await_start();
    k.serve(ended);
}

}  // namespace qvl::process_control
