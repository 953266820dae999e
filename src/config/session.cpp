/*
 * Works out which profile, server and token a command runs with. resolve_session loads the
 * configuration, picks a name, then lets QVL_TOKEN replace the stored profile altogether. The
 * SessionContext it returns carries a usable profile, an unreadable one or neither, and
 * require_profile turns the last two into an authentication error. Smaller helpers recognise
 * profile names, read QVL_SESSION and build the API client and asset links.
 */
#include "config/session.hpp"

#include <nlohmann/json.hpp>

#include "text/output.hpp"
#include "url/url.hpp"
#include "error/error.hpp"
#include "vault/encoding.hpp"

namespace qvl {

namespace fs = std::filesystem;

// The reference points into this session, so the session must outlive its use.
const Profile& SessionContext::require_profile() const {
    if (profile) return *profile;
    std::string message = "You are not logged in (profile " + profileName + ").";
    if (unreadable) {
        message = "The stored CLI token of profile " + profileName + " cannot be read (" + *unreadable->tokenUnreadable +
                  "), so this profile counts as signed out.";
    }
    throw auth_required_error(message).with_details(nlohmann::json{{"reason", "not_logged_in"}});
}

std::string select_profile_name(const std::optional<std::string>& given, const Config& config) {
    std::string name;
    // The first source present wins even when its name is invalid: validation then throws instead
    // of trying the next one.
    if (given) name = *given;
    else if (auto env = utf8_env("QVL_PROFILE")) name = std::string(*env);
    else if (config.currentProfile) name = *config.currentProfile;
    else name = "default";
    validate_profile_name(name);
    return ascii_lower(name);
}

std::optional<EnvCredentials> env_credentials() {
    auto token = utf8_env("QVL_TOKEN");
    if (!token) return std::nullopt;
    if (!token->starts_with(kTokenPrefix)) {
        throw CliError::usage("QVL_TOKEN must be a token issued by `qvl login` (it starts with " +
                              std::string(kTokenPrefix) + ")");
    }
    EnvCredentials c;
    c.token = SecretString(*token);
    auto server = utf8_env("QVL_SERVER");
    c.server = server ? std::string(*server) : std::string(kDefaultServerOrigin);
    return c;
}

std::string env_profile_name(std::string_view origin, std::string_view token) {
    SecretString input;
    input.reserve(origin.size() + 1 + token.size());
    input.append(origin.data(), origin.size());
    // The line feed marks where the origin ends; without it, ab with c and a with bc would hash
    // alike.
    input += '\n';
    input.append(token.data(), token.size());
    // A tilde is not allowed in stored profile names, so the two kinds cannot collide.
    return "~env-" + vault::sha256_hex(input.view()).substr(0, 16);
}

SessionContext resolve_session(const fs::path& dir, const std::optional<std::string>& profile) {
    Config config = load_config(dir);
    // Chosen even when QVL_TOKEN is set, so an invalid name still fails the command.
    std::string selected = select_profile_name(profile, config);
    auto env = env_credentials();
    SessionContext s;
    s.configDir = dir;
    if (!env) {
        s.profileName = selected;
        if (auto it = config.profiles.find(selected); it != config.profiles.end()) {
            if (it->second.tokenUnreadable) s.unreadable = it->second;
            else s.profile = it->second;
        }
        return s;
    }
    std::string origin = validate_server_url(env->server);
    // Must come before the token is moved into p below, since the name is hashed from it.
    s.profileName = env_profile_name(origin, env->token.view());
    Profile p;
    p.server = origin;
    p.token = std::move(env->token);
    s.profile = std::move(p);
    s.fromEnv = true;
    return s;
}

SessionContext load_session(const std::optional<std::string>& profile) { return resolve_session(config_dir(), profile); }

bool is_profile_dir_name(std::string_view name) noexcept {
    if (name.starts_with("~env-")) {
        // 21 is the 5 characters of the prefix plus the 16 hex digits env_profile_name keeps.
        return name.size() == 21 && vault::is_hex_lower(name.substr(5));
    }
    // Stored names are lower case, so Work is refused where work passes.
    return is_valid_profile_name(name) && ascii_lower(name) == name;
}

std::optional<SessionString> parse_session_string(std::string_view text) {
    text = trim_white_space(text);
    auto dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    auto key = vault::decode_key32(text.substr(dot + 1));
    if (!key) return std::nullopt;
    return SessionString{std::string(text.substr(0, dot)), std::move(*key)};
}

bool session_env_matches(std::string_view lease_id) {
    auto value = utf8_env("QVL_SESSION");
    if (!value) return false;
    auto parsed = parse_session_string(*value);
    // Only the lease id is compared, not the key; a malformed value counts as no match rather than
    // an error.
    return parsed && parsed->leaseId == lease_id;
}

api::ApiClient api_client_for_session(const SessionContext& session) {
    const Profile& p = session.require_profile();
    return api::ApiClient::create(p.server, p.token.view());
}

std::string asset_web_url(std::string_view origin, const std::optional<std::string>& team_slug,
                          std::string_view team_id, std::string_view asset_id) {
    std::string out(origin);
    out += "/dashboard/";
    // The team id stands in when there is no slug; slug ops with asset 7 gives the path
    // /dashboard/ops/assets/7.
    out += team_slug ? std::string_view(*team_slug) : team_id;
    out += "/assets/";
    out += asset_id;
    return out;
}

}  // namespace qvl
