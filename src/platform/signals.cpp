#include "platform/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace qvl::platform {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
// Caught only by scopes that ask for them (`run`): the terminal closed,
// Ctrl-\, and the signals that `timeout -s` and supervisors send to end it.
constexpr int kOptInSignals[] = {SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

bool opt_in(int sig) {
    return std::find(std::begin(kOptInSignals), std::end(kOptInSignals), sig) != std::end(kOptInSignals);
}

struct Scope {
    unsigned long id;
    CancelToken token;
    bool ending_signals;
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
    int pipe_read = -1;
    int pipe_write = -1;
};

State& state() {
    static State* s = new State();  // never destroyed: the watcher outlives main
    return *s;
}

void on_signal(int sig) {
    int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(state().pipe_write, &b, 1);
    errno = saved;
}

void set_disposition(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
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
            for (const auto& scope : s.scopes)
                if (!opt_in(b) || scope.ending_signals) tokens.push_back(scope.token);
            if (tokens.empty()) {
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
        std::thread(watch, fds[0]).detach();
    } catch (const std::system_error& e) {
        ::close(fds[0]);
        ::close(fds[1]);
        s.pipe_read = s.pipe_write = -1;
        throw CliError::general("Cannot watch for interrupts: " + e.code().message());
    }
}

}  // namespace

InterruptScope::InterruptScope(CancelToken token, bool ending_signals)
    : token_(std::move(token)), ending_signals_(ending_signals) {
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
    std::erase_if(s.scopes, [&](const Scope& p) { return p.id == id_; });
    if (ending_signals_) --s.opt_in_scopes;
    if (s.scopes.empty() || (ending_signals_ && s.opt_in_scopes == 0)) set_interrupt_dispositions(s, ending_signals_);
    if (ending_signals_ && s.opt_in_scopes == 0) {
        for (std::size_t i = 0; i < std::size(kOptInSignals); ++i) {
            if (!s.opt_in_ignored[i]) set_disposition(kOptInSignals[i], SIG_DFL);
        }
    }
}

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
