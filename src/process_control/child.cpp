#include "process_control/child.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "error/error.hpp"
#include "platform/process_tree.hpp"
#include "platform/signals.hpp"
#include "text/output.hpp"

namespace qvl::process_control {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCannotStart = "Cannot start the requested program.";
// How long a stop waits, after its first round, for what it killed to end.
constexpr auto kStopLimit = std::chrono::seconds(1);

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

platform::Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return platform::Fd(static_cast<int>(fd));
    }
#endif
    return platform::Fd();
}

}  // namespace

int exit_code_of_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

std::optional<std::string> find_program(const std::string& program, const std::vector<SecretString>& env) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) return program;
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& e : env) {
        if (e.view().starts_with("PATH=")) {
            path.assign(e.view().substr(5));
            break;
        }
    }
    std::string_view rest(path);
    for (;;) {
        const auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

namespace {

// Runs in the forked child, where only system calls are safe: asks for
// SIGKILL when the thread that started it ends (a qvl killed outright must
// not leave its program running), gives every signal the disposition qvl
// was started with (ignored stays ignored, as under nohup; what qvl handles
// or ignores for itself goes back to the default) and unblocks it (ignored
// dispositions and masks survive exec), marks every descriptor above 2
// close-on-exec, and replaces itself with the program. A failed exec
// reports its errno on `report`.
[[noreturn]] void exec_child(const char* path, char* const* argv, char* const* envp, int report, pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction sa {};
        sa.sa_handler = platform::ignored_at_start(sig) ? SIG_IGN : SIG_DFL;
        ::sigaction(sig, &sa, nullptr);
    }
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        struct rlimit lim {};
        rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : 65536;
        for (rlim_t fd = 3; fd < top && fd < 1048576; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp);
    const int err = errno;
    [[maybe_unused]] const ssize_t n = ::write(report, &err, sizeof err);
    ::_exit(127);
}

}  // namespace

// fork and exec rather than posix_spawn: only a child of our own making can
// ask for the parent-death signal before it runs the program. The thread
// that calls this supervises the program to its end, which is what that
// signal is tied to.
Child Child::spawn(const std::vector<std::string>& argv, const std::vector<SecretString>& env) {
    if (argv.empty()) throw CliError::general(kCannotStart);
    const auto path = find_program(argv[0], env);
    if (!path) throw CliError::general(kCannotStart);

    std::vector<char*> args;
    std::vector<std::string> argv_copy(argv);
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw CliError::general(kCannotStart);
    platform::Fd report_read(ends[0]);
    platform::Fd report_write(ends[1]);

    // An ignored SIGCHLD would let the kernel reap the program and lose its
    // status; and the children already here are not the program's.
    platform::keep_child_statuses();
    std::optional<std::vector<pid_t>> before = platform::child_processes();
    if (!before && !platform::has_child_processes()) before.emplace();

    // No handler of qvl may run in the child before its dispositions are reset.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(path->c_str(), args.data(), envp.data(), report_write.get(), parent);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) throw CliError::general(kCannotStart);
    report_write.reset();

    Child child(pid, open_pidfd(pid), std::move(before));
    int err = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n != 0) throw CliError::general(kCannotStart);  // the exec failed: `child` reaps it
    return child;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      status_(o.status_),
      before_(std::move(o.before_)),
      stopped_(o.stopped_) {}

// The descriptor closes after the reap.
Child::~Child() { kill_and_reap(); }

std::optional<int> Child::try_wait() {
    if (status_ || pid_ < 0) return status_;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) status_ = exit_code_of_status(st);
    // ECHILD: someone else reaped it; it has ended all the same.
    if (r < 0) status_ = 1;
    return status_;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto s = try_wait()) return s;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (pidfd_) {
            pollfd p{pidfd_.get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
        }
    }
}

int Child::wait() {
    for (;;) {
        if (auto s = wait_for(std::chrono::hours(1))) return *s;
    }
}

void Child::kill_and_reap() noexcept {
    if (pid_ < 0 || stopped_ || try_wait()) return;
    kill_tree_and_reap();
}

namespace {

void warn_still_running(const std::vector<pid_t>& pids) noexcept {
    if (pids.empty()) return;
    try {
        std::string line = "warning: " + std::to_string(pids.size()) +
                           (pids.size() == 1 ? " process of the program could not be stopped and still runs: "
                                             : " processes of the program could not be stopped and still run: ");
        for (std::size_t i = 0; i < pids.size(); ++i) line += (i ? ", " : "") + std::to_string(pids[i]);
        print_err_line(line + ".");
    } catch (...) {
        // Nothing more can be said without memory.
    }
}

}  // namespace

std::vector<pid_t> Child::kill_tree_and_reap() noexcept {
    if (pid_ < 0 || stopped_) return {};
    stopped_ = true;
    const auto deadline = Clock::now() + kStopLimit;
    std::vector<pid_t> left;
    try {
        left = before_ ? stop_tree(deadline) : stop_program_only(deadline);
    } catch (const std::bad_alloc&) {
        left = stop_program_only(deadline);
    }
    warn_still_running(left);
    return left;
}

bool Child::had_before(pid_t pid) const {
    return std::find(before_->begin(), before_->end(), pid) != before_->end();
}

// Only unreaped children are signalled, whose pids no one else can reuse,
// and never one this process had before the program; a killed process forks
// no more, and what it started comes back here as it ends, for the next
// round. Nothing is waited for without a limit: a process this one may not
// signal (a setuid helper) or one stuck in the kernel is left running.
std::vector<pid_t> Child::stop_tree(Clock::time_point deadline) {
    // The children now, but those of before; the program's pid names the
    // program only until it is reaped.
    auto listed = [this]() -> std::optional<std::vector<pid_t>> {
        std::optional<std::vector<pid_t>> children = platform::child_processes();
        if (children) std::erase_if(*children, [this](pid_t p) { return had_before(p); });
        return children;
    };
    // Reaps `p` if it has ended; true when it is gone.
    auto reap = [this](pid_t p) { return p == pid_ && !status_ ? try_wait().has_value() : platform::reap_child(p); };

    int idle_rounds = 0;
    for (;;) {
        const std::optional<std::vector<pid_t>> children = listed();
        if (!children) return stop_program_only(deadline);  // the tree cannot be seen: the program at least
        if (children->empty()) {
            // A listing that raced a reparenting may miss one; the kernel's
            // own count decides, where no child of before adds to it.
            if (!before_->empty() || !platform::has_child_processes() || Clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        for (const pid_t p : *children) ::kill(p, SIGKILL);
        bool progress = false;
        for (const pid_t p : *children) progress = reap(p) || progress;
        if (Clock::now() >= deadline) break;
        // A killed process ends within a fraction of a millisecond, unless it cannot.
        idle_rounds = progress ? 0 : idle_rounds + 1;
        if (!progress) std::this_thread::sleep_for(std::chrono::microseconds(100 << std::min(idle_rounds - 1, 7)));
    }
    std::vector<pid_t> left;
    if (const std::optional<std::vector<pid_t>> children = listed()) {
        for (const pid_t p : *children)
            if (!reap(p)) left.push_back(p);
    }
    if (!status_ && !try_wait() && std::find(left.begin(), left.end(), pid_) == left.end()) left.push_back(pid_);
    return left;
}

std::vector<pid_t> Child::stop_program_only(Clock::time_point deadline) noexcept {
    if (!try_wait()) {
        // Not yet reaped, so the pid cannot belong to another process.
        ::kill(pid_, SIGKILL);
        wait_for(std::chrono::ceil<std::chrono::milliseconds>(std::max(deadline - Clock::now(), Clock::duration(0))));
    }
    if (status_) return {};
    try {
        return {pid_};
    } catch (const std::bad_alloc&) {
        return {};
    }
}

void Child::reap_returned() noexcept {
    const std::optional<std::vector<pid_t>> children = platform::child_processes();
    if (!children) return;
    for (const pid_t p : *children) {
        if (p == pid_ && !status_) continue;
        // A child of before that is gone frees its pid, which may come back
        // as one of the program's.
        if (platform::reap_child(p) && before_) std::erase(*before_, p);
    }
}

}  // namespace qvl::process_control
