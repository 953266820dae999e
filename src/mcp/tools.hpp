#pragma once
// The tool bodies. Each gets the shared server, its decoded argument record
// and its request's cancellation (a token that spares writes: see
// platform/cancel.hpp), works synchronously (it runs in its request's own task) and gives
// the tool's JSON object (keys sorted) or throws CliError; the dispatcher
// turns either into a tool result. One file per tool group:
//   tools_status.cpp   qvl_status
//   tools_search.cpp   list_teams, search_assets
//   tools_asset.cpp    get_asset, read_secret, export_attachment
//   tools_access.cpp   request_access, list_access_requests, verify_dns
//   tools_lock.cpp     lock
//   tools_write.cpp    create_asset, update_asset (files: attach_files.hpp)
#include <nlohmann/json.hpp>

#include "assets/audience.hpp"
#include "assets/listing.hpp"
#include "mcp/args.hpp"
#include "mcp/server.hpp"
#include "platform/cancel.hpp"

namespace qvl {
struct SessionContext;
}

namespace qvl::mcp {

// The session of one tool call: the server's directory and --profile.
SessionContext resolve_mcp_session(const McpServer& server);

// Whom shared texts address: an agent, told to reveal only when the server allows it.
inline assets::MessageAudience agent_audience(const McpServer& server) {
    return server.allowReveal ? assets::MessageAudience::AgentWithReveal : assets::MessageAudience::Agent;
}

// The asset with exactly this id in the token's teams, or "not_found" "No
// asset with id {} in the teams this token can access. Use search_assets to
// find ids."; service failures pass through.
assets::ResolvedAsset find_asset_in_teams(const api::ApiClient& client, const std::string& assetId,
                                          const CancelToken& cancel);

json tool_qvl_status(const McpServer& server, const CancelToken& cancel);
json tool_list_teams(const McpServer& server, const CancelToken& cancel);
json tool_search_assets(const McpServer& server, const SearchArgs& args, const CancelToken& cancel);
json tool_get_asset(const McpServer& server, const AssetArgs& args, const CancelToken& cancel);
json tool_read_secret(const McpServer& server, const AssetArgs& args, const CancelToken& cancel);
json tool_export_attachment(const McpServer& server, const ExportArgs& args, const CancelToken& cancel);
json tool_request_access(const McpServer& server, const RequestAccessArgs& args, const CancelToken& cancel);
json tool_list_access_requests(const McpServer& server, const ListRequestsArgs& args, const CancelToken& cancel);
json tool_verify_dns(const McpServer& server, const VerifyDnsArgs& args, const CancelToken& cancel);
// Once started, runs to its end whatever the token says: the local wiping
// must complete.
json tool_lock(const McpServer& server, const CancelToken& cancel);
json tool_create_asset(const McpServer& server, const CreateArgs& args, const CancelToken& cancel);
json tool_update_asset(const McpServer& server, const UpdateArgs& args, const CancelToken& cancel);

}  // namespace qvl::mcp
