#pragma once
// The token's teams and their asset listings, and the one asset that a typed
// reference (an asset id, a name, or "team/name") names. Every call is a GET
// with the CLI token; results own their copies.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/records.hpp"
#include "api/teams.hpp"

namespace qvl::assets {

using api::Asset;
using api::Team;
// One home for these, shared with the keyring unlock below this layer.
using api::fetch_teams;
using api::resolve_team;
using api::team_matches;

// "{origin}/dashboard/{slug, else id}/assets/{assetId}", the asset's page in the web app.
std::string asset_web_url(std::string_view origin, const Team& team, std::string_view asset_id);

struct TeamAssets {
    Team team;
    std::vector<Asset> assets;  // in the service's order
};

struct ResolvedAsset {
    Team team;
    Asset asset;

    static ResolvedAsset from_listing(const TeamAssets& entry, const Asset& asset) { return {entry.team, asset}; }
};

// GET teams/{teamId}/posts.
std::vector<Asset> fetch_team_assets(const api::ApiClient& client, const std::string& teamId,
                                     const CancelToken& cancel = CancelToken::none());
// GET teams/{teamId}/posts/{assetId}.
Asset fetch_asset(const api::ApiClient& client, const std::string& teamId, const std::string& assetId,
                  const CancelToken& cancel = CancelToken::none());
// Lists the teams one after the other; the first failure ends it.
std::vector<TeamAssets> fetch_assets_of_teams(const api::ApiClient& client, const std::vector<Team>& teams,
                                              const CancelToken& cancel = CancelToken::none());
// Every team of the token, or only the one that the filter names.
std::vector<TeamAssets> fetch_all_assets(const api::ApiClient& client, const std::optional<std::string>& teamFilter,
                                         const CancelToken& cancel = CancelToken::none());
// The first team whose answer for the id is that asset; 403 and 404 mean
// "not in this team".
std::optional<ResolvedAsset> find_asset_by_id(const api::ApiClient& client, const std::vector<Team>& teams,
                                              const std::string& assetId,
                                              const CancelToken& cancel = CancelToken::none());

// Exactly 21 bytes of ASCII letters, digits, '-' and '_'.
bool looks_like_asset_id(std::string_view text);
// Team part and name part around the first '/', unless there is none or it
// is the first or the last character.
std::optional<std::pair<std::string, std::string>> split_team_reference(std::string_view text);

// The matching step alone, over listings already fetched.
ResolvedAsset match_asset_reference(const std::vector<TeamAssets>& listings, std::string_view reference);
// The full record of a matched listing entry, its creator filled from the entry.
ResolvedAsset fetch_matched_asset(const api::ApiClient& client, const ResolvedAsset& listed,
                                  const CancelToken& cancel = CancelToken::none());
// An asset id, or a name, or "team/name", resolved to one full record.
ResolvedAsset resolve_asset_reference(const api::ApiClient& client, std::string_view reference,
                                      const CancelToken& cancel = CancelToken::none());
// Fills in the creator from the team's listing when the record names none.
// Never fails: the asset is returned unchanged instead.
ResolvedAsset find_listed_asset(const api::ApiClient& client, ResolvedAsset resolved,
                                const CancelToken& cancel = CancelToken::none());

// One row of `list`.
struct AssetListEntry {
    std::string id;
    std::string teamId;
    std::string teamName;
    std::string name;
    std::optional<std::string> website;  // none when absent or empty
    bool hasSecret = false;
    std::vector<std::string> attachments;
    std::optional<std::string> role;
    bool canView = false;
    bool pendingRequest = false;
    std::optional<std::string> updatedAt;

    // Keys in declaration order, absent values as null.
    nlohmann::ordered_json to_json() const;
};
AssetListEntry asset_list_entry(const Team& team, const Asset& asset);

}  // namespace qvl::assets
