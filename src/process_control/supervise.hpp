#pragma once
// Keeping a started program alive only while the leases behind its
// credentials hold: its exit, the interrupt, a one-second local lease check
// and the service's confirmation cycles, whichever decides first.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "api/client.hpp"
#include "error/error.hpp"
#include "lease/liveness.hpp"
#include "platform/cancel.hpp"
#include "platform/signals.hpp"
#include "process_control/child.hpp"

namespace qvl::process_control {

using std::chrono::milliseconds;

struct SupervisionTiming {
    milliseconds pause{5000};         // before each service check cycle
    milliseconds cycle{10000};        // the longest one cycle may take
    milliseconds unconfirmed{60000};  // the longest time without a confirmed cycle
    milliseconds tick{1000};          // local lease checks
    milliseconds stop_grace{500};     // the program's own time to end before SIGKILL
};

// The fixed timing, unless the test-only variable QVL_TEST_RUN_TIMING holds
// "pause,cycle,unconfirmed" in milliseconds; each is taken only when it is
// shorter than the fixed value, so it can never keep a program alive longer.
SupervisionTiming supervision_timing();

// "locked" "The server has not confirmed credential access for {} seconds; ...".
CliError server_unconfirmed_error(long long seconds);

// Adds the leases of `from` that `into` does not hold yet, with their expiries.
void merge_lease_watch(LeaseWatch& into, const LeaseWatch& from);

// Throws "An unlock lease ended while the program was running." when an
// expiry has passed or a lease file no longer holds its lease.
void check_leases_locally(const LeaseWatch& watch);

// One round of the service's word on every lease of the watch, bounded by
// the limit it is given: what the answers say together (as
// check_leases_live).
using LeaseRound = std::function<LeaseCheck(milliseconds limit)>;

// The service confirmation loop, one `round` a cycle. Returns the error that
// ends access, or nothing once `stop` is cancelled. A lease that ended on
// disk or by the clock is left to check_leases_locally, so it always reads
// the same.
std::optional<CliError> watch_credential_leases(const LeaseWatch& watch, const SupervisionTiming& timing,
                                                const CancelToken& stop, const LeaseRound& round);

// watch_credential_leases on threads of its own, all taken at once
// (BlockingPool::post_now) before the program starts: the loop's, and one
// per lease that asks the service about it each round. A task left waiting
// in the pool's queue, behind the run itself, might never start (a process
// limit), and nothing may wait for it then, nor the program run unwatched.
class LeaseWatcher {
public:
    // Throws "Cannot start a thread: {}" when the threads cannot be had.
    LeaseWatcher(const api::ApiClient& client, const LeaseWatch& watch, const SupervisionTiming& timing);
    // Stops the loop and waits for its end, which its running task reaches
    // at once (its requests are cancelled).
    ~LeaseWatcher();
    LeaseWatcher(const LeaseWatcher&) = delete;
    LeaseWatcher& operator=(const LeaseWatcher&) = delete;

    // Readable once the loop has ended, or whenever wake() was called (the
    // supervision's own wake-ups share it: under `ulimit -n` every
    // descriptor counts).
    int fd() const;
    void wake() const noexcept;
    void drain() const noexcept;
    // The error that ends access once the loop has ended ("Cannot confirm
    // credential access." when it ended without one); nothing before.
    std::optional<CliError> verdict() const;

    struct State;
    struct Askers;

private:
    std::shared_ptr<State> s_;
};

struct Exited {
    int code;
};
using RunOutcome = std::variant<Exited, CliError>;

// The signal an interrupt of `run` reports, as its entry of
// platform::ending_signals() tells.
int interrupt_signal(const CancelToken& interrupt);

struct Supervised {
    RunOutcome outcome;
    StillRunning left;  // what the stop could not end
};

// Waits from the start of the program's exec until the program ends,
// `interrupt`'s token is cancelled, or a lease ends (`watch`, checked every
// tick) or stays unconfirmed (`watcher`); then, unless the program ended by
// itself or its keeper is gone, stops it with everything it started
// (stop_child). An end the keeper reports counts as the program's own only
// when qvl caught no ending signal in the scope meanwhile: a signal to the
// whole job reaches qvl before the program can die of it, and is the
// interrupt whichever is seen first. Counted as its own, it stands: the
// scope is settled (InterruptScope::settle). A failed exec ends it with "Cannot
// start the requested program.". An interrupt says "Program launch
// interrupted." only when the keeper told, once the tree was stopped, that
// the exec had not completed.
// Each round looks at its sources starting at a random one (none has
// priority), or at `first_source` (0 to 3, for tests).
Supervised supervise_child(Child& child, const LeaseWatcher& watcher, const LeaseWatch& watch,
                           const platform::InterruptScope& interrupt, const SupervisionTiming& timing,
                           int first_source = -1);

// Gives the program stop_grace to end by itself, then SIGKILL to it (unless
// it ended) and to everything it started (Child::stop_tree).
StillRunning stop_child(Child& child, milliseconds grace);

}  // namespace qvl::process_control
