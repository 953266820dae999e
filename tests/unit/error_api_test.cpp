/*
 * Checks how failed requests and unusable server URLs turn into CliError values. One table feeds a
 * status and a JSON body to map_api_error and compares the whole resulting error; a smaller one
 * shows which body field parse_error_body takes as the service code. Further tests cover errors
 * that carry no HTTP status, and the two outcomes of validate_server_url: a normalised origin or a
 * usage error. The tests share only constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "error/api_error.hpp"
#include "url/url.hpp"

using namespace qvl;
using nlohmann::json;

namespace {

// Expected for both 402 rows, whether or not the service sent its own code.
const char* const kBilling =
    "Any team member can renew the plan on the team's Billing page in the web app. Stored data is kept until the "
    "retention date.";
const char* const kHoldHint =
    "Ask the team owner to confirm your identity reset in the web app, on the team's Settings page. Until then qvl "
    "can't create or edit encrypted assets in this team.";

// One row of the mapping table: the first three fields are the label and the input, the rest is
// the error that must come out.
struct MapCase {
    const char* name;
    std::uint16_t status;
    // A JSON null stands for a response with no body or one that is not JSON; the mapper then uses
    // the default texts for the status.
    json body;
    const char* code;
    const char* message;
    // std::nullopt requires that the error has no hint at all, so a hint added by mistake fails
    // the row.
    std::optional<std::string> hint;
    int exit;
};

}  // namespace

// The status decides how much of the body counts. For 401, 404 and 429 a service code in the body
// is ignored, while 400, 402 and 403 pass it on: a 402 with "plan_gone" keeps that code but still
// gets the billing hint and exit code 5.
TEST(ErrorApi, MapApiErrorTable) {
    const std::string long_msg(600, 'm');
    // A field that is present but has the wrong type still ends the search. With data.code set to
    // 7, the top-level "cli_route_denied" is not used and the code is the default "access_denied";
    // an empty data object does fall through to "team_gone". Likewise a statusMessage of 3 hides
    // the message field and gives "Not found". Message text is trimmed and put on one line: "
    // a\n\x1b[2Jb " becomes "a [2Jb", and text that is only white space counts as none.
    const MapCase cases[] = {
        {"401 ignores service code", 401, {{"error", "other"}, {"message", "Token gone"}}, "auth_required",
         "Token gone", std::string(kLoginHint), 3},
        {"401 default", 401, nullptr, "auth_required", "Your CLI token is invalid, expired or revoked.",
         std::string(kLoginHint), 3},
        {"402 empty", 402, nullptr, "team_access_locked", "This team's subscription has expired", std::string(kBilling), 5},
        {"402 service code", 402, {{"error", "plan_gone"}}, "plan_gone", "This team's subscription has expired",
         std::string(kBilling), 5},
        {"403 hold in data", 403, {{"data", {{"code", "identity_reset_hold"}}}}, "identity_reset_hold",
         "Waiting for the team owner to confirm your identity reset before you can save encrypted changes in this team.",
         std::string(kHoldHint), 5},
        {"403 data.code not a string decides", 403, {{"data", {{"code", 7}}}, {"error", "cli_route_denied"}},
         "access_denied", "Access denied", std::nullopt, 5},
        {"403 data not an object", 403, {{"data", "x"}, {"error", "email_unverified"}}, "email_unverified",
         "Verify your email address in the web app first.", std::nullopt, 5},
        {"403 route denied", 403, {{"data", {{"error", "cli_route_denied"}}}}, "cli_route_denied",
         "This endpoint is not available to CLI tokens", std::string(kWriteScopeHint), 5},
        {"403 case-sensitive special codes", 403, {{"error", "CLI_ROUTE_DENIED"}}, "CLI_ROUTE_DENIED", "Access denied",
         std::nullopt, 5},
        {"403 empty data object falls through", 403, {{"data", json::object()}, {"error", "team_gone"}}, "team_gone",
         "Access denied", std::nullopt, 5},
        {"404 statusMessage", 404, {{"error", "x"}, {"statusMessage", "No such asset"}}, "not_found", "No such asset",
         std::nullopt, 1},
        {"statusMessage not a string decides", 404, {{"statusMessage", 3}, {"message", "ignored"}}, "not_found",
         "Not found", std::nullopt, 1},
        {"blank message clips to nothing", 409, {{"message", " \t\n "}}, "conflict", "The asset changed on the server",
         std::nullopt, 6},
        {"message is one clipped line", 400, {{"error", "bad"}, {"message", " a\n\x1b[2Jb "}}, "bad", "a [2Jb",
         std::nullopt, 1},
        {"409 no body", 409, nullptr, "conflict", "The asset changed on the server", std::nullopt, 6},
        {"410 ignores message", 410, {{"message", "gone"}}, "lease_expired",
         "Your unlock lease has expired or was revoked.", std::string(kUnlockHint), 4},
        {"426 min version", 426, {{"data", {{"minCliVersion", "0.9.0"}}}}, "cli_upgrade_required",
         "This server requires qvl 0.9.0 or newer (you have 0.5.1).",
         std::string("Download the latest qvl release from GitHub (tags cli-v*)."), 1},
        {"426 no min version", 426, {{"data", {{"minCliVersion", 1}}}}, "cli_upgrade_required",
         "This server requires qvl a newer version or newer (you have 0.5.1).",
         std::string("Download the latest qvl release from GitHub (tags cli-v*)."), 1},
        {"429 ignores code", 429, {{"error", "slow_down"}}, "rate_limited", "Too many requests; try again later.",
         std::nullopt, 1},
        {"500 not json", 500, nullptr, "server_error", "The server returned HTTP 500", std::nullopt, 1},
        {"400 code and message", 400, {{"error", "invalid_body"}, {"message", "Bad name"}}, "invalid_body", "Bad name",
         std::nullopt, 1},
        {"array body", 418, json::array({1, 2}), "server_error", "The server returned HTTP 418", std::nullopt, 1},
    };
    for (const auto& c : cases) {
        CliError e = map_api_error(c.status, c.body);
        // Puts the row's name on each failure below, since the checks themselves do not say which
        // row they belong to.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.hint, c.hint);
        // Exit codes are coarser than statuses: 401 gives 3, 410 gives 4, 402 and 403 give 5, 409
        // gives 6, and the other statuses in the table give 1.
        EXPECT_EQ(e.exit_code(), c.exit);
        EXPECT_EQ(e.status, c.status);
        EXPECT_FALSE(e.has_details());
        EXPECT_FALSE(e.signal.has_value());
        EXPECT_FALSE(e.reported);
    }
    // Server text is cut at 500 characters, so 600 come back as the first 500.
    EXPECT_EQ(map_api_error(500, {{"message", long_msg}}).message, long_msg.substr(0, 500));
}

TEST(ErrorApi, ParseErrorBody) {
    struct Case { json body; std::optional<std::string> want; };
    // The search order is data.code, data.error, then the top-level error, and the first key
    // present decides. A null data.code therefore gives no code at all, although "top" is there; a
    // data object with neither key lets "top" through.
    const Case cases[] = {
        {nullptr, std::nullopt},
        {json::array({"error"}), std::nullopt},
        {{{"error", "top"}}, "top"},
        {{{"data", {{"error", "inner"}}}, {"error", "top"}}, "inner"},
        {{{"data", {{"code", "c"}, {"error", "e"}}}}, "c"},
        {{{"data", {{"code", nullptr}}}, {"error", "top"}}, std::nullopt},
        {{{"data", {{"other", 1}}}, {"error", "top"}}, "top"},
        {{{"error", 5}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error_body(c.body), c.want) << c.body.dump();
}

TEST(ErrorApi, OutcomeUnknownAndTransport) {
    // For a request that was sent but never answered. The message must leave open whether the
    // change was applied, and there is no status because no response arrived.
    CliError e = outcome_unknown_error("POST", "https://h.example", "no response within 143 s");
    EXPECT_EQ(e.code, "outcome_unknown");
    EXPECT_EQ(e.message,
              "The POST request to https://h.example failed after it was sent (no response within 143 s); the server "
              "may or may not have applied it.");
    EXPECT_EQ(*e.hint,
              "Check whether the change was applied (list or show the asset) before retrying, so it is not applied "
              "twice.");
    EXPECT_EQ(e.exit_code(), 1);
    EXPECT_FALSE(e.status.has_value());

    // With both flags set the timeout wording wins. The causes are joined in order with ": ", and
    // an empty description still gives a usable sentence.
    EXPECT_EQ(describe_transport_error({true, true, {"first", "second"}}), "request timed out: first: second");
    EXPECT_EQ(describe_transport_error({false, true, {"refused"}}), "connection failed: refused");
    EXPECT_EQ(describe_transport_error({}), "request failed");

    // The caller's text replaces the default message. The exit code matches the 403 hold row
    // above, but there is no status, as this error was not made from a response.
    CliError h = identity_reset_hold_error("custom");
    EXPECT_EQ(h.message, "custom");
    EXPECT_EQ(h.exit_code(), 5);
    EXPECT_FALSE(h.status.has_value());
}

TEST(ErrorApi, ValidateServerUrl) {
    const std::string origin_msg =
        std::string("The server URL must be an origin like ") + kDefaultServerOrigin + " (no path, query or credentials)";
    const std::string https_msg = "The server URL must use https:// (http:// is only allowed for localhost)";
    // On success, want is the normalised origin; otherwise it is the full error message.
    struct Case { std::string in; std::string want; bool ok; };
    const Case cases[] = {
        {"  HTTPS://Example.COM:443/  ", "https://example.com", true},
        {"https://example.com:8443", "https://example.com:8443", true},
        {"\thttps://ex%41mple.com\n", "https://example.com", true},
        {"https://b\xc3\xbc" "cher.de/", "https://xn--bcher-kva.de", true},
        {"https://0x7f.1/", "https://127.0.0.1", true},
        {"http://localhost:8080", "http://localhost:8080", true},
        {"http://LOCALHOST:80/", "http://localhost", true},
        {"http://127.0.0.1:3000/", "http://127.0.0.1:3000", true},
        {"http://[0:0::1]:9/", "http://[::1]:9", true},
        {"https://[2001:DB8::1]/", "https://[2001:db8::1]", true},
        {"https:example.com", "https://example.com", true},
        {"http://127.0.0.2", https_msg, false},
        {"http://example.com", https_msg, false},
        {"ftp://example.com", https_msg, false},
        {"wss://example.com", https_msg, false},
        {"https://example.com/api", origin_msg, false},
        {"http://example.com/api", origin_msg, false},  // the origin check comes first
        {"https://example.com?", origin_msg, false},
        {"https://example.com/#", origin_msg, false},
        {"https://user@example.com", origin_msg, false},
        {"https://:pw@example.com", origin_msg, false},
        {"mailto:someone@example.com", origin_msg, false},
        {"not a url", "Invalid server URL: not a url", false},
        {" https://example.com:65536 ", "Invalid server URL:  https://example.com:65536 ", false},
        {"", "Invalid server URL: ", false},
        {"https://", "Invalid server URL: https://", false},
    };
    for (const auto& c : cases) {
        // One loop serves both kinds of row: returning where an error is due fails on ok, and so
        // does throwing where an origin is due.
        try {
            std::string got = validate_server_url(c.in);
            EXPECT_TRUE(c.ok) << c.in << " gave " << got;
            EXPECT_EQ(got, c.want) << c.in;
        } catch (const CliError& e) {
            EXPECT_FALSE(c.ok) << c.in << ": " << e.message;
            EXPECT_EQ(e.message, c.want) << c.in;
            EXPECT_EQ(e.code, "usage");
            EXPECT_EQ(e.exit_code(), 2);
            // No hint is expected, as the message already says what a valid URL looks like or
            // quotes the bad one.
            EXPECT_FALSE(e.hint.has_value());
        }
    }
}
