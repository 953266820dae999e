// Saving a sign-in: the new profile under both gates, the local unlock state
// of the replaced login cleared, and the replaced login retired on the service.
#include <chrono>
#include <new>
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
    // Each of the three phases gets 1.5 seconds in place of its default.
    api::Timing t;
    t.connect_timeout = std::chrono::milliseconds(1500);
    t.response_timeout = std::chrono::milliseconds(1500);
    t.stall_timeout = std::chrono::milliseconds(1500);
    return t;
}

// Failures the service or the client reports end up in `error` instead of being thrown, because
// the new login is already saved by the time this runs.
PreviousToken revoke_previous_token(const SessionContext& session, const Profile& replaced,
                                    const std::optional<LeaseSummary>& lease, const CancelToken& cancel) {
    PreviousToken out{replaced.server, replaced.tokenId, false, std::nullopt};
    // With no readable token there is nothing to authenticate a revocation with, so no request is
    // made.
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
        // The copy of the session carries the replaced login, marked as not coming from the
        // environment. This has to precede the token's own revocation below, after which that
        // token could no longer authenticate the call.
        old.profile = replaced;
        old.fromEnv = false;
        (void)revoke_lease(old, *lease, cancel);
    }
    try {
        api::call_endpoint(*client, api::Endpoint::CliToken, {}, cancel);
        out.revoked = true;
    } catch (const CliError& e) {
        // A 401 means the service already rejects the token, which is the state wanted, so it
        // counts as revoked.
        if (e.status == 401) out.revoked = true;
        else out.error = e.message;
    }
    return out;
}

}  // namespace

// The approved token is unknown until its answer is read: the warning names no token.
constexpr std::string_view kMaybeIssued =
    "A new CLI token may have been issued before memory ran out; it stays valid until it expires. Revoke it under "
    "Account Security \u2192 CLI access.";

// The text is stored now but not yet standing, so that raising it later needs no memory.
NewTokenWarnings::NewTokenWarnings(UntoldWarnings& untold)
    : untold_(untold), issued_(untold.add(std::string(kMaybeIssued), false)) {}

// Flips an entry that the constructor made, which is why it can be noexcept and still work during
// a shortage.
void NewTokenWarnings::maybe_issued() noexcept { untold_.stand(issued_, true); }

// The three entries are collected in a local and reach `named_` together. Should an allocation
// fail midway, `named_` stays empty and the general warning keeps the state it had.
void NewTokenWarnings::name(const std::string& tokenId, const std::string& expiresAt) {
    const std::string id = clip_text(tokenId, kClipDefault);
    const std::string until = clip_text(expiresAt, kClipDefault);
    Named named{};
    named.unsaved = untold_.add("The new CLI token " + id + " may not have been revoked; it stays valid until " +
                                    until + ". Revoke it under Account Security \u2192 CLI access.",
                                false);
    named.saved = untold_.add("The login was saved locally before memory ran out: the new CLI token " + id +
                                  " stays valid until " + until + ".",
                              false);
    named.previous = untold_.add(
        "The previous CLI token of this profile may not have been revoked; it stays valid until it expires. Revoke "
        "it under Account Security \u2192 CLI access.",
        false);
    named_ = named;
    // The specific warning is raised before the general one is withdrawn, so there is no gap in
    // which the token goes unmentioned.
    untold_.stand(named.unsaved, true);
    untold_.stand(issued_, false);
}

// Also valid before name() has run; then only the general warning is withdrawn.
void NewTokenWarnings::given_up() noexcept {
    untold_.stand(issued_, false);
    if (named_) untold_.stand(named_->unsaved, false);
}

// Withdraws the warnings of an unsaved token first, then raises those of a saved one. The warning
// about the previous token stands only if a login was replaced, and previous_revoked() takes it
// back.
void NewTokenWarnings::saved(bool replaced_one) noexcept {
    given_up();
    if (!named_) return;
    untold_.stand(named_->saved, true);
    untold_.stand(named_->previous, replaced_one);
}

void NewTokenWarnings::previous_revoked() noexcept {
    if (named_) untold_.stand(named_->previous, false);
}

CliError give_up_token(std::string_view server, std::string_view token, const std::string& tokenId,
                       NewTokenWarnings& warnings, CliError error) {
    // An interrupted person is waiting for the prompt to return, so the revocation then runs with
    // the short timeouts.
    const bool hurry = error.kind == ErrorKind::Interrupted;
    std::string failure;
    try {
        auto client = api::ApiClient::create(server, token, hurry ? short_timing() : api::Timing{});
        api::call_endpoint(client, api::Endpoint::CliToken, {});
        warnings.given_up();
    } catch (const CliError& e) {
        // Both statuses are taken to mean that the token is no longer valid, so its warnings can
        // go.
        if (e.status == 401 || e.status == 410) warnings.given_up();
        else failure = e.message;
    } catch (const std::bad_alloc&) {
        // given_up() was not reached, so the standing warning still covers the token.
        failure = kRevocationOutOfMemory;
    }
    // Short of memory the warning made for this tells the token's fate; an
    // error of another kind says it itself.
    if (error.for_lack_of_memory()) {
        if (failure.empty()) error.message += " The new CLI token was revoked; the login was not saved.";
        return error;
    }
    if (failure.empty()) return error;
    // The message is completed before the warning is withdrawn: if building it runs out of memory,
    // the warning is still there to name the token.
    error.message += " The approved CLI token (id " + tokenId + ") could not be revoked (" + failure +
                     "); revoke it under Account Security \u2192 CLI access.";
    warnings.given_up();
    return error;
}

LoginOutcome save_login(const SessionContext& session, Profile profile, NewTokenWarnings& warnings,
                        const CancelToken& cancel) {
    const auto& dir = session.configDir;
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kGateDeadline);
    std::optional<Profile> replaced;
    LocalLeaseRemoval removal;
    std::optional<std::string> epoch_warning;
    {
        // Declared outside the try block so that the lease gate stays held through the lease
        // removal and the epoch bump. The config gate lives inside it and is released once the
        // config is written.
        std::optional<LeaseGate> lease_gate;
        std::optional<CliError> failed;
        try {
            // The lease gate is taken before the config gate; code that needs both must keep this
            // order, or two processes could block each other until the deadline.
            lease_gate = acquire_lease_gate(dir, session.profileName, limit, cancel);
            ConfigGate config_gate = acquire_config_gate(dir, limit, cancel);
            Config config = load_config(dir);
            // The old profile is moved out before its slot is overwritten, because its token is
            // still needed for the revocation at the end.
            if (auto it = config.profiles.find(session.profileName); it != config.profiles.end())
                replaced = std::move(it->second);
            config.profiles[session.profileName] = profile;
            // The first login becomes the current profile; a later one leaves the existing choice
            // alone.
            if (!config.currentProfile) config.currentProfile = session.profileName;
            save_config(dir, config);
            // Follows the save directly and cannot throw, so a written login is not reported as an
            // unsaved token.
            warnings.saved(replaced.has_value());
        } catch (CliError& e) {
            if (e.kind == ErrorKind::Interrupted) e.message = kLoginInterrupted;
            failed = std::move(e);
        } catch (const std::bad_alloc&) {
            failed = CliError::out_of_memory("saving the login");
        }
        if (failed) {
            // Released before the network request in give_up_token, so other processes do not wait
            // on the service.
            lease_gate.reset();
            throw give_up_token(profile.server, profile.token.view(), profile.tokenId, warnings, std::move(*failed));
        }
        // Runs only after a successful save: a failed login leaves the existing leases in place.
        // The epoch is bumped under the same gate, which lets an unlock begun under the old login
        // notice the change.
        removal = remove_local_leases(session);
        epoch_warning = bump_lock_epoch_or_warn(session);
    }

    LoginOutcome outcome;
    // Cleanup failures are collected and returned, not thrown, since the login itself has
    // succeeded.
    for (auto& f : removal.exportWipeFailures) outcome.cleanupFailures.push_back(std::move(f));
    if (removal.leaseFileError) outcome.cleanupFailures.push_back(std::move(*removal.leaseFileError));
    for (auto& f : removal.ringLeaseFileErrors) outcome.cleanupFailures.push_back(std::move(f));
    if (epoch_warning) outcome.cleanupFailures.push_back(std::move(*epoch_warning));
    if (replaced) {
        // Both gates are free by now, so a slow service holds up this login alone.
        outcome.previousToken = revoke_previous_token(session, *replaced, removal.lease, cancel);
        if (outcome.previousToken->revoked) warnings.previous_revoked();
    }
    outcome.profile = std::move(profile);
    return outcome;
}

}  // namespace qvl
