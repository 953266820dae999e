#pragma once
// Lease times for the lease tests.
#include <cstdio>
#include <ctime>
#include <string>

#include "lease/timestamp.hpp"

namespace qvl::test {

// An RFC 3339 time this many seconds from now, at 100 ns resolution.
inline std::string time_in(double seconds) {
    const WallTicks t = wall_now() + static_cast<WallTicks>(seconds * kTicksPerSecond);
    const std::time_t secs = t / kTicksPerSecond;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%07lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(t % kTicksPerSecond));
    return buf;
}

}  // namespace qvl::test
