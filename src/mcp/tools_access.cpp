// request_access, list_access_requests and verify_dns: a Successor's way in.
// The rules and texts are the access-request area's, worded for an agent.
#include <string>

#include "assets/access_requests.hpp"
#include "assets/dns_verification.hpp"
#include "config/session.hpp"
#include "error/error.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/tools.hpp"

namespace qvl::mcp {

namespace {

// Each tool here builds a client for its own call, hands the work to the assets code with the
// agent's audience and the request's cancellation, and turns what comes back into JSON. No session
// or client is kept between calls. Asking for access starts from an asset lookup, while the DNS
// check passes its id on without one.
api::ApiClient client_of_call(const McpServer& server) {
    return api_client_for_session(resolve_mcp_session(server));
}

}  // namespace

json tool_request_access(const McpServer& server, const RequestAccessArgs& args, const CancelToken& cancel) {
    const api::ApiClient client = client_of_call(server);
    const assets::ResolvedAsset resolved = find_asset_in_teams(client, args.assetId, cancel);
    // The lookup above has already thrown not_found for an id outside the token's teams, so no
    // access request goes out for one. An absent businessHoursOnly counts as false.
    return assets::send_access_request(client, resolved, std::string(request_type_name(args.type)), args.domain,
                                       args.businessHoursOnly.value_or(false), agent_audience(server), cancel,
                                       call_warnings())
        .to_json();
}

json tool_list_access_requests(const McpServer& server, const ListRequestsArgs& args, const CancelToken& cancel) {
    const api::ApiClient client = client_of_call(server);
    std::optional<std::string> filter;
    if (args.status) filter = std::string(request_status_name(*args.status));
    // Made an array at once: with no requests the answer holds an empty list, where a default json
    // would give null.
    json requests = json::array();
    for (const auto& view : assets::list_access_requests_for_user(client, filter, agent_audience(server), cancel))
        requests.push_back(view.to_json());
    return {{"requests", std::move(requests)}};
}

json tool_verify_dns(const McpServer& server, const VerifyDnsArgs& args, const CancelToken& cancel) {
    // Before any file or service is touched; an empty id still counts as given.
    if (!args.assetId && !args.requestId) throw CliError::usage("Pass assetId or requestId");
    if (args.assetId && args.requestId) throw CliError::usage("Pass either assetId or requestId, not both");
    // The two checks above leave exactly one id set, so the branch taken dereferences an optional
    // that holds a value.
    const assets::DnsVerifyTarget target =
        args.assetId ? assets::DnsVerifyTarget{assets::DnsVerifyTarget::Kind::AssetId, *args.assetId}
                     : assets::DnsVerifyTarget{assets::DnsVerifyTarget::Kind::RequestId, *args.requestId};
    const api::ApiClient client = client_of_call(server);
    return assets::verify_access_dns(client, target, agent_audience(server), cancel).to_json();
}

}  // namespace qvl::mcp
