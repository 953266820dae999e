/*
 * Encrypts and authenticates small byte strings with AES-256-GCM under a key derived from two
 * inputs, the local key and the share. Sealing lays its output out as nonce, ciphertext, tag, and
 * opening splits the same layout back by size. The associated data goes into both the key
 * derivation and the GCM tag, so opening needs exactly the bytes that sealing was given. No state
 * is kept between calls.
 */
#include "lease/seal.hpp"

#include <memory>

#include <openssl/evp.h>

#include "error/error.hpp"
#include "platform/platform.hpp"
#include "vault/crypto.hpp"

namespace qvl {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// One HKDF-SHA256 block: the 32-byte key of one seal.
SecretBytes derive_key(ByteSpan localKey, ByteSpan share, ByteSpan info) {
    SecretBytes key(32);
    vault::crypto::hkdf_sha256(localKey, share, std::string_view(reinterpret_cast<const char*>(info.data()), info.size()),
                               key.data(), key.size());
    return key;
}

}  // namespace

SecretBytes seal_with_lease_keys(ByteSpan plaintext, ByteSpan localKey, ByteSpan share, ByteSpan aad) {
    SecretBytes key = derive_key(localKey, share, aad);
    SecretBytes out(kSealNonceSize + plaintext.size() + kSealTagSize);
    platform::random_bytes(out.data(), kSealNonceSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    std::uint8_t* ct = out.data() + kSealNonceSize;
    // The cipher is chosen first without key or nonce, because the nonce length must be set before
    // the nonce itself is loaded.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kSealNonceSize, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.data()) == 1;
    // A null output pointer makes OpenSSL authenticate these bytes without encrypting them.
    if (ok && !aad.empty()) ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    if (ok && !plaintext.empty()) {
        ok = EVP_EncryptUpdate(ctx.get(), ct, &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
    }
    // GCM gives out its tag once encryption is finalised, so the order of these two calls matters.
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), ct + plaintext.size(), &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kSealTagSize, ct + plaintext.size()) == 1;
    if (!ok) throw CliError::general("AES-GCM encryption cannot fail for small inputs");
    return out;
}

std::optional<SecretBytes> open_with_lease_keys(ByteSpan sealed, ByteSpan localKey, ByteSpan share, ByteSpan aad) {
    // Shorter input would make the unsigned subtraction below wrap. Exactly nonce plus tag is
    // valid and opens to an empty plaintext.
    if (sealed.size() < kSealNonceSize + kSealTagSize) return std::nullopt;
    SecretBytes key = derive_key(localKey, share, aad);
    const std::size_t ct_len = sealed.size() - kSealNonceSize - kSealTagSize;
    const std::uint8_t* ct = sealed.data() + kSealNonceSize;
    SecretBytes plain(ct_len);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    std::uint8_t tail[16];
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kSealNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), sealed.data()) == 1;
    if (ok && !aad.empty()) ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    if (ok && ct_len > 0) ok = EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ct, static_cast<int>(ct_len)) == 1;
    // The expected tag must be set before the final call, which does the comparison. Until that
    // succeeds, the bytes in `plain` are unauthenticated and must not leave this function.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kSealTagSize,
                                   const_cast<std::uint8_t*>(ct + ct_len)) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), tail, &len) == 1;
    if (!ok) return std::nullopt;
    return plain;
}

}  // namespace qvl
