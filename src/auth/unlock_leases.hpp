#pragma once
// The lease steps of an unlock: the signed-in account, the team lookup of a
// keyring unlock, storing the new lease under the lease gate, revoking the
// lease it replaced, and revoking a new lease that never reached the disk.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/lease_calls.hpp"
#include "api/records.hpp"
#include "config/session.hpp"
#include "lease/lease_file.hpp"
#include "lease/removal.hpp"
#include "platform/cancel.hpp"
#include "ring_lease/ring_lease_file.hpp"

namespace qvl::auth {

// The session's profile brought up to date from GET cli/whoami.
Profile fetch_whoami(const SessionContext& session, const api::ApiClient& client);

std::vector<api::Team> fetch_teams(const api::ApiClient& client);
// The one team whose id equals the text, or whose slug or name equals it
// ignoring ASCII case; usage errors for none or several.
api::Team resolve_team(const std::vector<api::Team>& teams, const std::string& text);

struct StoredUnlock {
    std::optional<LeaseSummary> previous;
    std::vector<std::string> exportWipeFailures;
};
struct StoredRing {
    std::optional<RingLeaseSummary> previous;
    std::vector<std::string> exportWipeFailures;
};

// Under the lease gate (60 s): the lock epoch must be unchanged; then the
// file is written and the replaced lease's exports are wiped.
StoredUnlock store_unlock_lease(const SessionContext& session, const LeaseFile& file, std::uint64_t epoch,
                                const CancelToken& cancel);
StoredRing store_ring_lease(const SessionContext& session, const RingLeaseFile& file, std::uint64_t epoch,
                            const CancelToken& cancel);

struct RevokeOutcome {
    bool revoked = false;
    std::optional<std::string> reason;
};
RevokeOutcome revoke_lease(const api::ApiClient& client, const LeaseSummary& previous, std::string_view token,
                           const CancelToken& cancel);
RevokeOutcome revoke_ring_lease(const api::ApiClient& client, const RingLeaseSummary& previous,
                                std::string_view token, const CancelToken& cancel);

// One DELETE within 3 seconds; when it fails the error's message says so.
CliError revoke_new_lease(CliError error, const api::ApiClient& client, const api::LeaseCreated& created);
CliError revoke_new_ring_lease(CliError error, const api::ApiClient& client, const api::RingLeaseCreated& created);

}  // namespace qvl::auth
