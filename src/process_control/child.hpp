#pragma once
// A started program that never outlives its owner: dropping a Child that
// still runs kills it and what it started with SIGKILL and reaps them,
// within about a second.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/secure.hpp"

namespace qvl::process_control {

// The program's path: a word with "/" as it is, else the first executable
// regular file named `program` in the PATH of `env` ("NAME=VALUE" entries;
// an empty PATH element is the current directory). Absent when none.
std::optional<std::string> find_program(const std::string& program, const std::vector<SecretString>& env);

class Child {
public:
    // Starts argv[0] (looked up with find_program) with exactly `env`,
    // inheriting stdin, stdout and stderr and qvl's process group. A signal
    // ignored when qvl started stays ignored (platform::ignored_at_start),
    // every other one gets its default disposition, and none is blocked;
    // descriptors above 2 are closed. The program gets SIGKILL when the calling thread
    // ends, so a qvl killed outright takes it along: call this on the thread
    // that waits for the program. SIGCHLD goes back to its default first
    // (platform::keep_child_statuses), and the children this process has
    // already are noted: they are not the program's. Throws "Cannot start
    // the requested program.".
    static Child spawn(const std::vector<std::string>& argv, const std::vector<SecretString>& env);

    Child(Child&& o) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // A descriptor that becomes readable when the program ends, or -1 when
    // the kernel offers none (then poll with try_wait).
    int exit_fd() const { return pidfd_.get(); }
    // The exit status once ended (reaped here): n for exit(n), 128+s for a
    // signal s. Never blocks.
    std::optional<int> try_wait();
    // Waits up to `limit` for the end.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    // Waits without a limit.
    int wait();
    // Unless it already ended or was stopped: kill_tree_and_reap.
    void kill_and_reap() noexcept;
    // SIGKILL to the program unless it ended and to every other child of this
    // process but those it had before the program started, reaping them,
    // round after round until none is left; the program's own status is
    // kept. Under a platform::ChildSubreaper that takes everything the
    // program started, wherever it went. Any child started beside the
    // program is taken for one of the program's: start none. Ends about a
    // second after the first round whatever is left (a process this one may
    // not signal, one stuck in the kernel): those are named in one warning
    // line on stderr and returned, still running and unreaped. Only the
    // first call does anything.
    std::vector<pid_t> kill_tree_and_reap() noexcept;
    // Reaps the other children of this process that have ended (the
    // program's descendants coming back under a ChildSubreaper, and those it
    // had before, which are forgotten then), so none lingers as a zombie
    // while the program runs. Never blocks.
    void reap_returned() noexcept;
    bool ended() const { return status_.has_value(); }

private:
    Child(pid_t pid, platform::Fd pidfd, std::optional<std::vector<pid_t>> before)
        : pid_(pid), pidfd_(std::move(pidfd)), before_(std::move(before)) {}
    bool had_before(pid_t pid) const;
    std::vector<pid_t> stop_tree(std::chrono::steady_clock::time_point deadline);
    std::vector<pid_t> stop_program_only(std::chrono::steady_clock::time_point deadline) noexcept;
    pid_t pid_ = -1;
    platform::Fd pidfd_;
    std::optional<int> status_;
    // The children this process had before the program started and has not
    // reaped since (their pids cannot name anything else); absent when they
    // could not be listed, and then only the program is signalled.
    std::optional<std::vector<pid_t>> before_;
    bool stopped_ = false;
};

// waitpid status to the shell's exit code: n, or 128+s for a signal.
int exit_code_of_status(int status);

}  // namespace qvl::process_control
