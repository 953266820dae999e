#pragma once
// Stopping every descendant of this process, for the keeper of `qvl run`, a
// child subreaper: nothing of the tree below it can leave it (an orphan
// comes back to it, not to init). Each round walks the `children` files of
// /proc from this process down to the leaves and sends SIGKILL to every
// process it finds, reading a process's children before killing it, so a
// killed parent hands none of them to a later round; rounds repeat until
// this process has no child left. A process is signalled through a pidfd
// opened after it was listed and checked against its parent, so a pid freed
// and reused meanwhile is never hit.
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

// SIGKILL to every descendant, round after round, reaping what ends, until
// none is left, or nothing has ended for `idle_ms`, or `limit_ms` has passed;
// then returns how many still run (a process this one may not signal, as a
// setuid helper; one stuck in the kernel), the first `cap` of them in
// `left`. Never takes longer than the limit and a last walk of the tree.
int stop_descendants(int idle_ms, int limit_ms, Watched& watched, pid_t* left, int cap) noexcept;

}  // namespace qvl::platform
