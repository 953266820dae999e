#pragma once
// The keeper: the process between qvl and the program of `qvl run`. qvl
// forks it; it becomes the child subreaper of everything the program
// starts, forks and execs the program, reaps, and reports to qvl. On qvl's
// word it stops the program's whole tree; when qvl is gone without a word
// (killed outright), it stops the tree, unless the program had ended by
// itself, and deletes the credential files itself.
//
// It runs in the forked child of a multithreaded process: system calls and
// memory prepared before the fork only (async-signal-safe), so everything it
// needs is in KeeperStart.
#include <cstdint>

namespace qvl::process_control {

// The keeper's reports, in this order: the exec's outcome, the program's
// wait status, and after a stop the pids still running (kStillRuns, one
// each, at most kMaxNamed) and their count (kStopped).
enum ReportKind : std::int32_t { kExec = 1, kStatus = 2, kStillRuns = 3, kStopped = 4 };
struct Report {
    std::int32_t kind;
    std::int32_t value;  // kExec: 0 or the exec's errno; kStatus: the wait status
};
constexpr int kMaxNamed = 1024;

// A stop names what still runs once nothing of the tree has ended for a
// second, and ends after 5 seconds whatever happens.
constexpr int kStopIdleMs = 1000;
constexpr int kStopLimitMs = 5000;

// qvl's words. The channel's end without a word is qvl gone.
constexpr char kStopWord = 'S';     // stop the whole tree, then report
constexpr char kReleaseWord = 'R';  // end now: the files are qvl's to delete

struct KeeperStart {
    const char* const* candidates;  // paths to try for the program, in order
    char* const* argv;
    char* const* envp;  // wiped in the keeper once the program has its copy
    const char* const* files;  // the credential files, deleted if qvl is gone
    int channel;               // the keeper's end of a stream socket pair with qvl
    bool pause_before_exec;    // for tests: the program stops itself before its exec
};

// Never returns. qvl forks it with every signal blocked, and blocked they
// stay: what is meant for the program (Ctrl-C to the process group) must
// not end its keeper.
[[noreturn]] void run_keeper(const KeeperStart& start) noexcept;

}  // namespace qvl::process_control
