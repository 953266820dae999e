#pragma once
// The unlock lease file `lease-{profile}.json`: its record, strict reader,
// writer, lenient summary and tombstone, and the seal of the identity in it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fsx/fsx.hpp"
#include "lease_files/keys.hpp"
#include "platform/secure.hpp"

namespace qvl {

struct SessionContext;

struct LeaseFile {
    std::uint32_t version = 1;
    std::string leaseId;
    std::string server;
    std::string userId;
    std::string identityId;
    std::string publicKey;
    std::string iv;          // 12-byte nonce, unpadded URL-safe Base64; "" when retired
    std::string ciphertext;  // encrypted identity and tag; "" when retired
    std::string expiresAt;
    std::optional<SecretString> localKey;  // absent for `unlock --raw` and tombstones
    std::optional<std::string> tokenFingerprint;
    bool retired = false;

    // No fingerprint, or the token's own.
    bool token_matches(std::string_view token) const;
};

// What clean-up, storing and login need of a lease file.
struct LeaseSummary {
    std::string leaseId;
    std::optional<std::string> expiresAt;
    std::optional<std::string> tokenFingerprint;
    bool retired = false;

    bool token_matches(std::string_view token) const;
};

std::filesystem::path lease_file_path(const SessionContext& session);
std::filesystem::path lease_file_path_for(const std::filesystem::path& configDir, std::string_view profile);

// An unlock lease file is never larger than this; a larger one is corrupt.
inline constexpr std::uint64_t kLeaseFileLimit = 64 * 1024;

// Nothing when no file exists; corrupt and unsupported files are locked
// errors; file-layer errors pass through.
std::optional<LeaseFile> read_lease_file(const fsx::FileRef& file);
std::optional<LeaseFile> read_session_lease_file(const SessionContext& session);
// A private file, replaced atomically.
void write_lease_file(const std::filesystem::path& path, const LeaseFile& lease);
// The file's text as written.
SecretString render_lease_file(const LeaseFile& lease);
// From the strict read, else from any JSON object with a usable leaseId.
// Never fails.
std::optional<LeaseSummary> read_lease_summary(const fsx::FileRef& file);
// True when the file held this lease, unretired, and is now a tombstone.
bool retire_lease_file(const std::filesystem::path& path, std::string_view leaseId);

// 1 to 64 of A-Z a-z 0-9 '-' '_', not starting with '-'.
bool is_lease_id(std::string_view text) noexcept;

// Associated data of the identity's seal: the tag, then "|"-joined fields.
std::string lease_aad(std::string_view server, std::string_view leaseId, std::string_view userId,
                      std::string_view identityId);

struct SealedLease {
    std::string iv;
    std::string ciphertext;
};
SealedLease seal_lease(std::string_view plaintext, ByteSpan localKey, ByteSpan share, std::string_view aad);
// The identity's secret-key text, or the locked error "could not be opened".
SecretString open_lease(const LeaseFile& lease, ByteSpan localKey, ByteSpan share);

}  // namespace qvl
