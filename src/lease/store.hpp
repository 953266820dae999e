#pragma once
// Storing the lease of a finished unlock under the exclusive lease gate,
// and revoking a lease that the service created but that never reached
// the disk.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/lease_calls.hpp"
#include "error/error.hpp"
#include "lease_files/lease_file.hpp"
#include "lease/removal.hpp"
#include "lease/untold.hpp"
#include "platform/cancel.hpp"
#include "lease_files/ring_lease_file.hpp"

namespace qvl {

struct SessionContext;

struct StoredLease {
    std::optional<LeaseSummary> previous;
    // Leases of temporary copies of the lease file that a crashed unlock left
    // behind; deleted now, to be revoked like the previous lease.
    std::vector<LeaseSummary> leftovers;
    std::vector<std::string> exportWipeFailures;
};

struct StoredRingLease {
    std::optional<RingLeaseSummary> previous;
    // Keyring leases of temporary copies of the file that a crash left behind.
    std::vector<RingLeaseSummary> leftovers;
    std::vector<std::string> exportWipeFailures;
};

// Both take the lease gate exclusively (60 s) and refuse with
// "unlock_superseded_by_lock" when the lock epoch moved since `startEpoch`.
StoredLease store_unlock_lease(const SessionContext& session, const LeaseFile& lease, std::uint64_t startEpoch,
                               const CancelToken& cancel = CancelToken::none());
StoredRingLease store_ring_lease(const SessionContext& session, const RingLeaseFile& lease, std::uint64_t startEpoch,
                                 const CancelToken& cancel = CancelToken::none());

// One DELETE of the new lease, bounded by 3 seconds; the given error comes
// back, its message extended when the lease could not be revoked (a
// shortage in the revocation included). Its warning that it could not be
// revoked (`warning` of `untold`, built with kRevocationOutOfMemory) follows
// the outcome: it stands no more once the lease is revoked, and names the
// cause the revocation gave otherwise.
CliError revoke_new_lease(CliError error, const api::ApiClient& client, const api::LeaseCreated& created,
                          UntoldWarnings& untold, std::size_t warning);
CliError revoke_new_ring_lease(CliError error, const api::ApiClient& client, const api::RingLeaseCreated& created,
                               UntoldWarnings& untold, std::size_t warning);
// What that extension says: "The new {what} {id} could not be revoked ({reason}); no local copy of it
// exists, and it expires at {expiresAt}."
std::string orphan_lease_note(std::string_view what, const std::string& id, std::string_view reason,
                              const std::string& expiresAt);

}  // namespace qvl
