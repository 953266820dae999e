/*
 * Deletes a profile's lease files, with the temporary copies an interrupted write left, and wipes
 * the exports tied to them. Each file is read for its lease id before it is deleted, since the
 * caller needs that id to revoke the lease afterwards. remove_local_leases goes through the main
 * file, the leftovers, the keyring files and then the exports, adding to one LocalLeaseRemoval. A
 * file that cannot be deleted becomes a text in that struct and the work goes on with the next.
 */
#include "lease/removal.hpp"

#include "config/lock_epoch.hpp"
#include "config/session.hpp"
#include "error/error.hpp"
#include "fsx/fsx.hpp"
#include "exports/wipe.hpp"
#include "lease_files/ring_lease_file.hpp"

namespace qvl {

namespace {

std::string delete_by_hand(const std::filesystem::path& path, const std::string& why) {
    return fsx::display(path) + ": " + why + " (delete it by hand)";
}

// A system call's failure as a text; a refused allocation is noted as well.
std::string io_problem(int err, bool& short_of_memory) {
    CliError e = CliError::from_io_errno(err);
    if (e.for_lack_of_memory()) short_of_memory = true;
    return std::move(e.message);
}

// Deletes one file of an open directory; a failure becomes a "delete it by hand" text.
std::optional<std::string> remove_in(const fsx::Fd& dir, const std::filesystem::path& path, bool& short_of_memory) {
    if (int e = fsx::remove_file_in(dir, path.filename().string()); e != 0) {
        return delete_by_hand(path, io_problem(e, short_of_memory));
    }
    return std::nullopt;
}

// Reads the file twice. The strict read supplies the label and the retired flag; the summary
// supplies the id and fingerprint. When the strict read fails but the summary works, the lease is
// still listed for revocation, with an empty label and retired false.
void remove_ring_file(const RingLeaseDir& dir, const std::string& name, const std::string& keyringId,
                      LocalLeaseRemoval& out) {
    const fsx::FileRef file = dir.file(name);
    std::optional<RingLeaseFile> strict;
    try {
        strict = read_ring_lease_file(file);
    } catch (const CliError&) {
    }
    if (auto summary = read_ring_lease_summary(file)) {
        RingLeaseSummary s;
        s.leaseId = summary->leaseId;
        s.tokenFingerprint = summary->tokenFingerprint;
        s.keyringId = keyringId;
        if (strict) {
            s.keyringLabel = strict->keyringLabel;
            s.retired = strict->retired;
        }
        out.ringLeases.push_back(std::move(s));
    }
    // Runs even when neither read worked, so a damaged file goes too. A failed deletion leaves the
    // summary in place, and the lease can still be revoked.
    if (auto error = remove_in(*dir.fd, file.path, out.shortOfMemory)) out.ringLeaseFileErrors.push_back(std::move(*error));
}

void remove_ring_leases(const SessionContext& session, LocalLeaseRemoval& out) {
    RingLeaseDir dir;
    try {
        dir = open_ring_lease_dir(session.configDir, session.profileName);
    } catch (const CliError& e) {
        out.ringLeaseFileErrors.push_back(e.message);
        if (e.for_lack_of_memory()) out.shortOfMemory = true;
        return;
    }
    if (!dir.fd) return;
    for (const auto& name : dir.names) remove_ring_file(dir, name, keyring_id_from_file_name(dir.path / name), out);
    // ".{keyringId}.json.{16 hex}.tmp": the keyring id is the part before ".json".
    for (const auto& name : dir.leftovers) {
        // The 22 is the leading dot plus the 21 characters after ".json": a dot, 16 hex digits and
        // ".tmp". For ".abc.json.0123456789abcdef.tmp", 30 long, substr(1, 8) gives "abc.json",
        // the name the helper expects.
        remove_ring_file(dir, name, keyring_id_from_file_name(name.substr(1, name.size() - 22)), out);
    }
}

}  // namespace

namespace {

void take_leftover_leases(const SessionContext& session, std::vector<LeaseSummary>& out,
                          std::vector<std::string>& errors, bool& short_of_memory) {
    auto opened = fsx::open_dir_nofollow(session.configDir);
    if (!opened) return;
    const fsx::Fd dir = opened.take();
    // One listing serves both passes below, the lease file's copies and the lock epoch's.
    auto names = fsx::list_dir(dir);
    if (!names) {
        errors.push_back(fsx::display(session.configDir) + ": " + io_problem(names.error().code, short_of_memory));
        return;
    }
    const std::string target = lease_file_path(session).filename().string();
    for (const auto& name : fsx::own_temp_siblings(dir, names.value(), target)) {
        const fsx::FileRef file(dir, session.configDir / name);
        // A copy cut off too early to give a summary adds no lease, but is deleted all the same.
        if (auto summary = read_lease_summary(file)) out.push_back(std::move(*summary));
        if (auto error = remove_in(dir, file.path, short_of_memory)) errors.push_back(std::move(*error));
    }
    // Temporary copies of the epoch file name no lease, so they are deleted without being read.
    const std::string epoch = lock_epoch_path(session.configDir, session.profileName).filename().string();
    for (const auto& name : fsx::own_temp_siblings(dir, names.value(), epoch)) {
        if (auto error = remove_in(dir, session.configDir / name, short_of_memory)) errors.push_back(std::move(*error));
    }
}

}  // namespace

// Gives up the memory flag; a caller of this form sees a shortage only as a text in errors.
std::vector<LeaseSummary> take_leftover_leases(const SessionContext& session, std::vector<std::string>& errors) {
    std::vector<LeaseSummary> out;
    bool short_of_memory = false;
    take_leftover_leases(session, out, errors, short_of_memory);
    return out;
}

LocalLeaseRemoval remove_local_leases(const SessionContext& session) {
    LocalLeaseRemoval out;
    remove_local_leases(session, out);
    return out;
}

void remove_local_leases(const SessionContext& session, LocalLeaseRemoval& out) {
    const auto lease_path = lease_file_path(session);
    // Must come before the deletion: afterwards the id and fingerprint are gone, and the lease
    // could not be revoked.
    out.lease = read_lease_summary(lease_path);
    try {
        fsx::remove_file_if_exists(lease_path);
    } catch (const CliError& e) {
        out.leaseFileError = delete_by_hand(lease_path, e.message);
        if (e.for_lack_of_memory()) out.shortOfMemory = true;
    }
    std::vector<std::string> leftover_errors;
    take_leftover_leases(session, out.leftoverLeases, leftover_errors, out.shortOfMemory);
    // Joins onto an earlier failure instead of replacing it, so failures "a" and "b" read "a; b".
    for (auto& e : leftover_errors) out.leaseFileError = out.leaseFileError ? *out.leaseFileError + "; " + e : e;

    remove_ring_leases(session, out);

    std::optional<std::string> previous;
    if (out.lease) previous = out.lease->leaseId;
    // Adds each wipe's failures to the list and only ever sets the memory flag, so a later clean
    // wipe does not hide an earlier shortage.
    auto take = [&](exports::ExportWipeReport report) {
        out.exportWipeFailures.insert(out.exportWipeFailures.end(), report.failures.begin(), report.failures.end());
        if (report.shortOfMemory) out.shortOfMemory = true;
    };
    take(exports::wipe_exports_except(session.configDir, session.profileName, {}, previous));
    // Leftover and keyring leases have ids of their own, so their exports are wiped lease by
    // lease.
    for (const auto& leftover : out.leftoverLeases)
        take(exports::wipe_lease_exports(session.configDir, session.profileName, leftover.leaseId));
    for (const auto& ring : out.ringLeases)
        take(exports::wipe_lease_exports(session.configDir, session.profileName, ring.leaseId));
}

}  // namespace qvl
