/*
 * Writes a newly obtained lease to disk in place of the previous one, and revokes a new lease that
 * could not be kept. Storing runs under the lease gate: check the lock epoch, record the lease
 * being replaced, collect crash leftovers, write the file, then wipe exports of ended leases. The
 * replaced and leftover leases are returned for the caller to revoke, since storing makes no
 * service call. The revoking half makes one time-limited request and carries its outcome into both
 * the error and the pending warning.
 */
#include "lease/store.hpp"

#include <chrono>
#include <new>

#include "text/output.hpp"
#include "config/session.hpp"
#include "fsx/fsx.hpp"
#include "config/gate.hpp"
#include "exports/wipe.hpp"
#include "config/lock_epoch.hpp"
#include "api/endpoints.hpp"
#include "lease/lock.hpp"
#include "platform/task_set.hpp"

namespace qvl {

namespace {

constexpr auto kOrphanRevokeLimit = std::chrono::seconds(3);

// The text of a failed orphan revoke, or nothing when the lease is gone.
std::optional<std::string> orphan_revoke_call(const api::ApiClient& client, api::Endpoint endpoint,
                                              const std::string& id) {
    // The lambda holds copies, so the request does not depend on this function's arguments should
    // it outlast the wait. Two levels of optional come back: an empty outer one means the time ran
    // out, an empty inner one means the lease is gone.
    auto done = rt::call_with_time_limit(kOrphanRevokeLimit, [client, endpoint, id](const CancelToken& cancel) {
        try {
            api::call_endpoint(client, endpoint, {id}, cancel);
            return std::optional<std::string>();
        } catch (const CliError& e) {
            // These two statuses count as success: there is no lease left to revoke with this
            // token.
            if (e.status == 401 || e.status == 410) return std::optional<std::string>();
            return std::optional<std::string>(e.message);
        }
    });
    if (!done) return "no answer within " + std::to_string(kOrphanRevokeLimit.count()) + " s";
    return std::move(*done);
}

RevokeResult orphan_revoke(const api::ApiClient& client, api::Endpoint endpoint, const std::string& id) {
    // The revocation itself short of memory: what is known is that it did not land.
    std::optional<std::string> failure;
    try {
        failure = orphan_revoke_call(client, endpoint, id);
    } catch (const std::bad_alloc&) {
        failure = std::string(kRevocationOutOfMemory);
    }
    // Members are initialised in order, so success is read before the text is moved away.
    return {!failure, std::move(failure)};
}

constexpr std::string_view kExportsLeftForWantOfMemory =
    "the exports of ended leases were not looked for (out of memory); the next qvl command deletes them";

// The warning is settled before the error grows, which allocates.
CliError unwind_new_lease(CliError error, const api::ApiClient& client, api::Endpoint endpoint, std::string_view what,
                          const std::string& id, const std::string& expiresAt, UntoldWarnings& untold,
                          std::size_t warning) {
    const RevokeResult r = orphan_revoke(client, endpoint, id);
    settle_revocation_warning(untold, warning, r,
                              [&](std::string_view cause) { return orphan_lease_note(what, id, cause, expiresAt); });
    if (r.revoked) return error;
    // `r.error` is set here, because `orphan_revoke` reports failure exactly when it has a text.
    error.message += " " + orphan_lease_note(what, id, *r.error, expiresAt);
    return error;
}

}  // namespace

std::string orphan_lease_note(std::string_view what, const std::string& id, std::string_view reason,
                              const std::string& expiresAt) {
    return "The new " + std::string(what) + " " + clip_text(id, kClipDefault) + " could not be revoked (" +
           std::string(reason) + "); no local copy of it exists, and it expires at " +
           clip_text(expiresAt, kClipDefault) + ".";
}

StoredLease store_unlock_lease(const SessionContext& session, const LeaseFile& lease, std::uint64_t startEpoch,
                               const CancelToken& cancel) {
    LeaseGate gate = acquire_lease_gate(session.configDir, session.profileName, kGateDeadline, cancel);
    // Checked after the gate is taken and while it is held. Checked earlier, a lock could finish
    // between the check and the write, and the lease would reappear after it.
    check_lock_epoch_unchanged(session.configDir, session.profileName, startEpoch);
    const auto path = lease_file_path(session);
    StoredLease out;
    // Must precede the write, which replaces the file and with it the old lease's id, needed to
    // revoke it.
    out.previous = read_lease_summary(path);
    fsx::ensure_private_dir(session.configDir);
    // A deletion that fails here is retried by the next lock.
    std::vector<std::string> leftover_errors;
    out.leftovers = take_leftover_leases(session, leftover_errors);
    // Exports survive for the new lease and for live keyring leases. The previous lease's id is
    // not added, but is handed to the wipe separately.
    std::vector<std::string> kept{lease.leaseId};
    for (auto& id : live_ring_lease_ids(session.configDir, session.profileName)) kept.push_back(std::move(id));
    std::optional<std::string> previous;
    if (out.previous) previous = out.previous->leaseId;
    write_lease_file(path, lease);
    // Stored: a shortage from here on leaves the lease stored, its exports
    // of ended leases to the next command's reconciliation.
    try {
        out.exportWipeFailures =
            exports::wipe_exports_except(session.configDir, session.profileName, kept, previous).failures;
    } catch (const std::bad_alloc&) {
        // Adding the note allocates as well. If that fails too, the note is dropped so that the
        // caller still receives the stored lease and what is to be revoked.
        try {
            out.exportWipeFailures.push_back(std::string(kExportsLeftForWantOfMemory));
        } catch (const std::bad_alloc&) {
        }
    }
    return out;
}

StoredRingLease store_ring_lease(const SessionContext& session, const RingLeaseFile& lease, std::uint64_t startEpoch,
                                 const CancelToken& cancel) {
    LeaseGate gate = acquire_lease_gate(session.configDir, session.profileName, kGateDeadline, cancel);
    check_lock_epoch_unchanged(session.configDir, session.profileName, startEpoch);
    auto path = ring_lease_path(session.configDir, session.profileName, lease.keyringId);
    // A keyring id that yields no path is refused before anything is read, deleted or written.
    if (!path) throw CliError::general("The server returned a malformed keyring id.");
    StoredRingLease out;
    if (auto summary = read_ring_lease_summary(*path)) {
        RingLeaseSummary prev;
        prev.leaseId = summary->leaseId;
        prev.tokenFingerprint = summary->tokenFingerprint;
        // The file was found by this keyring's id, so the id and label of the new lease describe
        // the old one as well.
        prev.keyringId = lease.keyringId;
        prev.keyringLabel = lease.keyringLabel;
        try {
            // The summary does not supply the retired mark here, so a full read is tried. If the
            // file is too damaged for that, `retired` stays false and the old lease is treated as
            // one still to be revoked.
            if (auto strict = read_ring_lease_file(*path)) prev.retired = strict->retired;
        } catch (const CliError&) {
        }
        out.previous = std::move(prev);
    }
    // Copies of this keyring's file that a crash left: revoked by the caller, deleted here.
    try {
        RingLeaseDir dir = open_ring_lease_dir(session.configDir, session.profileName);
        for (const auto& name : dir.leftovers) {
            // Strips one leading character and the last 21 to get the name of the file copied: a
            // leftover of 60 characters is compared by the 38 from index 1. Other keyrings'
            // leftovers are left alone.
            if (name.substr(1, name.size() - 22) != path->filename().string()) continue;
            // The summary is read before the copy is removed, as the copy may hold the last record
            // of that lease id. A copy without a readable summary is removed too.
            if (auto summary = read_ring_lease_summary(dir.file(name))) {
                out.leftovers.push_back(
                    RingLeaseSummary{summary->leaseId, lease.keyringId, lease.keyringLabel, summary->tokenFingerprint, false});
            }
            (void)fsx::remove_file_in(*dir.fd, name);  // a failure is retried by the next lock
        }
    } catch (const CliError&) {
        // the write below reports what is wrong with the directory
    }
    write_ring_lease_file(session.configDir, session.profileName, lease);
    // When the id is unchanged, the exports belong to the lease just stored and must stay. Unlike
    // an unlock, this wipes the exports of the one replaced lease.
    if (out.previous && out.previous->leaseId != lease.leaseId) {
        out.exportWipeFailures =
            exports::wipe_lease_exports(session.configDir, session.profileName, out.previous->leaseId).failures;
    }
    return out;
}

CliError revoke_new_lease(CliError error, const api::ApiClient& client, const api::LeaseCreated& created,
                          UntoldWarnings& untold, std::size_t warning) {
    return unwind_new_lease(std::move(error), client, api::Endpoint::RevokeLease, "lease", created.leaseId,
                            created.expiresAt, untold, warning);
}

CliError revoke_new_ring_lease(CliError error, const api::ApiClient& client, const api::RingLeaseCreated& created,
                               UntoldWarnings& untold, std::size_t warning) {
    // With a malformed id no request is made: the error comes back unextended and the warning
    // stays as it was.
    if (!is_lease_id(created.id)) return error;
    return unwind_new_lease(std::move(error), client, api::Endpoint::RevokeRingLease, "keyring lease", created.id,
                            created.expiresAt, untold, warning);
}

}  // namespace qvl
