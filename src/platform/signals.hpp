#pragma once
// Console interrupts and the other ending signals (ending_signals(), the one
// list). Ctrl-C arrives as SIGINT and Ctrl-Break as SIGTERM. Outside an
// InterruptScope every ending signal keeps its default disposition and ends
// the process; inside one those caught by every scope cancel the scope's
// token instead, and the rest are caught only by scopes that ask for them.
// A signal whose sender is a process of the tree named to set_own_tree is
// that tree's doing, not an interrupt: it is dropped, and so is one qvl
// brought on itself (cause_of). Every thread qvl starts has
// the ending signals blocked (EndingSignalsBlocked around its creation): only
// the main thread takes them, so whether one has come can be asked exactly
// (InterruptScope::ending_signal).
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/cancel.hpp"

namespace qvl::platform {

// A signal that ends a process by default and that qvl takes as the end of a
// scope's work instead. `every_scope`: caught by every InterruptScope, else
// only by those made with `ending_signals`. `told_as`: the signal an
// interrupt of it is reported as (exit 128 + told_as).
struct EndingSignal {
    int sig;
    bool every_scope;
    int told_as;
};

// The ending signals of fixed number: Ctrl-C and Ctrl-Break; the terminal
// closed; Ctrl-\; what `timeout -s` and supervisors send; and every other
// signal that ends a process by default and that a handler can take, but
// those that report a fault of the process itself (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGABRT: a crash stays a crash) and SIGPIPE, which qvl
// ignores (own_writes_fail_as_errors). SIGSYS is one: sent, it is an ending
// signal; a fault keeps its default (cause_of).
inline constexpr EndingSignal kFixedEndingSignals[] = {
    {SIGINT, true, SIGINT},       {SIGTERM, true, SIGINT},     {SIGHUP, false, SIGHUP},   {SIGQUIT, false, SIGINT},
    {SIGUSR1, false, SIGUSR1},    {SIGUSR2, false, SIGUSR2},   {SIGALRM, false, SIGALRM}, {SIGVTALRM, false, SIGVTALRM},
    {SIGPROF, false, SIGPROF},    {SIGXCPU, false, SIGXCPU},   {SIGXFSZ, false, SIGXFSZ}, {SIGIO, false, SIGIO},
    {SIGPWR, false, SIGPWR},      {SIGSYS, false, SIGSYS},     {SIGSTKFLT, false, SIGSTKFLT},
};
// Room for every ending signal: the fixed ones and the real-time ones.
inline constexpr std::size_t kMaxEndingSignals = std::size(kFixedEndingSignals) + 64;

// The ending signals, the one list of them: kFixedEndingSignals, then each
// real-time signal from SIGRTMIN to SIGRTMAX (numbers the C library sets as
// the process starts), caught as SIGHUP is and told as itself.
// Async-signal-safe once called (it is, first thing in main).
std::span<const EndingSignal> ending_signals() noexcept;

// How an ending signal came. Sent: by another process, the terminal or the
// kernel's timers, it is what the list says. OwnWrite: the kernel's SIGXFSZ
// for a write of qvl's own past the file size limit (RLIMIT_FSIZE; sent as
// if by qvl itself), whose write fails with EFBIG: dropped, never the user's.
// OwnFault: a SIGSYS no other process sent (a system call a seccomp filter
// traps): it keeps its default and ends the process as a crash.
// Async-signal-safe.
enum class SignalCause { Sent, OwnWrite, OwnFault };
SignalCause cause_of(int sig, const siginfo_t& info) noexcept;

// The signal an interrupt by `sig` is reported as: its entry's `told_as`,
// SIGINT for anything else (a cancel without a signal).
int interrupt_told_as(int sig) noexcept;

// While alive, the ending signals caught by every scope cancel `token` with
// the signal number. Scopes may nest and overlap across threads; a signal
// cancels the token of every live scope. A signal that arrives while no
// scope is live ends the process as the default disposition would. The
// other ending signals are caught the same way only by scopes made with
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

    // The ending signal caught since the scope began, 0 when none (one the
    // own tree sent does not count): one already handled
    // or still waiting to be, exactly, whether or not the token has been
    // cancelled yet. A signal sent before an event this thread has seen (a
    // process-group kill queues to qvl before its program can die of it) is
    // counted. Asks the main thread (note_main_thread), waiting 2 s at most
    // for its word; from any thread, one asker at a time.
    int ending_signal() const;

    // Once the scope's work has ended as an interrupt: an ending signal
    // caught while the scope lives is part of it, and one still on its way
    // to the token when the scope ends, or the same signal sent again after
    // it (a `timeout` sends its signal twice, to qvl and to its group; a
    // closed terminal's hang-up is followed by the shell's), no longer ends
    // the process by default: it stays caught, and is dropped, until another
    // scope begins.
    void take_caught_signals() const;

    // Once the scope's work has ended on its own (the program of `run`
    // ended): the ending signal caught since the scope began, as
    // ending_signal, and then the work is the interrupt. When none, the
    // outcome stands: from now on every ending signal, whoever sends it (a
    // process the program left behind, once its tree is forgotten; the
    // user's Ctrl-C), is caught and dropped, in this scope and after it,
    // until another scope begins; what is left to do is the bounded
    // cleanup, and the process ends with the work's status.
    int settle() const;

private:
    CancelToken token_;
    unsigned long id_;
    bool ending_signals_;
    std::uint64_t mark_;
};

// From now on, an ending signal sent by `first` (the program: told by its
// pid, so also once it has ended, as a script whose EXIT trap sent it has)
// or by a process that descends from `root` (a child subreaper, so orphans
// of the tree come back to it) is dropped: neither counted nor an interrupt. The
// sender's ancestry is read from /proc as the signal is handled; a sender
// that is gone by then, or a /proc of another pid namespace, cannot be told
// and the signal stays an interrupt. One tree at a time; root 0 forgets it
// (before `root` is reaped, so its pid is never another's).
void set_own_tree(pid_t root, pid_t first) noexcept;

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

// Runs `f` on a detached thread started with the ending signals blocked. A
// start the system refused with EAGAIN is tried once more at once: a thread's
// own data refused for a moment of short memory is served the next, while a
// thread limit refuses again. Throws as std::thread does.
template <class F>
void start_detached_thread(F&& f) {
    const EndingSignalsBlocked held;
    try {
        std::thread(f).detach();
        return;
    } catch (const std::system_error& e) {
        if (e.code().value() != EAGAIN) throw;
    }
    std::thread(std::forward<F>(f)).detach();
}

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

// Writing to a closed pipe then fails with EPIPE (SIGPIPE ignored), and a
// write past the file size limit with EFBIG (a SIGXFSZ of qvl's own write is
// dropped; one sent still ends the process as its default would), instead of
// ending the process. One ignored at start stays so. A child process must
// get the default dispositions back.
void own_writes_fail_as_errors() noexcept;

}  // namespace qvl::platform
