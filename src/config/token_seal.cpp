/*
 * Encrypts and decrypts token texts with AES-256-GCM under a 32-byte key that lives in one file of
 * a configuration directory. inspect_token_key reads that file and sorts it into usable, missing,
 * or present but unusable. load_or_create acts on that state: it returns the key, makes a new one,
 * or refuses. seal and unseal then mirror each other and share the key and kAad, so a token sealed
 * under one key can't be opened once the file holds another.
 */
#include "config/token_seal.hpp"

#include "error/error.hpp"
#include "fsx/fsx.hpp"
#include "platform/platform.hpp"
#include "text/output.hpp"
#include "vault/crypto.hpp"
#include "vault/encoding.hpp"

namespace qvl {

namespace {

constexpr std::size_t kKeyLen = 32;
// Binds the ciphertext to its purpose.
constexpr std::string_view kAad = "quorvelia.config.token.v1";

std::string b64_encode(const SecretBytes& in) { return vault::base64_encode({in.data(), in.size()}, true); }

}  // namespace

TokenKeyState inspect_token_key(const std::filesystem::path& dir) {
    const auto path = dir / kTokenKeyFileName;
    const std::string shown = fsx::display(path);
    TokenKeyState out;
    fsx::StateRead read;
    try {
        read = fsx::read_state_file(path, kKeyLen);
    } catch (const CliError& e) {
        // A failed read counts as present, so load_or_create won't take the file for a missing one
        // and still protects the tokens that depend on it.
        out.present = true;
        out.problem = e.message;
        return out;
    }
    if (!read.bytes && !read.oversized) {
        out.problem = "the token key " + shown + " is missing";
        return out;
    }
    out.present = true;
    // The order of the two tests matters: bytes may be unset for an oversized file, and the return
    // above guarantees they are set otherwise.
    if (read.oversized || read.bytes->size() != kKeyLen) {
        out.problem = "the token key " + shown + " is damaged (it is not " + std::to_string(kKeyLen) + " bytes long)";
        return out;
    }
    // A secret key readable by others is not trusted, as ssh does with its keys.
    if ((read.mode & 077) != 0) {
        // Mode 0640 & 077 is 040 and ends up here; 0600 gives 0 and passes.
        out.problem = "Refusing to use " + shown + ": other users may read it; run `chmod 600 " + shown + "`";
        return out;
    }
    out.key.emplace(std::move(*read.bytes));
    return out;
}

TokenSealKey TokenSealKey::load_or_create(const std::filesystem::path& dir, const std::vector<std::string>& dependents,
                                          bool* created) {
    TokenKeyState state = inspect_token_key(dir);
    if (state.key) return std::move(*state.key);
    const auto path = dir / kTokenKeyFileName;
    if (state.present) {
        if (!dependents.empty()) {
            throw CliError::general("Cannot save the configuration: " + state.problem + ", and the stored token of " +
                                    (dependents.size() == 1 ? "profile " : "profiles ") + join_texts(dependents, ", ") +
                                    " is sealed with it, so it was not replaced. Fix the file, or run `qvl logout` "
                                    "for those profiles first.");
        }
        // No stored token depends on it: replace it.
        try {
            fsx::remove_file_if_exists(path);
        } catch (const CliError& e) {
            throw CliError::general("Cannot replace " + fsx::display(path) + ": " + e.message);
        }
    }
    (void)fsx::remove_temp_siblings(path);
    SecretBytes key(kKeyLen);
    platform::random_bytes(key.data(), key.size());
    try {
        fsx::write_new_private_file(path, std::span<const std::uint8_t>(key.data(), key.size()));
    } catch (const CliError&) {
        // Another process may have created the key first: use theirs.
        TokenKeyState again = inspect_token_key(dir);
        // If the second look finds no usable key either, the original write error is the one
        // reported.
        if (again.key) return std::move(*again.key);
        throw;
    }
    // Written on this path alone: when an existing key or another process's key is returned, the
    // caller's value stays, so callers should start it at false.
    if (created) *created = true;
    return TokenSealKey(std::move(key));
}

std::string TokenSealKey::seal(std::string_view token) const {
    return b64_encode(vault::crypto::aes256gcm_seal(key_, vault::bytes_of(token), vault::bytes_of(kAad)));
}

// Yields nothing at any of three steps: the text isn't Base64, the GCM tag doesn't verify (another
// key, altered bytes or a different kAad), or the plaintext isn't UTF-8.
std::optional<SecretString> TokenSealKey::unseal(std::string_view sealed) const {
    auto raw = vault::base64_decode_secret(sealed, true);
    if (!raw) return std::nullopt;
    auto plain = vault::crypto::aes256gcm_open(key_, *raw, vault::bytes_of(kAad));
    if (!plain) return std::nullopt;
    return fsx::into_utf8_or_wipe(std::move(*plain));
}

}  // namespace qvl
