/*
 * Locks a profile: its local lease files are deleted first, then the server is asked to revoke the
 * leases they named, and the outcome can be rendered as JSON. lock_vault takes the intent lock,
 * then the lease lock, runs the removal, moves the lock epoch on and lets both locks go before it
 * makes a service call. The personal, leftover and keyring revocations pass through one helper
 * that turns their outcome into a RevokeResult. Each result goes both into the LockReport and into
 * the UntoldWarnings list, where warnings are matched to leases by index, so both must be walked
 * in the same order.
 */
#include "lease/lock.hpp"

#include <new>

#include "api/endpoints.hpp"
#include "config/session.hpp"
#include "error/error.hpp"
#include "fsx/entries.hpp"
#include "fsx/fsx.hpp"
#include "text/output.hpp"
#include "config/gate.hpp"
#include "config/lock_epoch.hpp"
#include "config/token_seal.hpp"

namespace qvl {

namespace {

// Hands a failed request back as a value, so that the loops in lock_vault go on to the next lease.
// The retired test comes first: such a lease needs neither a profile nor a matching token.
RevokeResult revoke(const SessionContext& session, api::Endpoint endpoint, const std::string& leaseId,
                    const std::optional<std::string>& fingerprint, bool retired, const char* other_token,
                    const CancelToken& cancel) {
    if (retired) return {true, std::nullopt};
    const Profile* profile = nullptr;
    try {
        profile = &session.require_profile();
    } catch (const CliError& e) {
        return {false, e.message};
    }
    try {
        // Compared before the client is made, so a lease of another token ends here with
        // other_token as its error and no request.
        if (!fingerprint_matches(fingerprint, profile->token.view())) return {false, other_token};
        auto client = api::ApiClient::create(profile->server, profile->token.view());
        api::call_endpoint(client, endpoint, {leaseId}, cancel);
        return {true, std::nullopt};
    } catch (const CliError& e) {
        // A 410 therefore gives {true, nothing} and takes the lease's warning down, while a status
        // such as 500 falls through to {false, message} and the warning is restated with that
        // message.
        if (e.status == 401 || e.status == 410) return {true, std::nullopt};
        // A cancelled token sends nothing; one cut short may or may not have landed.
        if (e.kind == ErrorKind::Interrupted) return {false, std::string(kRevocationInterrupted)};
        return {false, e.message};
    } catch (const std::bad_alloc&) {
        // Short enough to be kept without memory.
        return {false, std::string(kRevocationOutOfMemory)};
    }
}

// Starts with the full stop that ends the caller's sentence, so the texts below must stop without
// one.
constexpr std::string_view kCliTokenAdvice =
    ". If this device may be compromised, revoke the CLI token in Account Security.";

// Stands from the local deletion until each lease it deleted has its own warning.
constexpr std::string_view kLeasesMayStayValid =
    "A lease this lock deleted locally may not have been revoked on the server; it stays valid on the server until "
    "it expires. If this device may be compromised, revoke the CLI token in Account Security.";

// Temporary copies of config.json and token.key that a crashed login or
// logout left. Their writers hold the configuration gate; when another qvl
// process holds it now, its own save removes them.
void remove_config_leftovers(const SessionContext& session) {
    try {
        // A zero wait means one try at the gate. A CliError, a busy gate included, ends the
        // cleanup quietly, because these copies have no field in the report.
        ConfigGate gate = acquire_config_gate(session.configDir, std::chrono::milliseconds(0));
        (void)fsx::remove_temp_siblings(session.configDir / kConfigFileName);
        (void)fsx::remove_temp_siblings(session.configDir / kTokenKeyFileName);
    } catch (const CliError&) {
    }
}

// Thrown when the intent lock is not had by the deadline, a point at which no lease file has been
// deleted yet.
CliError lock_busy() {
    return CliError(ErrorKind::General, "vault_busy",
                    "Another qvl process is unlocking, locking or logging in to this profile; nothing was changed. "
                    "Try again once it finishes.");
}

}  // namespace

// With the cause "out of memory" and no expiry this reads "(out of memory); it stays valid on the
// server until it expires", followed by the token advice.
std::string lease_not_revoked_text(std::string_view cause, const std::optional<std::string>& expiresAt) {
    return "The server could not revoke the lease (" + std::string(cause) + "); it stays valid on the server until " +
           expiresAt.value_or("it expires") + std::string(kCliTokenAdvice);
}

// The id and the expiry were read from a leftover temporary file, so both are clipped before they
// are printed.
std::string leftover_not_revoked_text(std::string_view leaseId, std::string_view cause,
                                      const std::optional<std::string>& expiresAt) {
    return "The server could not revoke the lease " + clip_text(leaseId, kClipDefault) +
           " left behind by an interrupted unlock (" + std::string(cause) +
           "); its local copy was deleted, and it stays valid on the server until " +
           clip_text(expiresAt.value_or("it expires"), kClipDefault) + std::string(kCliTokenAdvice);
}

// Takes no expiry, so the wording is always "until it expires". The name goes in as given; callers
// here pass the result of keyring_display_name, which brings its own quotes.
std::string ring_not_revoked_text(std::string_view keyringName, std::string_view cause) {
    return "Revocation of the team vault key lease for " + std::string(keyringName) + " could not be confirmed (" +
           std::string(cause) + "); it may remain valid on the server until it expires" + std::string(kCliTokenAdvice);
}

std::string keyring_display_name(std::string_view keyringId, std::string_view keyringLabel) {
    if (!keyringLabel.empty()) return "\"" + clip_text(keyringLabel, kClipLabel) + "\"";
    return "keyring " + std::string(keyringId);
}

std::string keyring_display_name(const RingLeaseRevocation& ring) {
    return keyring_display_name(ring.keyringId, ring.keyringLabel);
}

RevokeResult revoke_lease(const SessionContext& session, const LeaseSummary& lease, const CancelToken& cancel) {
    return revoke(session, api::Endpoint::RevokeLease, lease.leaseId, lease.tokenFingerprint, lease.retired,
                  "the lease was created by a different CLI token, which this one cannot revoke", cancel);
}

RevokeResult revoke_ring_lease(const SessionContext& session, const RingLeaseSummary& lease,
                               const CancelToken& cancel) {
    return revoke(session, api::Endpoint::RevokeRingLease, lease.leaseId, lease.tokenFingerprint, lease.retired,
                  "the keyring lease was created by a different CLI token, which this one cannot revoke", cancel);
}

LockReport lock_vault(const SessionContext& session, std::chrono::milliseconds deadline, const CancelToken& cancel,
                      UntoldWarnings* told_by_caller) {
    // Stands in when the caller passes no list, so the code below can add and settle warnings
    // without testing for null.
    UntoldWarnings own;
    UntoldWarnings& untold = told_by_caller != nullptr ? *told_by_caller : own;
    LockReport report;
    std::optional<LeaseLockFiles> gate;
    bool have_dir = true;
    try {
        fsx::ensure_private_dir(session.configDir);
    } catch (const CliError&) {
        // A directory that exists but cannot be made private is still an error, since it may hold
        // leases that must be deleted.
        if (fsx::entry_kind(session.configDir) != fsx::EntryKind::Missing) throw;
        // Nothing there and nothing can be made: no local state to guard.
        have_dir = false;
    }
    if (have_dir) {
        gate = open_lease_lock_files(session.configDir, session.profileName);
        // One point in time serves both locks. With the default 60 seconds, an intent lock that
        // took 45 leaves the lease lock at most 15.
        const auto until = GateClock::now() + deadline;
        try {
            if (!lock_until(gate->intent, LockMode::Exclusive, until, cancel)) throw lock_busy();
            // Unlike the intent lock above, a timeout here is no error: the deletion goes ahead
            // and the report says so through revealInFlight.
            if (!lock_until(gate->lease, LockMode::Exclusive, until, cancel)) {
                // A reveal still holds the lease file; go on holding the intent file alone.
                gate->lease.reset();
                report.revealInFlight = true;
            }
        } catch (CliError& e) {
            // The exception is caught by reference, so the bare throw below carries the new
            // message along with its kind.
            if (e.kind == ErrorKind::Interrupted) e.message = kLockInterruptedAtGate;
            throw;
        }
    }

    // From here the local half runs to its end whatever arrives: the token is
    // only consulted by the service calls that follow it. Nothing in it may
    // stop the revocations that follow, whatever a damaged file does.

    // Before anything is deleted: a shortage from here on still warns.
    const std::size_t general = untold.add(std::string(kLeasesMayStayValid));
    LocalLeaseRemoval removal;
    try {
        // Uses the overload that fills a struct owned here. With the returning one, a throw
        // halfway would lose the ids already read, and those leases could not be revoked.
        remove_local_leases(session, removal);
    } catch (const std::exception& e) {
        // The summaries read before the failure are kept; say what stopped the rest.
        if (caused_by_memory(e)) removal.shortOfMemory = true;
        removal.leaseFileError = fsx::display(session.configDir) + ": " + failure_text(e) + " (delete the lease files by hand)";
    }
    report.shortOfMemory = removal.shortOfMemory;
    if (gate) {
        try {
            report.lockEpochError = bump_lock_epoch_or_warn(session, &report.shortOfMemory);
        } catch (const std::exception& e) {
            if (caused_by_memory(e)) report.shortOfMemory = true;
            report.lockEpochError = failure_text(e);
        }
        remove_config_leftovers(session);
        // Dropped before the first service call, so that a slow server does not keep other qvl
        // processes waiting.
        gate.reset();
    }

    // Each lease deleted gets its own warning before any revocation, in the
    // order they are revoked; then the general one gives way.
    const std::size_t first = untold.size();
    // The warnings are built with this cause in advance, because after a shortage there may be no
    // memory to build them. settle_revocation_warning leaves the text alone when the revocation
    // reports the same cause.
    const auto memory = kRevocationOutOfMemory;
    if (removal.lease) (void)untold.add(lease_not_revoked_text(memory, removal.lease->expiresAt));
    for (const auto& leftover : removal.leftoverLeases)
        (void)untold.add(leftover_not_revoked_text(leftover.leaseId, memory, leftover.expiresAt));
    for (const auto& ring : removal.ringLeases)
        (void)untold.add(ring_not_revoked_text(keyring_display_name(ring.keyringId, ring.keyringLabel), memory));
    // If one of the additions above throws, this is not reached and the general warning still
    // stands for the caller.
    untold.stand(general, false);

    std::size_t next = first;
    report.leaseFileError = removal.leaseFileError;
    report.exportWipeFailures = removal.exportWipeFailures;
    report.ringLeaseFileErrors = removal.ringLeaseFileErrors;
    if (removal.lease) {
        report.hadLease = true;
        report.leaseId = removal.lease->leaseId;
        report.expiresAt = removal.lease->expiresAt;
        RevokeResult r = revoke_lease(session, *removal.lease, cancel);
        // next moves on whether or not the revocation worked; skipping it once would settle every
        // later result against the wrong lease.
        settle_revocation_warning(untold, next++, r, [&](std::string_view cause) {
            return lease_not_revoked_text(cause, removal.lease->expiresAt);
        });
        report.serverRevoked = r.revoked;
        report.serverError = r.error;
    }
    // Having had no lease counts as revoked, so locking an already locked vault can still be
    // complete.
    bool all_revoked = !report.hadLease || report.serverRevoked;
    for (const auto& leftover : removal.leftoverLeases) {
        RevokeResult r = revoke_lease(session, leftover, cancel);
        settle_revocation_warning(untold, next++, r, [&](std::string_view cause) {
            return leftover_not_revoked_text(leftover.leaseId, cause, leftover.expiresAt);
        });
        all_revoked = all_revoked && r.revoked;
        // Recorded after the warning is settled, so an allocation refused here leaves a warning
        // that already tells the true outcome.
        report.leftoverLeases.push_back({leftover.leaseId, leftover.expiresAt, r.revoked, r.error});
    }
    for (const auto& ring : removal.ringLeases) {
        RevokeResult r = revoke_ring_lease(session, ring, cancel);
        settle_revocation_warning(untold, next++, r, [&](std::string_view cause) {
            return ring_not_revoked_text(keyring_display_name(ring.keyringId, ring.keyringLabel), cause);
        });
        all_revoked = all_revoked && r.revoked;
        report.ringLeases.push_back({ring.leaseId, ring.keyringId, ring.keyringLabel, r.revoked, r.error});
    }
    // Covers more than serverRevoked, which speaks for the main lease alone: with that lease
    // revoked and one keyring refused, serverRevoked is true and complete is false. A reveal in
    // flight does not count against it.
    report.complete = all_revoked && !report.leaseFileError && report.exportWipeFailures.empty() &&
                      report.ringLeaseFileErrors.empty() && !report.lockEpochError;
    return report;
}

// The order of the assignments is the printed order for ordered_json; plain json sorts its keys. A
// lock that found nothing and had no failures gives hadLease false, serverRevoked false, leaseId
// null, expiresAt null and complete true. shortOfMemory is not written.
template <class J>
J lock_report_json(const LockReport& r) {
    J o = J::object();
    auto text_or_null = [](const std::optional<std::string>& t) { return t ? J(*t) : nullptr; };
    o["hadLease"] = r.hadLease;
    o["serverRevoked"] = r.serverRevoked;
    o["leaseId"] = text_or_null(r.leaseId);
    o["expiresAt"] = text_or_null(r.expiresAt);
    if (r.serverError) o["serverError"] = *r.serverError;
    if (r.leaseFileError) o["leaseFileError"] = *r.leaseFileError;
    if (!r.exportWipeFailures.empty()) o["exportWipeFailures"] = r.exportWipeFailures;
    if (r.revealInFlight) o["revealInFlight"] = true;
    if (!r.ringLeases.empty()) {
        J rings = J::array();
        for (const auto& ring : r.ringLeases) {
            J e = J::object();
            e["leaseId"] = ring.leaseId;
            e["keyringId"] = ring.keyringId;
            if (!ring.keyringLabel.empty()) e["keyringLabel"] = ring.keyringLabel;
            e["serverRevoked"] = ring.serverRevoked;
            if (ring.serverError) e["serverError"] = *ring.serverError;
            // Moved rather than copied, which spares a second allocation of the whole element.
            rings.push_back(std::move(e));
        }
        o["ringLeases"] = std::move(rings);
    }
    if (!r.ringLeaseFileErrors.empty()) o["ringLeaseFileErrors"] = r.ringLeaseFileErrors;
    if (r.lockEpochError) o["lockEpochError"] = *r.lockEpochError;
    if (!r.leftoverLeases.empty()) {
        J list = J::array();
        for (const auto& l : r.leftoverLeases) {
            J e = J::object();
            e["leaseId"] = l.leaseId;
            e["expiresAt"] = text_or_null(l.expiresAt);
            e["serverRevoked"] = l.serverRevoked;
            if (l.serverError) e["serverError"] = *l.serverError;
            list.push_back(std::move(e));
        }
        o["leftoverLeases"] = std::move(list);
    }
    o["complete"] = r.complete;
    return o;
}

// These two match the extern template declarations in the header; as the body lives here, another
// JSON kind would need its own line to link.
template nlohmann::ordered_json lock_report_json(const LockReport& r);
template nlohmann::json lock_report_json(const LockReport& r);

}  // namespace qvl
