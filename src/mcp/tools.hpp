#pragma once
// The tool bodies. Each gets the shared server and its decoded argument
// record, works synchronously (it runs in its request's own task) and gives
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
assets::ResolvedAsset find_asset_in_teams(const api::ApiClient& client, const std::string& assetId);

json tool_qvl_status(const McpServer& server);
json tool_list_teams(const McpServer& server);
json tool_search_assets(const McpServer& server, const SearchArgs& args);
json tool_get_asset(const McpServer& server, const AssetArgs& args);
json tool_read_secret(const McpServer& server, const AssetArgs& args);
json tool_export_attachment(const McpServer& server, const ExportArgs& args);
json tool_request_access(const McpServer& server, const RequestAccessArgs& args);
json tool_list_access_requests(const McpServer& server, const ListRequestsArgs& args);
json tool_verify_dns(const McpServer& server, const VerifyDnsArgs& args);
json tool_lock(const McpServer& server);
json tool_create_asset(const McpServer& server, const CreateArgs& args);
json tool_update_asset(const McpServer& server, const UpdateArgs& args);

}  // namespace qvl::mcp
