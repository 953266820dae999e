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
#include <vector>

#include "platform/secure.hpp"

namespace qvl {

inline constexpr const char* kTokenKeyFileName = "token.key";

class TokenSealKey {
public:
    // A usable key, created (owner-only, never replacing a key that another
    // process created meanwhile) when none is. A key file that is present but
    // unusable is replaced only when `dependents` (profiles whose stored token
    // is sealed with it) is empty; otherwise the error names the file, the
    // fix and those profiles. `created`, when given, says whether this call
    // made the file. Throws CliError.
    static TokenSealKey load_or_create(const std::filesystem::path& dir, const std::vector<std::string>& dependents,
                                       bool* created = nullptr);

    std::string seal(std::string_view token) const;
    // The token, or nothing when the text is not a sealed token of this key.
    std::optional<SecretString> unseal(std::string_view sealed) const;

    explicit TokenSealKey(SecretBytes key) : key_(std::move(key)) {}

private:
    SecretBytes key_;
};

// The key of a configuration directory as found: usable, missing, or present
// but unusable (damaged, of the wrong mode or owner, a link), with the reason.
struct TokenKeyState {
    std::optional<TokenSealKey> key;
    bool present = false;
    std::string problem;  // why no key is usable; empty when `key` is set
};

// Never fails: every problem lands in the state.
TokenKeyState inspect_token_key(const std::filesystem::path& dir);

}  // namespace qvl
