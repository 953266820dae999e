#pragma once
// The per-profile lock epoch: a counter in `lock-epoch-{profile}` that every
// lock and login advances, so an unlock that waited meanwhile saves nothing.
// Bumps and an unlock's final check run under the profile's intent lock.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qvl {

struct SessionContext;

std::filesystem::path lock_epoch_path(const std::filesystem::path& dir, std::string_view profile);

// Decimal u64, at most 21 bytes, one optional trailing line feed; nothing else.
std::optional<std::uint64_t> parse_lock_epoch(std::span<const std::uint8_t> content);

// 0 for a missing file; a damaged file is "The lock epoch file {} is corrupt. ...".
std::uint64_t read_lock_epoch(const std::filesystem::path& dir, std::string_view profile);
// n + 1 (mod 2^64), 1 for a missing file, a random value for a damaged or
// unreadable one; written atomically as a private file. Returns the new value.
std::uint64_t bump_lock_epoch(const std::filesystem::path& dir, std::string_view profile);
// Throws "unlock_superseded_by_lock" when the epoch moved since `expected`.
void check_lock_epoch_unchanged(const std::filesystem::path& dir, std::string_view profile, std::uint64_t expected);
// Bumps the session's epoch; a failure becomes the warning text instead, and
// one for want of memory also sets *short_of_memory.
std::optional<std::string> bump_lock_epoch_or_warn(const SessionContext& session, bool* short_of_memory = nullptr);

}  // namespace qvl
