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
#include "platform/process_tree.hpp"
#include "platform/test_pause.hpp"

namespace qvl::platform {

namespace {

// The bit of signal `sig` (1 to 64) in a set of signal kinds.
constexpr std::uint64_t kind_bit(int sig) noexcept { return std::uint64_t{1} << (sig - 1); }

// Every ending signal caught, and the last one: read by the askers of
// ending_signal, written by the handler (lock-free, so safe there).
std::atomic<std::uint64_t> g_caught{0};
std::atomic<int> g_last_caught{0};
std::atomic<std::uint64_t> g_caught_kinds{0};  // kind_bit(n): signal n was caught
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// The flush: a signal sent to the main thread alone, whose handler runs only
// once every ending signal the main thread took before it has been handled
// (the ending handlers block it), and sees the ones still queued as pending
// (its own handling blocks them). SIGURG: ignored by default, so none that
// another process sends could end qvl, and, unlike a real-time signal, never
// refused for want of queue room; every real-time signal is an ending one.
int g_flush_signal = 0;
pthread_t g_main_thread;
std::atomic<bool> g_main_noted{false};
std::atomic<std::uint32_t> g_flush_asked{0};
std::atomic<std::uint32_t> g_flush_done{0};  // a futex word
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

// The tree whose own signals are no interrupt (set_own_tree).
std::atomic<pid_t> g_tree_root{0};
std::atomic<pid_t> g_tree_first{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// A scope's work has ended on its own (InterruptScope::settle): every ending
// signal is dropped until another scope begins.
std::atomic<bool> g_settled{false};

void on_signal(int sig, siginfo_t* info, void*);

sigset_t ending_set() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for (const auto& e : ending_signals()) sigaddset(&set, e.sig);
    return set;
}

// Whether a process of the own tree sent it: the terminal's signals
// (SI_KERNEL) have no sender, and one whose ancestry cannot be read stays
// an interrupt.
bool from_own_tree(const siginfo_t& info) noexcept {
    if (info.si_code != SI_USER && info.si_code != SI_QUEUE && info.si_code != SI_TKILL) return false;
    const pid_t root = g_tree_root.load(std::memory_order_acquire);
    if (root <= 0 || info.si_pid <= 0) return false;
    return info.si_pid == g_tree_first.load(std::memory_order_relaxed) || descends_from(info.si_pid, root);
}

int pipe_write_end();

// One ending signal, as soon as it is seen: dropped when the own tree sent
// it (its sender may end right after) or once a scope's work settled, else
// counted and handed to the watcher (the count before the byte: the nth
// byte is the nth counted).
void take(int sig, const siginfo_t& info) noexcept {
    if (cause_of(sig, info) != SignalCause::Sent || from_own_tree(info) || g_settled.load(std::memory_order_acquire))
        return;
    g_last_caught.store(sig, std::memory_order_relaxed);
    g_caught_kinds.fetch_or(kind_bit(sig), std::memory_order_relaxed);
    g_caught.fetch_add(1, std::memory_order_release);
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(pipe_write_end(), &b, 1);
}

// Takes every ending signal queued now that a handler of ours would take,
// as that handler would: an ignored signal is queued too while blocked, and
// stays. The calling thread blocks the ending signals.
void take_queued() noexcept {
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    for (const auto& e : ending_signals()) {
        if (sigismember(&pending, e.sig) != 1) continue;
        struct sigaction now {};
        if (::sigaction(e.sig, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) == 0 ||
            now.sa_sigaction != on_signal)
            continue;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, e.sig);
        siginfo_t info{};
        const timespec zero{0, 0};
        if (::sigtimedwait(&one, &info, &zero) == e.sig) take(e.sig, info);
    }
}

void on_flush(int) {
    const int saved = errno;
    const std::uint32_t asked = g_flush_asked.load(std::memory_order_acquire);
    take_queued();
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
    // No word from the main thread (its flush could not be queued, or it is
    // held up): this thread blocks the ending signals, so one still queued
    // for the process is taken here.
    if (!flushed) take_queued();
    if (g_caught.load(std::memory_order_acquire) > mark) return g_last_caught.load(std::memory_order_relaxed);
    return 0;
}

bool opt_in(int sig) {
    const auto list = ending_signals();
    return std::any_of(list.begin(), list.end(), [sig](const EndingSignal& e) { return e.sig == sig && !e.every_scope; });
}

struct Scope {
    unsigned long id;
    CancelToken token;
    bool ending_signals;
    bool takes_caught = false;
    bool settled = false;
};

// The handler only writes the signal number to a pipe; a watcher thread
// reads it and cancels the tokens, where taking locks is allowed.
struct State {
    std::mutex m;
    std::vector<Scope> scopes;
    std::size_t opt_in_scopes = 0;
    // Per entry of ending_signals() caught only by scopes that ask: ignored
    // when the first such scope began (as under nohup), and so left as it was.
    bool opt_in_ignored[kMaxEndingSignals] = {};
    unsigned long next_id = 1;
    // Bytes the watcher has read, and how many of the first caught signals
    // an ended scope took as its interrupt (the handler counts before it
    // writes, so the nth byte is the nth signal caught).
    std::uint64_t bytes_read = 0;
    std::uint64_t taken_until = 0;
    // The signals an ended scope took as its interrupt: the process is
    // ending as that interrupt, so the same signal again (a closed terminal's
    // hang-up and then the shell's, `timeout`'s to qvl and then to its group)
    // is part of it, caught and dropped, not an end before its message
    // (until another scope begins).
    std::uint64_t absorbed = 0;
    // A scope's work ended on its own: every ending signal is caught and
    // dropped, in a scope or not, until another scope begins.
    bool settled = false;
    int pipe_read = -1;
    int pipe_write = -1;
};

State& state() {
    static State* s = new State();  // never destroyed: the watcher outlives main
    return *s;
}

int pipe_write_end() { return state().pipe_write; }

// Ends the process by `sig` as its default disposition does, once the
// handler that calls it returns (the signal is blocked while it runs).
void end_by_default(int sig) noexcept {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

void on_signal(int sig, siginfo_t* info, void*) {
    const int saved = errno;
    if (cause_of(sig, *info) == SignalCause::OwnFault) end_by_default(sig);
    else take(sig, *info);
    errno = saved;
}

// Where no scope catches SIGXFSZ: one of qvl's own writes is dropped (the
// write fails with EFBIG), one sent ends the process by default.
void on_resting_signal(int sig, siginfo_t* info, void*) {
    const int saved = errno;
    if (cause_of(sig, *info) != SignalCause::OwnWrite) end_by_default(sig);
    errno = saved;
}

enum class Disposition { Default, Ignore, Catch };

// Where no scope catches `sig`: its default, unless an interrupt by it was
// taken or a scope's work settled.
Disposition resting(const State& s, int sig) {
    return s.settled || (s.absorbed & kind_bit(sig)) != 0 ? Disposition::Catch : Disposition::Default;
}

void set_disposition(int sig, Disposition d) {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    if (d == Disposition::Catch) {
        sa.sa_sigaction = on_signal;
        // A flush waits until this handler has counted the signal, and
        // handlers do not nest, so signals are counted in their bytes' order.
        sa.sa_mask = ending_set();
        if (g_flush_signal != 0) sigaddset(&sa.sa_mask, g_flush_signal);
        // Blocking calls resume after the handler; waits notice the token.
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
    } else if (d == Disposition::Default && sig == SIGXFSZ) {
        sa.sa_sigaction = on_resting_signal;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
    } else {
        sa.sa_handler = d == Disposition::Default ? SIG_DFL : SIG_IGN;
    }
    ::sigaction(sig, &sa, nullptr);
}

// The signals every scope catches: caught while a scope lives, except that
// a scope with `ending_signals` (`run`) leaves one ignored at start ignored
// (a script's background job: Ctrl-C is meant for its foreground), and so
// does the end of such a scope; else at their default.
void set_interrupt_dispositions(const State& s, bool after_ending_scope) {
    for (const auto& e : ending_signals()) {
        if (!e.every_scope) continue;
        Disposition d = s.scopes.empty() ? resting(s, e.sig) : Disposition::Catch;
        if ((s.opt_in_scopes > 0 || (s.scopes.empty() && after_ending_scope)) && ignored_at_start(e.sig))
            d = Disposition::Ignore;
        set_disposition(e.sig, d);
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
                if (s.settled || s.bytes_read <= s.taken_until || (s.absorbed & kind_bit(b)) != 0) continue;
                // The last scope ended while the signal was on its way: sent
                // to the main thread (a SIGXFSZ qvl sent the process as a
                // whole would pass for one of its own writes), or, where that
                // is refused, to the process.
                if (!g_main_noted.load(std::memory_order_acquire) || ::pthread_kill(g_main_thread, b) != 0)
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
        start_detached_thread([fd = fds[0]] { watch(fd); });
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
    // New work: what settled an earlier one, or ended it as an interrupt, is over.
    s.settled = false;
    s.absorbed = 0;
    g_settled.store(false, std::memory_order_release);
    id_ = s.next_id++;
    s.scopes.push_back(Scope{id_, token_, ending_signals_});
    if (ending_signals_) ++s.opt_in_scopes;
    if (s.scopes.size() == 1 || (ending_signals_ && s.opt_in_scopes == 1)) set_interrupt_dispositions(s, false);
    if (ending_signals_ && s.opt_in_scopes == 1) {
        const auto list = platform::ending_signals();
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].every_scope) continue;
            struct sigaction before {};
            ::sigaction(list[i].sig, nullptr, &before);
            s.opt_in_ignored[i] = (before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN;
            if (!s.opt_in_ignored[i]) set_disposition(list[i].sig, Disposition::Catch);
        }
    }
}

InterruptScope::~InterruptScope() {
    bool took = false;
    bool settled = false;
    {
        State& s = state();
        std::lock_guard lk(s.m);
        for (const auto& scope : s.scopes) {
            if (scope.id != id_) continue;
            took = scope.takes_caught;
            settled = scope.settled;
        }
        if (took) {
            s.taken_until = std::max(s.taken_until, g_caught.load(std::memory_order_acquire));
            s.absorbed |= g_caught_kinds.load(std::memory_order_relaxed);
        }
        std::erase_if(s.scopes, [&](const Scope& p) { return p.id == id_; });
        if (ending_signals_) --s.opt_in_scopes;
        if (s.scopes.empty() || (ending_signals_ && s.opt_in_scopes == 0))
            set_interrupt_dispositions(s, ending_signals_);
        if (ending_signals_ && s.opt_in_scopes == 0) {
            const auto list = platform::ending_signals();
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (!list[i].every_scope && !s.opt_in_ignored[i])
                    set_disposition(list[i].sig, resting(s, list[i].sig));
            }
        }
    }
    if (took && pause_after_interrupt_for_test()) ::raise(SIGSTOP);
    if (settled && pause_after_settled_for_test()) ::raise(SIGSTOP);
}

std::span<const EndingSignal> ending_signals() noexcept {
    struct List {
        EndingSignal entries[kMaxEndingSignals];
        std::size_t count = 0;
    };
    static const List list = [] {
        List l{};
        for (const auto& e : kFixedEndingSignals) l.entries[l.count++] = e;
        for (int sig = SIGRTMIN; sig <= SIGRTMAX && l.count < kMaxEndingSignals; ++sig)
            l.entries[l.count++] = EndingSignal{sig, false, sig};
        return l;
    }();
    return {list.entries, list.count};
}

SignalCause cause_of(int sig, const siginfo_t& info) noexcept {
    // Only these carry a sender; a fault's siginfo holds other fields there.
    const bool sent = info.si_code == SI_USER || info.si_code == SI_QUEUE || info.si_code == SI_TKILL;
    const bool by_self = sent && info.si_pid == ::getpid();
    if (sig == SIGXFSZ && info.si_code == SI_USER && by_self) return SignalCause::OwnWrite;
    if (sig == SIGSYS && (!sent || by_self)) return SignalCause::OwnFault;
    return SignalCause::Sent;
}

int interrupt_told_as(int sig) noexcept {
    for (const auto& e : ending_signals())
        if (e.sig == sig) return e.told_as;
    return SIGINT;
}

void set_own_tree(pid_t root, pid_t first) noexcept {
    g_tree_first.store(root > 0 ? first : 0, std::memory_order_relaxed);
    g_tree_root.store(root > 0 ? root : 0, std::memory_order_release);
}

int InterruptScope::ending_signal() const { return ending_signal_since(mark_); }

int InterruptScope::settle() const {
    // What came before the ask is the interrupt, whether handled or still
    // queued (a signal to the whole job is queued to qvl before its program
    // can die of it).
    int caught = ending_signal_since(mark_);
    if (caught == 0) {
        g_settled.store(true, std::memory_order_seq_cst);
        // A handler that ran before it read the flag is counted by now.
        caught = ending_signal_since(mark_);
    }
    if (caught != 0) {
        g_settled.store(false, std::memory_order_release);
        return caught;
    }
    State& s = state();
    std::lock_guard lk(s.m);
    s.settled = true;
    for (auto& scope : s.scopes)
        if (scope.id == id_) scope.settled = true;
    return 0;
}

void InterruptScope::take_caught_signals() const {
    State& s = state();
    std::lock_guard lk(s.m);
    for (auto& scope : s.scopes)
        if (scope.id == id_) scope.takes_caught = true;
}

void note_main_thread() noexcept {
    (void)ending_signals();
    g_flush_signal = SIGURG;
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
    (void)ending_signals();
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
    if (::sigaction(SIGCHLD, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) set_disposition(SIGCHLD, Disposition::Default);
}

void own_writes_fail_as_errors() noexcept {
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction now {};
    if (::sigaction(SIGXFSZ, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN)
        return;
    set_disposition(SIGXFSZ, Disposition::Default);
}

}  // namespace qvl::platform
