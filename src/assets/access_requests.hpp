#pragma once
// Access requests of a Successor who may not yet view an asset: creating one
// (or returning the asset's pending one), listing the user's requests, and
// the view that the command line and the MCP tools show for a request. The
// next-step sentence names `qvl` commands for the terminal and MCP tools for
// an agent; both callers take it from here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/records.hpp"
#include "assets/audience.hpp"
#include "assets/listing.hpp"
#include "lease/untold.hpp"

namespace qvl::assets {

// The service's type names.
inline constexpr const char* kStandardRequest = "standard";
inline constexpr const char* kTimeDelayRequest = "time_delay";
inline constexpr const char* kDnsRequest = "dns_verification";

struct AccessRequestView {
    std::string id;
    std::string assetId;
    std::optional<std::string> assetName;  // when the asset is known
    std::string requestType;               // as the service gave it
    std::string status;                    // as the service gave it
    bool reused = false;                   // an existing pending request was returned
    std::optional<std::string> autoApprovesAt;
    std::optional<std::string> dnsTxtName;
    std::optional<std::string> dnsTxtValue;
    std::optional<std::string> approverUrl;  // when the asset is known
    std::string instructions;                // what happens next

    // Every key, absent values as null; keys print sorted.
    nlohmann::json to_json() const;
    // The same keys in declaration order, for pretty printing.
    nlohmann::ordered_json to_pretty_json() const;
};

// One request of one asset of one team.
struct AccessRequestRef {
    std::string teamId;
    std::string assetId;
    std::string requestId;
};

// The answer to the create call. A repeated key makes it unreadable.
struct AccessRequestCreated {
    api::AccessRequest accessRequest;
    std::optional<std::string> message;
    static api::Parsed<AccessRequestCreated> deserialize(const api::json& v);
};

// The --type text to a service type name: white space around it, letter
// case and '-' for '_' do not matter. Anything else is a usage error.
std::string parse_request_type(std::string_view text);

// The create body, compact, keys in this order: requestType, then
// businessHoursOnly for a time delay or the trimmed dnsDomain for DNS.
nlohmann::ordered_json access_request_body(const std::string& requestType, const std::optional<std::string>& domain,
                                           bool businessHoursOnly);

// "{origin}/dashboard/{team slug, else id}/assets/{asset id}".
std::string approver_url(const api::ApiClient& client, const api::Team& team, const std::string& assetId);

// Refuses a viewable asset, a user who is no Successor and a DNS request
// without a domain before anything is sent; returns the asset's pending
// request without a call; otherwise creates one. A conflict answer gives
// the pending request that a fresh read of the asset shows, when it shows one.
// `untold`, when given, gets the warning that the request was made, standing
// once the service answered that it was.
AccessRequestView send_access_request(const api::ApiClient& client, const ResolvedAsset& resolved,
                                      const std::string& requestType, const std::optional<std::string>& domain,
                                      bool businessHoursOnly, MessageAudience audience,
                                      const CancelToken& cancel = CancelToken::none(),
                                      UntoldWarnings* untold = nullptr);

// The user's requests in the service's order, with their assets' names and
// approver links when the token's listings hold the asset. A failed listing
// only leaves the names out.
std::vector<AccessRequestView> list_access_requests_for_user(const api::ApiClient& client,
                                                             const std::optional<std::string>& status,
                                                             MessageAudience audience,
                                                             const CancelToken& cancel = CancelToken::none());

// The first listed asset with the id, with its listing's team.
std::optional<ResolvedAsset> find_asset_with_id(const std::vector<TeamAssets>& listings, std::string_view assetId);

// The user's request with the id (compared as given) and its asset's team;
// `notFound` when the user has none with that id.
AccessRequestRef fetch_access_request(const api::ApiClient& client, const std::vector<TeamAssets>& listings,
                                      const std::string& requestId, const CliError& notFound,
                                      const CancelToken& cancel = CancelToken::none());

// "No {what} matches {quoted value}. Use search_assets or list_access_requests to find ids." (agents only).
CliError not_found_error(std::string_view what, std::string_view value);

// The view of an asset's pending request (reused).
AccessRequestView access_request_view(MessageAudience audience, const std::string& assetId,
                                      const std::string& assetName, const api::PendingRequest& pending,
                                      const std::string& approverUrl);
// The view of a request of the service, with its next-step sentence.
AccessRequestView access_request_instructions(MessageAudience audience, const api::AccessRequest& request,
                                              const std::optional<std::string>& assetName,
                                              const std::optional<std::string>& approverUrl, bool reused);

}  // namespace qvl::assets
