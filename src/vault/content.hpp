#pragma once
// Plaintext asset content, the limits it must meet before it is sealed, and
// the salted content commitment stored beside its ciphertext.
#include <cstdint>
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

inline constexpr std::size_t kMaxAttachments = 20;
inline constexpr std::uint64_t kMaxAttachmentBytes = 10485760;  // 10 MiB
inline constexpr std::size_t kMaxAttachmentNameUnits = 255;     // UTF-16 code units
inline constexpr std::size_t kMaxAttachmentTypeUnits = 255;
inline constexpr std::size_t kContentSaltSize = 32;

struct AttachmentContent {
    std::string name;
    std::string type;  // media type, may be empty
    SecretBytes bytes;
};

struct AssetContent {
    std::optional<SecretString> secret;  // absent and empty are different contents
    std::vector<AttachmentContent> attachments;
};

class ContentError {
public:
    enum class Kind { Legacy, Tampered, Vault, Invalid };

    static ContentError legacy() { return ContentError(Kind::Legacy); }
    static ContentError tampered() { return ContentError(Kind::Tampered); }
    static ContentError vault(VaultError e) {
        ContentError c(Kind::Vault);
        c.vault_ = std::move(e);
        return c;
    }
    static ContentError invalid(std::string text) {
        ContentError c(Kind::Invalid);
        c.text_ = std::move(text);
        return c;
    }

    Kind kind() const noexcept { return kind_; }
    // The carried error of Kind::Vault.
    const std::optional<VaultError>& vault_error() const noexcept { return vault_; }
    // The carried text of Kind::Invalid.
    const std::string& text() const noexcept { return text_; }
    // The text shown to people for each kind.
    std::string message() const;

private:
    explicit ContentError(Kind k) : kind_(k) {}
    Kind kind_;
    std::optional<VaultError> vault_;
    std::string text_;
};

// The first limit that the content breaks, in the order: attachment count,
// then per attachment its size, name length and type length.
Result<void, ContentError> validate_content_limits(const AssetContent& content);

struct CommitError {
    enum class Kind { Salt, Length, Size };
    Kind kind;
    std::string name;  // the attachment of a Size failure
    std::string message() const;
};

struct CommitAttachment {
    std::string_view name;
    std::string_view type;
    std::uint64_t declared_size;
    ByteView bytes;
    // The SHA-256 of bytes when it was computed while they were produced.
    std::optional<crypto::Digest> digest = {};
};

// SHA-256 over the domain tag, the salt, the secret and each attachment's
// name, type, declared size and digest, as 64 lower-case hex digits.
Result<std::string, CommitError> commit_content(ByteView salt, std::optional<std::string_view> secret,
                                                const std::vector<CommitAttachment>& attachments);
// commit_content with each attachment's byte count as its declared size.
// digests, when not empty, holds the SHA-256 of each attachment's bytes,
// computed in the pass that encrypted or decrypted them.
Result<std::string, CommitError> content_commitment(ByteView salt, const AssetContent& content,
                                                    std::span<const crypto::Digest> digests = {});

// A text in double quotes with quotes, backslashes, control characters,
// non-printable characters and combining marks escaped, for messages.
std::string quoted_text(std::string_view text);
// Length in UTF-16 code units.
std::size_t utf16_length(std::string_view text);

}  // namespace qvl::vault
