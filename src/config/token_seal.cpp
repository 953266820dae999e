#include "config/token_seal.hpp"

#include <memory>

#include <openssl/evp.h>

#include "error/error.hpp"
#include "fsx/fsx.hpp"
#include "platform/platform.hpp"
#include "vault/encoding.hpp"

namespace qvl {

namespace {

constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
// Binds the ciphertext to its purpose.
constexpr std::string_view kAad = "quorvelia.config.token.v1";

std::string b64_encode(const SecretBytes& in) { return vault::base64_encode({in.data(), in.size()}, true); }

std::optional<SecretBytes> b64_decode(std::string_view in) {
    SecretBytes out(in.size() / 4 * 3 + 2);
    auto n = vault::base64_decode_to(in, out.data(), true);
    if (!n) return std::nullopt;
    out.resize(*n);
    return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_ctx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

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
    SecretBytes out(kNonceLen + token.size() + kTagLen);
    platform::random_bytes(out.data(), kNonceLen);
    auto ctx = new_ctx();
    int len = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), out.data()) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                                static_cast<int>(kAad.size())) == 1;
    unsigned char* ct = out.data() + kNonceLen;
    if (ok && !token.empty()) {
        ok = EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(token.data()),
                               static_cast<int>(token.size())) == 1;
    }
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), ct + token.size(), &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, ct + token.size()) == 1;
    if (!ok) throw CliError::general("the encryption library failed");
    return b64_encode(out);
}

std::optional<SecretString> TokenSealKey::unseal(std::string_view sealed) const {
    auto raw = b64_decode(sealed);
    if (!raw || raw->size() < kNonceLen + kTagLen) return std::nullopt;
    std::size_t ct_len = raw->size() - kNonceLen - kTagLen;
    const unsigned char* ct = raw->data() + kNonceLen;
    SecretBytes plain(ct_len + 1);
    auto ctx = new_ctx();
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), raw->data()) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                                static_cast<int>(kAad.size())) == 1;
    if (ok && ct_len > 0) ok = EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ct, static_cast<int>(ct_len)) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen,
                                   const_cast<unsigned char*>(ct + ct_len)) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), plain.data() + ct_len, &len) == 1;
    if (!ok) return std::nullopt;
    plain.resize(ct_len);
    return fsx::into_utf8_or_wipe(std::move(plain));
}

}  // namespace qvl
