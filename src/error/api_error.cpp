/*
 * Turns a refused HTTP answer or a failed exchange into an error with a code, a message, an exit
 * kind and often a hint. map_api_error is the centre: it pulls the service's code and message out
 * of the JSON body, then lets the HTTP status choose the error, filling gaps with built-in texts.
 * The body readers accept any JSON shape, including null, and answer with nothing instead of
 * throwing on a wrong type. Lost answers to writes get their own error, because their effect on
 * the server is unknown.
 */
#include "error/api_error.hpp"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "text/output.hpp"

namespace qvl {

namespace {

const char* const kIdentityResetHoldMessage =
    "Waiting for the team owner to confirm your identity reset before you can save encrypted changes in this team.";
const char* const kIdentityResetHoldHint =
    "Ask the team owner to confirm your identity reset in the web app, on the team's Settings page. Until then qvl "
    "can't create or edit encrypted assets in this team.";
const char* const kBillingHint =
    "Any team member can renew the plan on the team's Billing page in the web app. Stored data is kept until the "
    "retention date.";
const char* const kUpgradeHint = "Download the latest qvl release from GitHub (tags cli-v*).";

// The first member present decides; a value that is not a string yields nothing.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
    // Lets callers pass a null, array or scalar body unchecked. The pointer returned points into
    // obj, so it is valid only while obj lives unchanged.
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> clipped_string(const nlohmann::json* v, std::size_t limit) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    std::string s = clip_text(v->get_ref<const std::string&>(), limit);
    // Text that clips to nothing counts as absent, so the caller's default is used instead of a
    // blank message.
    if (s.empty()) return std::nullopt;
    return s;
}

std::string min_cli_version(const nlohmann::json& body) {
    const nlohmann::json* data = member(body, "data");
    auto v = clipped_string(data ? member(*data, "minCliVersion") : nullptr, kClipLabel);
    return v ? *v : "a newer version";
}

}  // namespace

std::optional<std::string> service_message(const nlohmann::json& body, MessageKeys keys) {
    const nlohmann::json* v = member(body, "statusMessage");
    // Falls back only when the member is missing: {"statusMessage": null, "message": "x"} gives
    // nothing, since v then points to a JSON null and isn't nullptr.
    if (v == nullptr && keys == MessageKeys::StatusMessageOrMessage) v = member(body, "message");
    return clipped_string(v, kClipServerMessage);
}

std::optional<std::string> parse_error_body(const nlohmann::json& body) {
    const nlohmann::json* found = nullptr;
    const nlohmann::json* data = member(body, "data");
    if (data != nullptr && data->is_object() && !data->empty()) {
        found = member(*data, "code");
        if (found == nullptr) found = member(*data, "error");
    }
    // {"data": {"reason": "a"}, "error": "x"} gives "x", as data holds neither member. {"data":
    // {"code": 7}, "error": "x"} gives nothing: the 7 was found first and isn't a string.
    if (found == nullptr) found = member(body, "error");
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

CliError identity_reset_hold_error(std::optional<std::string> message) {
    return CliError(ErrorKind::Access, "identity_reset_hold", message ? std::move(*message) : kIdentityResetHoldMessage)
        .with_hint(kIdentityResetHoldHint);
}

CliError map_api_error(std::uint16_t status, const nlohmann::json& body) {
    std::optional<std::string> code = parse_error_body(body);
    std::optional<std::string> msg = service_message(body);
    auto code_or = [&](const char* d) { return code ? *code : std::string(d); };
    auto msg_or = [&](std::string d) { return msg ? *msg : std::move(d); };

    // The lambda runs at once, so every case can simply return its error and the status is set in
    // a single place afterwards.
    CliError e = [&]() -> CliError {
        switch (status) {
            case 401:
                // The service's own code is dropped here: every 401 becomes auth_required with the
                // login hint and exit code 3.
                return auth_required_error(msg_or("Your CLI token is invalid, expired or revoked."));
            case 402:
                return CliError(ErrorKind::Access, code_or("team_access_locked"),
                                msg_or("This team's subscription has expired"))
                    .with_hint(kBillingHint);
            case 403:
                // The special codes must be tested before the general return below, which would
                // pass the same code on but without these hints and default texts. An absent code
                // compares unequal to each of them. msg is handed over as an optional so that the
                // hold error can supply its own text.
                if (code == "identity_reset_hold") return identity_reset_hold_error(msg);
                if (code == "cli_route_denied")
                    return with_write_scope_hint(
                        access_error("cli_route_denied", msg_or("This endpoint is not available to CLI tokens")));
                if (code == "email_unverified")
                    return access_error("email_unverified", msg_or("Verify your email address in the web app first."));
                return access_error(code_or("access_denied"), msg_or("Access denied"));
            case 404:
                return CliError(ErrorKind::General, "not_found", msg_or("Not found"));
            case 409:
                return CliError(ErrorKind::Conflict, code_or("conflict"), msg_or("The asset changed on the server"));
            case 410:
                // The kind is Locked, so the exit code is 4 even when the service sends its own
                // code. The service's message isn't used.
                return CliError(ErrorKind::Locked, code_or("lease_expired"),
                                "Your unlock lease has expired or was revoked.")
                    .with_hint(kUnlockHint);
            case 426:
                // QVL_VERSION has to be a string literal macro, since it is joined to its
                // neighbours by literal concatenation.
                return CliError(ErrorKind::General, "cli_upgrade_required",
                                "This server requires qvl " + min_cli_version(body) + " or newer (you have " QVL_VERSION
                                ").")
                    .with_hint(kUpgradeHint);
            case 429:
                return CliError(ErrorKind::General, "rate_limited", msg_or("Too many requests; try again later."));
            default:
                // A 500 with a null body becomes "server_error" with "The server returned HTTP
                // 500".
                return CliError(ErrorKind::General, code_or("server_error"),
                                msg_or("The server returned HTTP " + std::to_string(status)));
        }
    }();
    e.status = status;
    return e;
}

CliError outcome_unknown_error(std::string_view method, std::string_view origin, std::string_view cause) {
    std::string m = "The ";
    m.append(method).append(" request to ").append(origin).append(" failed after it was sent (");
    m.append(cause).append("); the server may or may not have applied it.");
    return CliError(ErrorKind::General, "outcome_unknown", std::move(m))
        .with_hint("Check whether the change was applied (list or show the asset) before retrying, so it is not "
                   "applied twice.");
}

CliError outcome_unknown_for_want_of_memory(std::string_view method, std::string_view origin, std::string_view cause) {
    CliError e = outcome_unknown_error(method, origin, cause);
    // Makes for_lack_of_memory() and for_lack_of_resources() true, while the code stays
    // outcome_unknown and the hint to check before retrying is kept.
    e.os_error = ENOMEM;
    return e;
}

std::string describe_transport_error(const TransportFailure& f) {
    // A timeout wins when both flags are set. A failed connect with causes "a" and "b" reads
    // "connection failed: a: b".
    std::string out = f.timed_out ? "request timed out" : f.connect_failed ? "connection failed" : "request failed";
    for (const auto& c : f.causes) out.append(": ").append(c);
    return out;
}

}  // namespace qvl
