#pragma once
// Whether the leases a running operation depends on are still alive: the
// clock and the lease files (lease_files/live_leases.hpp), then the service's
// word on each lease. Also the session's account refresh and the session of
// an MCP tool call. Nothing here writes a file or prints.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/client.hpp"
#include "config/session.hpp"
#include "error/error.hpp"
#include "lease/open.hpp"
#include "lease_files/live_leases.hpp"
#include "platform/cancel.hpp"

namespace qvl {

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

// The status request of check_lease_status in the caller's thread, with no
// limit of its own: for a caller that bounds it by cancelling `cancel` (a
// cancelled request is a failure).
LeaseCheck ask_lease_status(LeaseKind kind, const std::string& leaseId, const api::ApiClient& client,
                            const CancelToken& cancel);

// GET cli/leases/{id}/status or cli/ring-leases/{id}/status, abandoned after
// `limit`. 401, 403 and 410 end the lease; 404 and "cli_route_denied" mean a
// service without status checks. Throws the interrupted error of `cancel`.
LeaseCheck check_lease_status(LeaseKind kind, std::string leaseId, api::ApiClient client,
                              const CancelToken& cancel = CancelToken::none(),
                              std::chrono::milliseconds limit = kLeaseStatusLimit);

// "An unlock lease ended while the program was running." (locked) and
// "Cannot complete lease status checks.", as the checks below give them.
LeaseEnded ended_while_running();
CliError lost_check_error();

// The answers of one round of status checks, one per lease (none: lost),
// together: the first Ended; else, once the clock and the files say the
// leases are still there, the first failure ("Cannot complete lease status
// checks." for a lost one), or the first shortage of memory among them; else
// Live.
LeaseCheck lease_round_verdict(const LeaseWatch& watch, std::vector<std::optional<LeaseCheck>> answers);

// Clock and files, then one status check per lease side by side, then clock
// and files again. The first Ended answer returns at once and cancels the
// other checks; otherwise the first failure to finish is kept, or the first
// shortage of memory. Throws only the interrupted error of `cancel`.
LeaseCheck check_leases_live(const LeaseWatch& watch, const api::ApiClient& client,
                             const CancelToken& cancel = CancelToken::none(),
                             std::chrono::milliseconds limit = kLeaseStatusLimit);

// GET cli/whoami; the session's profile (same server and token) refreshed
// from the answer, in memory only. On failure the session is unchanged.
Profile fetch_whoami(SessionContext& session, const api::ApiClient& client,
                     const CancelToken& cancel = CancelToken::none());

// The session of one MCP tool call, from the server's configuration
// directory and the profile it was started with (if any).
SessionContext resolve_mcp_session(const std::filesystem::path& configDir, const std::optional<std::string>& profile);

}  // namespace qvl
