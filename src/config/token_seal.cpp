#include "config/token_seal.hpp"

#include "error/error.hpp"
#include "fsx/fsx.hpp"
#include "platform/platform.hpp"
#include "vault/crypto.hpp"
#include "vault/encoding.hpp"

namespace qvl {

namespace {

constexpr std::size_t kKeyLen = 32;
// Binds the ciphertext to its purpose.
constexpr std::string_view kAad = "quorvelia.config.token.v1";

std::string b64_encode(const SecretBytes& in) { return vault::base64_encode({in.data(), in.size()}, true); }

std::optional<TokenSealKey> key_from_bytes(const std::filesystem::path& path, std::optional<SecretBytes> bytes) {
    if (!bytes) return std::nullopt;
    if (bytes->size() != kKeyLen) {
        throw CliError::general("The token key file " + fsx::display(path) +
                                " is damaged; remove it and run `qvl login` again");
    }
    return TokenSealKey(std::move(*bytes));
}

}  // namespace

std::optional<TokenSealKey> TokenSealKey::load(const std::filesystem::path& dir) {
    auto path = dir / kTokenKeyFileName;
    return key_from_bytes(path, fsx::read_file_if_exists(path));
}

TokenSealKey TokenSealKey::load_or_create(const std::filesystem::path& dir) {
    if (auto k = load(dir)) return std::move(*k);
    auto path = dir / kTokenKeyFileName;
    SecretBytes key(kKeyLen);
    platform::random_bytes(key.data(), key.size());
    try {
        fsx::write_new_private_file(path, std::span<const std::uint8_t>(key.data(), key.size()));
    } catch (const CliError&) {
        // Another process may have created the key first: use theirs.
        if (auto k = load(dir)) return std::move(*k);
        throw;
    }
    return TokenSealKey(std::move(key));
}

std::string TokenSealKey::seal(std::string_view token) const {
    return b64_encode(vault::crypto::aes256gcm_seal(key_, vault::bytes_of(token), vault::bytes_of(kAad)));
}

std::optional<SecretString> TokenSealKey::unseal(std::string_view sealed) const {
    auto raw = vault::base64_decode_secret(sealed, true);
    if (!raw) return std::nullopt;
    auto plain = vault::crypto::aes256gcm_open(key_, *raw, vault::bytes_of(kAad));
    if (!plain) return std::nullopt;
    return fsx::into_utf8_or_wipe(std::move(*plain));
}

}  // namespace qvl
