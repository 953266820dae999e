/*
 * Checks the limits on an asset's content, words the errors, and computes a SHA-256 commitment to
 * the salt, the optional secret and the attachments. content_commitment turns an AssetContent into
 * a list of attachments and passes it to commit_content, which feeds the fields to a Committer in
 * a fixed order and returns lower-case hex. The limits are not applied on that path, so
 * validate_content_limits has to be called separately. Names shown in its errors go through
 * quoted_text, which makes invisible characters visible.
 */
#include "vault/content.hpp"

#include <unicode/uchar.h>

#include "text/output.hpp"
#include "vault/crypto.hpp"
#include "vault/shared_values.hpp"

namespace qvl::vault {

namespace {

bool needs_escape(char32_t c) {
    // The plain space is itself a U_SPACE_SEPARATOR, so it must leave before the switch; other
    // spaces, such as U+00A0, are escaped.
    if (c == U' ') return false;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return true;
        default:
            // Combining marks such as U+0301 would merge with the character before them, even with
            // the opening quote, so they are escaped too.
            return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) != 0;
    }
}

// Feeds the hash with big-endian integers and length-prefixed fields. The lengths keep neighbours
// apart: "ab" then "c" hashes differently from "a" then "bc". A change of width or byte order
// would change the commitments.
class Committer {
public:
    void u8(std::uint8_t v) { h_.update(ByteView(&v, 1)); }
    void u32(std::uint32_t v) {
        std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
        h_.update(ByteView(b, 4));
    }
    void u64(std::uint64_t v) {
        std::uint8_t b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
        h_.update(ByteView(b, 8));
    }
    // A field with its 32-bit length; false when the length does not fit.
    bool field(ByteView data) {
        if (data.size() > 0xffffffffu) return false;
        u32(static_cast<std::uint32_t>(data.size()));
        h_.update(data);
        return true;
    }
    std::string finish() { return hex_lower(h_.finish()); }

private:
    crypto::Sha256 h_;
};

}  // namespace

std::size_t utf16_length(std::string_view text) {
    std::size_t n = 0;
    // Code points from 0x10000 up take a surrogate pair in UTF-16, so "a" followed by U+1F600
    // counts 3.
    for (std::size_t i = 0; i < text.size();) n += utf8::next(text, i) >= 0x10000 ? 2 : 1;
    return n;
}

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = utf8::next(text, i);
        switch (c) {
            case U'\0': out += "\\0"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            default: break;
        }
        if (needs_escape(c)) {
            static constexpr char digits[] = "0123456789abcdef";
            std::string hex;
            for (char32_t v = c; v != 0 || hex.empty(); v >>= 4) hex.insert(hex.begin(), digits[v & 15]);
            out += "\\u{" + hex + "}";
        } else {
            utf8::append(out, c);
        }
    }
    out += '"';
    return out;
}

Result<void, ContentError> validate_content_limits(const AssetContent& content) {
    if (content.attachments.size() > kMaxAttachments)
        return fail(ContentError::invalid("An asset can have at most " + std::to_string(kMaxAttachments) + " attachments"));
    for (const auto& a : content.attachments) {
        if (a.bytes.size() > kMaxAttachmentBytes)
            return fail(ContentError::invalid("Attachment " + quoted_text(a.name) + " exceeds the 10 MiB limit"));
        // Name and type limits count UTF-16 units, not bytes. An empty name is refused, while an
        // empty type passes.
        std::size_t name_units = utf16_length(a.name);
        if (name_units == 0 || name_units > kMaxAttachmentNameUnits)
            return fail(ContentError::invalid("Attachment names must be 1-" + std::to_string(kMaxAttachmentNameUnits) +
                                              " characters: " + quoted_text(a.name)));
        if (utf16_length(a.type) > kMaxAttachmentTypeUnits)
            return fail(ContentError::invalid("Attachment type for " + quoted_text(a.name) + " is too long"));
    }
    return {};
}

std::string ContentError::message() const {
    switch (kind_) {
        case Kind::Legacy:
            return "This asset uses the legacy vault format. Open it in the Quorvel web app to migrate it, then retry.";
        case Kind::Tampered:
            return "This asset\u2019s content does not match what its Custodian saved. Someone with write access may "
                   "have replaced it. Do not use this content and contact the Custodian.";
        case Kind::Vault:
            // A full stop follows directly, so the inner message should come without one.
            return (vault_ ? vault_->message() : std::string("Unable to decrypt")) +
                   ". If the asset was shared before you enrolled, rotated or reset your identity, ask the Custodian "
                   "to open it in the web app so it is re-encrypted. After a reset, the team owner must confirm your "
                   "new identity first.";
        case Kind::Invalid: return text_;
    }
    return text_;
}

std::string CommitError::message() const {
    switch (kind) {
        case Kind::Salt: return "The content salt must be exactly 32 bytes";
        case Kind::Length: return "Field too large to commit";
        case Kind::Size: return "Attachment size mismatch: " + name;
    }
    return "Field too large to commit";
}

// Both the order of the fields and the order of the list enter the hash: the same attachments in
// another sequence give another commitment. A failure returns no partial result.
Result<std::string, CommitError> commit_content(ByteView salt, std::optional<std::string_view> secret,
                                                const std::vector<CommitAttachment>& attachments) {
    if (salt.size() != kContentSaltSize) return fail(CommitError{CommitError::Kind::Salt, {}});
    Committer c;
    c.field(bytes_of(kContentCommitmentTag));
    c.field(salt);
    // The flag byte tells a missing secret (00) from an empty one (01, then four zero length
    // bytes).
    if (secret) {
        c.u8(1);
        if (!c.field(bytes_of(*secret))) return fail(CommitError{CommitError::Kind::Length, {}});
    } else {
        c.u8(0);
    }
    if (attachments.size() > 0xffffffffu) return fail(CommitError{CommitError::Kind::Length, {}});
    c.u32(static_cast<std::uint32_t>(attachments.size()));
    for (const auto& a : attachments) {
        if (a.declared_size != a.bytes.size()) return fail(CommitError{CommitError::Kind::Size, std::string(a.name)});
        // A ready digest saves a second pass over the bytes. It must be the SHA-256 of a.bytes, as
        // it enters the commitment unchanged.
        auto digest = a.digest ? *a.digest : crypto::sha256(a.bytes);
        if (!c.field(bytes_of(a.name)) || !c.field(bytes_of(a.type)))
            return fail(CommitError{CommitError::Kind::Length, {}});
        c.u64(a.declared_size);
        c.field(digest);
    }
    return c.finish();
}

Result<std::string, CommitError> content_commitment(ByteView salt, const AssetContent& content,
                                                    std::span<const crypto::Digest> digests) {
    std::vector<CommitAttachment> list;
    list.reserve(content.attachments.size());
    for (std::size_t i = 0; i < content.attachments.size(); ++i) {
        const auto& a = content.attachments[i];
        // The declared size is taken from the bytes themselves, so the size mismatch error cannot
        // arise on this path.
        list.push_back({a.name, a.type, a.bytes.size(), a.bytes});
        // Digests match attachments by index and may be fewer: with 3 attachments and 1 digest,
        // commit_content hashes the other two itself.
        if (i < digests.size()) list.back().digest = digests[i];
    }
    std::optional<std::string_view> secret;
    if (content.secret) secret = content.secret->view();
    return commit_content(salt, secret, list);
}

}  // namespace qvl::vault
