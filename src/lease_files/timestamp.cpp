/*
 * Turns lease time texts into ticks and judges them against a clock value that the caller can pass
 * in. Each check goes through parse_timestamp, which hands the trimmed text to one fixed-position
 * parser. A text that cannot be read comes back as nothing, and the checks then treat it as past
 * or, for a new lease, as an error of its own.
 */
#include "lease_files/timestamp.hpp"

#include <ctime>

#include "text/output.hpp"

namespace qvl {

namespace {

// Writes out only on success, and tests the length first, so a short text fails instead of being
// read past its end.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int y, int m, int d) {
    // Counts the year from March, so that a leap day comes last: 1970-01-01 becomes year 1969, era
    // 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
    y -= m <= 2 ? 1 : 0;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

std::optional<WallTicks> parse_lenient(std::string_view s) {
    int year, month, day, hour, minute, second;
    // The length test must stay ahead of the indexed separators, which reach up to s[16].
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != ' ') || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
        return std::nullopt;
    }
    std::size_t i = 19;
    std::int64_t fraction = 0;  // in 100 ns units
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t start = i;
        std::int64_t scale = 1'000'000;  // the first digit is tenths of a second
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // ".5" adds 5,000,000 ticks. Digits after the seventh are below one tick: they are
            // consumed but add nothing.
            if (i - start < 7) fraction += (s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    // Other offsets, such as "+02:00", are refused, not converted.
    std::string_view zone = s.substr(i);
    if (!zone.empty() && zone != "Z" && zone != "+00:00") return std::nullopt;
    // The month is bounded before days_in_month uses it as an index.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 60) {
        return std::nullopt;
    }
    if (second == 60) second = 59;
    std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return secs * kTicksPerSecond + fraction;
}

}  // namespace

WallTicks wall_now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<WallTicks>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
}

std::optional<WallTicks> parse_timestamp(std::string_view text) {
    std::string_view trimmed = trim_white_space(text);
    // With the final Zs gone, "Z" and no zone at all read alike.
    std::string_view s = trimmed;
    while (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
    if (auto t = parse_lenient(s)) return t;
    if (trimmed.size() >= 20 && trimmed[10] == 'T' && (trimmed.ends_with("Z") || trimmed.ends_with("+00:00"))) {
        return parse_lenient(trimmed);
    }
    return std::nullopt;
}

bool timestamp_expired(std::string_view text, WallTicks now) {
    auto t = parse_timestamp(text);
    return !t || *t <= now;
}

std::uint64_t seconds_until(std::string_view text, WallTicks now) {
    auto t = parse_timestamp(text);
    if (!t || *t <= now) return 0;
    // The guard above keeps the difference positive; 19,000,000 ticks ahead gives 1.
    return static_cast<std::uint64_t>((*t - now) / kTicksPerSecond);
}

std::optional<CliError> new_lease_expiry_error(std::string_view expiresAt, WallTicks now) {
    // Parses here instead of calling timestamp_expired, which cannot tell an unreadable time from
    // a past one.
    const std::optional<WallTicks> at = parse_timestamp(expiresAt);
    if (!at) return CliError::general("The server returned an invalid lease expiry time.");
    if (*at <= now) return CliError::general("The server returned a lease that has already expired.");
    return std::nullopt;
}

}  // namespace qvl
