#include "process_control/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>
#include <utility>

#include "error/error.hpp"
#include "platform/process_tree.hpp"
#include "platform/signals.hpp"
#include "platform/test_pause.hpp"
#include "process_control/keeper.hpp"
#include "text/output.hpp"

namespace qvl::process_control {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kCannotStart = "Cannot start the requested program.";
// The keeper's stop ends within its limit and a last look at the tree; past
// this qvl goes on without its answer.
constexpr milliseconds kStopAnswerLimit(kStopLimitMs + 1000);
// A keeper told to end does so at once.
constexpr milliseconds kReleaseLimit(1000);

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

// A null-terminated array of pointers into `texts`, for the keeper.
template <typename T, typename Texts, typename Get>
std::vector<T> pointers(Texts& texts, Get get) {
    std::vector<T> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(get(t));
    out.push_back(nullptr);
    return out;
}

}  // namespace

milliseconds time_left(Clock::time_point t) {
    return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(t - Clock::now()));
}

int exit_code_of_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

std::vector<std::string> program_candidates(const std::string& program, const std::vector<SecretString>& env) {
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) return {program};
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (const auto& e : env) {
        if (e.view().starts_with("PATH=")) {
            path.assign(e.view().substr(5));
            break;
        }
    }
    std::vector<std::string> out;
    std::string_view rest(path);
    for (;;) {
        const auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (dir.empty()) dir = ".";
        out.push_back(dir + "/" + program);
        if (colon == std::string_view::npos) return out;
        rest.remove_prefix(colon + 1);
    }
}

void warn_still_running(const StillRunning& left) noexcept {
    if (left.count <= 0) return;
    try {
        std::string line = "warning: " + std::to_string(left.count) +
                           (left.count == 1 ? " process of the program could not be stopped and still runs: "
                                            : " processes of the program could not be stopped and still run: ");
        for (std::size_t i = 0; i < left.pids.size(); ++i) line += (i ? ", " : "") + std::to_string(left.pids[i]);
        print_err_line(line + ".");
    } catch (...) {
        // Nothing more can be said without memory.
    }
}

// fork rather than posix_spawn: the keeper is code of qvl's own. Everything
// it uses is made here, before the fork.
Child Child::spawn(const std::vector<std::string>& argv, const std::vector<SecretString>& env,
                   const std::vector<std::filesystem::path>& files) {
    platform::require_stop_descriptors(3);  // the keeper's own: the channel, its signalfd, the exec pipe
    if (argv.empty()) throw CliError::general(kCannotStart);
    std::vector<std::string> candidates = program_candidates(argv[0], env);
    if (candidates.empty()) throw CliError::general(kCannotStart);
    std::vector<std::string> argv_copy(argv);
    const auto candidate_ptrs = pointers<const char*>(candidates, [](const std::string& s) { return s.c_str(); });
    const auto args = pointers<char*>(argv_copy, [](std::string& s) { return s.data(); });
    const auto envp = pointers<char*>(env, [](const SecretString& e) { return const_cast<char*>(e.c_str()); });
    const auto file_ptrs =
        pointers<const char*>(files, [](const std::filesystem::path& f) { return f.c_str(); });

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw CliError::general(kCannotStart);
    platform::Fd ours(ends[0]);
    platform::Fd theirs(ends[1]);
    ::fcntl(ours.get(), F_SETFL, O_NONBLOCK);
    const KeeperStart start{candidate_ptrs.data(), args.data(),  envp.data(),
                            file_ptrs.data(),      theirs.get(), platform::pause_before_exec_for_test()};

    // An ignored SIGCHLD would let the kernel reap the keeper and lose its end.
    platform::keep_child_statuses();
    // No handler of qvl may run in the keeper, which keeps every signal blocked.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) run_keeper(start);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) throw CliError::general(kCannotStart);
    return Child(pid, open_pidfd(pid), std::move(ours));
}

Child::Child(Child&& o) noexcept
    : keeper_(std::exchange(o.keeper_, -1)),
      pidfd_(std::move(o.pidfd_)),
      channel_(std::move(o.channel_)),
      have_(o.have_),
      channel_ended_(o.channel_ended_),
      exec_errno_(o.exec_errno_),
      status_(o.status_),
      stopped_(o.stopped_),
      stop_told_(o.stop_told_),
      left_(std::move(o.left_)) {
    std::memcpy(partial_, o.partial_, sizeof partial_);
}

Child::~Child() {
    if (keeper_ < 0) return;
    if (!ended() && !stopped_) warn_still_running(stop_tree());
    release();
}

void Child::read_reports() noexcept {
    if (channel_ended_ || !channel_) return;
    for (;;) {
        char buf[512];
        const ssize_t n = ::read(channel_.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) {
            channel_ended_ = true;
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            partial_[have_++] = buf[i];
            if (have_ < sizeof(Report)) continue;
            have_ = 0;
            Report r{};
            std::memcpy(&r, partial_, sizeof r);
            switch (r.kind) {
                case kExec:
                    exec_errno_ = r.value;
                    break;
                case kStatus:
                    status_ = exit_code_of_status(r.value);
                    break;
                case kStillRuns:
                    try {
                        left_.pids.push_back(r.value);
                    } catch (const std::bad_alloc&) {
                        // The count still tells.
                    }
                    break;
                case kStopped:
                    left_.count = r.value;
                    stop_told_ = true;
                    break;
                default:
                    break;
            }
        }
    }
}

std::optional<int> Child::try_wait() {
    read_reports();
    if (exec_errno_ && *exec_errno_ != 0) throw CliError::general(kCannotStart);
    if (status_) return status_;
    if (channel_ended_ || !channel_) throw CliError::general("Cannot wait for the program.");
    return std::nullopt;
}

bool Child::wait_readable(milliseconds limit) const {
    if (!channel_) return false;
    pollfd p{channel_.get(), POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

std::optional<int> Child::wait_for(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (auto s = try_wait()) return s;
        const milliseconds left = time_left(deadline);
        if (left.count() <= 0) return std::nullopt;
        wait_readable(left);
    }
}

int Child::wait() {
    for (;;) {
        if (auto s = wait_for(std::chrono::hours(1))) return *s;
    }
}

void Child::tell(char word) noexcept {
    if (!channel_) return;
    ssize_t n;
    do {
        n = ::send(channel_.get(), &word, 1, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
}

StillRunning Child::stop_tree() noexcept {
    if (keeper_ < 0 || stopped_) return {};
    stopped_ = true;
    tell(kStopWord);
    const auto deadline = Clock::now() + kStopAnswerLimit;
    for (;;) {
        read_reports();
        if (stop_told_ || channel_ended_) break;
        // No answer in time (a keeper stuck itself): release() ends it.
        if (Clock::now() >= deadline || !wait_readable(time_left(deadline))) break;
    }
    return std::move(left_);
}

void Child::release() noexcept {
    if (keeper_ < 0) return;
    tell(kReleaseWord);
    channel_.reset();
    // Its end, and the next reaper up takes what the program left running.
    auto reaped = [this](milliseconds limit) {
        if (pidfd_) {
            pollfd p{pidfd_.get(), POLLIN, 0};
            while (::poll(&p, 1, static_cast<int>(limit.count())) < 0 && errno == EINTR) {
            }
        }
        const auto deadline = Clock::now() + (pidfd_ ? milliseconds(0) : limit);
        for (;;) {
            pid_t r;
            do {
                r = ::waitpid(keeper_, nullptr, WNOHANG);
            } while (r < 0 && errno == EINTR);
            if (r != 0) return true;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(milliseconds(5));
        }
    };
    if (!reaped(kReleaseLimit)) {
        // Not yet reaped, so the pid is still the keeper's.
        ::kill(keeper_, SIGKILL);
        reaped(kReleaseLimit);
    }
    keeper_ = -1;
}

}  // namespace qvl::process_control
