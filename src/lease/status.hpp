#pragma once
// The local state of a profile's leases, from the lease files alone.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvl {

struct SessionContext;

// "locked", "invalid", "revoked", "expired" or "unlocked".
struct LeaseStatus {
    std::string state;
    std::optional<std::string> leaseId;
    std::optional<std::string> expiresAt;
    std::uint64_t leaseExpiresInSeconds = 0;
    bool raw = false;  // no local key in the file (`unlock --raw`, or a tombstone)
};

struct RingLeaseStatus {
    std::string state;
    std::string keyringId;  // from the file name
    std::optional<std::string> keyringLabel;
    std::optional<std::string> teamId;
    std::optional<std::string> teamName;
    std::optional<std::string> leaseId;
    std::optional<std::string> expiresAt;
    std::uint64_t leaseExpiresInSeconds = 0;
    std::optional<std::string> currentGenerationId;
};

// Never fail.
LeaseStatus personal_lease_status(const SessionContext& session);
std::vector<RingLeaseStatus> ring_lease_statuses(const SessionContext& session);

}  // namespace qvl
