/*
 * Reads, writes and retires the profile's unlock lease file and seals the identity stored in it.
 * Strict reads go through lease_from_json; read_lease_summary falls back to a lenient read, so a
 * damaged file can still be named by its lease id. Sealing splits nonce and ciphertext into two
 * text fields, and open_lease joins them again under associated data rebuilt from the record's own
 * fields, so those fields must be stored as they were sealed.
 */
#include "lease_files/lease_file.hpp"


#include "config/session.hpp"
#include "error/error.hpp"
#include "fsx/fsx.hpp"
#include "lease_files/seal.hpp"
#include "fsx/json_files.hpp"

namespace qvl {

namespace fs = std::filesystem;

namespace {

// Marks the unlock-lease seal of format version 1.
constexpr std::string_view kLeaseAadTag = "qvl-lease-v1";
static_assert(kLeaseAadTag.size() == 12);

CliError corrupt_error() { return locked_error("The lease file is corrupt; unlock again to replace it."); }
CliError unsupported_error() { return locked_error("Unsupported lease file version; unlock again to replace it."); }

LeaseFile lease_from_json(const SecureJson& obj) {
    if (!obj.is_object()) throw JsonShapeError{};
    LeaseFile f;
    f.version = required_u32(obj, "version");
    f.leaseId = required_text(obj, "leaseId");
    f.server = required_text(obj, "server");
    f.userId = required_text(obj, "userId");
    f.identityId = required_text(obj, "identityId");
    f.publicKey = required_text(obj, "publicKey");
    f.iv = required_text(obj, "iv");
    f.ciphertext = required_text(obj, "ciphertext");
    f.expiresAt = required_text(obj, "expiresAt");
    f.localKey = optional_secret(obj, "localKey");
    f.tokenFingerprint = optional_text(obj, "tokenFingerprint");
    f.retired = optional_flag(obj, "retired");
    return f;
}

}  // namespace

bool LeaseFile::token_matches(std::string_view token) const { return fingerprint_matches(tokenFingerprint, token); }

bool LeaseSummary::token_matches(std::string_view token) const { return fingerprint_matches(tokenFingerprint, token); }

fs::path lease_file_path_for(const fs::path& configDir, std::string_view profile) {
    return configDir / ("lease-" + std::string(profile) + ".json");
}

fs::path lease_file_path(const SessionContext& session) {
    return lease_file_path_for(session.configDir, session.profileName);
}

std::optional<LeaseFile> read_lease_file(const fsx::FileRef& file) {
    return fsx::read_record_file(file, kLeaseFileLimit, &lease_from_json, &corrupt_error, &unsupported_error);
}

std::optional<LeaseFile> read_session_lease_file(const SessionContext& session) {
    return read_lease_file(lease_file_path(session));
}

SecretString render_lease_file(const LeaseFile& lease) {
    SecureOrderedJson o = SecureOrderedJson::object();
    o["version"] = lease.version;
    o["leaseId"] = lease.leaseId;
    o["server"] = lease.server;
    o["userId"] = lease.userId;
    o["identityId"] = lease.identityId;
    o["publicKey"] = lease.publicKey;
    o["iv"] = lease.iv;
    o["ciphertext"] = lease.ciphertext;
    o["expiresAt"] = lease.expiresAt;
    // Optional members are left out when unset, so a tombstone has no localKey member and an
    // unretired record no retired member.
    if (lease.localKey) o["localKey"] = WipedString(lease.localKey->data(), lease.localKey->size());
    if (lease.tokenFingerprint) o["tokenFingerprint"] = *lease.tokenFingerprint;
    if (lease.retired) o["retired"] = true;
    return render_pretty(o);
}

void write_lease_file(const fs::path& path, const LeaseFile& lease) {
    SecretString text = render_lease_file(lease);
    fsx::write_private_file(path, text.view());
}

// The ranges are spelled out, so the result does not depend on the locale. "a-b_1" passes; "",
// "-a", "a.b" and a text of 65 letters do not.
bool is_lease_id(std::string_view text) noexcept {
    if (text.empty() || text.size() > 64 || text.front() == '-') return false;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// A failed strict read is not the end: the file is read a second time as plain JSON, and only a
// well-formed leaseId is demanded of it. Expiry and fingerprint may then be absent.
std::optional<LeaseSummary> read_lease_summary(const fsx::FileRef& file) {
    try {
        if (auto f = read_lease_file(file)) {
            return LeaseSummary{f->leaseId, f->expiresAt, f->tokenFingerprint, f->retired};
        }
    } catch (const CliError&) {
    }
    std::optional<SecureJson> doc = fsx::read_lenient_json_object(file, kLeaseFileLimit);
    if (!doc) return std::nullopt;
    auto id = string_member(*doc, "leaseId");
    if (!id || !is_lease_id(*id)) return std::nullopt;
    LeaseSummary s;
    s.leaseId = std::move(*id);
    s.expiresAt = string_member(*doc, "expiresAt");
    s.tokenFingerprint = string_member(*doc, "tokenFingerprint");
    const SecureJson* r = member(*doc, "retired");
    // Only a real boolean true counts; the string "true" or a number reads as not retired.
    s.retired = r != nullptr && r->is_boolean() && r->get<bool>();
    return s;
}

// Matching the id keeps a tombstone from replacing the lease of a newer unlock. The record stays
// with its id and expiry, but without local key and ciphertext nothing in it can be opened. A
// second call finds retired set and returns false; a corrupt file throws.
bool retire_lease_file(const fs::path& path, std::string_view leaseId) {
    std::optional<LeaseFile> f = read_lease_file(path);
    if (!f || f->leaseId != leaseId || f->retired) return false;
    f->iv.clear();
    f->ciphertext.clear();
    f->localKey.reset();
    f->retired = true;
    write_lease_file(path, *f);
    return true;
}

// With server "s", lease "L1", user "u" and identity "i" the result is "qvl-lease-v1|s|L1|u|i".
// Sealing and opening must build the same bytes, so a changed tag, order or separator leaves
// existing files unopenable.
std::string lease_aad(std::string_view server, std::string_view leaseId, std::string_view userId,
                      std::string_view identityId) {
    std::string out(kLeaseAadTag);
    for (std::string_view part : {server, leaseId, userId, identityId}) {
        out += '|';
        out += part;
    }
    return out;
}

SealedLease seal_lease(std::string_view plaintext, ByteSpan localKey, ByteSpan share, std::string_view aad) {
    SecretBytes sealed = seal_with_lease_keys(vault::bytes_of(plaintext), localKey, share, vault::bytes_of(aad));
    ByteSpan all(sealed.data(), sealed.size());
    // The sealed bytes start with the nonce: its 12 bytes become the 16 characters of iv, and the
    // rest, tag included, becomes ciphertext.
    SecretString iv = base64url_encode(all.first(kSealNonceSize));
    SecretString ct = base64url_encode(all.subspan(kSealNonceSize));
    return SealedLease{std::string(iv.view()), std::string(ct.view())};
}

SecretString open_lease(const LeaseFile& lease, ByteSpan localKey, ByteSpan share) {
    auto cannot_open = [] {
        return locked_error(
            "The unlock lease could not be opened (it was changed, revoked or belongs to another session).");
    };
    std::string aad = lease_aad(lease.server, lease.leaseId, lease.userId, lease.identityId);
    auto iv = base64url_decode(lease.iv);
    auto ct = base64url_decode(lease.ciphertext);
    // The nonce length is checked because the two parts are joined below: a shorter iv would shift
    // ciphertext bytes into the nonce's place.
    if (!iv || iv->size() != kSealNonceSize || !ct) throw cannot_open();
    SecretBytes sealed;
    sealed.reserve(iv->size() + ct->size());
    sealed.insert(sealed.end(), iv->begin(), iv->end());
    sealed.insert(sealed.end(), ct->begin(), ct->end());
    auto plain = open_with_lease_keys(sealed, localKey, share, vault::bytes_of(aad));
    if (!plain) throw cannot_open();
    auto text = fsx::into_utf8_or_wipe(std::move(*plain));
    if (!text) throw cannot_open();
    return std::move(*text);
}

}  // namespace qvl
