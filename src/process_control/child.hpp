#pragma once
// A started program and its keeper (keeper.hpp), the one process of qvl's
// own that stands between: qvl watches nothing but the keeper, and never
// waits for it without a limit. Dropping a Child whose program still runs
// stops the program's whole tree.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/secure.hpp"

namespace qvl::process_control {

// The paths an exec of `program` tries, in order: a word with "/" as it is,
// else `program` in each directory of the PATH of `env` ("NAME=VALUE"
// entries; an empty element is the current directory).
std::vector<std::string> program_candidates(const std::string& program, const std::vector<SecretString>& env);

// What a stop left running: how many, and the pids of the first ones.
struct StillRunning {
    int count = 0;
    std::vector<pid_t> pids;
};

// "warning: N processes of the program could not be stopped and still run:
// PIDS." (or the singular) on stderr; nothing when none is left.
void warn_still_running(const StillRunning& left) noexcept;

class Child {
public:
    // Forks the keeper, which starts argv[0] (program_candidates) with
    // exactly `env`, inheriting stdin, stdout, stderr and qvl's process
    // group and terminal; a signal ignored when qvl started stays ignored
    // (platform::ignored_at_start), every other one gets its default
    // disposition, none is blocked, and descriptors above 2 are closed. The
    // program gets SIGKILL if its keeper ends. Returns at once: the exec's
    // outcome comes later (try_wait), so a stalled exec holds nothing up.
    // `files` are the credential files that the keeper deletes when qvl is
    // gone without stopping it. SIGCHLD goes back to its default first
    // (platform::keep_child_statuses). Throws "Cannot start the requested
    // program." when the keeper cannot be started.
    static Child spawn(const std::vector<std::string>& argv, const std::vector<SecretString>& env,
                       const std::vector<std::filesystem::path>& files);

    Child(Child&& o) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    ~Child();

    pid_t keeper() const { return keeper_; }
    // Readable whenever the keeper has something to report.
    int report_fd() const { return channel_.get(); }
    // Whether the program's exec has been reported done.
    bool started() const { return exec_errno_ == 0; }
    // The exit status once the program ended: n for exit(n), 128+s for a
    // signal s. Throws "Cannot start the requested program." when its exec
    // failed and "Cannot wait for the program." when the keeper ended
    // without telling. Never blocks.
    std::optional<int> try_wait();
    // Waits up to `limit` for the end.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    // Waits without a limit.
    int wait();
    // SIGKILL to the program unless it ended and to everything it started,
    // wherever it went, through the keeper: about a second at most, then
    // what still runs (a process qvl may not signal, one stuck in the
    // kernel) is returned, unreaped. Only the first call does anything.
    StillRunning stop_tree() noexcept;
    // Lets the keeper end (what the program left running goes on): the
    // credential files are the caller's to delete from here on. Waits a
    // second at most. Also done when dropped.
    void release() noexcept;
    bool ended() const { return status_.has_value(); }

private:
    Child(pid_t keeper, platform::Fd pidfd, platform::Fd channel)
        : keeper_(keeper), pidfd_(std::move(pidfd)), channel_(std::move(channel)) {}
    void read_reports() noexcept;
    // Waits up to `limit` for the channel; false when nothing came.
    bool wait_readable(std::chrono::milliseconds limit) const;
    void tell(char word) noexcept;

    pid_t keeper_ = -1;
    platform::Fd pidfd_;
    platform::Fd channel_;
    char partial_[8] = {};
    std::size_t have_ = 0;
    bool channel_ended_ = false;
    std::optional<int> exec_errno_;
    std::optional<int> status_;
    bool stopped_ = false;
    bool stop_told_ = false;
    StillRunning left_;
};

// The time left until `t`, rounded up to whole milliseconds, never negative.
std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point t);

// waitpid status to the shell's exit code: n, or 128+s for a signal.
int exit_code_of_status(int status);

}  // namespace qvl::process_control
