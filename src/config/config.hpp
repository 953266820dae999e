#pragma once
// The configuration directory and config.json: the signed-in profiles and
// the current profile. Tokens are sealed on disk (see token_seal.hpp).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secure.hpp"

namespace qvl {

// Every CLI token starts with this, compared exactly.
inline constexpr std::string_view kTokenPrefix = "qvl_";
inline constexpr const char* kConfigFileName = "config.json";
inline constexpr const char* kProfileNameRule = "Profile names may only contain letters, digits, '-' and '_' (max 64)";

struct Profile {
    std::string server;
    std::string userId;
    std::string email;
    std::string tokenId;
    std::string scope;
    std::vector<std::string> teamIds;
    SecretString token;  // always the plain token in memory
    std::string expiresAt;
    // Set when the stored token cannot be unsealed (a lost or damaged
    // token.key, a token sealed elsewhere): why, and the stored text, which
    // save_config writes back unchanged. Such a profile counts as signed out.
    std::optional<std::string> tokenUnreadable;
    std::string sealedToken;
};

struct Config {
    std::uint32_t version = 1;
    std::map<std::string, Profile> profiles;  // lower-case names, byte order
    std::optional<std::string> currentProfile;
};

// QVL_CONFIG_DIR, else quorvelia under APPDATA, XDG_CONFIG_HOME or
// ~/.config. Creates and tests nothing. Throws CliError when no home
// directory can be found.
std::filesystem::path config_dir();

// Reads config.json; a missing directory or file is the default Config.
// Creates nothing. Throws CliError.
Config load_config(const std::filesystem::path& dir);

// Writes config.json atomically as a private file (tokens sealed), exactly:
// profiles in name order, currentProfile null when unset, no final line feed.
// The caller holds the configuration gate. Throws CliError.
void save_config(const std::filesystem::path& dir, const Config& config);

// The written form of a Config whose tokens are already sealed (name → sealed text).
std::string render_config(const Config& config, const std::map<std::string, std::string>& sealed_tokens);

bool is_valid_profile_name(std::string_view name) noexcept;
// Throws the usage error kProfileNameRule when the name is refused.
void validate_profile_name(std::string_view name);
std::string ascii_lower(std::string_view s);

}  // namespace qvl
