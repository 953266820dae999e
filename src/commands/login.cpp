#include "commands/login.hpp"

#include "text/output.hpp"
#include "config/session.hpp"
#include "platform/signals.hpp"

namespace qvl {

namespace {

void print_login_warnings(const LoginOutcome& outcome) {
    if (outcome.previousToken && !outcome.previousToken->revoked) {
        const auto& p = *outcome.previousToken;
        print_err_line("warning: the previous CLI token of this profile (id " + clip_text(p.tokenId, kClipDefault) +
                       ", on " + p.server + ") could not be revoked (" +
                       (p.error ? clip_text(*p.error, kClipDefault) : std::string("unknown error")) +
                       "); it stays valid until it expires. Revoke it under Account Security \u2192 CLI access.");
    }
    if (!outcome.cleanupFailures.empty()) {
        print_err_line("warning: files of the previous login could not be deleted; remove them by hand: " +
                       join_texts(outcome.cleanupFailures, "; "));
    }
}

}  // namespace

void print_login_result(bool json, std::string_view profile_name, const LoginOutcome& outcome) {
    const Profile& p = outcome.profile;
    if (json) {
        nlohmann::json doc = nlohmann::json::object();
        doc["profile"] = std::string(profile_name);
        doc["server"] = p.server;
        doc["user"] = {{"email", p.email}, {"id", p.userId}};
        doc["tokenId"] = p.tokenId;
        doc["scope"] = p.scope;
        doc["teamIds"] = p.teamIds;
        doc["expiresAt"] = p.expiresAt;
        if (outcome.previousToken) {
            const auto& prev = *outcome.previousToken;
            nlohmann::json t{{"revoked", prev.revoked}, {"server", prev.server}, {"tokenId", prev.tokenId}};
            if (prev.error) t["error"] = *prev.error;
            doc["previousToken"] = std::move(t);
        }
        if (!outcome.cleanupFailures.empty()) doc["cleanupFailures"] = outcome.cleanupFailures;
        print_json(doc);
    } else {
        print_out_line("Logged in to " + p.server + " as " + clip_text(p.email, kClipDefault) + " (" +
                       clip_text(p.scope, kClipDefault) + " scope, " + std::to_string(p.teamIds.size()) +
                       " team(s)). Next: `qvl unlock` in this terminal.");
    }
    print_login_warnings(outcome);
}

void run_login_command(const cli::Login& args, const std::optional<std::string>& profile, bool json) {
    const SessionContext session = load_session(profile);
    CancelToken cancel;
    LoginOutcome outcome;
    {
        platform::InterruptScope scope(cancel);
        outcome = login_device_flow({args.server, args.scope, args.name, args.no_browser}, session, cancel);
    }
    print_login_result(json, session.profileName, outcome);
}

}  // namespace qvl
