/*
 * Stores keyring leases, one JSON file per keyring under ring-leases/{profile}, and seals the
 * generations inside them. is_keyring_id guards the ids that become file names and picks lease
 * files out of a listing. Reading builds up in layers: open_ring_lease_dir opens the directory and
 * sorts its names, list_ring_lease_files turns failures into an empty list, and
 * load_ring_lease_files drops files it cannot read. Errors for lack of resources pass through
 * these layers, so a shortage is not taken for a missing lease.
 */
#include "lease_files/ring_lease_file.hpp"

#include <algorithm>
#include <cerrno>

#include "error/closures.hpp"
#include "error/error.hpp"
#include "fsx/fsx.hpp"
#include "lease_files/lease_file.hpp"
#include "lease_files/seal.hpp"
#include "fsx/json_files.hpp"
#include "lease_files/timestamp.hpp"
#include "platform/files.hpp"
#include "vault/encoding.hpp"

namespace qvl {

namespace fs = std::filesystem;

namespace {

// Marks the keyring-lease seal of format version 1; differs from the unlock lease's.
constexpr std::string_view kRingAadTag = "qvl-ring-lease-v1";

CliError corrupt_error() { return locked_error("A keyring lease file is corrupt; run `qvl lock` and unlock again."); }
CliError unsupported_error() {
    return locked_error("Unsupported keyring lease file version; run `qvl lock` and unlock again.");
}
CliError cannot_open_error() {
    return locked_error(
        "A keyring lease could not be opened (it was changed, revoked or belongs to another session).");
}

RingLeaseFile ring_from_json(const SecureJson& obj) {
    if (!obj.is_object()) throw JsonShapeError{};
    // Absent display names read as ""; null is refused.
    auto display = [&](std::string_view key) {
        if (member(obj, key) == nullptr) return std::string();
        return required_text(obj, key);
    };
    RingLeaseFile f;
    f.version = required_u32(obj, "version");
    f.leaseId = required_text(obj, "leaseId");
    f.server = required_text(obj, "server");
    f.userId = required_text(obj, "userId");
    f.teamId = required_text(obj, "teamId");
    f.teamName = display("teamName");
    f.keyringId = required_text(obj, "keyringId");
    f.keyringLabel = display("keyringLabel");
    f.currentGenerationId = required_text(obj, "currentGenerationId");
    f.personalIdentityId = required_text(obj, "personalIdentityId");
    f.tokenFingerprint = required_text(obj, "tokenFingerprint");
    f.expiresAt = required_text(obj, "expiresAt");
    f.localKey = optional_secret(obj, "localKey");
    // A record without this member is accepted and leaves the list empty; a value that is not an
    // array, or an entry that is not an object, is refused.
    if (const SecureJson* g = member(obj, "generations")) {
        if (!g->is_array()) throw JsonShapeError{};
        for (const SecureJson& e : *g) {
            if (!e.is_object()) throw JsonShapeError{};
            f.generations.push_back(
                RingLeaseGeneration{required_text(e, "id"), required_text(e, "publicKey"), required_text(e, "sealed")});
        }
    }
    f.retired = optional_flag(obj, "retired");
    return f;
}

// The length test leaves at least one character before ".json". "ab.json" passes; ".json" and
// "a.b.json" do not, as a dot is outside the id alphabet.
bool is_lease_file_name(std::string_view name) {
    return name.size() > 5 && name.ends_with(".json") && is_keyring_id(name.substr(0, name.size() - 5));
}

}  // namespace

// The fingerprint is required here, unlike in the unlock lease file, so a record never matches
// just any token.
bool RingLeaseFile::token_matches(std::string_view token) const { return tokenFingerprint == token_fingerprint(token); }

bool RingLeaseFile::is_live() const { return !retired && !timestamp_expired(expiresAt); }

// Since neither '.' nor '/' is allowed, an accepted id is a single file name and cannot lead out
// of the directory. A leading '-' is allowed, unlike in is_lease_id.
bool is_keyring_id(std::string_view text) noexcept {
    if (text.empty() || text.size() > 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

fs::path ring_lease_dir(const fs::path& configDir, std::string_view profile) {
    return configDir / "ring-leases" / std::string(profile);
}

std::optional<fs::path> ring_lease_path(const fs::path& configDir, std::string_view profile,
                                        std::string_view keyringId) {
    if (!is_keyring_id(keyringId)) return std::nullopt;
    return ring_lease_dir(configDir, profile) / (std::string(keyringId) + ".json");
}

std::optional<RingLeaseFile> read_ring_lease_file(const fsx::FileRef& file) {
    return fsx::read_record_file(file, kRingLeaseFileLimit, &ring_from_json, &corrupt_error, &unsupported_error);
}

SecretString render_ring_lease_file(const RingLeaseFile& file) {
    SecureOrderedJson o = SecureOrderedJson::object();
    o["version"] = file.version;
    o["leaseId"] = file.leaseId;
    o["server"] = file.server;
    o["userId"] = file.userId;
    o["teamId"] = file.teamId;
    o["teamName"] = file.teamName;
    o["keyringId"] = file.keyringId;
    o["keyringLabel"] = file.keyringLabel;
    o["currentGenerationId"] = file.currentGenerationId;
    o["personalIdentityId"] = file.personalIdentityId;
    o["tokenFingerprint"] = file.tokenFingerprint;
    o["expiresAt"] = file.expiresAt;
    if (file.localKey) o["localKey"] = WipedString(file.localKey->data(), file.localKey->size());
    SecureOrderedJson gens = SecureOrderedJson::array();
    for (const auto& g : file.generations) {
        SecureOrderedJson e = SecureOrderedJson::object();
        e["id"] = g.id;
        e["publicKey"] = g.publicKey;
        e["sealed"] = g.sealed;
        gens.push_back(std::move(e));
    }
    o["generations"] = std::move(gens);
    if (file.retired) o["retired"] = true;
    return render_pretty(o);
}

fs::path write_ring_lease_file(const fs::path& configDir, std::string_view profile, const RingLeaseFile& file) {
    // The path is settled first, so a malformed id ends here before any directory is touched.
    std::optional<fs::path> path = ring_lease_path(configDir, profile, file.keyringId);
    if (!path) throw CliError::general("The server returned a malformed keyring id.");
    fsx::ensure_private_dir(configDir);
    fsx::ensure_private_dir(configDir / "ring-leases");
    fsx::ensure_private_dir(ring_lease_dir(configDir, profile));
    SecretString text = render_ring_lease_file(file);
    fsx::write_private_file(*path, text.view());
    return *path;
}

// The path belongs to the keyring, and a newer unlock may have put another lease there, so the id
// has to match. The local key and the sealed generations go; ids, names and expiry stay.
bool retire_ring_lease_file(const fs::path& path, std::string_view leaseId) {
    std::optional<RingLeaseFile> f = read_ring_lease_file(path);
    if (!f || f->leaseId != leaseId || f->retired) return false;
    f->localKey.reset();
    f->generations.clear();
    f->retired = true;
    SecretString text = render_ring_lease_file(*f);
    fsx::write_private_file(path, text.view());
    return true;
}

// The strict read gives up on one bad member; the second read needs only a well-formed leaseId, so
// a damaged file can still be matched to its lease. The fingerprint may then be absent.
std::optional<RingLeaseFileSummary> read_ring_lease_summary(const fsx::FileRef& file) {
    try {
        if (auto f = read_ring_lease_file(file)) return RingLeaseFileSummary{f->leaseId, f->tokenFingerprint};
    } catch (const CliError&) {
    }
    std::optional<SecureJson> doc = fsx::read_lenient_json_object(file, kRingLeaseFileLimit);
    if (!doc) return std::nullopt;
    auto id = string_member(*doc, "leaseId");
    if (!id || !is_lease_id(*id)) return std::nullopt;
    return RingLeaseFileSummary{std::move(*id), string_member(*doc, "tokenFingerprint")};
}

// Each level is opened from the descriptor of the one above. A missing directory leaves fd unset
// and the lists empty, which is no error; a config directory that is a symbolic link is refused,
// and a failed listing throws, so a caller can tell "no leases" from "could not look".
RingLeaseDir open_ring_lease_dir(const fs::path& configDir, std::string_view profile) {
    RingLeaseDir out;
    out.path = ring_lease_dir(configDir, profile);
    auto root = fsx::open_dir_nofollow(configDir);
    if (!root) {
        if (root.error().code == ENOENT) return out;
        if (root.error().code == ELOOP) throw fsx::refuse_path(configDir, "it is a symbolic link");
        throw ring_lease_list_error(out.path, root.error().text());
    }
    const fs::path middle = configDir / "ring-leases";
    std::optional<fsx::Fd> rings = fsx::open_subdir(root.value(), "ring-leases", middle);
    if (!rings) return out;
    out.fd = fsx::open_subdir(*rings, profile, out.path);
    if (!out.fd) return out;
    auto names = fsx::list_dir(*out.fd);
    if (!names) throw ring_lease_list_error(out.path, names.error().text());
    for (auto& n : names.value()) {
        // Copied, not moved: the same names are gone through again below.
        if (is_lease_file_name(n)) out.names.push_back(n);
    }
    for (const auto& n : names.value()) {
        if (!n.starts_with('.') || !n.ends_with(".tmp")) continue;
        // ".{keyringId}.json.{16 hex}.tmp"
        std::string target = n.substr(1, n.size() > 22 ? n.size() - 22 : 0);
        // The 22 characters cut are the leading dot, the dot before the hex, 16 hex digits and
        // ".tmp". ".ab.json.0123456789abcdef.tmp" has 29, so 7 remain: "ab.json". A name of 22 or
        // fewer gives an empty target, which is refused here.
        if (is_lease_file_name(target)) {
            auto own = fsx::own_temp_siblings(*out.fd, {n}, target);
            out.leftovers.insert(out.leftovers.end(), own.begin(), own.end());
        }
    }
    return out;
}

std::vector<fs::path> scan_ring_lease_dir(const fs::path& configDir, std::string_view profile) {
    RingLeaseDir dir = open_ring_lease_dir(configDir, profile);
    std::vector<fs::path> out;
    out.reserve(dir.names.size());
    for (const auto& n : dir.names) out.push_back(dir.path / n);
    return out;
}

// For callers to whom an unreadable directory is the same as one without leases;
// scan_ring_lease_dir reports the failure instead.
std::vector<fs::path> list_ring_lease_files(const fs::path& configDir, std::string_view profile) {
    try {
        return scan_ring_lease_dir(configDir, profile);
    } catch (const CliError& e) {
        if (e.for_lack_of_resources()) throw;  // a shortage is no empty directory
        return {};
    }
}

// One bad file does not hide the others: a corrupt or unsupported one is skipped. Retired and
// expired records are still returned, so callers test is_live themselves.
std::vector<std::pair<fs::path, RingLeaseFile>> load_ring_lease_files(const fs::path& configDir,
                                                                      std::string_view profile) {
    std::vector<std::pair<fs::path, RingLeaseFile>> out;
    for (const auto& path : list_ring_lease_files(configDir, profile)) {
        try {
            if (auto f = read_ring_lease_file(path)) out.emplace_back(path, std::move(*f));
        } catch (const CliError& e) {
            if (e.for_lack_of_resources()) throw;
        }
    }
    return out;
}

std::vector<std::string> live_ring_lease_ids(const fs::path& configDir, std::string_view profile) {
    std::vector<std::string> out;
    for (const auto& [path, file] : load_ring_lease_files(configDir, profile)) {
        if (file.is_live()) out.push_back(file.leaseId);
    }
    return out;
}

std::optional<RingLeaseFile> find_usable_ring_lease(const fs::path& configDir, std::string_view profile,
                                                    std::string_view server, std::string_view userId,
                                                    std::string_view token, std::string_view keyringId) {
    std::optional<fs::path> path = ring_lease_path(configDir, profile, keyringId);
    if (!path) return std::nullopt;
    std::optional<RingLeaseFile> f;
    try {
        f = read_ring_lease_file(*path);
    } catch (const CliError& e) {
        if (e.for_lack_of_resources()) throw;
        return std::nullopt;
    }
    // The record's own keyringId must agree with the id its path was built from, so a renamed or
    // copied file is not taken for another keyring's.
    if (!f || f->keyringId != keyringId || f->server != server) return std::nullopt;
    // An empty userId skips the user check.
    if (!userId.empty() && f->userId != userId) return std::nullopt;
    if (!f->token_matches(token) || timestamp_expired(f->expiresAt)) return std::nullopt;
    return f;
}

// Cuts at the last dot: "ab.json" gives "ab". A name without a dot, or with only a leading one
// such as ".json", comes back whole. The result is not checked against is_keyring_id.
std::string keyring_id_from_file_name(const fs::path& path) {
    std::string name = path.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// Each field is encoded with its length, so moved boundaries show: "ab", "c" and "a", "bc" give
// different bytes. Tag and field order are part of what was sealed; changing either leaves
// existing generations unopenable.
std::vector<std::uint8_t> ring_lease_aad(std::string_view server, std::string_view leaseId, std::string_view userId,
                                         std::string_view teamId, std::string_view keyringId,
                                         std::string_view generationId) {
    std::vector<vault::ByteView> fields;
    for (std::string_view f : {server, leaseId, userId, teamId, keyringId, generationId}) fields.push_back(vault::bytes_of(f));
    auto encoded = vault::encode_length_prefixed(fields);
    if (!encoded) throw CliError::general("A keyring lease field is too long.");
    // Sized once and filled: a vector grown by insert from the tag's 17 bytes
    // makes GCC 12 warn about a copy past them that never happens.
    std::vector<std::uint8_t> out(kRingAadTag.size() + encoded->size());
    // The inner copy writes the 17-byte tag and returns the position after it, where the outer
    // copy puts the fields.
    std::copy(encoded->begin(), encoded->end(), std::copy(kRingAadTag.begin(), kRingAadTag.end(), out.begin()));
    return out;
}

// Nonce and ciphertext stay together in one text here, where the unlock lease splits them.
std::string seal_ring_generation(std::string_view plaintext, ByteSpan localKey, ByteSpan share, ByteSpan aad) {
    SecretBytes sealed = seal_with_lease_keys(vault::bytes_of(plaintext), localKey, share, aad);
    return std::string(base64url_encode(sealed).view());
}

SecretString open_ring_generation(std::string_view sealed, ByteSpan localKey, ByteSpan share, ByteSpan aad) {
    auto raw = base64url_decode(sealed);
    // A text no longer than the nonce holds no ciphertext, so it is refused before decryption,
    // with the same error as a failed one.
    if (!raw || raw->size() <= kSealNonceSize) throw cannot_open_error();
    auto plain = open_with_lease_keys(*raw, localKey, share, aad);
    if (!plain) throw cannot_open_error();
    auto text = fsx::into_utf8_or_wipe(std::move(*plain));
    if (!text) throw cannot_open_error();
    return std::move(*text);
}

}  // namespace qvl
