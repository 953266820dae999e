#pragma once
// Whether the leases a running operation depends on are still alive: the
// clock and the lease files, then the service's word on each lease. Also the
// small lease reads of the session and the MCP lease watcher. Nothing here
// writes a file or prints.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/client.hpp"
#include "config/session.hpp"
#include "error/error.hpp"
#include "lease/lease_file.hpp"
#include "lease/open.hpp"
#include "platform/cancel.hpp"

namespace qvl {

// The leases a long operation depends on, and their expiry times.
struct LeaseWatch {
    std::vector<LeaseRef> leases;
    std::vector<std::string> expiries;
};

struct LeaseLive {};
// The lease is over: expired, replaced, retired or deleted locally, or the
// service says it is gone.
struct LeaseEnded {
    CliError error;
};
// The service could not confirm the lease.
struct LeaseFailed {
    CliError error;
};
using LeaseCheck = std::variant<LeaseLive, LeaseEnded, LeaseFailed>;

inline constexpr std::chrono::milliseconds kLeaseStatusLimit{10000};

// Every expiry ahead and every lease file still holding its lease; no
// network. Never fails.
bool leases_locally_live(const LeaseWatch& watch);

// GET cli/leases/{id}/status or cli/ring-leases/{id}/status, abandoned after
// `limit`. 401, 403 and 410 end the lease; 404 and "cli_route_denied" mean a
// service without status checks. Throws the interrupted error of `cancel`.
LeaseCheck check_lease_status(LeaseKind kind, std::string leaseId, api::ApiClient client,
                              const CancelToken& cancel = CancelToken::none(),
                              std::chrono::milliseconds limit = kLeaseStatusLimit);

// Clock and files, then one status check per lease side by side, then clock
// and files again. The first Ended answer returns at once and cancels the
// other checks; otherwise the first failure to finish is kept. Throws only
// the interrupted error of `cancel`.
LeaseCheck check_leases_live(const LeaseWatch& watch, const api::ApiClient& client,
                             const CancelToken& cancel = CancelToken::none(),
                             std::chrono::milliseconds limit = kLeaseStatusLimit);

// The smallest whole number of seconds left among `start` and the expiries;
// an expiry that has passed or does not parse gives 0.
std::uint64_t min_seconds_left(std::uint64_t start, const std::vector<std::string>& expiries);

// The profile's unlock lease file when it reads, is not retired and has not
// expired. Never fails.
std::optional<LeaseFile> read_live_lease(const std::filesystem::path& configDir, std::string_view profile);

// The expiry texts of the profile's live leases: the unlock lease first, then
// the keyring leases in listing order. Never fails.
std::vector<std::string> collect_live_leases(const std::filesystem::path& configDir, std::string_view profile);

// GET cli/whoami; the session's profile (same server and token) refreshed
// from the answer, in memory only. On failure the session is unchanged.
Profile fetch_whoami(SessionContext& session, const api::ApiClient& client,
                     const CancelToken& cancel = CancelToken::none());

// The session of one MCP tool call, from the server's configuration
// directory and the profile it was started with (if any).
SessionContext resolve_mcp_session(const std::filesystem::path& configDir, const std::optional<std::string>& profile);

}  // namespace qvl
