#pragma once
// What the fuzz targets and the seed writer share: a scratch directory for
// the readers that take a path, and fixed keys, so that seeds written once
// still open under the targets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "api/records.hpp"
#include "relay/poll_records.hpp"
#include "vault/age.hpp"

namespace qvl::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A private directory of this process, removed when it exits.
const std::filesystem::path& scratch_dir();
// Replaces the file with exactly these bytes.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

// An X25519 identity whose secret is 32 times the byte `seed`.
vault::UnlockedIdentity fixed_identity(std::uint8_t seed);

// The one-time key of the relay target, and the request and approval its
// envelopes are checked against: a personal unlock, or a keyring unlock of
// keyring "kr1" in team "team1" with generations "gen1" and "gen2" (current).
struct RelayFixture {
    vault::UnlockedIdentity oneTime = fixed_identity(1);
    vault::UnlockedIdentity personal = fixed_identity(2);
    vault::UnlockedIdentity gen1 = fixed_identity(3);
    vault::UnlockedIdentity gen2 = fixed_identity(4);
    std::string userId = "user1";
    api::UnlockRequestCreated request;
    relay::UnlockApproved approved;
    explicit RelayFixture(bool keyring);
};

// The service records the records target reads, by the number in the
// first byte of its input.
inline constexpr const char* kRecordNames[] = {
    "asset",        "asset_list",  "viewer_access", "integrity",        "stored_attachment", "secret_response",
    "team",         "team_list",   "recipient",     "recipient_list",   "meta_limits",       "user_summary",
    "whoami_token", "whoami",      "access_request", "access_requests", "recipients",        "unlock_method",
    "identity",     "identity_response", "device_authorization", "unlock_request_keyring",
    "unlock_request_created", "error_body", "device_token", "lease_created", "ring_lease_created",
    "lease_share",  "ring_lease_share",
};
inline constexpr std::size_t kRecordCount = sizeof kRecordNames / sizeof kRecordNames[0];

// The MCP tool argument records, by the number in the first byte.
inline constexpr const char* kToolArgNames[] = {
    "asset", "search", "export", "request_access", "list_requests", "verify_dns", "create", "update",
};
inline constexpr std::size_t kToolArgCount = sizeof kToolArgNames / sizeof kToolArgNames[0];

}  // namespace qvl::fuzz
