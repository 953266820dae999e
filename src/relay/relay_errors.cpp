/*
 * Turns refusals met during a browser unlock or a keyring lease creation into CliErrors with a
 * code, a message and sometimes a hint. relay_error_message is the table that both paths consult;
 * a code it does not know falls back to map_api_error or to the error the caller already had.
 * start_unlock_request_error chooses by HTTP status first and by code second. unlock_request_error
 * handles two codes itself and sends the rest through map_api_error and then keyring_unlock_error.
 * The table sets no status, so its callers add it.
 */
#include "relay/relay_errors.hpp"

#include "text/output.hpp"
#include "error/api_error.hpp"

namespace qvl::relay {

namespace {

CliError make(ErrorKind kind, std::string code, std::string message) {
    return CliError(kind, std::move(code), std::move(message));
}

CliError unsupported_error() {
    return make(ErrorKind::General, "browser_unlock_unsupported",
                "This Quorvel server can't unlock qvl in the browser yet.");
}

CliError ambiguous_error(const nlohmann::json& body, const std::optional<std::string>& message) {
    std::string text = message.value_or("Several team vault keys match that name; pass the keyring id instead.");
    // Points into body, which must outlive it; each level is type-checked on the way down because
    // the service may send any shape.
    const nlohmann::json* candidates = nullptr;
    if (body.is_object()) {
        auto d = body.find("data");
        if (d != body.end() && d->is_object()) {
            auto c = d->find("candidates");
            if (c != d->end()) candidates = &*c;
        }
    }
    std::string list;
    if (candidates && candidates->is_array()) {
        for (const auto& e : *candidates) {
            // An element without a string label and id is left out of the text. Two good ones
            // give: Candidates: "Ops" (k1), "Dev" (k2).
            if (auto t = keyring_candidate_text(e)) {
                if (!list.empty()) list += ", ";
                list += *t;
            }
        }
    }
    if (!list.empty()) text += " Candidates: " + list + ".";
    CliError e = make(ErrorKind::General, "keyring_ambiguous", std::move(text));
    // The details carry the candidates value as received, including elements the text left out,
    // and even when it is not an array.
    if (candidates) e.with_details(nlohmann::json{{"candidates", *candidates}});
    return e;
}

}  // namespace

// Retired, membership and lease-limit refusals prefer the service's wording and use the fixed text
// only when msg is empty. The other codes ignore msg.
std::optional<CliError> relay_error_message(std::string_view code, const std::optional<std::string>& msg) {
    using K = ErrorKind;
    if (code == "identity_required")
        return make(K::General, "identity_required",
                    "You have no active vault identity. Set one up in the Quorvel web app (Account Security) first.");
    if (code == "identity_changed")
        return make(K::General, "identity_changed",
                    "Your vault identity changed while qvl was waiting. Run `qvl unlock` again.");
    if (code == "keyring_changed")
        return make(K::General, "keyring_changed",
                    "The team vault key changed while qvl was waiting. Run `qvl unlock` again.");
    if (code == "keyring_retired")
        return make(K::General, "keyring_retired", msg.value_or("This team vault key was retired."));
    if (code == "keyring_access_denied")
        return make(K::Access, "keyring_access_denied", "You can't unlock this team vault key.");
    if (code == "team_membership_required")
        return make(K::Access, "team_membership_required", msg.value_or("You're not a member of this team."));
    if (code == "ring_lease_limit")
        return make(K::General, "ring_lease_limit",
                    msg.value_or("This CLI token already holds the maximum number of team vault key leases."))
            .with_hint("Run `qvl lock` to end the team vault key leases you no longer need, or wait for them to "
                       "expire.");
    return std::nullopt;
}

CliError start_unlock_request_error(const api::ApiFailure& response) {
    const auto code = parse_error_body(response.body);
    const auto msg = service_message(response.body, MessageKeys::StatusMessageOnly);
    auto general = [&]() -> CliError {
        if (code) {
            // Handled ahead of the table, which has no entry for this code and does not see the
            // body that holds the candidates.
            if (*code == "keyring_ambiguous") return ambiguous_error(response.body, msg);
            if (auto e = relay_error_message(*code, msg)) return std::move(*e);
        }
        return map_api_error(response.status, response.body);
    };
    CliError e = [&]() -> CliError {
        switch (response.status) {
            case 403:
                if (code && *code == "cli_route_denied") return unsupported_error();
                return general();
            case 404:
                // Only this code says that the route exists and the keyring does not. Any other
                // 404, or one without a code, is taken as a server without browser unlock.
                if (code && *code == "keyring_not_found")
                    return make(ErrorKind::General, "keyring_not_found",
                                msg.value_or("No team vault key matches that name in this team."));
                return unsupported_error();
            case 405:
                return unsupported_error();
            default:
                return general();
        }
    }();
    // Set once here so that every branch, including errors built by make, carries the HTTP status.
    e.status = response.status;
    return e;
}

CliError keyring_unlock_error(CliError error) {
    // Without a service message the table answers with its fixed texts. A code outside the table
    // returns the caller's error untouched.
    auto e = relay_error_message(error.code, std::nullopt);
    if (!e) return error;
    e->status = error.status;
    // For a 409 the caller's message replaces the fixed one, while the table's hint about `qvl
    // lock` stays. With another status, or none, the fixed text remains.
    if (e->code == "ring_lease_limit" && error.status && *error.status == 409) e->message = error.message;
    return std::move(*e);
}

CliError unlock_request_error(const api::ApiFailure& response) {
    const auto code = parse_error_body(response.body);
    // This code and the next are not in the shared table, so they must be caught before the
    // general mapping below.
    if (code && *code == "unlock_request_not_found")
        return make(ErrorKind::General, "unlock_request_not_found",
                    "The server no longer knows this unlock request. Run `qvl unlock` again.")
            .with_status(response.status);
    if (code && *code == "unlock_request_used")
        return make(ErrorKind::General, "unlock_request_used",
                    "This unlock request was already used. Run `qvl unlock` again.")
            .with_status(response.status);
    // The mapping comes first because keyring_unlock_error looks up the code of a finished error
    // and copies its status.
    return keyring_unlock_error(map_api_error(response.status, response.body));
}

std::optional<std::string> keyring_candidate_text(const nlohmann::json& element) {
    if (!element.is_object()) return std::nullopt;
    auto l = element.find("label");
    auto i = element.find("id");
    // Both members must exist and be strings before get_ref is used on them below.
    if (l == element.end() || i == element.end() || !l->is_string() || !i->is_string()) return std::nullopt;
    return "\"" + clip_text(l->get_ref<const std::string&>(), kClipLabel) + "\" (" +
           clip_text(i->get_ref<const std::string&>(), kClipLabel) + ")";
}

}  // namespace qvl::relay
