#pragma once
// `lock`: delete the profile's local lease state under the lease gate, move
// the lock epoch on, then revoke the leases on the service.
#include <chrono>
#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lease/removal.hpp"
#include "lease/untold.hpp"
#include "platform/cancel.hpp"

namespace qvl {

struct SessionContext;

struct RevokeResult {
    bool revoked = false;
    std::optional<std::string> error;  // absent when revoked
};

// DELETE cli/leases/{id} (cli/ring-leases/{id}) with the session's token.
// Retired leases count as revoked without a request; a lease of another
// CLI token is refused without one; 401 and 410 count as revoked.
RevokeResult revoke_lease(const SessionContext& session, const LeaseSummary& lease,
                          const CancelToken& cancel = CancelToken::none());
RevokeResult revoke_ring_lease(const SessionContext& session, const RingLeaseSummary& lease,
                               const CancelToken& cancel = CancelToken::none());

struct RingLeaseRevocation {
    std::string leaseId;
    std::string keyringId;
    std::string keyringLabel;
    bool serverRevoked = false;
    std::optional<std::string> serverError;
};

// A lease found in a temporary copy of the lease file that a crashed
// unlock left behind; revoked like the lease file's own.
struct LeftoverRevocation {
    std::string leaseId;
    std::optional<std::string> expiresAt;
    bool serverRevoked = false;
    std::optional<std::string> serverError;
};

// The cause a revocation gives when memory ran out (short enough to need none).
inline constexpr std::string_view kRevocationOutOfMemory = "out of memory";

// Once a revocation has run: its warning (`i`, built before it with the
// cause kRevocationOutOfMemory) no longer stands, or it names the cause the
// revocation gave, text(cause).
template <class Text>
void settle_revocation_warning(UntoldWarnings& untold, std::size_t i, const RevokeResult& r, Text text) {
    if (r.revoked) return untold.stand(i, false);
    if (!r.error || *r.error == kRevocationOutOfMemory) return;
    try {
        untold.restate(i, text(*r.error));
    } catch (const std::bad_alloc&) {
        // The warning built before the step stands.
    }
}

// The warnings of revocations that failed, as `lock` and `logout` give them:
// each names its cause and says the lease stays valid on the server.
std::string lease_not_revoked_text(std::string_view cause, const std::optional<std::string>& expiresAt);
std::string leftover_not_revoked_text(std::string_view leaseId, std::string_view cause,
                                      const std::optional<std::string>& expiresAt);
std::string ring_not_revoked_text(std::string_view keyringName, std::string_view cause);
// "\"{label}\"" (clipped to 64) or "keyring {id}".
std::string keyring_display_name(std::string_view keyringId, std::string_view keyringLabel);
std::string keyring_display_name(const RingLeaseRevocation& ring);

// The outcome of a lock, fields in their printed order.
struct LockReport {
    bool hadLease = false;
    bool serverRevoked = false;
    std::optional<std::string> leaseId;
    std::optional<std::string> expiresAt;
    std::optional<std::string> serverError;
    std::optional<std::string> leaseFileError;
    std::vector<std::string> exportWipeFailures;
    bool revealInFlight = false;
    std::vector<RingLeaseRevocation> ringLeases;
    std::vector<std::string> ringLeaseFileErrors;
    std::optional<std::string> lockEpochError;
    std::vector<LeftoverRevocation> leftoverLeases;
    // A local problem above was a refused allocation: the report leads with the shortage.
    bool shortOfMemory = false;
    bool complete = false;
};

inline constexpr std::chrono::milliseconds kLockDeadline{60000};

// The error of an interrupt while the gate is awaited: nothing was touched.
inline constexpr std::string_view kLockInterruptedAtGate =
    "Interrupted while waiting for another qvl process; nothing was changed.";
// serverError of a revocation that an interrupt cut short or kept from starting.
inline constexpr std::string_view kRevocationInterrupted = "the revocation was interrupted";

// Throws only when the gate cannot be taken ("vault_busy" after the
// deadline, a lock-file error, or `cancel` while waiting); everything later
// lands in the report. A reveal still holding the lease file at the deadline
// is not waited for. Once the gate is held, `cancel` only stops the service
// calls: the local deletion and the epoch bump always complete.
// `untold`, when given, gets the warning of each revocation, standing until
// it is seen to land (from the local deletion until each lease deleted has
// its own, a general one stands in), for the caller to tell should a
// shortage cut the lock, or the report after it, short.
LockReport lock_vault(const SessionContext& session, std::chrono::milliseconds deadline = kLockDeadline,
                      const CancelToken& cancel = CancelToken::none(), UntoldWarnings* untold = nullptr);

// The report as `lock --json` and the MCP lock tool give it: every field in
// order, optional texts null (lease) or left out (failures), empty lists and
// a false revealInFlight left out. Made as the JSON kind the caller holds:
// a conversion between the two kinds copies the tree, and a copy cut short
// by memory is freed the library's way, allocating inside a destructor.
template <class J = nlohmann::ordered_json>
J lock_report_json(const LockReport& r);
extern template nlohmann::ordered_json lock_report_json(const LockReport& r);
extern template nlohmann::json lock_report_json(const LockReport& r);

}  // namespace qvl
