#pragma once
// Console interrupts. Ctrl-C arrives as SIGINT and Ctrl-Break as SIGTERM.
// Outside an InterruptScope both keep their default disposition and end the
// process; inside one they cancel the scope's token instead. SIGHUP (the
// terminal closed), SIGQUIT (Ctrl-\), SIGUSR1, SIGUSR2 and SIGALRM (as
// `timeout -s` and supervisors send) are caught only by scopes that ask for
// them. Every thread qvl starts has these signals blocked (EndingSignalsBlocked
// around its creation): only the main thread takes them, so whether one has
// come can be asked exactly (InterruptScope::ending_signal).
#include <signal.h>

#include <cstdint>

#include "platform/cancel.hpp"

namespace qvl::platform {

// While alive, SIGINT and SIGTERM cancel `token` with the signal number.
// Scopes may nest and overlap across threads; a signal cancels the token of
// every live scope. A signal that arrives while no scope is live ends the
// process as the default disposition would. SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2
// and SIGALRM are caught the same way only by scopes made with
// `ending_signals`: elsewhere they keep their default disposition, and one
// that was ignored when the first such scope began (as under nohup) stays
// ignored.
class InterruptScope {
public:
    explicit InterruptScope(CancelToken token, bool ending_signals = false);
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

    const CancelToken& token() const noexcept { return token_; }

    // The ending signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2 or
    // SIGALRM) caught since the scope began, 0 when none: one already handled
    // or still waiting to be, exactly, whether or not the token has been
    // cancelled yet. A signal sent before an event this thread has seen (a
    // process-group kill queues to qvl before its program can die of it) is
    // counted. Asks the main thread (note_main_thread), waiting 2 s at most
    // for its word; from any thread, one asker at a time.
    int ending_signal() const;

    // Once the scope's work has ended as an interrupt: an ending signal
    // caught while the scope lives is part of it, and one still on its way
    // to the token when the scope ends (a `timeout` sends its signal twice,
    // to qvl and to its group) no longer ends the process by default.
    void take_caught_signals() const;

private:
    CancelToken token_;
    unsigned long id_;
    bool ending_signals_;
    std::uint64_t mark_;
};

// Notes the calling thread as the one that takes the ending signals. Called
// first thing in main, on the main thread.
void note_main_thread() noexcept;

// While alive, the ending signals (and the main thread's flush signal) are
// blocked in the calling thread, so a thread created meanwhile starts with
// them blocked and they reach the main thread alone. Put around every
// thread's creation; the old mask is restored after.
class EndingSignalsBlocked {
public:
    EndingSignalsBlocked() noexcept;
    ~EndingSignalsBlocked();
    EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
    EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

private:
    sigset_t old_;
};

// Notes which signals are ignored as the process starts (nohup ignores
// SIGHUP; a shell without job control ignores SIGINT and SIGQUIT for a
// background job). Called first thing in main, before the program sets a
// disposition of its own.
void note_start_dispositions() noexcept;
// Whether `sig` was ignored when noted: a started program keeps it ignored,
// as it would have been had qvl not stood between. Async-signal-safe.
bool ignored_at_start(int sig) noexcept;

// SIGCHLD back to its default when it is ignored (some supervisors start
// their children so): while it is ignored the kernel reaps every child that
// ends, so its status is lost and its pid freed unseen.
void keep_child_statuses() noexcept;

// Writing to a closed pipe then fails with EPIPE instead of killing the
// process. A child process must get the default disposition back.
void ignore_broken_pipe() noexcept;

}  // namespace qvl::platform
