#pragma once
// Asking the service to check the TXT record of a DNS-verification access
// request. The client resolves no DNS itself: it finds which request is
// meant, sends the check and reports the service's answer.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "assets/access_requests.hpp"
#include "assets/audience.hpp"
#include "assets/listing.hpp"

namespace qvl::assets {

// What to check: a reference typed on the command line (an asset reference,
// else a request id), or an asset id or request id given by an agent.
struct DnsVerifyTarget {
    enum class Kind { Reference, AssetId, RequestId };
    Kind kind;
    std::string value;
};

// The service's answer to the check. A repeated key makes it unreadable.
struct VerifyDnsResult {
    bool success = false;
    std::optional<std::string> error;
    std::optional<std::string> expectedRecord;
    std::optional<std::string> recordName;
    std::vector<std::string> foundRecords;  // empty when absent or null
    std::optional<std::string> message;
    static api::Parsed<VerifyDnsResult> deserialize(const api::json& v);
};

struct DnsVerificationView {
    std::string requestId;
    std::string assetId;
    bool verified = false;
    std::string message;
    std::optional<std::string> recordName;
    std::optional<std::string> expectedRecord;
    std::vector<std::string> foundRecords;

    static DnsVerificationView from_result(const AccessRequestRef& ref, const VerifyDnsResult& result);
    // Every key, absent values as null; keys print sorted.
    nlohmann::json to_json() const;
    // The same keys in declaration order, for pretty printing.
    nlohmann::ordered_json to_pretty_json() const;
};

// Lists the token's teams and assets once, finds the request and sends the check.
DnsVerificationView verify_access_dns(const api::ApiClient& client, const DnsVerifyTarget& target,
                                      MessageAudience audience, const CancelToken& cancel = CancelToken::none());

// The pending DNS-verification request that a fresh read of the asset shows;
// a usage error naming how to create one when there is none.
AccessRequestRef find_pending_dns_request(const api::ApiClient& client, const ResolvedAsset& resolved,
                                          MessageAudience audience, const CancelToken& cancel = CancelToken::none());

}  // namespace qvl::assets
