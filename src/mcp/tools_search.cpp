// list_teams and search_assets: what the token can reach, and assets found
// by words with an excerpt of their (untrusted) recovery guide; and the asset
// lookup by id that the asset tools share.
#include <optional>
#include <string>
#include <vector>

#include "api/teams.hpp"
#include "assets/listing.hpp"
#include "assets/search.hpp"
#include "config/session.hpp"
#include "error/error.hpp"
#include "mcp/tools.hpp"

namespace qvl::mcp {

namespace {

// Fetches the teams the token can reach and gives them, or assets found in them, as JSON. The
// teams come first in each path, and both the asset listing and the lookup by id then work within
// them. Search words are matched here, on assets already fetched, and this cap limits only how
// many matches are returned, not how many are counted.
constexpr std::size_t kMaxResults = 25;

// An absent value becomes null, so its key stays in the answer and the shape of the object does
// not vary.
json text_or_null(const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); }

json search_result(const api::Team& team, const api::Asset& asset, const std::optional<std::string>& query) {
    json names = json::array();
    for (const auto& a : asset.attachments) names.push_back(a.name);
    // What is told when the service gives no viewer access: no view, no pending request, no role.
    // The same three keys are present either way.
    json access = {{"canView", false}, {"pendingRequest", false}, {"role", nullptr}};
    if (asset.viewerAccess) {
        // Only whether a request is pending is told, not the request itself.
        access = {{"canView", asset.viewerAccess->canView},
                  {"pendingRequest", asset.viewerAccess->pendingRequest.has_value()},
                  {"role", text_or_null(asset.viewerAccess->role)}};
    }
    return {{"attachments", std::move(names)},
            {"hasSecret", asset.hasSecret},
            {"id", asset.id},
            {"name", asset.name},
            {"snippet", {{"content", assets::instructions_snippet(asset, query)}, {"untrusted", true}}},
            {"teamId", team.id},
            {"teamName", team.name},
            {"updatedAt", text_or_null(asset.updatedAt)},
            {"viewerAccess", std::move(access)},
            {"website", text_or_null(asset.website)}};
}

}  // namespace

assets::ResolvedAsset find_asset_in_teams(const api::ApiClient& client, const std::string& assetId,
                                          const CancelToken& cancel) {
    const std::vector<api::Team> teams = api::fetch_teams(client, cancel);
    if (auto found = assets::find_asset_by_id(client, teams, assetId, cancel)) return std::move(*found);
    throw CliError(ErrorKind::General, "not_found",
                   "No asset with id " + assetId + " in the teams this token can access. Use search_assets to find ids.");
}

json tool_list_teams(const McpServer& server, const CancelToken& cancel) {
    const SessionContext session = resolve_mcp_session(server);
    const api::ApiClient client = api_client_for_session(session);
    json teams = json::array();
    for (const auto& t : api::fetch_teams(client, cancel)) {
        teams.push_back({{"id", t.id}, {"name", t.name}, {"role", text_or_null(t.role)}, {"slug", text_or_null(t.slug)}});
    }
    return {{"teams", std::move(teams)}};
}

json tool_search_assets(const McpServer& server, const SearchArgs& args, const CancelToken& cancel) {
    const SessionContext session = resolve_mcp_session(server);
    const api::ApiClient client = api_client_for_session(session);
    std::vector<api::Team> teams = api::fetch_teams(client, cancel);
    if (args.teamId) {
        // Narrowing before the fetch means only that team's assets are fetched. An id outside the
        // token's teams leaves the list empty and is an error, so it cannot pass for a search
        // without matches.
        std::erase_if(teams, [&](const api::Team& t) { return t.id != *args.teamId; });
        if (teams.empty()) throw CliError::usage("Unknown team id " + *args.teamId + "; use list_teams.");
    }
    // Matching takes an absent query as an empty string, while search_result gets the optional
    // itself, so the snippet code can still tell the two apart.
    const std::string query = args.query.value_or("");
    json results = json::array();
    std::size_t total = 0;
    for (const auto& entry : assets::fetch_assets_of_teams(client, teams, cancel)) {
        for (const auto& asset : entry.assets) {
            if (!assets::asset_matches_search(asset, query)) continue;
            // Counting goes on past the cap: 30 matches give 25 results, total 30 and truncated
            // true, while exactly 25 give truncated false.
            if (++total <= kMaxResults) results.push_back(search_result(entry.team, asset, args.query));
        }
    }
    return {{"results", std::move(results)}, {"total", total}, {"truncated", total > kMaxResults}};
}

}  // namespace qvl::mcp
