#pragma once
// The keeper: the process between qvl and the program of `qvl run`. qvl
// forks it before the first credential file is written and tells it each
// file's path before the file is created; once the lease gate is held, it
// hands it the program to start. The keeper first forks the program's
// process, which waits in qvl's process group and session for what to exec,
// then takes a session of its own (a signal to qvl's job must not end it
// too, and a parent in another session anchors nothing: qvl's group stays
// as it would be without it), becomes the child subreaper of everything the
// program starts, hands the waiting process the program, reaps, and reports
// to qvl. On qvl's word it
// stops the program's whole tree; when qvl is gone without a word (killed
// outright), it stops the tree and deletes the credential files itself.
//
// It runs in the forked child of a multithreaded process: system calls and
// memory prepared before the fork only (async-signal-safe); what it learns
// later comes over the channel into mappings of its own.
#include <cstdint>

namespace qvl::process_control {

// The keeper's reports, in this order: the program's pid (kProgram), that it
// is in a session of its own with the program's process waiting (kSession),
// the exec's outcome, the
// program's wait status, and after a stop the pids still running
// (kStillRuns, one each, at most kMaxNamed) and their count (kStopped).
enum ReportKind : std::int32_t { kExec = 1, kStatus = 2, kStillRuns = 3, kStopped = 4, kSession = 5, kProgram = 6 };
struct Report {
    std::int32_t kind;
    // kSession: 0, or the errno of what failed; kExec: 0, the exec's errno,
    // or kNotStarted; kStatus: the wait status
    std::int32_t value;
};
constexpr int kMaxNamed = 1024;
// kExec after a stop that killed the program before its exec was done.
constexpr std::int32_t kNotStarted = -1;

// A stop names what still runs once nothing of the tree has ended for a
// second, and answers within 5.5 seconds whatever happens (the limit and
// the last count's tenth of it).
constexpr int kStopIdleMs = 1000;
constexpr int kStopLimitMs = 5000;

// qvl's words. Before the start, kFileWord, kWithdrawWord and kStartWord
// are followed by a size (std::uint64_t) and that many bytes: a file's path
// (before the file is created there), a path that turned out to be another
// file's, and the start block. The channel's end without kReleaseWord is qvl
// gone.
constexpr char kFileWord = 'F';
constexpr char kWithdrawWord = 'W';
constexpr char kStartWord = 'X';
constexpr char kStopWord = 'S';     // stop the whole tree, then report
constexpr char kReleaseWord = 'R';  // end now: the files are qvl's to delete

// The start block: this header, then as many NUL-terminated texts as it
// counts: the paths to try for the program in order, its arguments, and its
// environment (wiped in the keeper once the program has its copy).
struct StartHeader {
    std::uint32_t candidates;
    std::uint32_t args;
    std::uint32_t env;
    std::uint32_t unused;
};
// The longest path a file word may carry.
constexpr std::uint64_t kMaxPathBytes = 65536;

struct KeeperStart {
    int channel;             // the keeper's end of a stream socket pair with qvl
    int parent;              // qvl's pid
    bool pause_before_exec;  // for tests: the program stops itself before its exec
};

// Never returns. qvl forks it with every signal blocked, and blocked they
// stay: what is meant for the program (Ctrl-C to its process group) must not
// end its keeper, which has no terminal once in a session of its own. It
// asks for SIGCONT when qvl ends: stopped from outside, it must still clean
// up after a qvl killed outright.
[[noreturn]] void run_keeper(const KeeperStart& start) noexcept;

}  // namespace qvl::process_control
