#pragma once
// Whether leases are still alive by the clock and the lease files alone: no
// network, never fails. The service's word on a lease is lease/liveness.hpp.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lease_files/lease_file.hpp"

namespace qvl {

enum class LeaseKind { Personal, Keyring };

// The lease file an unlocked key came from.
struct LeaseRef {
    LeaseKind kind = LeaseKind::Personal;
    std::string leaseId;
    std::filesystem::path path;

    // The file still holds this lease, unretired and unexpired. Never fails.
    bool still_current() const;
    friend bool operator==(const LeaseRef&, const LeaseRef&) = default;
};

// The leases a long operation depends on, and their expiry times.
struct LeaseWatch {
    std::vector<LeaseRef> leases;
    std::vector<std::string> expiries;
};

// Every expiry ahead and every lease file still holding its lease; no
// network. Never fails.
bool leases_locally_live(const LeaseWatch& watch);

// The smallest whole number of seconds left among `start` and the expiries;
// an expiry that has passed or does not parse gives 0.
std::uint64_t min_seconds_left(std::uint64_t start, const std::vector<std::string>& expiries);

// The profile's unlock lease file when it reads, is not retired and has not
// expired. Never fails.
std::optional<LeaseFile> read_live_lease(const std::filesystem::path& configDir, std::string_view profile);

// The expiry texts of the profile's live leases: the unlock lease first, then
// the keyring leases in listing order. Never fails.
std::vector<std::string> collect_live_leases(const std::filesystem::path& configDir, std::string_view profile);

}  // namespace qvl
