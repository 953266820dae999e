#pragma once
// Creating unlock and keyring leases on the service, and reading the
// service's share of a lease. Every one of these answers carries the share:
// they are read from the answer's wiped bytes by the program's own reader
// (never by nlohmann), and an unreadable answer names nothing of its content.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "api/client.hpp"
#include "platform/secure.hpp"

namespace qvl::api {

struct LeaseCreateBody {
    std::string identityId;
    std::uint64_t ttlSeconds = 0;
    SecretBytes serialize() const;
};

struct RingLeaseCreateBody {
    std::string teamId;
    std::string keyringId;
    std::vector<std::string> generationIds;
    std::uint64_t ttlSeconds = 0;
    std::string identityId;
    std::string currentGenerationId;
    std::string requestId;
    SecretBytes serialize() const;
};

struct LeaseCreated {
    std::string leaseId;
    SecretString share;
    std::string expiresAt;
};

struct RingLeaseCreated {
    std::string id;
    SecretString share;
    std::string expiresAt;
};

// The answer of GET cli/leases/{leaseId}.
struct LeaseShare {
    SecretString share;
    std::string expiresAt;
    std::string identityId;
};

// The answer of GET cli/ring-leases/{leaseId}.
struct RingLeaseShare {
    SecretString share;
    std::string id;
    std::string teamId;
    std::string keyringId;
    std::vector<std::string> generationIds;
    std::string expiresAt;
};

// "Unexpected response from the server for a lease request."
CliError lease_answer_error();

// The answer readers; any failure is lease_answer_error().
LeaseCreated read_lease_created(const SecretBytes& body);
RingLeaseCreated read_ring_lease_created(const SecretBytes& body);
LeaseShare read_lease_share(const SecretBytes& body);
// An object of the six members (others skipped) or an array of the six
// values in order.
RingLeaseShare read_ring_lease_share(const SecretBytes& body);

// POST cli/leases; a refusal becomes the error of map_api_error.
LeaseCreated create_lease(const ApiClient& client, const LeaseCreateBody& body,
                          const CancelToken& cancel = CancelToken::none());
// POST cli/ring-leases; a refusal is handed back unmapped.
std::variant<RingLeaseCreated, ApiFailure> create_ring_lease(const ApiClient& client, const RingLeaseCreateBody& body,
                                                             const CancelToken& cancel = CancelToken::none());

}  // namespace qvl::api
