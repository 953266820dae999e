#pragma once
// A program's keeper (keeper.hpp), the one process of qvl's own that stands
// between qvl and the program, and the program it starts: the keeper is
// forked before the first credential file is written and handed the program
// later. qvl watches nothing but the keeper, and never waits for it without
// a limit. Dropping a Child whose program still runs stops the program's
// whole tree.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/files.hpp"
#include "platform/secure.hpp"

namespace qvl::process_control {

// The paths an exec of `program` tries, in order: a word with "/" as it is,
// else `program` in each directory of the PATH of `env` ("NAME=VALUE"
// entries; an empty element is the current directory).
std::vector<std::string> program_candidates(const std::string& program, const std::vector<SecretString>& env);

// What a stop left running: how many, and the pids of the first ones; and
// whether the keeper failed to finish the stop (it ended or did not answer),
// so what the program started may still run unnamed.
struct StillRunning {
    int count = 0;
    std::vector<pid_t> pids;
    bool keeper_lost = false;
};

// "warning: N processes of the program could not be stopped and still run:
// PIDS." (or the singular) on stderr, a line when the keeper did not
// finish the stop and one when it could not see the tree (a count below 0);
// nothing when none applies.
void warn_still_running(const StillRunning& left) noexcept;

class Child {
public:
    // Forks the keeper and returns once it is in a session of its own, the
    // program's process waiting in qvl's process group for what to exec;
    // nothing is started yet. SIGCHLD goes back to its default first
    // (platform::keep_child_statuses). From then until release(), an ending
    // signal the program or a process below the keeper sends (to its group,
    // which is qvl's) is the program's doing, not an interrupt
    // (platform::set_own_tree). Throws "Cannot start a process: {}"
    // when the keeper or that process cannot be started, and the keeper's
    // loss when it ends or does not answer first.
    static Child fork_keeper();

    Child(Child&& o) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    ~Child();

    // Called before a credential file is created at `path` (`ours`): the
    // keeper deletes it if qvl ends without a word. With `ours` false, the
    // path turned out to be another file's, which the keeper must leave.
    // Throws when the keeper is gone or does not take it.
    void note_file(const std::filesystem::path& path, bool ours);

    // Hands the keeper the program to start: argv[0] (program_candidates)
    // with exactly `env`, inheriting stdin, stdout, stderr and qvl's process
    // group, session and terminal; a signal ignored when qvl started stays ignored
    // (platform::ignored_at_start), every other one gets its default
    // disposition, none is blocked, and descriptors above 2 are closed. The
    // program gets SIGKILL if its keeper ends. Returns once the keeper has
    // it all, false when `interrupt` came first: the exec's outcome comes
    // later (try_wait), so a stalled exec holds nothing up. Throws "Cannot
    // start the requested program." when there is nothing to start, or when
    // the keeper is gone or does not take it.
    [[nodiscard]] bool start(const std::vector<std::string>& argv, const std::vector<SecretString>& env,
                             const CancelToken& interrupt);

    pid_t keeper() const { return keeper_; }
    // Readable whenever the keeper has something to report.
    int report_fd() const { return channel_.get(); }
    // Whether the program's exec has been reported done.
    bool started() const { return exec_errno_ == 0; }
    // Whether the keeper has told that the exec did not complete: it failed,
    // or a stop killed the program before it was done.
    bool not_started() const { return exec_errno_.has_value() && *exec_errno_ != 0; }
    // The exit status once the program ended: n for exit(n), 128+s for a
    // signal s. Throws "Cannot start the requested program." when its exec
    // failed and kKeeperEnded when the keeper ended without telling. Never
    // blocks.
    std::optional<int> try_wait();
    // Waits up to `limit` for the end.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    // Waits without a limit.
    int wait();
    // SIGKILL to the program unless it ended and to everything it started,
    // wherever it went, through the keeper (resumed first, should it have
    // been stopped): about a second at most, then what still runs (a
    // process qvl may not signal, one stuck in the kernel) is returned,
    // unreaped. Only the first call does anything, and only once the
    // program was started.
    StillRunning stop_tree() noexcept;
    // Lets the keeper end (what the program left running goes on): the
    // credential files are the caller's to delete from here on. Waits a
    // second at most. Also done when dropped.
    void release() noexcept;
    bool ended() const { return status_.has_value(); }
    // Whether a stop can still be asked for: the program was handed over,
    // no stop was made yet, and its keeper is not known to be gone.
    bool stoppable() const { return started_ && !stopped_ && !lost_; }

private:
    Child(pid_t keeper, platform::Fd pidfd, platform::Fd channel)
        : keeper_(keeper), pidfd_(std::move(pidfd)), channel_(std::move(channel)) {}
    enum class Sent { Done, Gone, Silent, Interrupted };
    // Sends all of `data` by `deadline`, waiting for room as needed.
    Sent send_all(const void* data, std::size_t n, std::chrono::steady_clock::time_point deadline,
                  const CancelToken* interrupt) noexcept;
    Sent send_frame(char word, const void* data, std::size_t n, const CancelToken* interrupt) noexcept;
    void read_reports() noexcept;
    // Until the keeper tells it is in a session of its own, the program's
    // process waiting in qvl's group: kAnswerLimit at most.
    void await_session();
    // Waits up to `limit` for the channel; false when nothing came.
    bool wait_readable(std::chrono::milliseconds limit) const;
    void tell(char word) noexcept;
    // SIGCONT: a keeper stopped from outside would never answer.
    void resume() const noexcept;

    pid_t keeper_ = -1;
    platform::Fd pidfd_;
    platform::Fd channel_;
    char partial_[8] = {};
    std::size_t have_ = 0;
    bool channel_ended_ = false;
    std::optional<int> session_;
    std::optional<int> exec_errno_;
    std::optional<int> status_;
    bool started_ = false;
    bool stopped_ = false;
    bool stop_told_ = false;
    bool lost_ = false;
    pid_t program_ = 0;
    bool own_tree_ = false;  // this keeper's tree is the one set_own_tree knows
    StillRunning left_;
};

// What try_wait throws when the keeper ended without telling the program's
// end: the program got SIGKILL with it, but what it started went to the
// system's reaper, where nothing tells it from other processes.
inline constexpr const char* kKeeperEnded =
    "The program's keeper ended unexpectedly; processes the program started may still run.";

// The time left until `t`, rounded up to whole milliseconds, never negative.
std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point t);

// waitpid status to the shell's exit code: n, or 128+s for a signal.
int exit_code_of_status(int status);

}  // namespace qvl::process_control
