#pragma once
// Stopping every descendant of this process, for the keeper of `qvl run`, a
// child subreaper: nothing of the tree below it can leave it (an orphan
// comes back to it, not to init). Each round walks the `children` files of
// /proc from this process down to the leaves and sends SIGKILL to every
// process it finds, reading a process's children before killing it, so a
// killed parent hands none of them to a later round; rounds repeat until
// this process has no child left.
//
// A process is signalled through a pidfd opened after it was listed and
// checked against its parent, so a pid freed and reused meanwhile is never
// hit. The walk keeps pids, not descriptors: a process found waits for its
// turn without one and, when its turn comes, is opened again and checked to
// be the same (its start time, and the pidfd's inode where the kernel gives
// each process its own), so a stop needs kStopDescriptors at once whatever
// the tree's size. "Ended" is the pidfd's word (readable once every thread
// has ended), not the state /proc shows: a process whose main thread has
// exited while another runs shows a zombie's state and is killed like any.
//
// /proc may belong to another pid namespace than this process's (a process
// started with `unshare --pid --fork` and the host's /proc): the walk reads
// /proc in its own numbers and turns each into this namespace's (NSpid of
// /proc/PID/status) before it opens a pidfd. Where this process is not in
// /proc at all (a /proc of a namespace it is not in, or none), no number is
// read there and no process is signalled by one: the stop answers
// kTreeUnseen.
//
// Runs in a forked child of a multithreaded process: system calls only, no
// allocation, no locks (async-signal-safe).
#include <sys/types.h>

namespace qvl::platform {

// What reaping saw of one child of interest, the started program.
struct Watched {
    pid_t pid = 0;
    bool reaped = false;
    int status = 0;  // its wait status once reaped
};

// Reaps every ended child without waiting. False once no child is left.
bool reap_ended_children(Watched& watched) noexcept;

// The most descriptors a stop has open at once, besides those its caller
// holds: the process being walked, one it checks or lists, and a file of
// /proc read meanwhile.
constexpr int kStopDescriptors = 3;

// stop_descendants' answer when it could not see the whole tree: this
// process is not in /proc (then it killed its own child `watched`, whose pid
// it knows, and nothing else), /proc could not be read for want of
// descriptors or memory, or the last count did not finish within its time.
// What the program started may still run, and is not named.
constexpr int kTreeUnseen = -1;

// SIGKILL to every descendant, round after round, reaping what ends, until
// none is left, or nothing has ended for `idle_ms`, or `limit_ms` has passed;
// then counts what still runs (a process this one may not signal, as a
// setuid helper; one stuck in the kernel), within a tenth of `limit_ms`, and
// returns the count, the first `cap` of them in `left` (pids of this
// process's namespace), or kTreeUnseen. The limit is looked at before each
// process the walks reach, so it returns within 1.1 times `limit_ms` and one
// process's step, however large the tree. Raises its soft RLIMIT_NOFILE to
// the hard one.
int stop_descendants(int idle_ms, int limit_ms, Watched& watched, pid_t* left, int cap) noexcept;

// Whether `pid` descends from `root` (a child, a child's child, ...), as the
// parent links of /proc show now: false when `pid` is gone or /proc is not of
// this process's pid namespace. An ancestor that ends during the walk has
// given its children to a subreaper (`root`, for a tree it reaps) or init,
// so the walk reads the child's parent again. Async-signal-safe.
bool descends_from(pid_t pid, pid_t root) noexcept;

namespace detail {
// The walk of descends_from, up from `pid` until `root` (true), `self`, init
// or a process that cannot be read; `parent_of` reads one parent link.
bool walk_up_to(pid_t pid, pid_t root, pid_t self, bool (*parent_of)(void* ctx, pid_t pid, pid_t& ppid),
                void* ctx) noexcept;
}  // namespace detail

// For the process that forks a stopper, before it does: throws a CliError
// naming the limit unless RLIMIT_NOFILE's hard limit lets a process that
// holds 0-2 and `held` descriptors of its own open kStopDescriptors more.
void require_stop_descriptors(int held);

}  // namespace qvl::platform
