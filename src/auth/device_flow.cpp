// The browser device flow of `qvl login`: device code, prompt, polling.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <new>
#include <variant>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "auth/browser_prompt.hpp"
#include "auth/sign_in.hpp"
#include "text/output.hpp"
#include "config/session.hpp"
#include "error/api_error.hpp"
#include "url/url.hpp"
#include "error/closures.hpp"
#include "text/secure_json.hpp"
#include "platform/platform.hpp"

namespace qvl {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// No deadline lies further than this, and no sleep lasts longer.
constexpr std::uint64_t kMaxWaitSeconds = 3600;
constexpr std::size_t kClientNameLimit = 100;
constexpr std::size_t kHostNameLimit = 255;

constexpr std::string_view kLoginSshNote =
    "This is an SSH session, so qvl won't open a browser here. Open the link above on any device where you can "
    "sign in to Quorvel.";

std::optional<std::string> host_name() {
    // The buffer is zeroed and gethostname is told of one byte less, so the text stays terminated
    // even if a long name is cut without a terminator.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    std::string s(buf);
    // The name is sent in a JSON body, so one that is not valid UTF-8 counts as having no name.
    if (s.empty() || !utf8::valid(s)) return std::nullopt;
    return s;
}

CliError interrupted_login(const CancelToken& cancel) {
    return interrupted_error(cancel.signal(), std::string(kLoginInterrupted));
}

// An interrupt inside a request or gate wait, worded as the login's own.
template <class F>
auto interruptible(F&& f) -> decltype(f()) {
    // Only the message is replaced. The error is caught by reference and rethrown with a bare
    // throw, so its kind and other fields reach the caller unchanged.
    try {
        return f();
    } catch (CliError& e) {
        if (e.kind == ErrorKind::Interrupted) e.message = kLoginInterrupted;
        throw;
    }
}

// The user record holds no secret; it is read as an ordinary value.
api::UserSummary read_user_field(const SecureJson& v) {
    auto p = api::UserSummary::deserialize(to_plain_json(v));
    if (!p) api::fail_message(p.error());
    return p.take();
}

// The server of step 3: --server, QVL_SERVER, the stored profile, the default.
std::string choose_server(const LoginRequest& args, const Config& config, const std::string& profile_name) {
    // The first source present wins, and whichever it is passes through the same validation. The
    // result is the origin that the client talks to, the verification links are compared with and
    // the profile stores.
    std::string text;
    if (args.server) {
        text = *args.server;
    } else if (auto env = utf8_env("QVL_SERVER")) {
        text = *env;
    } else if (auto it = config.profiles.find(profile_name); it != config.profiles.end()) {
        text = it->second.server;
    } else {
        text = kDefaultServerOrigin;
    }
    return validate_server_url(text);
}

api::DeviceAuthorization request_device_code(const api::ApiClient& client, const nlohmann::ordered_json& body,
                                             const CancelToken& cancel) {
    api::ApiResult r = api::api_request_json(client, api::endpoint_request(api::Endpoint::DeviceCode),
                                             api::to_compact_json(body), cancel);
    if (auto* f = std::get_if<api::ApiFailure>(&r)) throw map_api_error(f->status, f->body);
    auto p = api::DeviceAuthorization::deserialize(std::get<json>(r));
    if (!p) throw unexpected_device_response_error(p.error());
    return p.take();
}

std::string prompt_text(const std::string& link, std::string_view user_code) {
    return "To approve this CLI, open:\n\n  " + link + "\n\nand confirm the code: " +
           clip_text(user_code, kClipLabel) + "\n";
}

std::uint64_t minutes_rounded_up(std::uint64_t seconds) { return seconds / 60 + (seconds % 60 != 0 ? 1 : 0); }

// Polls until the service hands out the token or the login ends.
DeviceToken poll_for_token(const api::ApiClient& client, const api::DeviceAuthorization& auth,
                           NewTokenWarnings& warnings, const CancelToken& cancel) {
    // A lifetime of 0 still allows one poll: the deadline is a second away, the first check
    // passes, the pause lasts a second, one request goes out and the next check ends the loop. The
    // upper cap also keeps the deadline arithmetic from overflowing on a huge value from the
    // service.
    const std::uint64_t lifetime = auth.expiresIn == 0 ? 1 : std::min(auth.expiresIn, kMaxWaitSeconds);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(lifetime);
    // An interval of 0 from the service would make the loop poll without pausing.
    std::uint64_t interval = std::max<std::uint64_t>(auth.interval, 1);
    const SecretBytes body = api::to_compact_json(json{{"deviceCode", auth.deviceCode}});
    const api::ApiRequest req = api::endpoint_request(api::Endpoint::DeviceToken);
    const std::string url = client.endpoint_url(req.segments, req.query);
    for (;;) {
        // Tested before the pause, not after it, so the last poll can go out up to one pause past
        // the deadline.
        if (Clock::now() >= deadline)
            throw CliError::general("The login code expired before it was approved. Run `qvl login` again.");
        // The interval can grow up to UINT64_MAX through slow-down answers. Capping it here keeps
        // the conversion to milliseconds, which multiplies by 1000, in range.
        const auto pause = std::chrono::seconds(std::min(interval, kMaxWaitSeconds));
        if (cancel.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(pause)))
            throw interrupted_login(cancel);
        api::HttpResponse resp;
        try {
            resp = client.send(req.method, url, &body, req.needs_auth, cancel);
        } catch (const CliError& e) {
            // Its answer lost, the poll may have been the one that got the token.
            if (e.code == "outcome_unknown") warnings.maybe_issued();
            throw;
        }
        if (resp.status >= 300 && resp.status <= 399) throw api::redirect_error(resp.status);
        if (resp.status >= 200 && resp.status <= 299) {
            // Recorded before the body is read: a success status means a token may exist, even if
            // read_device_token then rejects the answer.
            warnings.maybe_issued();
            return read_device_token(resp.body);
        }
        const api::ApiFailure failure{resp.status, api::parse_answer(resp.body)};
        PollVerdict v = classify_poll_failure(failure.status, failure.body);
        // Pending and SlowDown leave only the switch, so the loop goes on to its next deadline
        // check, with the interval raised in the second case. Fail dereferences v.error, so a
        // verdict with that action must carry one.
        switch (v.action) {
            case PollVerdict::Action::Pending: break;
            case PollVerdict::Action::SlowDown: interval = slowed_interval(interval, v.suggestedInterval); break;
            case PollVerdict::Action::Fail: throw std::move(*v.error);
        }
    }
}

}  // namespace

DeviceToken read_device_token(const SecretBytes& body) {
    auto p = DeviceToken::deserialize(api::parse_secure_answer(body));
    if (!p) throw CliError::general("Unexpected token response: " + p.error());
    return p.take();
}

api::Parsed<DeviceToken> DeviceToken::deserialize(const SecureJson& v) {
    using T = DeviceToken;
    using SJ = SecureJson;
    return api::read_wire([&] {
        return api::read_record<T>(
            v, {"DeviceToken"},
            {{"accessToken", true, [](T& t, const SJ& x) { t.accessToken = api::wire_secret_string(x); }},
             {"tokenId", true, [](T& t, const SJ& x) { t.tokenId = api::wire_string(x); }},
             {"scope", true, [](T& t, const SJ& x) { t.scope = api::wire_string(x); }},
             {"teamIds", true, [](T& t, const SJ& x) { t.teamIds = api::wire_string_list(x); }},
             {"expiresAt", true, [](T& t, const SJ& x) { t.expiresAt = api::wire_string(x); }},
             {"user", true, [](T& t, const SJ& x) { t.user = read_user_field(x); }}});
    });
}

// The origins must be equal as text; path and query are not compared. Returning the parsed URL
// lets the caller print the very link that was checked instead of the raw text.
std::optional<url::Url> check_verification_origin(std::string_view link, std::string_view origin) {
    auto u = url::parse_url(link);
    if (!u || u->origin() != origin) return std::nullopt;
    return u;
}

std::optional<std::string> computer_name() {
    // The variable wins over the system's host name. If neither gives a usable name, the result is
    // empty and device_code_body leaves clientHostname out.
    if (auto v = utf8_env("COMPUTERNAME")) return std::string(*v);
    return host_name();
}

std::string login_waiting_message(std::string_view scope, std::uint64_t minutes,
                                  const std::optional<std::string>& note) {
    std::string line = "Requested scope: " + std::string(scope) + ". Waiting for approval (expires in " +
                       std::to_string(minutes) + " min)\u2026";
    return note ? *note + "\n" + line : line;
}

nlohmann::ordered_json device_code_body(const std::optional<std::string>& name,
                                        const std::optional<std::string>& host, std::string_view scope) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["clientName"] = clean_label(default_client_name(name), kClientNameLimit);
    if (host) body["clientHostname"] = clean_label(*host, kHostNameLimit);
    body["clientVersion"] = api::kCliVersion;
    body["scope"] = std::string(scope);
    return body;
}

PollVerdict classify_poll_failure(std::uint16_t status, const json& body) {
    PollVerdict v;
    const auto code = parse_error_body(body);
    // Code and status must both fit. An authorization_pending that comes with status 500, say,
    // matches nothing below either and ends the login through map_api_error.
    if (code == "authorization_pending" && status == 400) {
        v.action = PollVerdict::Action::Pending;
        return v;
    }
    if (code == "slow_down" && status == 400) {
        v.action = PollVerdict::Action::SlowDown;
        if (body.is_object()) {
            auto d = body.find("data");
            if (d != body.end() && d->is_object()) {
                auto i = d->find("interval");
                // Only a non-negative integer counts as a suggestion. A negative, fractional or
                // absent interval leaves suggestedInterval empty, and slowed_interval then uses
                // its own step.
                if (i != d->end() && i->is_number_unsigned()) v.suggestedInterval = i->get<std::uint64_t>();
                else if (i != d->end() && i->is_number_integer() && i->get<std::int64_t>() >= 0)
                    v.suggestedInterval = static_cast<std::uint64_t>(i->get<std::int64_t>());
            }
        }
        return v;
    }
    // These endings set only v.error and leave v.action at its initial value.
    if (code == "access_denied")
        v.error = access_error("access_denied", "The login request was denied in the browser.");
    else if (code == "expired_token")
        v.error = CliError::general("The login code expired. Run `qvl login` again.");
    else if (code == "invalid_grant")
        v.error = CliError::general("The login code is no longer valid. Run `qvl login` again.");
    else
        v.error = map_api_error(status, body);
    return v;
}

std::uint64_t slowed_interval(std::uint64_t interval, std::optional<std::uint64_t> suggested) {
    // The result is at least one second longer than before, whatever the service suggests. From 5
    // seconds, no suggestion gives max(6, 10) = 10, a suggestion of 3 gives 6 and one of 20 gives
    // 20. Near UINT64_MAX both sums stop at the maximum instead of wrapping to a short interval.
    const std::uint64_t bumped = interval == UINT64_MAX ? interval : interval + 1;
    const std::uint64_t other = suggested ? *suggested : (interval > UINT64_MAX - 5 ? UINT64_MAX : interval + 5);
    return std::max(bumped, other);
}

bool has_token_prefix(std::string_view token) { return token.starts_with(kTokenPrefix); }

LoginOutcome login_device_flow(const LoginRequest& args, const SessionContext& session, const CancelToken& cancel,
                               UntoldWarnings* untold) {
    if (session.fromEnv) throw CliError::usage("QVL_TOKEN is set; unset it to log in interactively.");
    const Config config = load_config(session.configDir);
    const std::string origin = choose_server(args, config, session.profileName);
    // Checked before the first request, so a mistyped scope does not start a login on the service.
    if (args.scope != "read" && args.scope != "write") throw CliError::usage("--scope must be read or write");
    const api::ApiClient client = api::ApiClient::create(origin, std::nullopt);

    const nlohmann::ordered_json body = device_code_body(args.name, computer_name(), args.scope);
    const api::DeviceAuthorization auth = interruptible([&] { return request_device_code(client, body, cancel); });

    // Both links must be on the chosen server's origin, although only the complete one is printed
    // and opened.
    const auto link = check_verification_origin(auth.verificationUriComplete, origin);
    if (!link || !check_verification_origin(auth.verificationUri, origin))
        throw CliError::general("The server returned a verification link for a different origin; refusing to continue.");
    const std::string shown = link->href();

    print_err_line(prompt_text(shown, auth.userCode));
    auto note = open_browser_or_note(terminal_and_environment(args.no_browser), shown, kLoginSshNote,
                                     default_browser_launcher());
    print_err_line(login_waiting_message(args.scope, minutes_rounded_up(auth.expiresIn), note));

    // Stands in when the caller passes no list, so the warnings have one to write to in either
    // case. It is declared before `warnings` and so outlives it.
    UntoldWarnings unused;
    NewTokenWarnings warnings(untold ? *untold : unused);
    DeviceToken token = interruptible([&] { return poll_for_token(client, auth, warnings, cancel); });

    Profile profile;
    // The token is issued: kept, or given up (revoked when it can be).
    profile.token = std::move(token.accessToken);
    // From here a token exists on the service, so a failure in this block must go through
    // give_up_token. The token was moved into the profile before the try, where both handlers can
    // read it, and tokenId is copied rather than moved because they need it too.
    try {
        // Done first, so that a failure further down finds the warnings already holding the
        // token's id and expiry.
        warnings.name(token.tokenId, token.expiresAt);
        profile.server = origin;
        profile.userId = token.user.id;
        profile.email = token.user.email;
        profile.tokenId = token.tokenId;
        profile.scope = token.scope;
        profile.teamIds = std::move(token.teamIds);
        profile.expiresAt = token.expiresAt;
        // A token we will not keep must not stay live on the service.
        if (!has_token_prefix(profile.token.view()))
            throw CliError::general("The server returned an unexpected token format.");
        if (cancel.cancelled()) throw interrupted_login(cancel);
    } catch (CliError& e) {
        throw give_up_token(origin, profile.token.view(), token.tokenId, warnings, std::move(e));
    } catch (const std::bad_alloc&) {
        throw give_up_token(origin, profile.token.view(), token.tokenId, warnings,
                            CliError::out_of_memory("keeping the login"));
    }
    // Outside the try, so errors from saving do not reach the handlers above; save_login gets the
    // warnings and the cancel token itself.
    return save_login(session, std::move(profile), warnings, cancel);
}

}  // namespace qvl
