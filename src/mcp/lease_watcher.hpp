#pragma once
// The MCP server's background task that keeps decrypted exports from
// outliving their leases: it wipes exports whose lease ended locally at
// every pass and, at most every 30 seconds, asks the service about each
// lease that still owns exports, wiping them once the service says the lease
// is gone or refuses the token. It never waits for a lock held elsewhere.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "api/endpoints.hpp"
#include "platform/cancel.hpp"

namespace qvl::mcp {

class LeaseWatcher {
public:
    // Starts the task with its own copy of the configuration directory, on
    // a pool thread of its own; where none can be started it runs once one
    // is free, and a stderr line says so.
    explicit LeaseWatcher(std::filesystem::path config_dir);
    // Does not abort: after a failed start the task ends with the process.
    ~LeaseWatcher() = default;
    LeaseWatcher(const LeaseWatcher&) = delete;
    LeaseWatcher& operator=(const LeaseWatcher&) = delete;

    // Ends the task at its next wait (a pause or a status request); file work
    // under way runs to its end.
    void abort() { stop_.cancel(); }

private:
    CancelToken stop_;
};

inline constexpr std::chrono::seconds kWatchInterval{30};

// The pause before a pass: one second past the earliest expiry of a lease
// that owns exports, at most 30 seconds.
std::chrono::seconds watcher_pause(std::optional<std::uint64_t> seconds_to_next_expiry);

// The watcher's rounds until `stop`: waits what `next_pause` gives, then runs
// `pass`. An exception from either is reported on stderr ("qvl mcp: the lease
// watcher failed: {}") once per distinct message, and the rounds go on (after
// kWatchInterval when the pause could not be worked out).
void watch_rounds(const CancelToken& stop, const std::function<std::chrono::seconds()>& next_pause,
                  const std::function<void()>& pass);

// One lease as the status check sees it.
struct WatchedLease {
    api::Endpoint status;  // LeaseStatus or RingLeaseStatus
    std::string leaseId;
    std::string server;
    std::string userId;
    std::function<bool(std::string_view token)> tokenMatches;
};

enum class LeaseCheckOutcome { Keep, Gone, TokenRejected };

// Asks the service about the lease with the profile's own login, only when
// that login is the one the lease was made with; anything but 410 (Gone) or
// 401 (TokenRejected) keeps the lease. Never fails.
LeaseCheckOutcome watcher_lease_status(const std::filesystem::path& dir, const std::string& profile,
                                       const WatchedLease& lease, const CancelToken& cancel);

// Leases whose exports were wiped cleanly; never asked about again.
using HandledLeases = std::unordered_set<std::string>;

// Wipes the lease's exports, reporting each failure on stderr; a clean wipe
// marks the lease handled. Gives the number of directories wiped.
unsigned wipe_ended_lease_exports(const std::filesystem::path& dir, const std::string& profile,
                                  const std::string& leaseId, HandledLeases& handled);

// One round of status checks over the leases that own exports, unlock leases
// first; a lease whose lock files are busy is left for the next round. Gives
// the number of directories wiped.
unsigned check_export_leases(const std::filesystem::path& dir, HandledLeases& handled, const CancelToken& cancel);

}  // namespace qvl::mcp
