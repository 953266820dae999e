#include "vault/crypto.hpp"

#include <cstring>
#include <memory>
#include <string>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "error/error.hpp"
#include "platform/platform.hpp"

namespace qvl::vault::crypto {

namespace {

[[noreturn]] void internal_failure(const char* what) {
    throw CliError::general(std::string("Internal cryptography failure: ") + what);
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct KdfFree {
    void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};

// OpenSSL reads octet parameters through a pointer even when they are empty,
// and refuses a null one; point empty inputs at a harmless byte.
void* octets(ByteView v) {
    static std::uint8_t empty = 0;
    return v.empty() ? &empty : const_cast<std::uint8_t*>(v.data());
}

}  // namespace

void random_fill(std::uint8_t* out, std::size_t n) { platform::random_bytes(out, n); }

Digest sha256(ByteView data) {
    Digest d{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr) != 1) internal_failure("SHA-256");
    return d;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        internal_failure("SHA-256");
    }
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(ByteView data) {
    if (data.empty()) return;
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) internal_failure("SHA-256");
}
Digest Sha256::finish() {
    Digest d{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len) != 1) internal_failure("SHA-256");
    return d;
}

Digest hmac_sha256(ByteView key, ByteView data) {
    Digest d{};
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), octets(key), static_cast<int>(key.size()), data.data(), data.size(), d.data(), &len) ==
        nullptr)
        internal_failure("HMAC-SHA256");
    return d;
}

void hkdf_sha256(ByteView ikm, ByteView salt, std::string_view info, std::uint8_t* out, std::size_t out_len) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) internal_failure("HKDF");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) internal_failure("HKDF");
    OSSL_PARAM params[5];
    int i = 0;
    char digest[] = "SHA256";
    params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(ikm), ikm.size());
    if (!salt.empty())
        params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size());
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
    params[i] = OSSL_PARAM_construct_end();
    if (EVP_KDF_derive(ctx.get(), out, out_len, params) != 1) internal_failure("HKDF");
}

bool scrypt(ByteView password, ByteView salt, unsigned log_n, std::uint8_t* out, std::size_t out_len) {
    if (log_n == 0 || log_n > 30) return false;
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr));
    if (!kdf) return false;
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return false;
    std::uint64_t n = std::uint64_t(1) << log_n;
    std::uint32_t r = 8, p = 1;
    // The default limit of about 1 GiB is just short of what N = 2^20 needs.
    std::uint64_t maxmem = n * 128 * r * 2 + (std::uint64_t(64) << 20);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, octets(password), password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
        OSSL_PARAM_construct_end(),
    };
    return EVP_KDF_derive(ctx.get(), out, out_len, params) == 1;
}

bool x25519(const std::uint8_t scalar[32], const std::uint8_t point[32], std::uint8_t out[32]) {
    std::unique_ptr<EVP_PKEY, PkeyFree> priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar, 32));
    std::unique_ptr<EVP_PKEY, PkeyFree> peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point, 32));
    if (!priv || !peer) return false;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        return false;
    std::size_t len = 32;
    if (EVP_PKEY_derive(ctx.get(), out, &len) != 1 || len != 32) {
        secure_zero(out, 32);
        return false;
    }
    // OpenSSL already refuses the all-zero result; keep the check explicit.
    std::uint8_t acc = 0;
    for (int i = 0; i < 32; ++i) acc |= out[i];
    if (acc == 0) return false;
    return true;
}

bool x25519_base(const std::uint8_t scalar[32], std::uint8_t out[32]) {
    std::unique_ptr<EVP_PKEY, PkeyFree> priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar, 32));
    if (!priv) return false;
    std::size_t len = 32;
    return EVP_PKEY_get_raw_public_key(priv.get(), out, &len) == 1 && len == 32;
}

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// A GCM context keyed for one message; null when OpenSSL refuses.
CipherCtx aes_gcm_ctx(bool encrypt, ByteView key, const std::uint8_t* nonce) {
    if (key.size() != 32) internal_failure("AES-GCM key size");
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    const int enc = encrypt ? 1 : 0;
    bool ok = ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kAesGcmNonce, nullptr) == 1 &&
              EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, enc) == 1;
    if (!ok) ctx.reset();
    return ctx;
}

}  // namespace

SecretBytes aes256gcm_seal(ByteView key, ByteView plaintext, ByteView aad) {
    SecretBytes out(kAesGcmNonce + plaintext.size() + kAesGcmTag);
    random_fill(out.data(), kAesGcmNonce);
    auto ctx = aes_gcm_ctx(true, key, out.data());
    std::uint8_t* ct = out.data() + kAesGcmNonce;
    int len = 0;
    bool ok = static_cast<bool>(ctx);
    if (ok && !aad.empty()) ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    if (ok && !plaintext.empty()) {
        ok = EVP_EncryptUpdate(ctx.get(), ct, &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
    }
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), ct + plaintext.size(), &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTag, ct + plaintext.size()) == 1;
    if (!ok) internal_failure("AES-GCM");
    return out;
}

std::optional<SecretBytes> aes256gcm_open(ByteView key, ByteView sealed, ByteView aad) {
    if (sealed.size() < kAesGcmNonce + kAesGcmTag) return std::nullopt;
    const std::size_t ct_len = sealed.size() - kAesGcmNonce - kAesGcmTag;
    const std::uint8_t* ct = sealed.data() + kAesGcmNonce;
    SecretBytes plain(ct_len);
    auto ctx = aes_gcm_ctx(false, key, sealed.data());
    int len = 0;
    std::uint8_t tail[16];
    bool ok = static_cast<bool>(ctx);
    if (ok && !aad.empty()) ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    if (ok && ct_len > 0) ok = EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ct, static_cast<int>(ct_len)) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTag,
                                   const_cast<std::uint8_t*>(ct + ct_len)) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), tail, &len) == 1;
    if (!ok) return std::nullopt;
    return plain;
}

ChaChaPoly::ChaChaPoly(const std::uint8_t key[32]) : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    auto* e = static_cast<EVP_CIPHER_CTX*>(enc_);
    auto* d = static_cast<EVP_CIPHER_CTX*>(dec_);
    if (e == nullptr || d == nullptr || EVP_EncryptInit_ex(e, EVP_chacha20_poly1305(), nullptr, key, nullptr) != 1 ||
        EVP_DecryptInit_ex(d, EVP_chacha20_poly1305(), nullptr, key, nullptr) != 1) {
        EVP_CIPHER_CTX_free(e);
        EVP_CIPHER_CTX_free(d);
        internal_failure("ChaCha20-Poly1305");
    }
}

ChaChaPoly::~ChaChaPoly() {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(enc_));
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(dec_));
}

bool ChaChaPoly::seal(const std::uint8_t nonce[12], ByteView in, std::uint8_t* out) {
    auto* c = static_cast<EVP_CIPHER_CTX*>(enc_);
    int len = 0;
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
    std::size_t done = 0;
    while (done < in.size()) {
        std::size_t step = std::min<std::size_t>(in.size() - done, 1u << 30);
        if (EVP_EncryptUpdate(c, out + done, &len, in.data() + done, static_cast<int>(step)) != 1) return false;
        done += static_cast<std::size_t>(len);
    }
    if (EVP_EncryptFinal_ex(c, out + done, &len) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTag, out + in.size()) == 1;
}

bool ChaChaPoly::open(const std::uint8_t nonce[12], ByteView in, std::uint8_t* out) {
    if (in.size() < kTag) return false;
    auto* c = static_cast<EVP_CIPHER_CTX*>(dec_);
    std::size_t n = in.size() - kTag;
    int len = 0;
    bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1;
    std::size_t done = 0;
    while (ok && done < n) {
        std::size_t step = std::min<std::size_t>(n - done, 1u << 30);
        ok = EVP_DecryptUpdate(c, out + done, &len, in.data() + done, static_cast<int>(step)) == 1;
        done += static_cast<std::size_t>(len);
    }
    std::uint8_t tag[kTag];
    std::memcpy(tag, in.data() + n, kTag);
    ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTag, tag) == 1;
    ok = ok && EVP_DecryptFinal_ex(c, out + done, &len) == 1;
    if (!ok) secure_zero(out, n);  // never leave unauthenticated plaintext behind
    return ok;
}

}  // namespace qvl::vault::crypto
