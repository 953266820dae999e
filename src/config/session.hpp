#pragma once
// The session of one command or MCP tool call: which profile, server and
// token it works with, from --profile, the environment and config.json.
// Built fresh every time; nothing of it outlives its command or tool call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "config/config.hpp"
#include "platform/secure.hpp"

namespace qvl {

struct SessionContext {
    std::filesystem::path configDir;
    // Lower-case profile name, or "~env-" and 16 hex digits for QVL_TOKEN.
    // Every per-profile file name (lease, lock files, lock epoch, export
    // records) is derived from it.
    std::string profileName;
    std::optional<Profile> profile;  // absent when not signed in
    bool fromEnv = false;
    // The stored profile of that name when its token cannot be unsealed: the
    // session is then signed out (profile absent) for this command only.
    std::optional<Profile> unreadable;

    // The profile, or "auth_required" (exit 3) "You are not logged in (profile {})."
    // (or, for an unreadable token, what makes it unreadable) with the login
    // hint and details {"reason": "not_logged_in"}.
    const Profile& require_profile() const;
};

struct EnvCredentials {
    std::string server;  // QVL_SERVER or the default origin; not yet validated
    SecretString token;  // QVL_TOKEN as given
};

// The service client of a resolved session: "auth_required" when it is not
// signed in; the profile's server is validated here, when the client is built.
api::ApiClient api_client_for_session(const SessionContext& session);

// config_dir(), then resolve_session(). Throws CliError.
SessionContext load_session(const std::optional<std::string>& profile);
SessionContext resolve_session(const std::filesystem::path& dir, const std::optional<std::string>& profile);

// --profile, else QVL_PROFILE (set, UTF-8, not empty), else currentProfile,
// else "default"; validated and lower-cased.
std::string select_profile_name(const std::optional<std::string>& given, const Config& config);
// QVL_TOKEN / QVL_SERVER; absent when QVL_TOKEN is unset, not UTF-8 or empty.
std::optional<EnvCredentials> env_credentials();
// "~env-" and the first 16 hex digits of SHA-256(origin "\n" token).
std::string env_profile_name(std::string_view origin, std::string_view token);

// Whether a directory entry's name may be a profile name qvl wrote.
bool is_profile_dir_name(std::string_view name) noexcept;

// The raw session string of `unlock --raw`: "{leaseId}.{base64url key}".
struct SessionString {
    std::string leaseId;
    SecretBytes key;  // 32 bytes
};
std::optional<SessionString> parse_session_string(std::string_view text);
// True when QVL_SESSION holds the session string of exactly this lease.
bool session_env_matches(std::string_view lease_id);

// "{origin}/dashboard/{team slug, else team id}/assets/{asset id}", nothing escaped.
std::string asset_web_url(std::string_view origin, const std::optional<std::string>& team_slug,
                          std::string_view team_id, std::string_view asset_id);

}  // namespace qvl
