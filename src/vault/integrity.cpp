/*
 * Seals asset content into age ciphertexts for a list of recipients and opens it again, with a
 * salted commitment tying the pieces together. Sealing draws a salt, encrypts the salt, the secret
 * and the attachments, then computes the commitment from the plain salt, the content and one
 * digest per attachment. Opening decrypts the pieces, rebuilds the digests in payload order and
 * compares the recomputed commitment with the stored one. Both sides must therefore feed the
 * commitment the same names, types, bytes and order. The first failure ends either operation, and
 * no partial content is returned.
 */
#include "vault/integrity.hpp"

#include <algorithm>

#include "vault/armor.hpp"

namespace qvl::vault {

namespace {

// Length of a text written as a JSON string by the JSON writer: quotes,
// two-character escapes and \u00XX for the other control characters.
std::optional<std::size_t> json_string_size(std::string_view text) {
    // Invalid UTF-8 has no length here, and the caller passes that on as an empty result.
    if (!is_valid_utf8(bytes_of(text))) return std::nullopt;
    // Starts at 2 for the quotes. The letter a, a newline and the byte 0x01 give 2 + 1 + 2 + 6 =
    // 11. Bytes from 0x80 up count one each, since UTF-8 is written unescaped.
    std::size_t n = 2;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 2;
        else if (c < 0x20) n += 6;
        else n += 1;
    }
    return n;
}

bool is_armored(std::string_view text) {
    return text.size() >= kArmorHeader.size() && text.substr(0, kArmorHeader.size()) == kArmorHeader;
}

}  // namespace

// Must stay in step with the JSON writer: a field added or renamed there has to change the
// literals here, or the limit check in seal_asset_content measures the wrong length.
std::optional<std::size_t> SealedContent::serialized_size() const {
    std::size_t n = 0;
    bool ok = true;
    auto text = [&](std::string_view t) {
        auto s = json_string_size(t);
        // Once one text fails, ok stays false, so a later valid text cannot hide it.
        ok = ok && s.has_value();
        if (s) n += *s;
    };
    n += std::string_view(R"({"secret":)").size();
    if (secret) text(*secret);
    else n += 4;
    n += std::string_view(R"(,"attachments":[)").size();
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        const auto& a = attachments[i];
        // The comma between elements, so none before the first.
        if (i != 0) n += 1;
        n += std::string_view(R"({"name":)").size();
        text(a.name);
        n += std::string_view(R"(,"type":)").size();
        text(a.type);
        // The size is a bare number: 1024 adds four digits and no quotes.
        n += std::string_view(R"(,"size":)").size() + std::to_string(a.size).size();
        n += std::string_view(R"(,"ciphertext":)").size();
        // A missing ciphertext counts as an empty string, two quotes, and not as null.
        text(a.ciphertext ? std::string_view(*a.ciphertext) : std::string_view());
        n += 1;
    }
    n += std::string_view(R"(],"recipientFingerprint":)").size();
    text(recipient_fingerprint);
    n += std::string_view(R"(,"integrity":{"salt":)").size();
    text(integrity.salt);
    n += std::string_view(R"(,"commitment":)").size();
    text(integrity.commitment);
    // The closing braces of the integrity object and of the whole body.
    n += 2;
    if (!ok) return std::nullopt;
    return n;
}

std::string recipient_fingerprint(const std::vector<std::string>& recipients) {
    std::vector<std::string> sorted = recipients;
    // Sorting makes the result independent of the order given, and std::unique drops only adjacent
    // equals, so it has to come first. The list b, a, b yields "a,b".
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::string out;
    for (const auto& r : sorted) {
        if (!out.empty()) out += ',';
        out += r;
    }
    return out;
}

Result<SealedContent, ContentError> seal_asset_content(const AssetContent& content,
                                                       const std::vector<std::string>& recipients) {
    if (recipients.empty()) return fail(ContentError::vault(VaultError::no_recipients()));
    auto limits = validate_content_limits(content);
    if (!limits) return fail(std::move(limits).error());

    // Drawn anew on each call and stored only encrypted, so recomputing the commitment takes an
    // identity that can decrypt it.
    crypto::Key32 salt;
    crypto::random_fill(salt.data(), salt.size());

    SealedContent sealed;
    auto salt_ct = age_encrypt_to_recipients(ByteView(salt), recipients);
    if (!salt_ct) return fail(ContentError::vault(std::move(salt_ct).error()));
    sealed.integrity.salt = std::move(salt_ct).value();

    if (content.secret) {
        auto ct = age_encrypt_to_recipients(content.secret->view(), recipients);
        if (!ct) return fail(ContentError::vault(std::move(ct).error()));
        sealed.secret = std::move(ct).value();
    }
    // Each attachment is hashed for the commitment while it is encrypted.
    std::vector<crypto::Digest> digests;
    for (const auto& a : content.attachments) {
        crypto::Sha256 digest;
        auto ct = age_encrypt_to_recipients(ByteView(a.bytes), recipients, &digest);
        if (!ct) return fail(ContentError::vault(std::move(ct).error()));
        // Taken once encryption has passed the whole plaintext through the hash. The digests stay
        // in attachment order, as content_commitment receives them beside the content.
        digests.push_back(digest.finish());
        // Prove the ciphertext carries exactly the payload its size implies.
        if (armored_payload_size(*ct) != expected_payload_size(a.bytes.size()))
            return fail(ContentError::invalid("Encrypted attachment size does not match its declared size: " + a.name));
        sealed.attachments.push_back({a.name, a.type, a.bytes.size(), std::move(ct).value()});
    }
    auto commitment = content_commitment(salt, content, digests);
    if (!commitment) return fail(ContentError::invalid(commitment.error().message()));
    sealed.integrity.commitment = std::move(commitment).value();
    sealed.recipient_fingerprint = recipient_fingerprint(recipients);

    // Measured as the compact JSON the service receives, without writing it.
    auto size = sealed.serialized_size();
    // The limit is inclusive: a body of exactly 67108864 bytes passes. An absent size is tested
    // first, so it is never dereferenced.
    if (!size || *size > kMaxSealedBytes)
        return fail(ContentError::invalid(
            "Encrypted asset exceeds the 64 MiB request limit. Remove attachments or reduce their size."));
    return sealed;
}

Result<OpenedContent, ContentError> open_asset_content(const SealedPayload& payload,
                                                       std::span<const UnlockedIdentity> identities) {
    OpenedContent opened;
    if (payload.secret) {
        // Only the leading header is checked here; decrypt_armored_text deals with the rest of the
        // armor.
        if (!is_armored(*payload.secret)) return fail(ContentError::legacy());
        auto text = decrypt_armored_text(*payload.secret, identities);
        if (!text) return fail(ContentError::vault(std::move(text).error()));
        opened.content.secret = std::move(text).value();
    }
    // Each attachment is hashed for the commitment while it is decrypted.
    std::vector<crypto::Digest> digests;
    for (const auto& a : payload.attachments) {
        if (!a.ciphertext) return fail(ContentError::legacy());
        crypto::Sha256 digest;
        auto bytes = decrypt_armored(*a.ciphertext, identities, &digest);
        if (!bytes) return fail(ContentError::vault(std::move(bytes).error()));
        // The declared size lies outside the ciphertext, so it is compared with the decrypted
        // length even when no commitment is stored.
        if (bytes->size() != a.size) return fail(ContentError::tampered());
        digests.push_back(digest.finish());
        opened.content.attachments.push_back({a.name, a.type, std::move(bytes).value()});
    }
    // Content without a commitment still opens successfully, so callers must read verified and not
    // take success as proof of a match.
    if (!payload.integrity) {
        opened.verified = false;
        return opened;
    }
    auto salt = decrypt_armored(payload.integrity->salt, identities);
    // Unlike a failed secret or attachment, a salt that does not decrypt is reported as tampering,
    // not as the underlying vault error.
    if (!salt) return fail(ContentError::tampered());
    auto commitment = content_commitment(*salt, opened.content, digests);
    if (!commitment || *commitment != payload.integrity->commitment) return fail(ContentError::tampered());
    opened.verified = true;
    return opened;
}

}  // namespace qvl::vault
