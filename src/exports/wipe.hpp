#pragma once
// Wiping lease export directories, reconciling them with the leases on disk,
// and the questions the MCP server asks about exports.
//
// Only a directory named by an export record of the profile, whose last
// component is the record's lease id, is ever removed; a link in its place is
// removed as a link. A directory goes first, then its record. What cannot be
// removed stays and is tried again by the next wipe.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "lease_files/lease_file.hpp"
#include "lease_files/ring_lease_file.hpp"

namespace qvl {

class LeaseGate;
struct SessionContext;

namespace exports {

namespace fs = std::filesystem;

struct ExportWipeReport {
    unsigned wiped = 0;                 // directories removed together with their record
    std::vector<std::string> failures;  // texts, in the order met
    bool shortOfMemory = false;         // a failure above was a refused allocation
};

// Removes one recorded lease export directory. Throws "Refusing to wipe {}:
// it is not a lease export directory" unless dir's last component is leaseId,
// and the refusals and I/O errors of the checked removal.
void wipe_export_dir(const fs::path& dir, std::string_view leaseId);

// The callers below hold the profile's lease gate (or its lock files).
// Every recorded directory of one lease, then `{config}/exports/{leaseId}`.
// A malformed lease id touches nothing.
ExportWipeReport wipe_lease_exports(const fs::path& configDir, std::string_view profile, std::string_view leaseId);
// Every recorded directory whose lease is not kept, then the default
// directory of defaultLease unless it is kept; what killed writers of
// records left goes too.
ExportWipeReport wipe_exports_except(const fs::path& configDir, std::string_view profile,
                                     const std::vector<std::string>& keep,
                                     const std::optional<std::string>& defaultLease);

// For every profile on disk whose lease gate is free right now: retires lease
// files nobody needs, removes what killed writers of export records left,
// and wipes the exports of leases that are not live.
// Gives the number of directories wiped. Never fails, reports nothing.
unsigned reconcile_exports(const fs::path& configDir);

// After a reveal found ended leases: releases the caller's (shared) gate,
// then, when the exclusive gate is free, wipes the exports of those leases.
// Gives error, its message extended when something was wiped.
CliError wipe_old_lease_exports(const SessionContext& session, LeaseGate& gate,
                                const std::vector<std::string>& oldLeaseIds, CliError error);

// ---- the MCP server's questions ------------------------------------------------
// Whole seconds until the earliest expiry among the live leases of the
// profiles that have export records; nothing when there is none.
std::optional<std::uint64_t> next_export_lease_expiry(const fs::path& configDir);
// Every live unlock lease that owns at least one export record.
std::vector<std::pair<std::string, LeaseFile>> export_owning_leases(const fs::path& configDir);
// Every live keyring lease that owns at least one export record.
std::vector<std::tuple<std::string, fs::path, RingLeaseFile>> export_owning_ring_leases(const fs::path& configDir);
// Profile names found under export-dirs, as lease-{profile}.json and under
// ring-leases; sorted by bytes, without repeats.
std::vector<std::string> list_profile_dir_names(const fs::path& configDir);
// The directory of every readable export record of every profile.
std::vector<fs::path> recorded_export_dirs(const fs::path& configDir);
// The canonical forms of the configuration directory, `{config}/exports`, the
// export root (when given) and every recorded directory, where they exist.
std::vector<fs::path> protected_export_roots(const fs::path& configDir, const std::optional<fs::path>& exportRoot);

}  // namespace exports
}  // namespace qvl
