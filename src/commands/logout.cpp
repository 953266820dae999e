/*
 * Ends a login in three steps: lock the vault, revoke the CLI token on the server, then drop the
 * profile from the configuration. The last two record a CliError in the shared LogoutOutcome
 * instead of throwing it, so a failed revocation does not keep the profile from being removed.
 * What the steps recorded then decides whether the logout is complete, and is printed as text or
 * JSON with the problems joined into one error.
 */
#include <optional>
#include <string>

#include "api/endpoints.hpp"
#include "commands/lock.hpp"
#include "text/output.hpp"
#include "config/config.hpp"
#include "config/session.hpp"
#include "error/error.hpp"
#include "error/report.hpp"
#include "config/gate.hpp"
#include "platform/signals.hpp"

namespace qvl {

namespace {

// Filled step by step by logout(). An error text is set only where its step failed, and `complete`
// is derived last, once the other results are in.
struct LogoutOutcome {
    LockReport lock;
    std::optional<std::string> tokenId;
    std::optional<std::string> tokenError;
    std::optional<std::string> profileError;
    bool tokenRevoked = false;
    bool profileRemoved = false;
    bool complete = false;
};

// After an interrupt no further step starts; the profile is kept, so running
// logout again finishes the job with the same token.
constexpr const char* kLogoutInterrupted = "the logout was interrupted; run `qvl logout` again to finish";

void revoke_token(const SessionContext& session, LogoutOutcome& out, const CancelToken& interrupt) {
    // Without a readable profile there is no token to send. `tokenRevoked` stays false, and
    // logout() supplies the reason when the stored copy is unreadable.
    if (!session.profile) return;
    try {
        auto client = api::ApiClient::create(session.profile->server, session.profile->token.view());
        api::call_endpoint(client, api::Endpoint::CliToken, {}, interrupt);
        out.tokenRevoked = true;
    } catch (const CliError& e) {
        // A 401 means the server no longer accepts this token, which is the state the call was
        // meant to reach, so it counts as revoked. Other failures leave the token reported as
        // live.
        if (e.status == 401) out.tokenRevoked = true;
        else out.tokenError = e.kind == ErrorKind::Interrupted ? std::string(kRevocationInterrupted) : e.message;
    }
}

// Removes the profile from config.json unless another login replaced it meanwhile.
void remove_profile(const SessionContext& session, LogoutOutcome& out, const CancelToken& interrupt) {
    if (interrupt.cancelled()) {
        out.profileError = kLogoutInterrupted;
        return;
    }
    try {
        // Once the gate is held the read-change-write runs to its end.
        ConfigGate gate = acquire_config_gate(session.configDir, kGateDeadline, interrupt);
        // Read again under the gate, because the session's copy was loaded earlier and another
        // process may have saved since. Erasing from the old copy would undo that change.
        Config config = load_config(session.configDir);
        auto it = config.profiles.find(session.profileName);
        // Already gone is the wanted end state, so it counts as removed and nothing is saved.
        if (it == config.profiles.end()) {
            out.profileRemoved = true;
            return;
        }
        // Readable tokens are compared by their text, unreadable ones by their sealed form; one of
        // each never matches. For example, if this session loaded token A and config.json now
        // holds B, `same` is false and B's profile stays. Comparing the profile name alone would
        // delete that newer login.
        const bool same = session.profile ? !it->second.tokenUnreadable &&
                                                it->second.token.view() == session.profile->token.view()
                                          : session.unreadable && it->second.tokenUnreadable &&
                                                it->second.sealedToken == session.unreadable->sealedToken;
        if (!same) {
            out.profileError =
                "The profile was logged in again by another qvl process while logging out; that newer login was kept.";
            return;
        }
        config.profiles.erase(it);
        // The current profile must not name an entry that was just erased; a different current
        // profile is left as it is.
        if (config.currentProfile == session.profileName) config.currentProfile.reset();
        save_config(session.configDir, config);
        out.profileRemoved = true;
    } catch (const CliError& e) {
        out.profileError = e.kind == ErrorKind::Interrupted ? kLogoutInterrupted : e.message;
    }
}

nlohmann::json outcome_json(const LogoutOutcome& o) {
    // The lock report's keys, sorted like the rest of this document.
    nlohmann::json lock = lock_report_json<nlohmann::json>(o.lock);

    nlohmann::json doc{{"complete", o.complete}, {"lock", std::move(lock)}, {"loggedOut", o.complete},
                       {"profileRemoved", o.profileRemoved}, {"tokenRevoked", o.tokenRevoked}};
    // Optional keys are left out when unset, not written as null.
    if (o.profileError) doc["profileError"] = *o.profileError;
    if (o.tokenError) doc["tokenError"] = *o.tokenError;
    if (o.tokenId) doc["tokenId"] = *o.tokenId;
    return doc;
}

void print_logout_result(bool json, const SessionContext& session, const LogoutOutcome& o,
                         const CancelToken& interrupt) {
    const bool logged_in = session.profile.has_value() || session.unreadable.has_value();
    // Printed before the JSON branch, so the warning reaches stderr in both modes. It is not one
    // of the problems and does not fail the logout.
    if (o.lock.revealInFlight) {
        print_err_line("warning: a reveal in another qvl process was still running after the wait; it was not waited for.");
    }
    std::vector<std::string> problems;
    // A lease the token's revocation does not end with it stays valid: said so.
    if (logged_in && !o.tokenRevoked) problems = revocation_failure_lines(o.lock);
    if (logged_in && !o.tokenRevoked) {
        problems.push_back("The CLI token" + (o.tokenId ? " (id " + *o.tokenId + ")" : std::string()) +
                           " could not be revoked (" + o.tokenError.value_or("unknown error") +
                           "); it stays valid until it expires. Revoke it under Account Security → CLI access.");
    }
    if (o.profileError) problems.push_back("The profile was not removed from the configuration: " + *o.profileError);
    for (auto& line : cleanup_failure_lines(o.lock)) problems.push_back(std::move(line));
    // The JSON document goes out for a failed logout too, together with the error. The text
    // branches below are not reached.
    if (json) return print_json_outcome(outcome_json(o), problems_error(problems, interrupt, o.lock.shortOfMemory));
    if (!logged_in) {
        print_out_line(o.complete ? "Not logged in; no local lease or exports are left."
                                  : "Not logged in, but some local files could not be deleted.");
    } else if (o.complete) {
        print_out_line(session.fromEnv
                           ? "The QVL_TOKEN token was revoked, and local lease files and exports were deleted. Unset "
                             "QVL_TOKEN."
                           : "Logged out; the CLI token was revoked, and local lease files and exports were deleted.");
    } else {
        // The problems are made before the line that points to them.
        std::optional<CliError> e = problems_error(problems, interrupt, o.lock.shortOfMemory);
        print_out_line("Logout is incomplete (see below).");
        if (e) throw std::move(*e);
    }
    // Serves the branches that print without throwing: with no login but a problem recorded, the
    // line above is printed and the command still fails.
    if (auto e = problems_error(problems, interrupt, o.lock.shortOfMemory)) throw std::move(*e);
}

void logout(const SessionContext& session, bool json, UntoldWarnings& untold) {
    LogoutOutcome out;
    CancelToken interrupt;
    // Made now, told should a shortage end the logout, however far it got.
    const std::size_t token_live = untold.add(
        "The CLI token of this profile could not be revoked; it stays valid until it expires. Revoke it under Account "
        "Security \u2192 CLI access.",
        false);
    {
        // Revocation comes before the profile's removal because config.json holds the token a
        // repeated logout would need. One interrupt token spans all three steps, so a Ctrl-C
        // during the lock also keeps the profile from being removed.
        platform::InterruptScope scope(interrupt);
        out.lock = lock_vault(session, kLockDeadline, interrupt, &untold);
        revoke_token(session, out, interrupt);
        // The warning stands only if there was a readable token and it was not revoked, so a
        // shortage later on does not report a revoked token as live.
        untold.stand(token_live, session.profile.has_value() && !out.tokenRevoked);
        // A token from the environment has no stored profile to remove, so `profileRemoved` stays
        // false for it.
        if (!session.fromEnv) remove_profile(session, out, interrupt);
    }
    const std::optional<Profile>& stored = session.profile ? session.profile : session.unreadable;
    const bool logged_in = stored.has_value();
    if (logged_in && !stored->tokenId.empty()) out.tokenId = stored->tokenId;
    // revoke_token() returned early here, so this is the only reason the report can give for the
    // token staying valid.
    if (session.unreadable) {
        out.tokenError = "its stored copy cannot be read: " + *session.unreadable->tokenUnreadable;
    }
    const LockReport& r = out.lock;
    // Without a login the token and profile tests pass by themselves, and the local clean-up
    // decides. With QVL_TOKEN, a revoked token and no errors give true although `profileRemoved`
    // is false. Leases the server did not revoke are not tested here; they are reported only when
    // the token was not revoked either.
    out.complete = (out.tokenRevoked || !logged_in) && !r.leaseFileError && r.exportWipeFailures.empty() &&
                   r.ringLeaseFileErrors.empty() && !r.lockEpochError && !out.profileError &&
                   (session.fromEnv || out.profileRemoved || !logged_in);
    print_logout_result(json, session, out, interrupt);
}

}  // namespace

void run_logout_command(const std::optional<std::string>& profile, bool json) {
    SessionContext session = load_session(profile);
    telling_untold_warnings([&](UntoldWarnings& untold) { logout(session, json, untold); });
}

}  // namespace qvl
