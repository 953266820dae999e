#pragma once
// Lease times for the lease tests.
#include <cstdio>
#include <ctime>
#include <string>

#include "lease_files/keys.hpp"
#include "lease_files/timestamp.hpp"
#include "lease_files/ring_lease_file.hpp"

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

// A live keyring lease record of user_1 on https://vault.example, token "qvl_token".
inline RingLeaseFile sample_ring(std::string keyring = "kr_1") {
    RingLeaseFile f;
    f.leaseId = "rlease_1";
    f.server = "https://vault.example";
    f.userId = "user_1";
    f.teamId = "team_1";
    f.teamName = "Ops";
    f.keyringId = std::move(keyring);
    f.keyringLabel = "Break glass";
    f.currentGenerationId = "gen_1";
    f.personalIdentityId = "ident_1";
    f.tokenFingerprint = token_fingerprint("qvl_token");
    f.expiresAt = "2099-01-01T00:00:00Z";
    f.localKey = SecretString(std::string_view("key"));
    f.generations = {{"gen_1", "age1pub", "sealed"}};
    return f;
}

}  // namespace qvl::test
