#pragma once
// The age v1 file format on OpenSSL's primitives: X25519 and scrypt
// recipient stanzas, the header MAC and the STREAM payload of 64 KiB
// ChaCha20-Poly1305 chunks. The public functions at the end are what the
// rest of the program uses; the format pieces above them serve the relay's
// envelope reader and the tests.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secure.hpp"
#include "vault/crypto.hpp"
#include "vault/encoding.hpp"
#include "vault/result.hpp"
#include "vault/vault_error.hpp"

namespace qvl::vault {

inline constexpr std::string_view kAgeVersionLine = "age-encryption.org/v1\n";
inline constexpr std::size_t kAgeChunkSize = 65536;
inline constexpr std::size_t kAgeTagSize = 16;
inline constexpr std::size_t kAgeNonceSize = 16;
// log2 of the largest scrypt cost accepted when unwrapping an identity.
inline constexpr unsigned kMaxScryptWorkFactor = 20;

using FileKey = crypto::SecretArray<16>;
using PublicKey = std::array<std::uint8_t, 32>;

// One age X25519 secret key. Copies are independent; each wipes its scalar.
class UnlockedIdentity {
public:
    // The scalar exactly as given (X25519 clamps it when used).
    static UnlockedIdentity from_secret(const std::uint8_t secret[32]);
    // A fresh key from the operating system's random source.
    static UnlockedIdentity generate();

    const std::uint8_t* secret() const noexcept { return secret_.data(); }
    const PublicKey& public_key() const noexcept { return public_; }
    // "age1..." in lower case.
    std::string recipient() const;
    // "AGE-SECRET-KEY-1..." in upper case.
    SecretString to_text() const;

private:
    UnlockedIdentity() = default;
    crypto::Key32 secret_;
    PublicKey public_{};
};

// Recipient text <-> X25519 public key.
std::optional<PublicKey> parse_age_recipient(std::string_view text);
std::string encode_age_recipient(const PublicKey& key);

// ---- Format pieces -------------------------------------------------------

struct AgeStanza {
    std::string type;
    std::vector<std::string> args;
    std::vector<std::uint8_t> body;
};

struct AgeHeader {
    std::vector<AgeStanza> stanzas;
    std::array<std::uint8_t, 32> mac{};
    std::size_t mac_input_size = 0;  // bytes covered by the MAC: through "---"
    std::size_t size = 0;            // bytes of the whole header, MAC line included
};

struct AgeFailure {
    enum class Kind {
        Header,          // malformed header or stanza
        Incomplete,      // the file ends before the MAC line
        UnknownVersion,  // another age version line
        NoMatch,         // no identity opens a stanza (or a wrong passphrase)
        Mac,             // the header MAC does not verify
        ExcessiveWork,   // scrypt work factor above the limit
        Payload,         // the STREAM payload fails
    };
    Kind kind;
    std::string text;
};

// Reads and checks the header at the start of a binary age file. A scrypt
// stanza next to any other stanza makes the header invalid.
Result<AgeHeader, AgeFailure> parse_age_header(ByteView file);

// A binary age file, or armored text decoded piece by piece as it is read,
// so the binary file is never held whole. Both borrow the caller's bytes,
// which must outlive every reader made from them.
class AgeInput {
public:
    static AgeInput binary(ByteView file);
    // Nothing when the text is not valid armor.
    static std::optional<AgeInput> armored(std::string_view text);
    // Armor whose frame alone is checked here (armor_frame); each line is
    // checked when get() first decodes it, so a decryption reads the text
    // once. Nothing when the frame is wrong.
    static std::optional<AgeInput> armored_framed(std::string_view text);
    // False once get() met a line that is not valid armor; its bytes are
    // then zeros.
    bool intact() const noexcept { return intact_; }

    std::size_t size() const noexcept { return size_; }
    // Bytes [offset, offset + n) of the binary file; the view stays valid
    // until the next call on this input.
    ByteView get(std::size_t offset, std::size_t n);

private:
    AgeInput() = default;
    ByteView binary_;
    std::string_view armored_;
    std::size_t size_ = 0;
    bool intact_ = true;
    std::vector<std::uint8_t> buf_;
};

// Reads the payload of a file whose header an identity opened. Plaintext is
// released one authenticated chunk at a time.
class AgeReader {
public:
    // Opens with X25519 identities: identities in order, stanzas in header
    // order; the first stanza an identity opens decides.
    static Result<AgeReader, AgeFailure> open(AgeInput input, std::span<const UnlockedIdentity> identities);
    static Result<AgeReader, AgeFailure> open(ByteView file, std::span<const UnlockedIdentity> identities) {
        return open(AgeInput::binary(file), identities);
    }
    // Opens a file whose header holds one scrypt stanza.
    static Result<AgeReader, AgeFailure> open_with_passphrase(AgeInput input, std::string_view passphrase,
                                                             unsigned max_work_factor = kMaxScryptWorkFactor);
    static Result<AgeReader, AgeFailure> open_with_passphrase(ByteView file, std::string_view passphrase,
                                                             unsigned max_work_factor = kMaxScryptWorkFactor) {
        return open_with_passphrase(AgeInput::binary(file), passphrase, max_work_factor);
    }

    AgeReader(AgeReader&&) noexcept;
    AgeReader& operator=(AgeReader&&) noexcept;
    ~AgeReader();

    // Up to n bytes of plaintext; 0 at the end of the payload.
    Result<std::size_t, AgeFailure> read(std::uint8_t* out, std::size_t n);
    // Appends the rest of the plaintext to out, and to digest when given, in
    // the same pass. On failure out keeps only what was authenticated before it.
    Result<void, AgeFailure> read_all(SecretBytes& out, crypto::Sha256* digest = nullptr);
    // An upper bound of the plaintext still to come.
    std::size_t max_remaining() const noexcept;
    // False when the armored input had a damaged line (see AgeInput::intact).
    bool input_intact() const noexcept;

private:
    struct State;
    explicit AgeReader(std::unique_ptr<State> s);
    // Verifies the header MAC and sets up the payload.
    static Result<AgeReader, AgeFailure> from_header(AgeInput input, const AgeHeader& h, const FileKey& file_key);
    std::unique_ptr<State> s_;
};

// Reads the header at the start of the input (decoding only as much of
// armored input as the header needs).
Result<AgeHeader, AgeFailure> read_age_header(AgeInput& input);

// A header ready to be written: its text (MAC line included), the payload
// nonce and the payload key.
struct PreparedHeader {
    std::string text;
    std::array<std::uint8_t, kAgeNonceSize> nonce{};
    crypto::Key32 payload_key;
};
// Writes the stanzas, computes the MAC under the file key, draws the nonce
// and derives the payload key.
PreparedHeader prepare_age_header(const FileKey& file_key, const std::vector<AgeStanza>& stanzas);
// The X25519 stanza that wraps the file key for a recipient.
Result<AgeStanza, VaultError> wrap_x25519_stanza(const FileKey& file_key, const PublicKey& recipient);

// ---- What the program uses -----------------------------------------------

// Encrypts to every distinct recipient text, in order of first occurrence.
// With digest, the plaintext is hashed in the same pass.
Result<std::string, VaultError> age_encrypt_to_recipients(ByteView plaintext, const std::vector<std::string>& recipients,
                                                          crypto::Sha256* digest = nullptr);
inline Result<std::string, VaultError> age_encrypt_to_recipients(std::string_view plaintext,
                                                                 const std::vector<std::string>& recipients) {
    return age_encrypt_to_recipients(bytes_of(plaintext), recipients);
}
// Header, nonce and STREAM payload, armored.
Result<std::string, VaultError> age_stream_encrypt(const PreparedHeader& header, ByteView plaintext,
                                                   crypto::Sha256* digest = nullptr);

// Payload bytes after the nonce of an armored age file, or nothing when the
// text is not armor, not age v1, or has no MAC line in its first 256 KiB.
// Of the armor, only the frame and the lines of those first 256 KiB are checked.
std::optional<std::size_t> armored_payload_size(std::string_view armored);
// What armored_payload_size gives for n plaintext bytes written by this module.
std::size_t expected_payload_size(std::size_t n);

// With digest, the plaintext is hashed as it is decrypted (the digest is
// only meaningful when the decryption succeeds).
Result<SecretBytes, VaultError> decrypt_armored(std::string_view armored, std::span<const UnlockedIdentity> identities,
                                                crypto::Sha256* digest = nullptr);
Result<SecretString, VaultError> decrypt_armored_text(std::string_view armored,
                                                      std::span<const UnlockedIdentity> identities);

Result<UnlockedIdentity, VaultError> parse_age_identity(std::string_view text);
Result<std::string, VaultError> identity_recipient(std::string_view text);
Result<void, VaultError> check_identity_matches(std::string_view identity_text, std::string_view expected_public_key);

// Opens the vault identity that the service keeps wrapped under the user's
// passphrase, and proves it against the expected public key. The identity
// text comes back exactly as decrypted.
Result<SecretString, VaultError> unwrap_passphrase_identity(std::string_view armored, std::string_view passphrase,
                                                            std::string_view expected_public_key);

}  // namespace qvl::vault
