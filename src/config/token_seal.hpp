#pragma once
// Sealing of the CLI tokens stored in config.json.
//
// Linux has no per-user data-protection service, so each token is sealed with
// AES-256-GCM under a random 32-byte key kept in the owner-only file
// `token.key` of the configuration directory, created on first save. The
// sealed form is standard Base64 (with padding) of nonce || ciphertext || tag;
// it never starts with the token prefix.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secure.hpp"

namespace qvl {

inline constexpr const char* kTokenKeyFileName = "token.key";

class TokenSealKey {
public:
    // The key of the directory, absent when no key file exists yet. Throws
    // CliError when the file is refused or unreadable or not a key.
    static std::optional<TokenSealKey> load(const std::filesystem::path& dir);
    // The key of the directory, created (owner-only, never replacing a key that
    // another process created meanwhile) when missing. Throws CliError.
    static TokenSealKey load_or_create(const std::filesystem::path& dir);

    std::string seal(std::string_view token) const;
    // The token, or nothing when the text is not a sealed token of this key.
    std::optional<SecretString> unseal(std::string_view sealed) const;

    explicit TokenSealKey(SecretBytes key) : key_(std::move(key)) {}

private:
    SecretBytes key_;
};

}  // namespace qvl
