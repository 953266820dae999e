#include "lease/lock.hpp"

#include <new>

#include "api/endpoints.hpp"
#include "config/session.hpp"
#include "error/error.hpp"
#include "fsx/entries.hpp"
#include "fsx/fsx.hpp"
#include "config/gate.hpp"
#include "config/lock_epoch.hpp"
#include "config/token_seal.hpp"

namespace qvl {

namespace {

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
    if (!fingerprint_matches(fingerprint, profile->token.view())) return {false, other_token};
    try {
        auto client = api::ApiClient::create(profile->server, profile->token.view());
        api::call_endpoint(client, endpoint, {leaseId}, cancel);
        return {true, std::nullopt};
    } catch (const CliError& e) {
        if (e.status == 401 || e.status == 410) return {true, std::nullopt};
        // A cancelled token sends nothing; one cut short may or may not have landed.
        if (e.kind == ErrorKind::Interrupted) return {false, std::string(kRevocationInterrupted)};
        return {false, e.message};
    }
}

// Temporary copies of config.json and token.key that a crashed login or
// logout left. Their writers hold the configuration gate; when another qvl
// process holds it now, its own save removes them.
void remove_config_leftovers(const SessionContext& session) {
    try {
        ConfigGate gate = acquire_config_gate(session.configDir, std::chrono::milliseconds(0));
        (void)fsx::remove_temp_siblings(session.configDir / kConfigFileName);
        (void)fsx::remove_temp_siblings(session.configDir / kTokenKeyFileName);
    } catch (const CliError&) {
    }
}

CliError lock_busy() {
    return CliError(ErrorKind::General, "vault_busy",
                    "Another qvl process is unlocking, locking or logging in to this profile; nothing was changed. "
                    "Try again once it finishes.");
}

}  // namespace

RevokeResult revoke_lease(const SessionContext& session, const LeaseSummary& lease, const CancelToken& cancel) {
    return revoke(session, api::Endpoint::RevokeLease, lease.leaseId, lease.tokenFingerprint, lease.retired,
                  "the lease was created by a different CLI token, which this one cannot revoke", cancel);
}

RevokeResult revoke_ring_lease(const SessionContext& session, const RingLeaseSummary& lease,
                               const CancelToken& cancel) {
    return revoke(session, api::Endpoint::RevokeRingLease, lease.leaseId, lease.tokenFingerprint, lease.retired,
                  "the keyring lease was created by a different CLI token, which this one cannot revoke", cancel);
}

LockReport lock_vault(const SessionContext& session, std::chrono::milliseconds deadline, const CancelToken& cancel) {
    LockReport report;
    std::optional<LeaseLockFiles> gate;
    bool have_dir = true;
    try {
        fsx::ensure_private_dir(session.configDir);
    } catch (const CliError&) {
        if (fsx::entry_kind(session.configDir) != fsx::EntryKind::Missing) throw;
        // Nothing there and nothing can be made: no local state to guard.
        have_dir = false;
    }
    if (have_dir) {
        gate = open_lease_lock_files(session.configDir, session.profileName);
        const auto until = GateClock::now() + deadline;
        try {
            if (!lock_until(gate->intent, LockMode::Exclusive, until, cancel)) throw lock_busy();
            if (!lock_until(gate->lease, LockMode::Exclusive, until, cancel)) {
                // A reveal still holds the lease file; go on holding the intent file alone.
                gate->lease.reset();
                report.revealInFlight = true;
            }
        } catch (CliError& e) {
            if (e.kind == ErrorKind::Interrupted) e.message = kLockInterruptedAtGate;
            throw;
        }
    }

    // From here the local half runs to its end whatever arrives: the token is
    // only consulted by the service calls that follow it. Nothing in it may
    // stop the revocations that follow, whatever a damaged file does.

    LocalLeaseRemoval removal;
    try {
        removal = remove_local_leases(session);
    } catch (const std::exception& e) {
        // The summaries read before the failure are kept; say what stopped the rest.
        removal.leaseFileError = fsx::display(session.configDir) + ": " + failure_text(e) + " (delete the lease files by hand)";
    }
    if (gate) {
        try {
            report.lockEpochError = bump_lock_epoch_or_warn(session);
        } catch (const std::exception& e) {
            report.lockEpochError = failure_text(e);
        }
        remove_config_leftovers(session);
        gate.reset();
    }

    report.leaseFileError = removal.leaseFileError;
    report.exportWipeFailures = removal.exportWipeFailures;
    report.ringLeaseFileErrors = removal.ringLeaseFileErrors;
    if (removal.lease) {
        report.hadLease = true;
        report.leaseId = removal.lease->leaseId;
        report.expiresAt = removal.lease->expiresAt;
        RevokeResult r = revoke_lease(session, *removal.lease, cancel);
        report.serverRevoked = r.revoked;
        report.serverError = r.error;
    }
    bool all_revoked = !report.hadLease || report.serverRevoked;
    for (const auto& leftover : removal.leftoverLeases) {
        RevokeResult r = revoke_lease(session, leftover, cancel);
        all_revoked = all_revoked && r.revoked;
        report.leftoverLeases.push_back({leftover.leaseId, leftover.expiresAt, r.revoked, r.error});
    }
    for (const auto& ring : removal.ringLeases) {
        RevokeResult r = revoke_ring_lease(session, ring, cancel);
        all_revoked = all_revoked && r.revoked;
        report.ringLeases.push_back({ring.leaseId, ring.keyringId, ring.keyringLabel, r.revoked, r.error});
    }
    report.complete = all_revoked && !report.leaseFileError && report.exportWipeFailures.empty() &&
                      report.ringLeaseFileErrors.empty() && !report.lockEpochError;
    return report;
}

nlohmann::ordered_json lock_report_json(const LockReport& r) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    auto text_or_null = [](const std::optional<std::string>& t) { return t ? nlohmann::ordered_json(*t) : nullptr; };
    o["hadLease"] = r.hadLease;
    o["serverRevoked"] = r.serverRevoked;
    o["leaseId"] = text_or_null(r.leaseId);
    o["expiresAt"] = text_or_null(r.expiresAt);
    if (r.serverError) o["serverError"] = *r.serverError;
    if (r.leaseFileError) o["leaseFileError"] = *r.leaseFileError;
    if (!r.exportWipeFailures.empty()) o["exportWipeFailures"] = r.exportWipeFailures;
    if (r.revealInFlight) o["revealInFlight"] = true;
    if (!r.ringLeases.empty()) {
        nlohmann::ordered_json rings = nlohmann::ordered_json::array();
        for (const auto& ring : r.ringLeases) {
            nlohmann::ordered_json e = nlohmann::ordered_json::object();
            e["leaseId"] = ring.leaseId;
            e["keyringId"] = ring.keyringId;
            if (!ring.keyringLabel.empty()) e["keyringLabel"] = ring.keyringLabel;
            e["serverRevoked"] = ring.serverRevoked;
            if (ring.serverError) e["serverError"] = *ring.serverError;
            rings.push_back(std::move(e));
        }
        o["ringLeases"] = std::move(rings);
    }
    if (!r.ringLeaseFileErrors.empty()) o["ringLeaseFileErrors"] = r.ringLeaseFileErrors;
    if (r.lockEpochError) o["lockEpochError"] = *r.lockEpochError;
    if (!r.leftoverLeases.empty()) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& l : r.leftoverLeases) {
            nlohmann::ordered_json e = nlohmann::ordered_json::object();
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

}  // namespace qvl
