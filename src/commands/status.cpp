/*
 * Runs one token and lease check and renders the resulting StatusReport as JSON or as text. An
 * interrupt or a shortage of resources ends the command before anything is printed, because the
 * report would then show unknown facts as failures. A signed-out user still gets the report, and
 * the auth error comes after it.
 */
#include "commands/status.hpp"

#include "auth/token_status.hpp"
#include "config/session.hpp"
#include "url/url.hpp"
#include "error/error.hpp"
#include "error/report.hpp"
#include "platform/signals.hpp"
#include "text/output.hpp"

namespace qvl {

namespace {

using ojson = nlohmann::ordered_json;

// An absent value becomes an explicit null, so its key stays in the document: with no server
// known, readers find "server": null instead of a missing field.
template <class T>
ojson or_null(const std::optional<T>& v) {
    return v ? ojson(*v) : ojson();
}

// ordered_json keeps insertion order, so the order of these assignments is the order in the
// output.
ojson lease_json(const LeaseStatus& s) {
    ojson o = ojson::object();
    o["state"] = s.state;
    o["leaseId"] = or_null(s.leaseId);
    o["expiresAt"] = or_null(s.expiresAt);
    o["leaseExpiresInSeconds"] = s.leaseExpiresInSeconds;
    o["raw"] = s.raw;
    return o;
}

// Follows lease_json but adds which keyring and team the lease belongs to. The id is required,
// while label and team may be null.
ojson ring_json(const RingLeaseStatus& s) {
    ojson o = ojson::object();
    o["state"] = s.state;
    o["keyringId"] = s.keyringId;
    o["keyringLabel"] = or_null(s.keyringLabel);
    o["teamId"] = or_null(s.teamId);
    o["teamName"] = or_null(s.teamName);
    o["leaseId"] = or_null(s.leaseId);
    o["expiresAt"] = or_null(s.expiresAt);
    o["leaseExpiresInSeconds"] = s.leaseExpiresInSeconds;
    o["currentGenerationId"] = or_null(s.currentGenerationId);
    return o;
}

// A text member of a JSON object, else "?".
std::string text_member(const std::optional<nlohmann::json>& obj, const char* key) {
    // One answer covers an absent document, one that is not an object, a missing key and a value
    // of another type, so a scope of 5 prints as "?".
    if (!obj || !obj->is_object()) return "?";
    auto it = obj->find(key);
    if (it == obj->end() || !it->is_string()) return "?";
    return clip_text(it->get<std::string>(), kClipDefault);
}

}  // namespace

ojson status_report_json(const StatusReport& r) {
    ojson o = ojson::object();
    o["cliVersion"] = r.cliVersion;
    o["profile"] = r.profile;
    o["loggedIn"] = r.loggedIn;
    o["server"] = or_null(r.server);
    o["tokenSource"] = or_null(r.tokenSource);
    // Already JSON, so the document is copied whole. Its keys come out in alphabetical order,
    // since the plain json type sorts them.
    o["user"] = r.user ? ojson(*r.user) : ojson();
    o["token"] = r.token ? ojson(*r.token) : ojson();
    o["tokenValid"] = or_null(r.tokenValid);
    o["tokenError"] = or_null(r.tokenError);
    o["tokenErrorCode"] = or_null(r.tokenErrorCode);
    o["lease"] = lease_json(r.lease);
    ojson rings = ojson::array();
    for (const auto& ring : r.ringLeases) rings.push_back(ring_json(ring));
    o["ringLeases"] = std::move(rings);
    o["apiVersion"] = or_null(r.apiVersion);
    o["minCliVersion"] = or_null(r.minCliVersion);
    o["upgradeRequired"] = r.upgradeRequired;
    return o;
}

void print_status_text(const StatusReport& r) {
    print_out_line("qvl " + r.cliVersion + "  profile: " + r.profile);
    // Without a server there is nothing more to describe, so the token and vault lines are skipped
    // too.
    if (!r.server) {
        print_out_line(std::string("Not logged in. Run `qvl login` to sign in to ") + kDefaultServerOrigin + ".");
        return;
    }
    print_out_line("Server: " + *r.server + (r.apiVersion ? " (API v" + std::to_string(*r.apiVersion) + ")" : ""));
    if (r.upgradeRequired) {
        print_out_line("Upgrade required: the server needs qvl " +
                       (r.minCliVersion ? clip_text(*r.minCliVersion, kClipDefault) : std::string("?")) + " or newer.");
    }
    // Both documents must be present to print the details. The branches below explain their
    // absence, from the most specific cause to the least.
    if (r.user && r.token) {
        print_out_line("User: " + text_member(r.user, "email"));
        std::string teams;
        // find() returns end() on a value that is not an object, so an odd token document gives an
        // empty team list instead of an exception.
        if (auto it = r.token->find("teamIds"); it != r.token->end() && it->is_array()) {
            for (const auto& t : *it) {
                if (!t.is_string()) continue;
                // Tests the text so far, not the position, so skipped entries leave no stray
                // comma: ["a", 7, "b"] gives "a,b".
                if (!teams.empty()) teams += ",";
                teams += clip_text(t.get<std::string>(), kClipDefault);
            }
        }
        print_out_line("Token: " + text_member(r.token, "scope") + " scope, teams " + teams + ", expires " +
                       text_member(r.token, "expiresAt"));
    } else if (r.tokenErrorCode == "token_unreadable") {
        // Tested before tokenValid, so a token that could not be read locally is not described as
        // one the server rejected.
        print_out_line("Token: cannot be read (" + clip_text(r.tokenError.value_or("?"), kClipDefault) +
                       "); fix that, or run `qvl login` in your own terminal to sign in again.");
    } else if (r.tokenValid == false) {
        // Needs an explicit false. An empty tokenValid does not compare equal to false, so an
        // unknown result falls through to the milder message below.
        print_out_line("Token: not valid (" + clip_text(r.tokenError.value_or("rejected by the server"), kClipDefault) +
                       "); run `qvl login`.");
    } else {
        print_out_line("Token: could not be verified (" + clip_text(r.tokenError.value_or("unknown error"), kClipDefault) +
                       "); it may still be valid.");
    }
    const LeaseStatus& l = r.lease;
    if (l.state == "unlocked") {
        print_out_line("Vault: unlocked for " + std::to_string(l.leaseExpiresInSeconds) + "s (until " +
                       (l.expiresAt ? clip_text(*l.expiresAt, kClipDefault) : std::string("?")) + ")" +
                       (l.raw ? ", raw session" : ""));
    } else if (l.state == "expired") {
        print_out_line("Vault: lease expired; run `qvl unlock`.");
    } else if (l.state == "revoked") {
        print_out_line("Vault: the lease expired or was revoked; run `qvl unlock`.");
    } else {
        // Takes in the remaining states, so a state name added elsewhere would read as locked
        // here.
        print_out_line("Vault: locked; run `qvl unlock`.");
    }
    for (const auto& ring : r.ringLeases) {
        // The friendly form needs both label and team name; if either is missing, the keyring id
        // identifies the key.
        std::string name = ring.keyringLabel && ring.teamName
                               ? "\"" + clip_text(*ring.keyringLabel, kClipLabel) + "\" (" +
                                     clip_text(*ring.teamName, kClipLabel) + ")"
                               : "keyring " + clip_text(ring.keyringId, kClipDefault);
        if (ring.state == "unlocked") {
            print_out_line("Team vault key " + name + ": unlocked for " + std::to_string(ring.leaseExpiresInSeconds) +
                           "s (until " + (ring.expiresAt ? clip_text(*ring.expiresAt, kClipDefault) : std::string("?")) +
                           ")");
        } else if (ring.state == "expired") {
            print_out_line("Team vault key " + name + ": lease expired.");
        } else if (ring.state == "revoked") {
            print_out_line("Team vault key " + name + ": the lease expired or was revoked.");
        } else {
            print_out_line("Team vault key " + name +
                           ": lease file unreadable or created by another CLI token; run `qvl lock`.");
        }
    }
}


void run_status_command(const std::optional<std::string>& profile, bool json) {
    SessionContext session = load_session(profile);
    CancelToken interrupt;
    StatusReport report;
    {
        // The scope covers the check alone. The token is declared outside it, so it can still be
        // asked afterwards whether a signal arrived.
        platform::InterruptScope scope(interrupt);
        report = check_token_status(session, interrupt);
    }
    // A check cut short would be reported as a token problem; say what happened instead.
    if (interrupt.cancelled()) throw interrupted_error(interrupt.signal(), "Status check interrupted.");
    // So would a part that memory or descriptors ran short for: it is unknown, not missing or failed.
    if (report.shortage) throw std::move(*report.shortage);
    // Kept instead of thrown at once, so that the report is printed first. The JSON path hands it
    // on together with the document, and the text path throws it after the last line.
    std::optional<CliError> failure;
    if (!report.loggedIn) failure = auth_required_error("You are not logged in.");
    if (json) return print_json_outcome(status_report_json(report), std::move(failure));
    print_status_text(report);
    if (failure) throw std::move(*failure);
}

}  // namespace qvl
