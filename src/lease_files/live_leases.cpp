/*
 * Judges from the clock and the lease files whether leases still hold. LeaseRef reads its file
 * again at each call instead of relying on what was loaded before, leases_locally_live applies
 * that to a whole watch, and the profile functions leave out leases that are retired or expired.
 */
#include "lease_files/live_leases.hpp"

#include <algorithm>

#include "error/error.hpp"
#include "lease_files/ring_lease_file.hpp"
#include "lease_files/timestamp.hpp"

namespace qvl {

bool LeaseRef::still_current() const {
    try {
        if (kind == LeaseKind::Personal) {
            auto f = read_lease_file(path);
            // The id is compared because a new unlock writes its own lease to the same path.
            return f && f->leaseId == leaseId && !f->retired && !timestamp_expired(f->expiresAt);
        }
        auto f = read_ring_lease_file(path);
        return f && f->leaseId == leaseId && f->is_live();
    } catch (const CliError& e) {
        // Out of descriptors or memory, the file says nothing either way.
        if (e.for_lack_of_resources()) throw;
        return false;
    }
}

bool leases_locally_live(const LeaseWatch& watch) {
    // One clock reading serves the whole list. Expiries come first since they need no file reads;
    // an empty watch counts as live.
    const WallTicks now = wall_now();
    for (const auto& e : watch.expiries)
        if (timestamp_expired(e, now)) return false;
    return std::all_of(watch.leases.begin(), watch.leases.end(), [](const LeaseRef& l) { return l.still_current(); });
}

// With start 900 and expiries 1200 and 45 seconds ahead the result is 45; without expiries it is
// start.
std::uint64_t min_seconds_left(std::uint64_t start, const std::vector<std::string>& expiries) {
    const WallTicks now = wall_now();
    std::uint64_t left = start;
    for (const auto& e : expiries) left = std::min(left, seconds_until(e, now));
    return left;
}

std::optional<LeaseFile> read_live_lease(const std::filesystem::path& configDir, std::string_view profile) {
    try {
        auto f = read_lease_file(lease_file_path_for(configDir, profile));
        if (f && !f->retired && !timestamp_expired(f->expiresAt)) return f;
    } catch (const CliError&) {
    }
    return std::nullopt;
}

std::vector<std::string> collect_live_leases(const std::filesystem::path& configDir, std::string_view profile) {
    std::vector<std::string> out;
    if (auto f = read_live_lease(configDir, profile)) out.push_back(f->expiresAt);
    for (const auto& [path, file] : load_ring_lease_files(configDir, profile)) {
        if (file.is_live()) out.push_back(file.expiresAt);
    }
    return out;
}

}  // namespace qvl
