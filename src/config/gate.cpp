/*
 * Takes the locks that keep qvl processes out of each other's way and hands them back as guards
 * that own the locked handles. The gate functions open the lock files, fix one deadline and poll
 * through lock_until, throwing vault_busy when time runs out. Lease locks are a pair taken intent
 * first: an exclusive caller holds the intent file while it waits for the lease file, so new
 * reveals queue behind it.
 */
#include "config/gate.hpp"

#include <algorithm>

#include "error/error.hpp"
#include "fsx/fsx.hpp"
#include "platform/test_pause.hpp"

namespace qvl {

namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigBusy = "Another qvl process is changing the configuration; try again in a moment.";
constexpr const char* kLeaseBusy =
    "A reveal in another qvl process (a terminal or an MCP server) is still running; try again once it finishes.";
constexpr const char* kRevealBusy = "Another qvl process is locking or unlocking the vault; try again in a moment.";

CliError busy(const char* message) { return CliError(ErrorKind::General, "vault_busy", message); }

// Locks both files against one deadline, intent first; both handles are
// closed when the deadline passes or a lock fails.
bool lock_pair(LeaseLockFiles& files, LockMode mode, GateClock::time_point deadline, const CancelToken& cancel) {
    try {
        // The second wait gets only what the first left over: of 60 s, 45 spent on the intent file
        // leave 15 for the lease file.
        if (lock_until(files.intent, mode, deadline, cancel) && lock_until(files.lease, mode, deadline, cancel)) return true;
    } catch (...) {
        files.intent.reset();
        files.lease.reset();
        throw;
    }
    files.intent.reset();
    files.lease.reset();
    return false;
}

// Opens and locks both lease lock files against one deadline. A reveal
// (shared) then lets go of the intent file and keeps the lease file.
LeaseGate hold_pair(const fs::path& dir, std::string_view profile, LockMode mode, std::chrono::milliseconds duration,
                    const CancelToken& cancel, const char* busy_message) {
    LeaseLockFiles files = open_lease_lock_files(dir, profile);
    auto deadline = GateClock::now() + duration;
    if (!lock_pair(files, mode, deadline, cancel)) throw busy(busy_message);
    std::vector<Fd> handles;
    // The intent file goes only once the lease file is held; released earlier, it would let an
    // exclusive caller slip in between. Dropping it lets such a caller queue on the lease file
    // while the reveal runs.
    if (mode == LockMode::Shared) files.intent.reset();
    else handles.push_back(std::move(files.intent));
    handles.push_back(std::move(files.lease));
    return LeaseGate(std::move(handles));
}

}  // namespace

bool try_lock(const Fd& fd, LockMode mode) {
    int err = 0;
    switch (platform::try_lock_file(fd.get(), mode, err)) {
        case platform::LockAttempt::Locked: return true;
        case platform::LockAttempt::Busy: return false;
        // A real failure leaves the switch and throws, so it is not polled as if the lock were
        // busy.
        case platform::LockAttempt::Failed: break;
    }
    throw CliError::general("Cannot lock the lease file: " + platform::IoError(err).text());
}

bool lock_until(const Fd& fd, LockMode mode, GateClock::time_point deadline, const CancelToken& cancel) {
    // The test value can only shorten the wait. It is counted afresh in each call, so a pair of
    // files can use it twice.
    if (const long ms = platform::gate_deadline_for_test(); ms > 0)
        deadline = std::min(deadline, GateClock::now() + std::chrono::milliseconds(ms));
    for (;;) {
        if (cancel.cancelled()) throw interrupted_error(cancel.signal(), "Interrupted.");
        if (try_lock(fd, mode)) return true;
        // Tested after the attempt, so a deadline already past still gets one try. With 60 ms
        // allowed, the tries fall at about 0, 25, 50 and 75 ms.
        if (GateClock::now() >= deadline) return false;
        if (cancel.wait_for(kGatePollInterval)) throw interrupted_error(cancel.signal(), "Interrupted.");
    }
}

LeaseLockFiles open_lease_lock_files(const fs::path& dir, std::string_view profile) {
    fsx::ensure_private_dir(dir);
    std::string p(profile);
    LeaseLockFiles files;
    files.intent = fsx::open_lock_file(dir / ("lease-" + p + ".intent.lock"));
    files.lease = fsx::open_lock_file(dir / ("lease-" + p + ".lock"));
    return files;
}

bool lock_lease_file(const Fd& fd) { return try_lock(fd, LockMode::Exclusive); }

std::optional<LeaseGate> try_lock_lease_now(const fs::path& dir, std::string_view profile) {
    LeaseLockFiles files = open_lease_lock_files(dir, profile);
    // When only the lease file is busy, the intent file is already locked; destroying files on
    // return closes it and frees the lock.
    if (!lock_lease_file(files.intent) || !lock_lease_file(files.lease)) return std::nullopt;
    std::vector<Fd> handles;
    handles.push_back(std::move(files.intent));
    handles.push_back(std::move(files.lease));
    return LeaseGate(std::move(handles));
}

// Loading, changing and saving config.json belong within the life of one returned guard, or a
// change another process saves in between is overwritten.
ConfigGate acquire_config_gate(const fs::path& dir, std::chrono::milliseconds duration, const CancelToken& cancel) {
    fsx::ensure_private_dir(dir);
    Fd fd = fsx::open_lock_file(dir / "config.lock");
    auto deadline = GateClock::now() + duration;
    if (!lock_until(fd, LockMode::Exclusive, deadline, cancel)) throw busy(kConfigBusy);
    return ConfigGate(std::move(fd));
}

LeaseGate acquire_lease_gate(const fs::path& dir, std::string_view profile, std::chrono::milliseconds duration,
                             const CancelToken& cancel) {
    return hold_pair(dir, profile, LockMode::Exclusive, duration, cancel, kLeaseBusy);
}

LeaseGate acquire_reveal_gate(const fs::path& dir, std::string_view profile, std::chrono::milliseconds duration,
                              const CancelToken& cancel) {
    return hold_pair(dir, profile, LockMode::Shared, duration, cancel, kRevealBusy);
}

}  // namespace qvl
