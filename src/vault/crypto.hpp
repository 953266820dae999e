#pragma once
// Thin wrappers over OpenSSL 3's primitives, as the age format and the
// content commitment use them. Key material passed in is borrowed; outputs
// that hold keys are SecretBytes or wiped arrays. A refused allocation is
// thrown as CliError::out_of_memory, never told as a key, tag or input that
// does not fit.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/secure.hpp"

namespace qvl::vault::crypto {

using ByteView = std::span<const std::uint8_t>;

// A fixed-size key buffer that is wiped when it goes away.
template <std::size_t N>
struct SecretArray {
    std::array<std::uint8_t, N> bytes{};
    SecretArray() = default;
    SecretArray(const SecretArray& o) : bytes(o.bytes) {}
    SecretArray& operator=(const SecretArray& o) { bytes = o.bytes; return *this; }
    ~SecretArray() { secure_zero(bytes.data(), N); }
    std::uint8_t* data() noexcept { return bytes.data(); }
    const std::uint8_t* data() const noexcept { return bytes.data(); }
    static constexpr std::size_t size() noexcept { return N; }
    operator ByteView() const noexcept { return {bytes.data(), N}; }  // NOLINT(google-explicit-constructor)
};

using Key32 = SecretArray<32>;
using Digest = std::array<std::uint8_t, 32>;

// Fetches every algorithm used here and holds it for the program's life,
// setting up OpenSSL's default context while memory is there, and runs each
// primitive once (main calls it at start). Throws CliError::out_of_memory
// when it cannot (a general error naming OpenSSL's reason and memory when
// the reason is another). Once it ran, a step that cannot fail for its
// input fails only for memory, and is told so.
void prepare();

// OpenSSL's error queue of this thread, taken (emptied): whether it names a
// refused allocation (OpenSSL's own, or ENOMEM of a system call under it),
// and the code of its first other reason (0: none). Allocates nothing.
struct ErrorQueue {
    bool memory = false;
    unsigned long first_other = 0;
};
ErrorQueue take_error_queue() noexcept;

// The operating system's random source; a failure stops the operation with
// the platform layer's error (no weaker source is ever used).
void random_fill(std::uint8_t* out, std::size_t n);

Digest sha256(ByteView data);

// Incremental SHA-256 for streams of fields.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(ByteView data);
    void update(std::string_view data) { update(ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())); }
    Digest finish();
private:
    void* ctx_;
};

Digest hmac_sha256(ByteView key, ByteView data);

// HKDF-SHA256 extract-and-expand; an empty salt is the same as none.
void hkdf_sha256(ByteView ikm, ByteView salt, std::string_view info, std::uint8_t* out, std::size_t out_len);

// scrypt with r = 8, p = 1 and N = 2^log_n; false for a log_n outside 1..30.
bool scrypt(ByteView password, ByteView salt, unsigned log_n, std::uint8_t* out, std::size_t out_len);

// X25519(scalar, point). False when the result is the all-zero value
// (a low-order point).
bool x25519(const std::uint8_t scalar[32], const std::uint8_t point[32], std::uint8_t out[32]);
// X25519(scalar, base point): the public key of a secret scalar. Always
// true (a failure throws).
bool x25519_base(const std::uint8_t scalar[32], std::uint8_t out[32]);

// AES-256-GCM with a 32-byte key, a 12-byte nonce and a 16-byte tag, laid
// out as nonce || ciphertext || tag.
inline constexpr std::size_t kAesGcmNonce = 12;
inline constexpr std::size_t kAesGcmTag = 16;
// Seals under a fresh random nonce.
SecretBytes aes256gcm_seal(ByteView key, ByteView plaintext, ByteView aad);
// Nothing when the input is too short or fails to authenticate.
std::optional<SecretBytes> aes256gcm_open(ByteView key, ByteView sealed, ByteView aad);

// ChaCha20-Poly1305 with a 32-byte key; the key schedule is kept between
// calls so a stream of chunks pays for it once.
class ChaChaPoly {
public:
    static constexpr std::size_t kTag = 16;
    explicit ChaChaPoly(const std::uint8_t key[32]);
    ~ChaChaPoly();
    ChaChaPoly(const ChaChaPoly&) = delete;
    ChaChaPoly& operator=(const ChaChaPoly&) = delete;
    // Writes in.size() + 16 bytes to out. Always true (a failure throws).
    bool seal(const std::uint8_t nonce[12], ByteView in, std::uint8_t* out);
    // Writes in.size() - 16 bytes to out; false when authentication fails.
    bool open(const std::uint8_t nonce[12], ByteView in, std::uint8_t* out);
private:
    void* enc_;
    void* dec_;
};

}  // namespace qvl::vault::crypto
