#include "vault/crypto.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "error/error.hpp"
#include "error/memory_end.hpp"
#include "platform/platform.hpp"

namespace qvl::vault::crypto {

namespace {

constexpr const char* kSettingUp = "setting up the cryptography library";

// Set while prepare() runs each primitive for the first time.
std::atomic<bool> g_preparing{false};
// This thread's refusals when prepare() began on it.
thread_local std::uint64_t t_refused_before_preparing = 0;
bool refused_while_preparing() { return refused_allocations_on_this_thread() != t_refused_before_preparing; }

// OpenSSL's allocations, counted when refused: it tells a refusal as the
// failure of its step ("initialization error", "not able to copy ctx").
void* ossl_malloc(std::size_t n, const char*, int) {
    return counted_allocation(std::malloc(n));
}
void* ossl_realloc(void* p, std::size_t n, const char*, int) {
    if (n == 0) {  // as OpenSSL's own: a release, not a refusal
        std::free(p);
        return nullptr;
    }
    return counted_allocation(std::realloc(p, n));
}
void ossl_free(void* p, const char*, int) { std::free(p); }

// A step that does not fail for its input (keys have their sizes, the
// algorithms were fetched). prepare() ran each primitive once at start, so
// after it such a step fails only when OpenSSL is refused memory, whatever
// its error queue says: it often records the refusal as an "initialization
// error" of the step, or not at all.
// At start a reason other than memory is named too.
[[noreturn]] void failure(const char* what, bool at_start) {
    const ErrorQueue q = take_error_queue();
    const char* other = q.first_other != 0 ? ERR_reason_error_string(q.first_other) : nullptr;
    if (at_start && !q.memory && other != nullptr && *other != '\0' && !refused_while_preparing())
        throw CliError::general(std::string("Cannot set up the cryptography library: ") + what + ": " + other +
                                " (the system may be short of memory)");
    throw CliError::out_of_memory(what);
}
[[noreturn]] void failure(const char* what) { failure(what, g_preparing.load(std::memory_order_relaxed)); }

// After a step that also fails for its input (a tag that does not
// authenticate, a low-order point), which allocates nothing: only a refusal
// the queue names is told as one.
void unless_memory(const char* what) {
    if (take_error_queue().memory) throw CliError::out_of_memory(what);
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};

// Every algorithm the program uses, fetched once and held for its life: an
// implicit fetch (EVP_sha256() and the like) sets up OpenSSL's default
// context and its method store on first use, and one that is refused memory
// there leaves them half made, so a later call crashes.
struct Algorithms {
    EVP_MD* sha256 = nullptr;
    EVP_MAC* hmac = nullptr;
    EVP_KDF* hkdf = nullptr;
    EVP_KDF* scrypt = nullptr;
    EVP_CIPHER* aes256gcm = nullptr;
    EVP_CIPHER* chacha20poly1305 = nullptr;
    EVP_KEYMGMT* x25519_keys = nullptr;
    EVP_KEYEXCH* x25519_exchange = nullptr;

    Algorithms() {
        // A refusal may leave what OpenSSL sets up once half made (its default
        // context without its lock: the next call crashes), so nothing goes
        // on past one.
        const RefusalWatch watch;
        auto step = [&](bool done) {
            if (!done || watch.refused()) {
                release();
                fail();
            }
        };
        step(OPENSSL_init_crypto(0, nullptr) == 1);
        step(OSSL_LIB_CTX_get0_global_default() != nullptr);
        step((sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr)) != nullptr);
        step((hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr)) != nullptr);
        step((hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr)) != nullptr);
        step((scrypt = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr)) != nullptr);
        step((aes256gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)) != nullptr);
        step((chacha20poly1305 = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)) != nullptr);
        step((x25519_keys = EVP_KEYMGMT_fetch(nullptr, "X25519", nullptr)) != nullptr);
        step((x25519_exchange = EVP_KEYEXCH_fetch(nullptr, "X25519", nullptr)) != nullptr);
    }
    ~Algorithms() { release(); }
    Algorithms(const Algorithms&) = delete;
    Algorithms& operator=(const Algorithms&) = delete;

    [[noreturn]] static void fail() { failure(kSettingUp, true); }
    void release() noexcept {
        EVP_MD_free(std::exchange(sha256, nullptr));
        EVP_MAC_free(std::exchange(hmac, nullptr));
        EVP_KDF_free(std::exchange(hkdf, nullptr));
        EVP_KDF_free(std::exchange(scrypt, nullptr));
        EVP_CIPHER_free(std::exchange(aes256gcm, nullptr));
        EVP_CIPHER_free(std::exchange(chacha20poly1305, nullptr));
        EVP_KEYMGMT_free(std::exchange(x25519_keys, nullptr));
        EVP_KEYEXCH_free(std::exchange(x25519_exchange, nullptr));
    }
};

// Fetched at the first call (prepare(), at start); a start that fails is
// tried again by the next call.
const Algorithms& algorithms() {
    static const Algorithms held;
    return held;
}

// OpenSSL reads octet parameters through a pointer even when they are empty,
// and refuses a null one; point empty inputs at a harmless byte.
void* octets(ByteView v) {
    static std::uint8_t empty = 0;
    return v.empty() ? &empty : const_cast<std::uint8_t*>(v.data());
}

}  // namespace

ErrorQueue take_error_queue() noexcept {
    ErrorQueue q;
    while (const unsigned long e = ERR_get_error()) {
        if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE || (ERR_GET_LIB(e) == ERR_LIB_SYS && ERR_GET_REASON(e) == ENOMEM))
            q.memory = true;
        else if (q.first_other == 0)
            q.first_other = e;
    }
    return q;
}

void prepare() {
    // Before OpenSSL's first allocation, or not at all (it then keeps its own).
    static const bool counted = CRYPTO_set_mem_functions(ossl_malloc, ossl_realloc, ossl_free) == 1;
    (void)counted;
    struct Preparing {
        Preparing() {
            t_refused_before_preparing = refused_allocations_on_this_thread();
            g_preparing = true;
        }
        ~Preparing() { g_preparing = false; }
    } preparing;
    (void)algorithms();
    // Each primitive once: what OpenSSL still sets up on first use (the
    // providers' state of each algorithm) is made now, and one that does not
    // work fails the start, not a later command.
    const std::uint8_t key[32] = {9};
    std::uint8_t point[32];
    std::uint8_t out[32];
    if (!x25519_base(key, point) || !x25519(key, point, out)) failure("X25519");
    (void)sha256({});
    (void)hmac_sha256(key, {});
    hkdf_sha256(key, {}, "", out, sizeof out);
    if (!scrypt(key, key, 1, out, sizeof out)) failure("scrypt");
    const SecretBytes sealed = aes256gcm_seal(key, key, {});
    if (!aes256gcm_open(key, sealed, {})) failure("AES-GCM");
    std::uint8_t chacha[sizeof key + ChaChaPoly::kTag];
    const std::uint8_t nonce[12] = {};
    ChaChaPoly aead(key);
    if (!aead.seal(nonce, key, chacha) || !aead.open(nonce, ByteView(chacha, sizeof chacha), out))
        failure("ChaCha20-Poly1305");
    secure_zero(out, sizeof out);
    // A refusal OpenSSL got over may still have left a part half made.
    if (refused_while_preparing()) throw CliError::out_of_memory(kSettingUp);
}

void random_fill(std::uint8_t* out, std::size_t n) { platform::random_bytes(out, n); }

Digest sha256(ByteView data) {
    Digest d{};
    unsigned int len = 0;
    if (EVP_Digest(octets(data), data.size(), d.data(), &len, algorithms().sha256, nullptr) != 1) failure("SHA-256");
    return d;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), algorithms().sha256, nullptr) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        failure("SHA-256");
    }
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(ByteView data) {
    if (data.empty()) return;
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) failure("SHA-256");
}
Digest Sha256::finish() {
    Digest d{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len) != 1) failure("SHA-256");
    return d;
}

Digest hmac_sha256(ByteView key, ByteView data) {
    Digest d{};
    std::size_t len = 0;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(algorithms().hmac));
    if (!ctx || EVP_MAC_init(ctx.get(), static_cast<const unsigned char*>(octets(key)), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), static_cast<const unsigned char*>(octets(data)), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), d.data(), &len, d.size()) != 1 || len != d.size())
        failure("HMAC-SHA256");
    return d;
}

void hkdf_sha256(ByteView ikm, ByteView salt, std::string_view info, std::uint8_t* out, std::size_t out_len) {
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(algorithms().hkdf));
    if (!ctx) failure("HKDF");
    OSSL_PARAM params[5];
    int i = 0;
    char digest[] = "SHA256";
    params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(ikm), ikm.size());
    if (!salt.empty())
        params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size());
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
    params[i] = OSSL_PARAM_construct_end();
    if (EVP_KDF_derive(ctx.get(), out, out_len, params) != 1) failure("HKDF");
}

bool scrypt(ByteView password, ByteView salt, unsigned log_n, std::uint8_t* out, std::size_t out_len) {
    if (log_n == 0 || log_n > 30) return false;
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(algorithms().scrypt));
    if (!ctx) failure("scrypt");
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
    // With these parameters the derivation fails only for its memory (N
    // times 1 KiB), which a wrong passphrase never explains.
    if (EVP_KDF_derive(ctx.get(), out, out_len, params) != 1) failure("scrypt");
    return true;
}

namespace {

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Any 32 bytes are a valid X25519 key: a refusal is one of memory.
Pkey x25519_key(const std::uint8_t bytes[32], bool secret) {
    Pkey key(secret ? EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes, 32)
                    : EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes, 32));
    if (!key) failure("X25519");
    return key;
}

}  // namespace

bool x25519(const std::uint8_t scalar[32], const std::uint8_t point[32], std::uint8_t out[32]) {
    Pkey priv = x25519_key(scalar, true);
    Pkey peer = x25519_key(point, false);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        failure("X25519");
    std::size_t len = 32;
    if (EVP_PKEY_derive(ctx.get(), out, &len) != 1 || len != 32) {
        secure_zero(out, 32);
        unless_memory("X25519");
        return false;  // the all-zero result of a low-order point
    }
    // OpenSSL already refuses the all-zero result; keep the check explicit.
    std::uint8_t acc = 0;
    for (int i = 0; i < 32; ++i) acc |= out[i];
    if (acc == 0) return false;
    return true;
}

bool x25519_base(const std::uint8_t scalar[32], std::uint8_t out[32]) {
    Pkey priv = x25519_key(scalar, true);
    std::size_t len = 32;
    if (EVP_PKEY_get_raw_public_key(priv.get(), out, &len) != 1 || len != 32) failure("X25519");
    return true;
}

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// A GCM context keyed for one message.
CipherCtx aes_gcm_ctx(bool encrypt, ByteView key, const std::uint8_t* nonce) {
    if (key.size() != 32) throw CliError::general("Internal cryptography failure: AES-GCM key size");
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    const int enc = encrypt ? 1 : 0;
    std::size_t ivlen = kAesGcmNonce;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &ivlen),
                                 OSSL_PARAM_construct_end()};
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), algorithms().aes256gcm, nullptr, nullptr, enc, params) != 1 ||
        EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), nonce, enc, nullptr) != 1)
        failure("AES-GCM");
    return ctx;
}

}  // namespace

SecretBytes aes256gcm_seal(ByteView key, ByteView plaintext, ByteView aad) {
    SecretBytes out(kAesGcmNonce + plaintext.size() + kAesGcmTag);
    random_fill(out.data(), kAesGcmNonce);
    auto ctx = aes_gcm_ctx(true, key, out.data());
    std::uint8_t* ct = out.data() + kAesGcmNonce;
    int len = 0;
    bool ok = true;
    if (!aad.empty()) ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    if (ok && !plaintext.empty()) {
        ok = EVP_EncryptUpdate(ctx.get(), ct, &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
    }
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), ct + plaintext.size(), &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTag, ct + plaintext.size()) == 1;
    if (!ok) failure("AES-GCM");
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
    bool ok = true;
    if (!aad.empty()) ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    if (ok && ct_len > 0) ok = EVP_DecryptUpdate(ctx.get(), plain.data(), &len, ct, static_cast<int>(ct_len)) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTag,
                                   const_cast<std::uint8_t*>(ct + ct_len)) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), tail, &len) == 1;
    if (!ok) {
        unless_memory("AES-GCM");
        return std::nullopt;
    }
    return plain;
}

ChaChaPoly::ChaChaPoly(const std::uint8_t key[32]) : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    auto* e = static_cast<EVP_CIPHER_CTX*>(enc_);
    auto* d = static_cast<EVP_CIPHER_CTX*>(dec_);
    const EVP_CIPHER* cipher = algorithms().chacha20poly1305;
    if (e == nullptr || d == nullptr || EVP_EncryptInit_ex2(e, cipher, key, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(d, cipher, key, nullptr, nullptr) != 1) {
        EVP_CIPHER_CTX_free(e);
        EVP_CIPHER_CTX_free(d);
        failure("ChaCha20-Poly1305");
    }
}

ChaChaPoly::~ChaChaPoly() {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(enc_));
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(dec_));
}

bool ChaChaPoly::seal(const std::uint8_t nonce[12], ByteView in, std::uint8_t* out) {
    auto* c = static_cast<EVP_CIPHER_CTX*>(enc_);
    int len = 0;
    bool ok = EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce, nullptr) == 1;
    std::size_t done = 0;
    while (ok && done < in.size()) {
        std::size_t step = std::min<std::size_t>(in.size() - done, 1u << 30);
        ok = EVP_EncryptUpdate(c, out + done, &len, in.data() + done, static_cast<int>(step)) == 1;
        done += static_cast<std::size_t>(len);
    }
    ok = ok && EVP_EncryptFinal_ex(c, out + done, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTag, out + in.size()) == 1;
    if (!ok) failure("ChaCha20-Poly1305");
    return ok;
}

bool ChaChaPoly::open(const std::uint8_t nonce[12], ByteView in, std::uint8_t* out) {
    if (in.size() < kTag) return false;
    auto* c = static_cast<EVP_CIPHER_CTX*>(dec_);
    std::size_t n = in.size() - kTag;
    int len = 0;
    bool ok = EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce, nullptr) == 1;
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
    if (!ok) {
        secure_zero(out, n);  // never leave unauthenticated plaintext behind
        unless_memory("ChaCha20-Poly1305");
    }
    return ok;
}

}  // namespace qvl::vault::crypto
