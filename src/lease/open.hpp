#pragma once
// Opening the unlock lease for one operation: the file's checks, the
// service's share, and the sealed identity; and one keyring lease file for an
// operation on a team's content.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "error/error.hpp"
#include "lease_files/live_leases.hpp"
#include "platform/cancel.hpp"
#include "vault/age.hpp"

namespace qvl {

struct SessionContext;
struct Profile;

struct OpenedLease {
    LeaseRef lease;
    std::vector<vault::UnlockedIdentity> identities;
    std::string expiresAt;  // the earlier of the service's and the file's expiry
};

// The lease cannot serve now: it expired (retire false) or the service ended
// it (retire true).
struct LeaseUnusable {
    std::string leaseId;
    bool retire = false;
    CliError error;
};
// The operation must fail with this error.
struct LeaseFatal {
    CliError error;
};
using LeaseLoadResult = std::variant<OpenedLease, LeaseFatal, LeaseUnusable>;

// Makes one GET cli/leases/{id}, only after every local check passed.
LeaseLoadResult load_personal_lease(const SessionContext& session, const api::ApiClient& client,
                                    const Profile& profile, const CancelToken& cancel = CancelToken::none());

// The service's expiry when the file's has strictly more whole seconds to
// go, else the file's.
std::string effective_expiry(const std::string& service, const std::string& file);

// The call of a lease share (api::Endpoint::Lease or RingLease): the 2xx
// body, or the error of any other answer. A 410 refusal keeps its status 410.
SecretBytes fetch_lease_share(const api::ApiClient& client, api::Endpoint share, const std::string& leaseId,
                              const CancelToken& cancel);
// "Your unlock lease has expired or was revoked." with the unlock hint.
CliError lease_expired_error();

// The opened lease; nothing when the file does not fit this team, server,
// account or token, or is no longer live; or throws its CliError. A lease
// that the service ended is retired and its id appended to `ended`.
std::optional<OpenedLease> load_ring_lease(const api::ApiClient& client, const Profile& profile,
                                           const std::filesystem::path& path, const std::string& teamId,
                                           std::vector<std::string>& ended,
                                           const CancelToken& cancel = CancelToken::none());

// "\"{label}\"" clipped to 64, or "keyring {id}" without a label.
std::string describe_keyring_lease(const std::string& label, const std::string& keyringId);

}  // namespace qvl
