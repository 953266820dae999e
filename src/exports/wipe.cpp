/*
 * Deletes the directories that leases exported files into and works out from the disk which leases
 * still own some. A wipe lists a profile's records, picks them by lease id and hands them to
 * wipe_record, which gathers failures in an ExportWipeReport so that one stuck directory does not
 * stop the rest. Profiles, leases and records are read anew on each call. reconcile_exports and
 * wipe_old_lease_exports try for a profile's exclusive gate themselves and wipe nothing there when
 * it is taken; the other wipes rely on the caller holding it.
 */
#include "exports/wipe.hpp"

#include <algorithm>
#include <limits>

#include "config/gate.hpp"
#include "config/session.hpp"
#include "exports/records.hpp"
#include "fsx/fsx.hpp"
#include "lease_files/live_leases.hpp"
#include "lease_files/timestamp.hpp"

namespace qvl::exports {

namespace {

bool kept(const std::vector<std::string>& keep, std::string_view leaseId) {
    return std::find(keep.begin(), keep.end(), leaseId) != keep.end();
}

// shortOfMemory is set here and not cleared again, so one refused allocation among several
// failures still shows in the finished report.
void note_dir_failure(const fs::path& dir, const CliError& e, ExportWipeReport& report) {
    report.failures.push_back(fsx::display(dir) + ": " + e.message);
    if (e.for_lack_of_memory()) report.shortOfMemory = true;
}

// The record's directory first, then the record; a record that cannot be
// read, or whose directory stays, stays too.
void wipe_record(const ExportRecord& rec, ExportWipeReport& report) {
    // Without a path there is nothing to delete, and dropping the record would lose the trace of a
    // directory that may still hold revealed content.
    if (!rec.dir) {
        report.failures.push_back("export record " + fsx::display(rec.recordPath) + " could not be read (" +
                                  rec.reason +
                                  "); the directory it names was not wiped. Fix or inspect the record, then run "
                                  "`qvl lock` again");
        return;
    }
    try {
        wipe_export_dir(*rec.dir, rec.leaseId);
    } catch (const CliError& e) {
        note_dir_failure(*rec.dir, e, report);
        // Leaving here keeps the record, which is what makes the next wipe list this directory
        // again.
        return;
    }
    try {
        fsx::remove_file_if_exists(rec.recordPath);
        // Counted once both removals have succeeded: a directory that goes while its record stays
        // adds 0 to wiped and no failure now, and 1 in the later run that deletes the record.
        ++report.wiped;
    } catch (const CliError&) {
        // The next wipe finds the directory gone and deletes the record then.
    }
}

// Both callers check is_lease_id first, because the id becomes a path component here: an id of
// ".." would satisfy the last-component test in wipe_export_dir.
void wipe_default_lease_export_dir(const fs::path& configDir, std::string_view leaseId, ExportWipeReport& report) {
    const fs::path dir = configDir / "exports" / std::string(leaseId);
    try {
        wipe_export_dir(dir, leaseId);
    } catch (const CliError& e) {
        note_dir_failure(dir, e, report);
    }
}

// Deletes a lease file that nobody needs any more; a failure is left for a
// later run.
void drop_file(const fs::path& path) {
    try {
        fsx::remove_file_if_exists(path);
    } catch (const CliError&) {
        // tried again by the next reconciliation
    }
}

// Retired lease files go: the unlock lease at once, a keyring lease once it
// has expired as well.
void drop_retired_lease_files(const fs::path& configDir, const std::string& profile) {
    const fs::path lease_path = lease_file_path_for(configDir, profile);
    try {
        if (auto lease = read_lease_file(lease_path); lease && lease->retired) drop_file(lease_path);
    } catch (const CliError&) {
        // unreadable: left as it is, for `lock` or a new unlock to replace
    }
    for (const auto& [path, file] : load_ring_lease_files(configDir, profile)) {
        if (file.retired && timestamp_expired(file.expiresAt)) drop_file(path);
    }
}

// Builds the keep list of reconcile_profile. An empty list is a valid answer and means that every
// record of the profile gets wiped.
std::vector<std::string> live_lease_ids(const fs::path& configDir, const std::string& profile) {
    std::vector<std::string> keep;
    if (auto lease = read_live_lease(configDir, profile)) keep.push_back(lease->leaseId);
    for (auto& id : live_ring_lease_ids(configDir, profile)) keep.push_back(std::move(id));
    return keep;
}

// The gate stays in scope until the return, so retiring lease files, reading the live ids and
// wiping all happen under one hold.
unsigned reconcile_profile(const fs::path& configDir, const std::string& profile) {
    std::optional<LeaseGate> gate;
    try {
        gate = try_lock_lease_now(configDir, profile);
    } catch (const CliError&) {
        return 0;  // the lock files cannot be used: not ours to judge now
    }
    if (!gate) return 0;  // another process works on this profile
    drop_retired_lease_files(configDir, profile);
    remove_record_leftovers(configDir, profile);
    // Read after the gate is held: a lease written between an earlier reading and the lock would
    // be missing from keep, and its fresh exports would be deleted.
    const std::vector<std::string> keep = live_lease_ids(configDir, profile);
    ExportWipeReport report;
    for (const auto& rec : list_export_records(configDir, profile)) {
        if (!kept(keep, rec.leaseId)) wipe_record(rec, report);
    }
    // The failure texts in report are dropped; a record whose directory could not be removed is
    // still on disk for the next run.
    return report.wiped;
}

// Matches on the lease id alone, so a record without a usable path still counts as owned by its
// lease.
bool owns_record(const std::vector<ExportRecord>& records, std::string_view leaseId) {
    return std::any_of(records.begin(), records.end(), [&](const ExportRecord& r) { return r.leaseId == leaseId; });
}

// Reads one directory in one of two ways: entry names taken as they are, or, with lease_files, the
// middle part of "lease-{profile}.json". Repeats are left in out for list_profile_dir_names to
// remove.
void collect_profile_names(const fs::path& dir, std::vector<std::string>& out, bool lease_files) {
    // The configuration directory itself may be a link the user made; the
    // directories qvl made inside it may not.
    auto names = fsx::list_dir_names(dir, !lease_files);
    if (!names) return;
    for (const auto& name : names.value()) {
        std::string_view n = name;
        if (lease_files) {
            // "lease-{}.lock" and "lease-{}.intent.lock" do not match.
            if (n.size() < 11 || !n.starts_with("lease-") || !n.ends_with(".json")) continue;
            // The prefix takes 6 characters and the suffix 5, together 11: "lease-work.json" has
            // 15, so 4 are taken from offset 6, giving "work".
            n = n.substr(6, n.size() - 11);
        }
        if (is_profile_dir_name(n)) out.emplace_back(n);
    }
}

}  // namespace

void wipe_export_dir(const fs::path& dir, std::string_view leaseId) {
    // filename() is empty for a path that ends in a separator, so "/x/L1/" is refused for lease id
    // "L1" while "/x/L1" passes.
    if (dir.filename().string() != leaseId) {
        throw CliError::general("Refusing to wipe " + fsx::display(dir) + ": it is not a lease export directory");
    }
    fsx::remove_export_dir(dir);
}

ExportWipeReport wipe_lease_exports(const fs::path& configDir, std::string_view profile, std::string_view leaseId) {
    ExportWipeReport report;
    if (!is_lease_id(leaseId)) return report;
    for (const auto& rec : list_export_records(configDir, profile)) {
        if (rec.leaseId == leaseId) wipe_record(rec, report);
    }
    // Comes after the records so that a default directory with a record is removed and counted
    // through it. What this call removes is not added to wiped.
    wipe_default_lease_export_dir(configDir, leaseId, report);
    return report;
}

ExportWipeReport wipe_exports_except(const fs::path& configDir, std::string_view profile,
                                     const std::vector<std::string>& keep,
                                     const std::optional<std::string>& defaultLease) {
    ExportWipeReport report;
    remove_record_leftovers(configDir, profile);
    for (const auto& rec : list_export_records(configDir, profile)) {
        // With keep {A} and records of A and B, B's directory goes and A's stays.
        if (!kept(keep, rec.leaseId)) wipe_record(rec, report);
    }
    // keep is checked again because the default directory is reached by its id, not through a
    // record that the loop has already filtered.
    if (defaultLease && is_lease_id(*defaultLease) && !kept(keep, *defaultLease)) {
        wipe_default_lease_export_dir(configDir, *defaultLease, report);
    }
    return report;
}

// Profiles are handled one after another, each under its own gate, so a busy one adds 0 and does
// not hold up the others.
unsigned reconcile_exports(const fs::path& configDir) {
    unsigned total = 0;
    for (const auto& profile : list_profile_dir_names(configDir)) total += reconcile_profile(configDir, profile);
    return total;
}

// The caller's gate is released on every path, even with no old leases, so the caller must not
// count on holding it afterwards. Whatever the clean-up manages, the given error comes back.
CliError wipe_old_lease_exports(const SessionContext& session, LeaseGate& gate,
                                const std::vector<std::string>& oldLeaseIds, CliError error) {
    // A shared gate of our own would make the exclusive attempt below fail.
    gate.release();
    if (oldLeaseIds.empty()) return error;
    std::optional<LeaseGate> exclusive;
    try {
        exclusive = try_lock_lease_now(session.configDir, session.profileName);
    } catch (const CliError&) {
        return error;  // clean-up is best effort; reconciliation tries again
    }
    if (!exclusive) return error;
    unsigned total = 0;
    for (const auto& id : oldLeaseIds) total += wipe_lease_exports(session.configDir, session.profileName, id).wiped;
    exclusive->release();
    // total counts directories removed together with their record, so removing an unrecorded
    // default directory leaves the message as it was.
    if (total > 0) {
        error.message += " Files exported under the old lease were deleted; export them again after the user unlocks.";
    }
    return error;
}

std::optional<std::uint64_t> next_export_lease_expiry(const fs::path& configDir) {
    std::optional<std::uint64_t> next;
    for (const auto& profile : list_profile_dir_names(configDir)) {
        // The test is per profile, not per lease: once a profile has a record, its live leases
        // count even if they own none.
        if (list_export_records(configDir, profile).empty()) continue;
        const auto expiries = collect_live_leases(configDir, profile);
        // Skipped before the minimum is taken, so that the starting bound, the largest 64-bit
        // value, cannot pass for an expiry.
        if (expiries.empty()) continue;
        const std::uint64_t left = min_seconds_left(std::numeric_limits<std::uint64_t>::max(), expiries);
        // Two profiles with 300 and 120 seconds left give 120.
        next = next ? std::min(*next, left) : left;
    }
    return next;
}

std::vector<std::pair<std::string, LeaseFile>> export_owning_leases(const fs::path& configDir) {
    std::vector<std::pair<std::string, LeaseFile>> out;
    for (const auto& profile : list_profile_dir_names(configDir)) {
        auto lease = read_live_lease(configDir, profile);
        // The lease is tested first, so records are not listed for a profile without a live unlock
        // lease.
        if (lease && owns_record(list_export_records(configDir, profile), lease->leaseId)) {
            out.emplace_back(profile, std::move(*lease));
        }
    }
    return out;
}

std::vector<std::tuple<std::string, fs::path, RingLeaseFile>> export_owning_ring_leases(const fs::path& configDir) {
    std::vector<std::tuple<std::string, fs::path, RingLeaseFile>> out;
    for (const auto& profile : list_profile_dir_names(configDir)) {
        // Listed once per profile, since several keyring leases may be compared with the same
        // records.
        const auto records = list_export_records(configDir, profile);
        for (auto& [path, file] : load_ring_lease_files(configDir, profile)) {
            if (file.is_live() && owns_record(records, file.leaseId)) out.emplace_back(profile, path, std::move(file));
        }
    }
    return out;
}

// Three places are read because a profile may be present in just one of them: records can remain
// after the lease file is gone, and reconciliation must still find them.
std::vector<std::string> list_profile_dir_names(const fs::path& configDir) {
    std::vector<std::string> names;
    collect_profile_names(configDir / "export-dirs", names, false);
    collect_profile_names(configDir, names, true);
    collect_profile_names(configDir / "ring-leases", names, false);
    // unique removes only neighbouring repeats, so the sort has to come first: "work", "home",
    // "work" becomes "home", "work".
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::vector<fs::path> recorded_export_dirs(const fs::path& configDir) {
    std::vector<fs::path> out;
    for (const auto& profile : list_profile_dir_names(configDir)) {
        for (auto& rec : list_export_records(configDir, profile)) {
            if (rec.dir) out.push_back(std::move(*rec.dir));
        }
    }
    return out;
}

std::vector<fs::path> protected_export_roots(const fs::path& configDir, const std::optional<fs::path>& exportRoot) {
    std::vector<fs::path> candidates{configDir, configDir / "exports"};
    if (exportRoot) candidates.push_back(*exportRoot);
    for (auto& dir : recorded_export_dirs(configDir)) candidates.push_back(std::move(dir));
    std::vector<fs::path> out;
    for (const auto& c : candidates) {
        std::error_code ec;
        // canonical fails for a path that does not exist, which drops that candidate, and resolves
        // links, so the results are real locations. Two candidates that lead to the same place are
        // both kept.
        fs::path canonical = fs::canonical(c, ec);
        if (!ec) out.push_back(std::move(canonical));
    }
    return out;
}

}  // namespace qvl::exports
