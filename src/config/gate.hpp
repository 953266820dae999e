#pragma once
// Cross-process gates: whole-file locks on small lock files in the
// configuration directory, polled every 25 ms up to the caller's deadline.
//
// Locks are flock(2) locks, which belong to the open file description: two
// handles conflict even inside one process, so two MCP tool calls exclude
// each other like two processes do. Closing a handle (dropping its guard)
// releases its lock; so does the end of the process.
//
// The waits are synchronous; run them on the blocking pool. An interrupt of
// the CancelToken ends a wait with interrupted_error (the token's signal,
// message "Interrupted.").
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/files.hpp"

namespace qvl {

using platform::Fd;
using platform::LockMode;

inline constexpr std::chrono::milliseconds kGatePollInterval{25};
inline constexpr std::chrono::seconds kGateDeadline{60};

using GateClock = std::chrono::steady_clock;

// One attempt at a lock that never waits: true when locked, false when
// another handle holds a conflicting lock; any other failure is code "error"
// "Cannot lock the lease file: {}".
bool try_lock(const Fd& fd, LockMode mode);

// Polls try_lock every 25 ms until `deadline`: true when locked, false when
// still busy at the deadline. At least one attempt is made, and the attempt
// after the last wait may succeed past the deadline.
bool lock_until(const Fd& fd, LockMode mode, GateClock::time_point deadline,
                const CancelToken& cancel = CancelToken::none());

// The configuration gate: config.lock, exclusive.
class ConfigGate {
public:
    explicit ConfigGate(Fd fd) : fd_(std::move(fd)) {}

private:
    Fd fd_;
};

// A held lease gate: the locked handles in the order intent, lease (a reveal
// keeps only the lease handle).
class LeaseGate {
public:
    LeaseGate() = default;
    explicit LeaseGate(std::vector<Fd> handles) : handles_(std::move(handles)) {}
    // Closes every handle, which releases the locks.
    void release() { handles_.clear(); }
    bool held() const { return !handles_.empty(); }

private:
    std::vector<Fd> handles_;
};

// The two open (not yet locked) lock files of a profile.
struct LeaseLockFiles {
    Fd intent;  // lease-{profile}.intent.lock
    Fd lease;   // lease-{profile}.lock
};

// ensure_dir on the configuration directory, then opens (creating) the
// intent file and the lease file. Throws CliError.
LeaseLockFiles open_lease_lock_files(const std::filesystem::path& dir, std::string_view profile);
// One exclusive attempt on one lock file (see try_lock).
bool lock_lease_file(const Fd& fd);
// Both lease lock files exclusively without waiting; nothing when either is
// busy. Background clean-up uses it and skips its work when busy.
std::optional<LeaseGate> try_lock_lease_now(const std::filesystem::path& dir, std::string_view profile);

// Throws "vault_busy" "Another qvl process is changing the configuration; try
// again in a moment." at the deadline.
ConfigGate acquire_config_gate(const std::filesystem::path& dir, std::chrono::milliseconds duration,
                               const CancelToken& cancel = CancelToken::none());
// Both lease lock files exclusively, against one deadline. Throws
// "vault_busy" "A reveal in another qvl process (a terminal or an MCP server)
// is still running; try again once it finishes." at the deadline.
LeaseGate acquire_lease_gate(const std::filesystem::path& dir, std::string_view profile,
                             std::chrono::milliseconds duration, const CancelToken& cancel = CancelToken::none());

// The shared hold of a reveal: both files shared, intent first, against one
// deadline; then the intent file is closed and the gate keeps the lease file.
// Throws "vault_busy" "Another qvl process is locking or unlocking the vault;
// try again in a moment." at the deadline.
LeaseGate acquire_reveal_gate(const std::filesystem::path& dir, std::string_view profile,
                              std::chrono::milliseconds duration, const CancelToken& cancel = CancelToken::none());

}  // namespace qvl
