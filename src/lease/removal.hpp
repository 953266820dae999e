#pragma once
// The local half of a lock: deleting the profile's lease files, the
// temporary copies a crash left of them, and the exports made under them.
// Used by `lock`, `logout` and a new `login`.
#include <optional>
#include <string>
#include <vector>

#include "lease_files/lease_file.hpp"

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
    std::vector<RingLeaseSummary> ringLeases;     // in file-name order, leftovers after the files
    std::vector<std::string> ringLeaseFileErrors;
    std::vector<std::string> exportWipeFailures;
    std::optional<LeaseSummary> lease;
    std::optional<std::string> leaseFileError;
    // Unlock leases found in temporary copies of the lease file that a
    // crashed unlock left behind (deleted now, still to be revoked).
    std::vector<LeaseSummary> leftoverLeases;
    // A problem above was a refused allocation: the report leads with the shortage.
    bool shortOfMemory = false;
};

// Deletes the unlock lease file, every keyring lease file of the profile,
// their leftover temporary copies, the lock epoch's, and the exports of
// those leases. Never fails: problems are in the result. The caller holds
// the lease gate.
LocalLeaseRemoval remove_local_leases(const SessionContext& session);
// The same into `out`, which keeps what was found before a failure (a
// shortage) cut the removal short: every file deleted has its summary there.
void remove_local_leases(const SessionContext& session, LocalLeaseRemoval& out);

// The unlock leases in leftover temporary copies of the profile's lease
// file, each read and then deleted; failures to delete are appended to
// `errors`. The caller holds the lease gate.
std::vector<LeaseSummary> take_leftover_leases(const SessionContext& session, std::vector<std::string>& errors);

}  // namespace qvl
