#pragma once
// Sign-in: the browser device flow that yields a CLI token, and saving it as
// the profile's login (retiring the login it replaces).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/records.hpp"
#include "url/url.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "lease/untold.hpp"
#include "platform/cancel.hpp"
#include "platform/secure.hpp"

namespace qvl {

struct SessionContext;

inline constexpr std::string_view kLoginInterrupted = "Login interrupted. Nothing was saved.";

// The fate of the replaced login's CLI token.
struct PreviousToken {
    std::string server;
    std::string tokenId;
    bool revoked = false;
    std::optional<std::string> error;  // when not revoked
};

struct LoginOutcome {
    Profile profile;  // as stored
    std::vector<std::string> cleanupFailures;
    std::optional<PreviousToken> previousToken;  // present when a login was replaced
};

// The successful answer of POST cli/device/token.
struct DeviceToken {
    SecretString accessToken;
    std::string tokenId;
    std::string scope;
    std::vector<std::string> teamIds;
    std::string expiresAt;
    api::UserSummary user;
    // Read from the program's own values only (the token in wiped memory).
    static api::Parsed<DeviceToken> deserialize(const SecureJson& v);
};

// A 2xx answer of the token poll as a DeviceToken, read by the program's own
// JSON reader: the token goes from the answer's wiped bytes into wiped
// buffers only, never into an ordinary JSON value. Throws
// "Unexpected token response: {}".
DeviceToken read_device_token(const SecretBytes& body);

// What `qvl login` asked for.
struct LoginRequest {
    std::optional<std::string> server;  // else the profile's, then the default
    std::string scope = "read";         // "read" or "write"
    std::optional<std::string> name;    // the token's name
    bool no_browser = false;
};

// Runs the whole sign-in for the session: device code, prompt, polling,
// token check, save. Prints its prompts on stderr. `cancel` ends the wait
// (an interrupt) with the interrupted error before anything is saved.
// `untold`, when given, holds what a shortage must not leave untold: a token
// the service may have issued, the new token while it is not saved, and
// once it is, that the login was saved (see NewTokenWarnings).
LoginOutcome login_device_flow(const LoginRequest& args, const SessionContext& session,
                               const CancelToken& cancel = CancelToken::none(), UntoldWarnings* untold = nullptr);

// The warnings of a new CLI token while the login makes it good, each built
// before its step (UntoldWarnings: told should a shortage end the login):
// a token the service may have issued, while none is in hand; the new token
// may not have been revoked, while it is not saved; the login was saved, once
// it is; the token it replaced may stay valid, until that one is revoked.
class NewTokenWarnings {
public:
    // Before the token is polled for. Allocates.
    explicit NewTokenWarnings(UntoldWarnings& untold);
    // The poll's answer may have brought a token that is not in hand: a 2xx
    // answer not yet read, or a request that failed after it was sent.
    void maybe_issued() noexcept;
    // The token in hand: the warnings that name it. Allocates: before the
    // steps that keep it or give it up.
    void name(const std::string& tokenId, const std::string& expiresAt);
    // The new token was revoked, or the error says it stays valid.
    void given_up() noexcept;
    void saved(bool replaced_one) noexcept;
    void previous_revoked() noexcept;

private:
    struct Named {
        std::size_t unsaved, saved, previous;
    };
    UntoldWarnings& untold_;
    std::size_t issued_;
    std::optional<Named> named_;
};

// Stores the new profile under both gates, clears the profile's local unlock
// state, bumps its lock epoch, then retires the replaced login on the
// service. A failed save revokes the new token and rethrows (see
// give_up_token). `warnings` has named the token.
LoginOutcome save_login(const SessionContext& session, Profile profile, NewTokenWarnings& warnings,
                        const CancelToken& cancel = CancelToken::none());

// The error of a login that will not keep the token it was issued: the token
// is revoked (DELETE cli/token on `server`) when it can be. A shortage then
// says so ("The new CLI token was revoked; the login was not saved."), or,
// when it could not be, leaves the warning standing that it stays valid;
// another error says that it could not be revoked, and how to.
CliError give_up_token(std::string_view server, std::string_view token, const std::string& tokenId,
                       NewTokenWarnings& warnings, CliError error);

// ---- parts of the flow, exposed for tests ---------------------------------

// The link parsed, when its origin is exactly `origin` (validate_server_url's form).
std::optional<url::Url> check_verification_origin(std::string_view link, std::string_view origin);

// COMPUTERNAME when set, UTF-8 and not empty, else the host name; absent when
// neither gives one.
std::optional<std::string> computer_name();

std::string login_waiting_message(std::string_view scope, std::uint64_t minutes,
                                  const std::optional<std::string>& note);

// The body of POST cli/device, compact, keys in the order the service expects.
nlohmann::ordered_json device_code_body(const std::optional<std::string>& name,
                                        const std::optional<std::string>& host, std::string_view scope);

// What a refused poll answer means for the loop.
struct PollVerdict {
    enum class Action { Pending, SlowDown, Fail } action = Action::Fail;
    std::optional<std::uint64_t> suggestedInterval;  // /data/interval, slow_down only
    std::optional<CliError> error;                   // Fail only
};
PollVerdict classify_poll_failure(std::uint16_t status, const nlohmann::json& body);
// The interval after a slow_down answer.
std::uint64_t slowed_interval(std::uint64_t interval, std::optional<std::uint64_t> suggested);

// True when the token has the CLI token prefix.
bool has_token_prefix(std::string_view token);

}  // namespace qvl
