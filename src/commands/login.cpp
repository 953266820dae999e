/*
 * Signs a profile in through the device flow, then reports the outcome. The session is loaded
 * first, the sign-in fills a LoginOutcome while an interrupt scope is open, and the printer turns
 * that outcome into one result for stdout and warning lines for stderr. A previous token left
 * unrevoked, or old files left behind, only adds a warning; neither fails the login.
 */
#include "commands/login.hpp"

#include "text/output.hpp"
#include "config/session.hpp"
#include "platform/signals.hpp"

namespace qvl {

namespace {

std::vector<std::string> login_warning_lines(const LoginOutcome& outcome) {
    std::vector<std::string> lines;
    // No previous token, or one that was revoked, gives no line. The `revoked` flag alone decides;
    // a missing error text becomes "unknown error".
    if (outcome.previousToken && !outcome.previousToken->revoked) {
        const auto& p = *outcome.previousToken;
        lines.push_back("warning: the previous CLI token of this profile (id " + clip_text(p.tokenId, kClipDefault) +
                        ", on " + p.server + ") could not be revoked (" +
                        (p.error ? clip_text(*p.error, kClipDefault) : std::string("unknown error")) +
                        "); it stays valid until it expires. Revoke it under Account Security \u2192 CLI access.");
    }
    if (!outcome.cleanupFailures.empty()) {
        lines.push_back("warning: files of the previous login could not be deleted; remove them by hand: " +
                        join_texts(outcome.cleanupFailures, "; "));
    }
    // The newline goes on after sanitising, so the line's own ending never passes through the
    // filter.
    for (auto& line : lines) line = sanitize_terminal_text(line) + '\n';
    return lines;
}

}  // namespace

void print_login_result(bool json, std::string_view profile_name, const LoginOutcome& outcome) {
    const Profile& p = outcome.profile;
    // Every line is made before the first is written: a shortage then ends
    // the login before its result, never halfway through it.
    std::string result;
    if (json) {
        nlohmann::json doc = nlohmann::json::object();
        doc["profile"] = std::string(profile_name);
        doc["server"] = p.server;
        doc["user"] = {{"email", p.email}, {"id", p.userId}};
        doc["tokenId"] = p.tokenId;
        doc["scope"] = p.scope;
        doc["teamIds"] = p.teamIds;
        doc["expiresAt"] = p.expiresAt;
        // The key is absent when there was no previous token. A revoked one is still listed, with
        // `revoked` true, although it gives no warning.
        if (outcome.previousToken) {
            const auto& prev = *outcome.previousToken;
            nlohmann::json t{{"revoked", prev.revoked}, {"server", prev.server}, {"tokenId", prev.tokenId}};
            if (prev.error) t["error"] = *prev.error;
            doc["previousToken"] = std::move(t);
        }
        if (!outcome.cleanupFailures.empty()) doc["cleanupFailures"] = outcome.cleanupFailures;
        result = dump_json(doc);
    } else {
        result = sanitize_terminal_text("Logged in to " + p.server + " as " + clip_text(p.email, kClipDefault) +
                                        " (" + clip_text(p.scope, kClipDefault) + " scope, " +
                                        std::to_string(p.teamIds.size()) +
                                        " team(s)). Next: `qvl unlock` in this terminal.") +
                 '\n';
    }
    const std::vector<std::string> warnings = login_warning_lines(outcome);
    if (json) print_json_text(result);
    else write_out_raw(result);
    for (const auto& line : warnings) write_err_raw(line);
    // Comes after the warnings, so a failure while writing those still happens before the mark.
    if (json) mark_result_delivered();
}

void run_login_command(const cli::Login& args, const std::optional<std::string>& profile, bool json) {
    const SessionContext session = load_session(profile);
    telling_untold_warnings([&](UntoldWarnings& untold) {
        CancelToken cancel;
        LoginOutcome outcome;
        {
            // The scope covers the sign-in alone and closes before printing, so `cancel` is no
            // longer tied to Ctrl-C while the result is written.
            platform::InterruptScope scope(cancel);
            outcome = login_device_flow({args.server, args.scope, args.name, args.no_browser}, session, cancel,
                                        &untold);
        }
        print_login_result(json, session.profileName, outcome);
    });
}

}  // namespace qvl
