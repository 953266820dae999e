// Saving a sign-in: the new profile under both gates, the local unlock state
// of the replaced login cleared, and the replaced login retired on the service.
#include <chrono>
#include <utility>

#include "api/endpoints.hpp"
#include "auth/sign_in.hpp"
#include "config/session.hpp"
#include "config/gate.hpp"
#include "lease/lock.hpp"
#include "lease/removal.hpp"
#include "config/lock_epoch.hpp"
#include "text/output.hpp"

namespace qvl {

namespace {

// A revocation after an interrupt must not keep the person waiting long.
api::Timing short_timing() {
    api::Timing t;
    t.connect_timeout = std::chrono::milliseconds(1500);
    t.response_timeout = std::chrono::milliseconds(1500);
    t.stall_timeout = std::chrono::milliseconds(1500);
    return t;
}

PreviousToken revoke_previous_token(const SessionContext& session, const Profile& replaced,
                                    const std::optional<LeaseSummary>& lease, const CancelToken& cancel) {
    PreviousToken out{replaced.server, replaced.tokenId, false, std::nullopt};
    if (replaced.tokenUnreadable) {
        out.error = "its stored copy cannot be read: " + *replaced.tokenUnreadable;
        return out;
    }
    std::optional<api::ApiClient> client;
    try {
        client = api::ApiClient::create(replaced.server, replaced.token.view());
    } catch (const CliError& e) {
        out.error = e.message;
        return out;
    }
    if (lease) {
        // Revoked with the replaced token, which made it; retired leases and
        // those of another token are skipped. The outcome does not change the login.
        SessionContext old = session;
        old.profile = replaced;
        old.fromEnv = false;
        (void)revoke_lease(old, *lease, cancel);
    }
    try {
        api::call_endpoint(*client, api::Endpoint::CliToken, {}, cancel);
        out.revoked = true;
    } catch (const CliError& e) {
        if (e.status == 401) out.revoked = true;
        else out.error = e.message;
    }
    return out;
}

}  // namespace

CliError revoke_unsaved_token(const Profile& profile, CliError error) {
    const bool hurry = error.kind == ErrorKind::Interrupted;
    std::string failure;
    try {
        auto client = api::ApiClient::create(profile.server, profile.token.view(), hurry ? short_timing() : api::Timing{});
        api::call_endpoint(client, api::Endpoint::CliToken, {});
        return error;
    } catch (const CliError& e) {
        if (e.status == 401 || e.status == 410) return error;
        failure = e.message;
    }
    error.message += " The approved CLI token (id " + profile.tokenId + ") could not be revoked (" + failure +
                     "); revoke it under Account Security \u2192 CLI access.";
    return error;
}

LoginOutcome save_login(const SessionContext& session, Profile profile, const CancelToken& cancel,
                        UntoldWarnings* untold) {
    const auto& dir = session.configDir;
    // Built now, while memory is there; standing once the save is made.
    UntoldWarnings unused;
    UntoldWarnings& told = untold ? *untold : unused;
    const std::size_t saved =
        told.add("The login was saved locally before memory ran out: the new CLI token " +
                     clip_text(profile.tokenId, kClipDefault) + " stays valid until " +
                     clip_text(profile.expiresAt, kClipDefault) + ".",
                 false);
    const std::size_t unsaved =
        told.add("The new CLI token " + clip_text(profile.tokenId, kClipDefault) +
                 " may not have been revoked; it stays valid until " + clip_text(profile.expiresAt, kClipDefault) +
                 ". Revoke it under Account Security \u2192 CLI access.");
    const std::size_t previous = told.add(
        "The previous CLI token of this profile may not have been revoked; it stays valid until it expires. Revoke "
        "it under Account Security \u2192 CLI access.",
        false);
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kGateDeadline);
    std::optional<Profile> replaced;
    LocalLeaseRemoval removal;
    std::optional<std::string> epoch_warning;
    {
        std::optional<LeaseGate> lease_gate;
        try {
            lease_gate = acquire_lease_gate(dir, session.profileName, limit, cancel);
            ConfigGate config_gate = acquire_config_gate(dir, limit, cancel);
            Config config = load_config(dir);
            if (auto it = config.profiles.find(session.profileName); it != config.profiles.end())
                replaced = std::move(it->second);
            config.profiles[session.profileName] = profile;
            if (!config.currentProfile) config.currentProfile = session.profileName;
            save_config(dir, config);
            told.stand(unsaved, false);
            told.stand(saved, true);
            told.stand(previous, replaced.has_value());
        } catch (CliError& e) {
            lease_gate.reset();
            if (e.kind == ErrorKind::Interrupted) e.message = kLoginInterrupted;
            CliError told_error = revoke_unsaved_token(profile, std::move(e));
            // It tells the revocation's outcome itself.
            told.stand(unsaved, false);
            throw told_error;
        }
        removal = remove_local_leases(session);
        epoch_warning = bump_lock_epoch_or_warn(session);
    }

    LoginOutcome outcome;
    for (auto& f : removal.exportWipeFailures) outcome.cleanupFailures.push_back(std::move(f));
    if (removal.leaseFileError) outcome.cleanupFailures.push_back(std::move(*removal.leaseFileError));
    for (auto& f : removal.ringLeaseFileErrors) outcome.cleanupFailures.push_back(std::move(f));
    if (epoch_warning) outcome.cleanupFailures.push_back(std::move(*epoch_warning));
    if (replaced) {
        outcome.previousToken = revoke_previous_token(session, *replaced, removal.lease, cancel);
        told.stand(previous, !outcome.previousToken->revoked);
    }
    outcome.profile = std::move(profile);
    return outcome;
}

}  // namespace qvl
