#pragma once
// A started program that never outlives its owner: dropping a Child that
// still runs kills it and what it started with SIGKILL and reaps them.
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
    // that waits for the program. Throws "Cannot start the requested program.".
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
    // Unless it already ended: kill_tree_and_reap.
    void kill_and_reap() noexcept;
    // SIGKILL to the program unless it ended and to every other child of this
    // process, reaping them, round after round until none is left; the
    // program's own status is kept. Under a platform::ChildSubreaper that
    // takes everything the program started, wherever it went. Any other
    // child of this process is taken for one of the program's: start none
    // beside it.
    void kill_tree_and_reap() noexcept;
    // Reaps the other children of this process that have ended (the
    // program's descendants coming back under a ChildSubreaper), so none
    // lingers as a zombie while the program runs. Never blocks.
    void reap_returned() noexcept;
    bool ended() const { return status_.has_value(); }

private:
    Child(pid_t pid, platform::Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    // SIGKILL to the program, then waits for it.
    void reap_program() noexcept;
    pid_t pid_ = -1;
    platform::Fd pidfd_;
    std::optional<int> status_;
};

// waitpid status to the shell's exit code: n, or 128+s for a signal.
int exit_code_of_status(int status);

}  // namespace qvl::process_control
