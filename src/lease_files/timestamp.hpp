#pragma once
// Lease times: RFC 3339 texts in UTC, compared with the wall clock at 100 ns
// resolution. A time that cannot be read counts as already past.
#include <cstdint>
#include <optional>
#include <string_view>

#include "error/error.hpp"

namespace qvl {

// 100-nanosecond units since the Unix epoch.
using WallTicks = std::int64_t;
inline constexpr WallTicks kTicksPerSecond = 10'000'000;

// The wall clock (CLOCK_REALTIME) now.
WallTicks wall_now() noexcept;

// "YYYY-MM-DD" "T" or " " "hh:mm:ss", an optional fraction (nine digits
// count), then nothing, "Z" or "+00:00"; years 1970 to 9999, a leap second
// read as :59. Trailing "Z"s and surrounding white space are ignored.
std::optional<WallTicks> parse_timestamp(std::string_view text);

// Expiry <= now, or a time that does not parse.
bool timestamp_expired(std::string_view text, WallTicks now = wall_now());
// Whole seconds from now to the time, rounded down; 0 when past or unreadable.
std::uint64_t seconds_until(std::string_view text, WallTicks now = wall_now());

// The refusal of a new lease's expiry that is not a time or already past
// (code "error"); none for a time still ahead.
std::optional<CliError> new_lease_expiry_error(std::string_view expiresAt, WallTicks now = wall_now());

}  // namespace qvl
