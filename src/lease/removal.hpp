#pragma once
// The local half of a lock: deleting the profile's lease files and the
// exports made under them. Used by `lock`, `logout` and a new `login`.
#include <optional>
#include <string>
#include <vector>

#include "lease/lease_file.hpp"

namespace qvl {

struct SessionContext;

// What revoking a keyring lease needs of its file.
struct RingLeaseSummary {
    std::string leaseId;
    std::string keyringId;
    std::string keyringLabel;  // may be empty
    std::optional<std::string> tokenFingerprint;
    bool retired = false;
};

struct LocalLeaseRemoval {
    std::vector<RingLeaseSummary> ringLeases;     // in file-name order
    std::vector<std::string> ringLeaseFileErrors;
    std::vector<std::string> exportWipeFailures;
    std::optional<LeaseSummary> lease;
    std::optional<std::string> leaseFileError;
};

// Deletes the unlock lease file, every keyring lease file of the profile and
// the exports of those leases. Never fails: problems are in the result.
// The caller holds the lease gate.
LocalLeaseRemoval remove_local_leases(const SessionContext& session);

}  // namespace qvl
