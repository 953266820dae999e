#pragma once
// Console interrupts. Ctrl-C arrives as SIGINT and Ctrl-Break as SIGTERM.
// Outside an InterruptScope both keep their default disposition and end the
// process; inside one they cancel the scope's token instead. SIGHUP (the
// terminal closed), SIGQUIT (Ctrl-\), SIGUSR1, SIGUSR2 and SIGALRM (as
// `timeout -s` and supervisors send) are caught only by scopes that ask for
// them.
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

private:
    CancelToken token_;
    unsigned long id_;
    bool ending_signals_;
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
