#pragma once
// Keyring lease files `ring-leases/{profile}/{keyringId}.json`: one per team
// vault key, each generation sealed under the lease's share and local key.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fsx/fsx.hpp"
#include "lease_files/keys.hpp"
#include "platform/secure.hpp"

namespace qvl {

struct RingLeaseGeneration {
    std::string id;
    std::string publicKey;
    std::string sealed;  // nonce || ciphertext || tag, unpadded URL-safe Base64
};

struct RingLeaseFile {
    std::uint32_t version = 1;
    std::string leaseId;
    std::string server;
    std::string userId;
    std::string teamId;
    std::string teamName;
    std::string keyringId;
    std::string keyringLabel;
    std::string currentGenerationId;
    std::string personalIdentityId;
    std::string tokenFingerprint;
    std::string expiresAt;
    std::optional<SecretString> localKey;  // absent only in a tombstone
    std::vector<RingLeaseGeneration> generations;
    bool retired = false;

    bool token_matches(std::string_view token) const;
    // Not retired, and expiresAt lies strictly after now.
    bool is_live() const;
};

// 1 to 64 of A-Z a-z 0-9 '-' '_' (a leading '-' allowed).
bool is_keyring_id(std::string_view text) noexcept;

std::filesystem::path ring_lease_dir(const std::filesystem::path& configDir, std::string_view profile);
std::optional<std::filesystem::path> ring_lease_path(const std::filesystem::path& configDir, std::string_view profile,
                                                     std::string_view keyringId);

// A keyring lease file is never larger than this; a larger one is corrupt.
inline constexpr std::uint64_t kRingLeaseFileLimit = 1024 * 1024;

std::optional<RingLeaseFile> read_ring_lease_file(const fsx::FileRef& file);
SecretString render_ring_lease_file(const RingLeaseFile& file);
// Writes at the path of the record's own keyringId; gives that path.
std::filesystem::path write_ring_lease_file(const std::filesystem::path& configDir, std::string_view profile,
                                            const RingLeaseFile& file);
bool retire_ring_lease_file(const std::filesystem::path& path, std::string_view leaseId);

struct RingLeaseFileSummary {
    std::string leaseId;
    std::optional<std::string> tokenFingerprint;
};
// Strict read, else any JSON object with a usable leaseId. Never fails.
std::optional<RingLeaseFileSummary> read_ring_lease_summary(const fsx::FileRef& file);

// The profile's keyring lease directory, opened level by level without
// following a link ("Refusing to use {}: it is a symbolic link"), so that
// its files are read and deleted through the descriptor.
struct RingLeaseDir {
    std::filesystem::path path;
    std::optional<fsx::Fd> fd;          // absent when the directory is missing
    std::vector<std::string> names;     // keyring lease file names, sorted
    std::vector<std::string> leftovers; // temporary siblings left by a crash, sorted

    fsx::FileRef file(const std::string& name) const { return fsx::FileRef(*fd, path / name); }
};
RingLeaseDir open_ring_lease_dir(const std::filesystem::path& configDir, std::string_view profile);

// The profile's keyring lease files, sorted by name; a missing directory is
// an empty list, any other listing failure an error.
std::vector<std::filesystem::path> scan_ring_lease_dir(const std::filesystem::path& configDir, std::string_view profile);
// The same; every failure is an empty list.
std::vector<std::filesystem::path> list_ring_lease_files(const std::filesystem::path& configDir,
                                                         std::string_view profile);
// Every listed file that reads strictly, in listing order.
std::vector<std::pair<std::filesystem::path, RingLeaseFile>> load_ring_lease_files(
    const std::filesystem::path& configDir, std::string_view profile);
std::vector<std::string> live_ring_lease_ids(const std::filesystem::path& configDir, std::string_view profile);
// The keyring lease that may serve writes to this keyring, if any.
std::optional<RingLeaseFile> find_usable_ring_lease(const std::filesystem::path& configDir, std::string_view profile,
                                                    std::string_view server, std::string_view userId,
                                                    std::string_view token, std::string_view keyringId);

// The keyring id as named by a lease file's name: the name up to its last
// dot, or the whole name when it has no dot or only a leading one.
std::string keyring_id_from_file_name(const std::filesystem::path& path);

std::vector<std::uint8_t> ring_lease_aad(std::string_view server, std::string_view leaseId, std::string_view userId,
                                         std::string_view teamId, std::string_view keyringId,
                                         std::string_view generationId);
std::string seal_ring_generation(std::string_view plaintext, ByteSpan localKey, ByteSpan share, ByteSpan aad);
SecretString open_ring_generation(std::string_view sealed, ByteSpan localKey, ByteSpan share, ByteSpan aad);

}  // namespace qvl
