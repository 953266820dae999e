#include "process_control/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <thread>
#include <utility>

#include "error/error.hpp"
#include "platform/spawn_setup.hpp"

namespace qvl::process_control {

namespace {

constexpr const char* kCannotStart = "Cannot start the requested program.";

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

Child Child::spawn(const std::vector<std::string>& argv, const std::vector<SecretString>& env) {
    if (argv.empty()) throw CliError::general(kCannotStart);
    const auto path = find_program(argv[0], env);
    if (!path) throw CliError::general(kCannotStart);

    platform::SpawnSetup s;
    if (posix_spawnattr_init(&s.attr) != 0) throw CliError::general(kCannotStart);
    s.attr_ok = true;
    if (posix_spawn_file_actions_init(&s.actions) != 0) throw CliError::general(kCannotStart);
    s.actions_ok = true;

    // Ignored dispositions and blocked signals survive exec: reset them all.
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigset_t none;
    sigemptyset(&none);
    const short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (posix_spawnattr_setsigdefault(&s.attr, &all) != 0 || posix_spawnattr_setsigmask(&s.attr, &none) != 0 ||
        posix_spawnattr_setflags(&s.attr, flags) != 0 ||
        posix_spawn_file_actions_addclosefrom_np(&s.actions, 3) != 0)
        throw CliError::general(kCannotStart);

    std::vector<char*> args;
    std::vector<std::string> argv_copy(argv);
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    if (posix_spawn(&pid, path->c_str(), &s.actions, &s.attr, args.data(), envp.data()) != 0)
        throw CliError::general(kCannotStart);
    return Child(pid, open_pidfd(pid));
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), pidfd_(std::move(o.pidfd_)), status_(o.status_) {}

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
    if (pid_ < 0 || try_wait()) return;
    // Not yet reaped, so the pid cannot belong to another process.
    ::kill(pid_, SIGKILL);
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    status_ = r == pid_ ? exit_code_of_status(st) : 1;
}

}  // namespace qvl::process_control
