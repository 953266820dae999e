#include "platform/signals.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "platform/platform.hpp"

namespace qvl::platform {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
// Caught only by scopes that ask for them (`run`): the terminal closed,
// Ctrl-\, and the signals that `timeout -s` and supervisors send to end it.
constexpr int kOptInSignals[] = {SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

// Every ending signal caught, and the last one: read by the askers of
// ending_signal, written by the handler (lock-free, so safe there).
std::atomic<std::uint64_t> g_caught{0};
std::atomic<int> g_last_caught{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// The flush: a signal sent to the main thread alone, whose handler runs only
// once every ending signal the main thread took before it has been handled
// (the ending handlers block it), and sees the ones still queued as pending
// (its own handling blocks them).
int g_flush_signal = 0;
pthread_t g_main_thread;
std::atomic<bool> g_main_noted{false};
std::atomic<std::uint32_t> g_flush_asked{0};
std::atomic<std::uint32_t> g_flush_done{0};  // a futex word
std::atomic<int> g_flush_pending{0};
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

void on_signal(int sig);

sigset_t ending_set() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kEndingSignals) sigaddset(&set, sig);
    return set;
}

// One queued now that a handler of ours is to take: an ignored signal is
// queued too while blocked, and must not count.
int queued_ending_signal(const sigset_t& pending) noexcept {
    for (int sig : kEndingSignals) {
        if (sigismember(&pending, sig) != 1) continue;
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == on_signal) return sig;
    }
    return 0;
}

void on_flush(int) {
    const int saved = errno;
    const std::uint32_t asked = g_flush_asked.load(std::memory_order_acquire);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    g_flush_pending.store(queued_ending_signal(pending), std::memory_order_relaxed);
    g_flush_done.store(asked, std::memory_order_release);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&g_flush_done), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
              nullptr, 0);
    errno = saved;
}

// Whether the main thread's flush handler has run since the ask numbered
// `asked`, waiting until `deadline` at most.
bool wait_for_flush(std::uint32_t asked, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const std::uint32_t done = g_flush_done.load(std::memory_order_acquire);
        if (static_cast<std::int32_t>(done - asked) >= 0) return true;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        struct timespec ts {
            static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)
        };
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&g_flush_done), FUTEX_WAIT_PRIVATE, done, &ts,
                  nullptr, 0);
    }
}

int ending_signal_since(std::uint64_t mark) {
    static std::mutex askers;
    std::lock_guard lk(askers);
    bool flushed = false;
    if (g_main_noted.load(std::memory_order_acquire)) {
        const std::uint32_t asked = g_flush_asked.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (::pthread_kill(g_main_thread, g_flush_signal) == 0)
            flushed = wait_for_flush(asked, std::chrono::steady_clock::now() + std::chrono::seconds(2));
    }
    if (g_caught.load(std::memory_order_acquire) > mark) return g_last_caught.load(std::memory_order_relaxed);
    if (flushed) return g_flush_pending.load(std::memory_order_relaxed);
    // No word from the main thread (its flush could not be queued, or it is
    // held up): what is known here. This thread blocks the ending signals, so
    // one still queued for the process shows.
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    return queued_ending_signal(pending);
}

bool opt_in(int sig) {
    return std::find(std::begin(kOptInSignals), std::end(kOptInSignals), sig) != std::end(kOptInSignals);
}

struct Scope {
    unsigned long id;
    CancelToken token;
    bool ending_signals;
    bool takes_caught = false;
};

// The handler only writes the signal number to a pipe; a watcher thread
// reads it and cancels the tokens, where taking locks is allowed.
struct State {
    std::mutex m;
    std::vector<Scope> scopes;
    std::size_t opt_in_scopes = 0;
    // Per entry of kOptInSignals: ignored when the first such scope began
    // (as under nohup), and so left as it was.
    bool opt_in_ignored[std::size(kOptInSignals)] = {};
    unsigned long next_id = 1;
    // Bytes the watcher has read, and how many of the first caught signals
    // an ended scope took as its interrupt (the handler counts before it
    // writes, so the nth byte is the nth signal caught).
    std::uint64_t bytes_read = 0;
    std::uint64_t taken_until = 0;
    int pipe_read = -1;
    int pipe_write = -1;
};

State& state() {
    static State* s = new State();  // never destroyed: the watcher outlives main
    return *s;
}

void on_signal(int sig) {
    int saved = errno;
    g_last_caught.store(sig, std::memory_order_relaxed);
    g_caught.fetch_add(1, std::memory_order_release);
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(state().pipe_write, &b, 1);
    errno = saved;
}

void set_disposition(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // A flush waits until this handler has counted the signal.
    if (handler == on_signal && g_flush_signal != 0) sigaddset(&sa.sa_mask, g_flush_signal);
    // Blocking calls resume after the handler; waits notice the token.
    sa.sa_flags = handler == SIG_DFL ? 0 : SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
}

// SIGINT and SIGTERM: caught while a scope lives, except that a scope with
// `ending_signals` (`run`) leaves one ignored at start ignored (a script's
// background job: Ctrl-C is meant for its foreground), and so does the end
// of such a scope; else at their default.
void set_interrupt_dispositions(const State& s, bool after_ending_scope) {
    for (int sig : kSignals) {
        void (*handler)(int) = s.scopes.empty() ? SIG_DFL : on_signal;
        if ((s.opt_in_scopes > 0 || (s.scopes.empty() && after_ending_scope)) && ignored_at_start(sig))
            handler = SIG_IGN;
        set_disposition(sig, handler);
    }
}

void watch(int fd) {
    for (;;) {
        unsigned char b = 0;
        ssize_t n = ::read(fd, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::vector<CancelToken> tokens;
        {
            State& s = state();
            std::lock_guard lk(s.m);
            ++s.bytes_read;
            for (const auto& scope : s.scopes)
                if (!opt_in(b) || scope.ending_signals) tokens.push_back(scope.token);
            if (tokens.empty()) {
                if (s.bytes_read <= s.taken_until) continue;
                // The last scope ended while the signal was on its way.
                ::kill(::getpid(), b);
                continue;
            }
        }
        for (auto& t : tokens) t.cancel(b);
    }
}

void start_watcher(State& s) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw CliError::from_io_errno(errno);
    // A full pipe must not block the handler; one pending byte is enough.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    s.pipe_read = fds[0];
    s.pipe_write = fds[1];
    try {
        EndingSignalsBlocked held;
        std::thread(watch, fds[0]).detach();
    } catch (const std::system_error& e) {
        ::close(fds[0]);
        ::close(fds[1]);
        s.pipe_read = s.pipe_write = -1;
        throw CliError::general("Cannot watch for interrupts: " + thread_start_failure(e.code().value()));
    }
}

}  // namespace

InterruptScope::InterruptScope(CancelToken token, bool ending_signals)
    : token_(std::move(token)), ending_signals_(ending_signals), mark_(g_caught.load(std::memory_order_acquire)) {
    State& s = state();
    std::lock_guard lk(s.m);
    if (s.pipe_write < 0) start_watcher(s);
    id_ = s.next_id++;
    s.scopes.push_back(Scope{id_, token_, ending_signals_});
    if (ending_signals_) ++s.opt_in_scopes;
    if (s.scopes.size() == 1 || (ending_signals_ && s.opt_in_scopes == 1)) set_interrupt_dispositions(s, false);
    if (ending_signals_ && s.opt_in_scopes == 1) {
        for (std::size_t i = 0; i < std::size(kOptInSignals); ++i) {
            struct sigaction before {};
            ::sigaction(kOptInSignals[i], nullptr, &before);
            s.opt_in_ignored[i] = before.sa_handler == SIG_IGN;
            if (!s.opt_in_ignored[i]) set_disposition(kOptInSignals[i], on_signal);
        }
    }
}

InterruptScope::~InterruptScope() {
    State& s = state();
    std::lock_guard lk(s.m);
    for (const auto& scope : s.scopes)
        if (scope.id == id_ && scope.takes_caught)
            s.taken_until = std::max(s.taken_until, g_caught.load(std::memory_order_acquire));
    std::erase_if(s.scopes, [&](const Scope& p) { return p.id == id_; });
    if (ending_signals_) --s.opt_in_scopes;
    if (s.scopes.empty() || (ending_signals_ && s.opt_in_scopes == 0)) set_interrupt_dispositions(s, ending_signals_);
    if (ending_signals_ && s.opt_in_scopes == 0) {
        for (std::size_t i = 0; i < std::size(kOptInSignals); ++i) {
            if (!s.opt_in_ignored[i]) set_disposition(kOptInSignals[i], SIG_DFL);
        }
    }
}

int InterruptScope::ending_signal() const { return ending_signal_since(mark_); }

void InterruptScope::take_caught_signals() const {
    State& s = state();
    std::lock_guard lk(s.m);
    for (auto& scope : s.scopes)
        if (scope.id == id_) scope.takes_caught = true;
}

void note_main_thread() noexcept {
    g_flush_signal = SIGRTMIN;
    struct sigaction sa {};
    sa.sa_handler = on_flush;
    sa.sa_mask = ending_set();
    sa.sa_flags = SA_RESTART;
    if (::sigaction(g_flush_signal, &sa, nullptr) != 0) return;
    sigset_t flush;
    sigemptyset(&flush);
    sigaddset(&flush, g_flush_signal);
    ::pthread_sigmask(SIG_UNBLOCK, &flush, nullptr);
    g_main_thread = ::pthread_self();
    g_main_noted.store(true, std::memory_order_release);
}

EndingSignalsBlocked::EndingSignalsBlocked() noexcept {
    sigset_t set = ending_set();
    if (g_flush_signal != 0) sigaddset(&set, g_flush_signal);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

EndingSignalsBlocked::~EndingSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

namespace {

// Written once in main before any thread starts; read only afterwards.
sigset_t g_ignored_at_start;
bool g_noted = false;

}  // namespace

void note_start_dispositions() noexcept {
    sigemptyset(&g_ignored_at_start);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) sigaddset(&g_ignored_at_start, sig);
    }
    g_noted = true;
}

bool ignored_at_start(int sig) noexcept { return g_noted && sigismember(&g_ignored_at_start, sig) == 1; }

void keep_child_statuses() noexcept {
    struct sigaction now {};
    if (::sigaction(SIGCHLD, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) set_disposition(SIGCHLD, SIG_DFL);
}

void ignore_broken_pipe() noexcept { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace qvl::platform
