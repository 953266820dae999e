#pragma once
// Every call of the program to the service: method, path below "api",
// whether the CLI token is sent. The typed reads of this subsystem are here
// too; the other calls are made by the operations that own them.
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/records.hpp"

namespace qvl::api {

enum class Endpoint {
    DeviceCode,           // POST cli/device                       (no token)
    DeviceToken,          // POST cli/device/token                 (no token)
    CliToken,             // DELETE cli/token
    Meta,                 // GET cli/meta                          (no token)
    Whoami,               // GET cli/whoami
    CreateLease,          // POST cli/leases
    Lease,                // GET cli/leases/{leaseId}
    RevokeLease,          // DELETE cli/leases/{leaseId}
    LeaseStatus,          // GET cli/leases/{leaseId}/status
    CreateRingLease,      // POST cli/ring-leases
    RingLease,            // GET cli/ring-leases/{leaseId}
    RevokeRingLease,      // DELETE cli/ring-leases/{leaseId}
    RingLeaseStatus,      // GET cli/ring-leases/{leaseId}/status
    CreateUnlockRequest,  // POST cli/unlock-requests
    PollUnlockRequest,    // POST cli/unlock-requests/{requestId}/poll
    CancelUnlockRequest,  // DELETE cli/unlock-requests/{requestId}
    Identity,             // GET me/identity
    AccessRequests,       // GET me/access-requests[?status=]
    Teams,                // GET teams
    TeamAssets,           // GET teams/{teamId}/posts
    Asset,                // GET teams/{teamId}/posts/{assetId}
    AssetSecret,          // GET teams/{teamId}/posts/{assetId}/secret
    NewAssetRecipients,   // GET teams/{teamId}/posts/recipients
    AssetRecipients,      // GET teams/{teamId}/posts/{assetId}/recipients
    CreateAsset,          // POST teams/{teamId}/posts
    EditAsset,            // PATCH teams/{teamId}/posts/{assetId}
    CreateAccessRequest,  // POST teams/{teamId}/assets/{assetId}/access-requests
    VerifyDns,            // POST teams/{teamId}/assets/{assetId}/access-requests/{requestId}/verify-dns
};

// The request of an endpoint with its placeholders filled in order. Answers
// whose records refuse repeated keys (teams, the secret, lease status,
// access-request creation, DNS verification) are parsed with duplicate
// marking. The lease shares (GET cli/leases/{id}, cli/ring-leases/{id}) are
// secrets: their answers are read from api_exchange's bytes with the readers
// of lease_calls.hpp, not through a JSON value.
ApiRequest endpoint_request(Endpoint e, const std::vector<std::string>& ids = {});

// Sends an endpoint's call without a body and drops its 2xx answer; a refusal
// throws the map_api_error error.
void call_endpoint(const ApiClient& client, Endpoint e, const std::vector<std::string>& ids,
                   const CancelToken& cancel = CancelToken::none());

// "Unexpected response from the server: {}" (code "error").
CliError unexpected_response_error(const std::string& description);

// A record read from a 2xx answer, or the unexpected-response error.
template <class T>
T read_or_unexpected(Parsed<T> p) {
    if (!p) throw unexpected_response_error(p.error());
    return p.take();
}

// GET me/identity. Its answer carries wrapped identities and is read into
// wiped memory (read_identity_answer: a 2xx body as IdentityResponse, or the
// unexpected-response error).
IdentityResponse get_identity(const ApiClient& client, const CancelToken& cancel = CancelToken::none());
IdentityResponse read_identity_answer(const SecretBytes& body);
Whoami get_whoami(const ApiClient& client, const CancelToken& cancel = CancelToken::none());
AccessRequestList get_access_requests(const ApiClient& client, const std::optional<std::string>& status = std::nullopt,
                                      const CancelToken& cancel = CancelToken::none());
Recipients get_recipients(const ApiClient& client, const std::string& teamId,
                          const std::optional<std::string>& assetId = std::nullopt,
                          const CancelToken& cancel = CancelToken::none());

}  // namespace qvl::api
