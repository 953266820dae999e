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
#include <system_error>
#include <thread>
#include <utility>

#include "error/error.hpp"
#include "platform/process_tree.hpp"
#include "platform/signals.hpp"
#include "platform/test_pause.hpp"
#include "platform/wakeup.hpp"
#include "process_control/keeper.hpp"
#include "text/output.hpp"

namespace qvl::process_control {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kCannotStart = "Cannot start the requested program.";
// The keeper's stop ends within its limit and a last look at the tree; past
// this qvl goes on without its answer. A keeper that reads what it is told
// takes it at once; this long is a keeper that does not answer.
constexpr milliseconds kStopAnswerLimit(kStopLimitMs + 1000);
constexpr milliseconds kAnswerLimit = kStopAnswerLimit;
// A keeper told to end does so at once.
constexpr milliseconds kReleaseLimit(1000);

CliError cannot_start_process(int err) {
    return CliError::general("Cannot start a process: " + std::generic_category().message(err));
}

// Not found or not executable, as a PATH search tells it, says it all; any
// other cause (a limit, a bad format) is named.
CliError cannot_start_program(int err) {
    if (err == ENOENT || err == EACCES || err == ENOTDIR || err <= 0) return CliError::general(kCannotStart);
    return CliError::general("Cannot start the requested program: " + std::generic_category().message(err) + ".");
}

CliError keeper_lost_before_start(bool gone) {
    return CliError::general(gone ? "The program's keeper ended unexpectedly; the program was not started."
                                  : "The program's keeper does not answer; the program was not started.");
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
    try {
        if (left.keeper_lost)
            print_err_line(
                "warning: the program's keeper did not finish the stop; processes the program started may still run.");
        // The keeper could not look at the tree (a /proc of another pid
        // namespace, or no time left for the last look): nothing to name.
        if (left.count < 0)
            print_err_line(
                "warning: the processes the program started could not all be seen; some may still run.");
        if (left.count <= 0) return;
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
// it uses is made here, before the fork; the rest comes over the channel.
Child Child::fork_keeper() {
    // The keeper's own: the channel, its signalfd, the exec pipe, and the
    // channel that hands the waiting program its start.
    platform::require_stop_descriptors(4);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw cannot_start_process(errno);
    platform::Fd ours(ends[0]);
    platform::Fd theirs(ends[1]);
    ::fcntl(ours.get(), F_SETFL, O_NONBLOCK);
    const KeeperStart start{theirs.get(), ::getpid(), platform::pause_before_exec_for_test()};

    // An ignored SIGCHLD would let the kernel reap the keeper and lose its end.
    platform::keep_child_statuses();
    // No handler of qvl may run in the keeper, which keeps every signal blocked.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) run_keeper(start);
    const int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) throw cannot_start_process(fork_errno);
    theirs.reset();
    Child child(pid, open_pidfd(pid), std::move(ours));
    child.await_session();
    return child;
}

void Child::await_session() {
    // Until the keeper has its own session, it is in qvl's process group,
    // where a signal to qvl's job reaches it: nothing may exist yet that it
    // would have to clean up.
    const auto deadline = Clock::now() + kAnswerLimit;
    for (;;) {
        read_reports();
        if (session_) {
            if (*session_ != 0) throw cannot_start_process(*session_);
            // What the program's tree sends to qvl's group is its own doing.
            platform::set_own_tree(keeper_, program_);
            own_tree_ = true;
            return;
        }
        if (channel_ended_) throw keeper_lost_before_start(true);
        if (Clock::now() >= deadline || !wait_readable(time_left(deadline))) throw keeper_lost_before_start(false);
    }
}

void Child::note_file(const std::filesystem::path& path, bool ours) {
    const std::string& text = path.native();
    const Sent sent = send_frame(ours ? kFileWord : kWithdrawWord, text.data(), text.size(), nullptr);
    if (sent != Sent::Done && ours) throw keeper_lost_before_start(sent == Sent::Gone);
}

bool Child::start(const std::vector<std::string>& argv, const std::vector<SecretString>& env,
                  const CancelToken& interrupt) {
    if (argv.empty() || started_) throw CliError::general(kCannotStart);
    const std::vector<std::string> candidates = program_candidates(argv[0], env);
    if (candidates.empty()) throw CliError::general(kCannotStart);
    const StartHeader header{static_cast<std::uint32_t>(candidates.size()), static_cast<std::uint32_t>(argv.size()),
                             static_cast<std::uint32_t>(env.size()), 0};
    std::size_t size = sizeof header;
    for (const auto& c : candidates) size += c.size() + 1;
    for (const auto& a : argv) size += a.size() + 1;
    for (const auto& e : env) size += e.size() + 1;
    // It holds the environment's secrets: wiped memory, wiped once sent.
    SecretBytes block;
    block.reserve(size);
    auto add = [&block](std::string_view text) {
        block.insert(block.end(), text.begin(), text.end());
        block.push_back('\0');
    };
    const auto* h = reinterpret_cast<const std::uint8_t*>(&header);
    block.insert(block.end(), h, h + sizeof header);
    for (const auto& c : candidates) add(c);
    for (const auto& a : argv) add(a);
    for (const auto& e : env) add(e.view());
    resume();
    const Sent sent = send_frame(kStartWord, block.data(), block.size(), &interrupt);
    if (sent == Sent::Interrupted) return false;
    if (sent != Sent::Done) throw keeper_lost_before_start(sent == Sent::Gone);
    started_ = true;
    return true;
}

Child::Child(Child&& o) noexcept
    : keeper_(std::exchange(o.keeper_, -1)),
      pidfd_(std::move(o.pidfd_)),
      channel_(std::move(o.channel_)),
      have_(o.have_),
      channel_ended_(o.channel_ended_),
      session_(o.session_),
      exec_errno_(o.exec_errno_),
      status_(o.status_),
      started_(o.started_),
      stopped_(o.stopped_),
      stop_told_(o.stop_told_),
      lost_(o.lost_),
      program_(o.program_),
      own_tree_(std::exchange(o.own_tree_, false)),
      left_(std::move(o.left_)) {
    std::memcpy(partial_, o.partial_, sizeof partial_);
}

Child::~Child() {
    if (keeper_ < 0) return;
    if (stoppable() && !ended()) warn_still_running(stop_tree());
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
                case kSession:
                    session_ = r.value;
                    break;
                case kProgram:
                    program_ = r.value;
                    break;
                default:
                    break;
            }
        }
    }
}

std::optional<int> Child::try_wait() {
    read_reports();
    if (exec_errno_ && *exec_errno_ > 0) throw cannot_start_program(*exec_errno_);
    if (status_) return status_;
    if (channel_ended_ || !channel_) {
        // The loss is told here: no stop can reach the program's tree now.
        lost_ = true;
        throw CliError::general(kKeeperEnded);
    }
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

Child::Sent Child::send_all(const void* data, std::size_t n, Clock::time_point deadline,
                           const CancelToken* interrupt) noexcept {
    if (!channel_) return Sent::Gone;
    std::optional<platform::Wakeup> wake;
    std::optional<CancelCallback> on_interrupt;
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        if (interrupt != nullptr && interrupt->cancelled()) return Sent::Interrupted;
        const ssize_t sent = ::send(channel_.get(), p, n, MSG_NOSIGNAL);
        if (sent > 0) {
            p += sent;
            n -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent == 0 || errno != EAGAIN) return Sent::Gone;
        // The keeper reads what it is told as it comes: a full channel waits
        // for it, an interrupt too.
        if (interrupt != nullptr && !wake) {
            try {
                wake.emplace();
                on_interrupt.emplace(*interrupt, [w = &*wake] { w->signal(); });
            } catch (...) {
                // Without it, the wait still ends at the deadline.
            }
        }
        const milliseconds left = time_left(deadline);
        if (left.count() <= 0) return Sent::Silent;
        pollfd fds[2] = {{channel_.get(), POLLOUT, 0}, {wake && *wake ? wake->fd() : -1, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) return Sent::Gone;
    }
    return Sent::Done;
}

Child::Sent Child::send_frame(char word, const void* data, std::size_t n, const CancelToken* interrupt) noexcept {
    const auto deadline = Clock::now() + kAnswerLimit;
    char head[1 + sizeof(std::uint64_t)];
    head[0] = word;
    const std::uint64_t size = n;
    std::memcpy(head + 1, &size, sizeof size);
    const Sent sent = send_all(head, sizeof head, deadline, interrupt);
    return sent == Sent::Done ? send_all(data, n, deadline, interrupt) : sent;
}

void Child::tell(char word) noexcept { send_all(&word, 1, Clock::now() + kReleaseLimit, nullptr); }

void Child::resume() const noexcept {
    // Not yet reaped, so the pid is still the keeper's.
    if (keeper_ > 0) ::kill(keeper_, SIGCONT);
}

StillRunning Child::stop_tree() noexcept {
    if (keeper_ < 0 || !started_ || stopped_) return {};
    stopped_ = true;
    if (lost_) return StillRunning{0, {}, true};
    resume();
    tell(kStopWord);
    const auto deadline = Clock::now() + kStopAnswerLimit;
    for (;;) {
        read_reports();
        if (stop_told_ || channel_ended_) break;
        // No answer in time (a keeper stuck itself): release() ends it.
        if (Clock::now() >= deadline || !wait_readable(time_left(deadline))) break;
    }
    StillRunning left = std::move(left_);
    left.keeper_lost = !stop_told_;
    return left;
}

void Child::release() noexcept {
    if (keeper_ < 0) return;
    resume();
    tell(kReleaseWord);
    channel_.reset();
    // Forgotten while the keeper's pid is still its own.
    if (std::exchange(own_tree_, false)) platform::set_own_tree(0, 0);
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
