/*
 * Fetches teams and their assets and narrows a typed reference down to one asset.
 * match_asset_reference works purely on listings already in memory, while resolve_asset_reference
 * decides which listings to fetch for it and then reads the full record of the match. Listing
 * entries can carry a creator object that a single record lacks, so fill_user_from carries it
 * over. The list rows at the end are built from the same team and asset records.
 */
#include "assets/listing.hpp"

#include "api/endpoints.hpp"
#include "config/session.hpp"
#include "text/output.hpp"
#include "vault/content.hpp"

namespace qvl::assets {

namespace {

const std::string& creator_id(const Asset& a) { return a.userId.id(); }

// Copies the listing's creator object into `user` when it names the same person.
void fill_user_from(Asset& target, const Asset& listed) {
    const api::Creator* c = listed.userId.creator();
    // The ids must agree, otherwise the asset would be shown under a person who is not the creator
    // its own record names.
    if (c != nullptr && c->id == creator_id(target)) target.user = *c;
}

// Mirrors the name comparison in match_asset_reference, ignoring ASCII case. If the two differed,
// resolve_asset_reference could stop listing teams too early and the match would then fail.
bool has_name(const std::vector<TeamAssets>& listings, std::string_view name) {
    for (const auto& l : listings)
        for (const auto& a : l.assets)
            if (api::ascii_iequal(a.name, name)) return true;
    return false;
}

}  // namespace

std::string asset_web_url(std::string_view origin, const Team& team, std::string_view asset_id) {
    // The qvl:: prefix reaches the four-argument function in the outer namespace, whose name this
    // one hides.
    return qvl::asset_web_url(origin, team.slug, team.id, asset_id);
}

std::vector<Asset> fetch_team_assets(const api::ApiClient& client, const std::string& teamId,
                                     const CancelToken& cancel) {
    api::json v = api::expect_success(api::api_request(client, api::endpoint_request(api::Endpoint::TeamAssets, {teamId}),
                                                  cancel));
    return api::read_or_unexpected(api::read_asset_list(v));
}

Asset fetch_asset(const api::ApiClient& client, const std::string& teamId, const std::string& assetId,
                  const CancelToken& cancel) {
    api::json v = api::expect_success(
        api::api_request(client, api::endpoint_request(api::Endpoint::Asset, {teamId, assetId}), cancel));
    return api::read_or_unexpected(Asset::deserialize(v));
}

std::vector<TeamAssets> fetch_assets_of_teams(const api::ApiClient& client, const std::vector<Team>& teams,
                                              const CancelToken& cancel) {
    std::vector<TeamAssets> out;
    out.reserve(teams.size());
    for (const auto& t : teams) out.push_back({t, fetch_team_assets(client, t.id, cancel)});
    return out;
}

std::vector<TeamAssets> fetch_all_assets(const api::ApiClient& client, const std::optional<std::string>& teamFilter,
                                         const CancelToken& cancel) {
    std::vector<Team> teams = fetch_teams(client, cancel);
    // The filter is resolved before any listing is fetched, so a team that cannot be resolved
    // costs no asset requests.
    if (teamFilter) teams = {resolve_team(teams, *teamFilter)};
    return fetch_assets_of_teams(client, teams, cancel);
}

std::optional<ResolvedAsset> find_asset_by_id(const api::ApiClient& client, const std::vector<Team>& teams,
                                              const std::string& assetId, const CancelToken& cancel) {
    for (const auto& t : teams) {
        try {
            Asset a = fetch_asset(client, t.id, assetId, cancel);
            // An answer that carries another id is treated like a miss, and the search goes on
            // with the next team.
            if (a.id == assetId) return ResolvedAsset{t, std::move(a)};
        } catch (const CliError& e) {
            // Other failures end the search. Swallowing them would report an asset as missing when
            // its team could not be asked at all.
            if (e.status != 403 && e.status != 404) throw;
        }
    }
    return std::nullopt;
}

bool looks_like_asset_id(std::string_view text) {
    if (text.size() != 21) return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::pair<std::string, std::string>> split_team_reference(std::string_view text) {
    auto slash = text.find('/');
    // "ops/db/main" splits into "ops" and "db/main", while "/db", "ops/" and "db" give nothing.
    // The position 0 and last-character tests keep both parts non-empty.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return std::nullopt;
    return std::make_pair(std::string(text.substr(0, slash)), std::string(text.substr(slash + 1)));
}

ResolvedAsset match_asset_reference(const std::vector<TeamAssets>& listings, std::string_view reference) {
    const std::string_view ref = trim_white_space(reference);
    if (ref.empty()) throw CliError::usage("Asset reference is empty");
    // Ids are tried over all listings before any name, so an asset whose id equals the reference
    // wins over another asset with that text as its name. Ids compare exactly, case included.
    for (const auto& l : listings)
        for (const auto& a : l.assets)
            if (a.id == ref) return ResolvedAsset::from_listing(l, a);

    const auto split = split_team_reference(ref);
    // Holds pointers into listings rather than copies; from_listing copies the chosen pair before
    // the function returns.
    std::vector<std::pair<const TeamAssets*, const Asset*>> found;
    // A null teamPart searches every team; otherwise teams that don't match it are passed over.
    auto collect = [&](std::string_view name, const std::string* teamPart) {
        for (const auto& l : listings) {
            if (teamPart && !team_matches(l.team, *teamPart)) continue;
            for (const auto& a : l.assets)
                if (api::ascii_iequal(a.name, name)) found.emplace_back(&l, &a);
        }
    };
    if (split) {
        // "ops/db" is first taken as the asset "db" in team "ops". If that finds nothing, the
        // whole text is tried as a name in every team.
        collect(split->second, &split->first);
        // A name that itself holds a '/' is still found.
        if (found.empty()) collect(ref, nullptr);
    } else {
        collect(ref, nullptr);
    }

    const std::string quoted = vault::quoted_text(ref);
    if (found.empty())
        throw CliError(ErrorKind::General, "not_found",
                       "No asset matches " + quoted + ". Run `qvl list` to see available assets.");
    if (found.size() == 1) return ResolvedAsset::from_listing(*found[0].first, *found[0].second);
    // Two or more matches are never settled by guessing: each candidate gets a line with its id,
    // which is unambiguous when typed back. The team is shown by its slug, or by its id when it
    // has none.
    std::string lines;
    for (const auto& [l, a] : found) {
        if (!lines.empty()) lines += '\n';
        const std::string& team = l->team.slug ? *l->team.slug : l->team.id;
        lines += "  " + clip_text(a->id, kClipLabel) + " (" + clip_text(team, kClipLabel) + "/" +
                 clip_text(a->name, kClipCandidateId) + ")";
    }
    throw CliError::usage(quoted + " matches several assets; use one of these ids:\n" + lines);
}

ResolvedAsset fetch_matched_asset(const api::ApiClient& client, const ResolvedAsset& listed,
                                  const CancelToken& cancel) {
    Asset fetched = fetch_asset(client, listed.team.id, listed.asset.id, cancel);
    // A creator object in the fetched record takes precedence over the listed one.
    if (!fetched.user) fill_user_from(fetched, listed.asset);
    return {listed.team, std::move(fetched)};
}

ResolvedAsset resolve_asset_reference(const api::ApiClient& client, std::string_view reference,
                                      const CancelToken& cancel) {
    const std::string ref(trim_white_space(reference));
    if (ref.empty()) throw CliError::usage("Asset reference is empty");
    const std::vector<Team> teams = fetch_teams(client, cancel);
    // Tries a direct read in each team before fetching any listings. A name can also have the
    // shape of an id, so a miss is no error and the search by listing follows.
    if (looks_like_asset_id(ref)) {
        if (auto found = find_asset_by_id(client, teams, ref, cancel)) return std::move(*found);
    }
    const auto split = split_team_reference(ref);
    std::vector<Team> named, others;
    // Without a split, every team lands in others and named stays empty.
    for (const auto& t : teams) (split && team_matches(t, split->first) ? named : others).push_back(t);

    std::vector<TeamAssets> listings = fetch_assets_of_teams(client, named, cancel);
    // For "ops/db", the other teams are listed only if no matching team holds a "db". They are
    // needed then because "ops/db" may itself be a name in any of them.
    if (!(split && has_name(listings, split->second))) {
        auto rest = fetch_assets_of_teams(client, others, cancel);
        for (auto& r : rest) listings.push_back(std::move(r));
    }
    return fetch_matched_asset(client, match_asset_reference(listings, ref), cancel);
}

ResolvedAsset find_listed_asset(const api::ApiClient& client, ResolvedAsset resolved, const CancelToken& cancel) {
    if (resolved.asset.creator_label()) return resolved;
    std::vector<Asset> listing;
    try {
        listing = fetch_team_assets(client, resolved.team.id, cancel);
    } catch (const CliError&) {
        // The creator is only for display, so a listing that fails must not cost the caller an
        // asset already in hand.
        return resolved;  // the creator then shows as unknown
    }
    for (const auto& a : listing) {
        if (a.id != resolved.asset.id) continue;
        // May leave the asset as it was, if the entry has no creator object or names someone else.
        fill_user_from(resolved.asset, a);
        break;
    }
    return resolved;
}

nlohmann::ordered_json AssetListEntry::to_json() const {
    using oj = nlohmann::ordered_json;
    auto opt = [](const std::optional<std::string>& s) { return s ? oj(*s) : oj(); };
    oj o = oj::object();
    o["id"] = id;
    o["teamId"] = teamId;
    o["teamName"] = teamName;
    o["name"] = name;
    o["website"] = opt(website);
    o["hasSecret"] = hasSecret;
    o["attachments"] = attachments;
    o["role"] = opt(role);
    o["canView"] = canView;
    o["pendingRequest"] = pendingRequest;
    o["updatedAt"] = opt(updatedAt);
    return o;
}

AssetListEntry asset_list_entry(const Team& team, const Asset& asset) {
    AssetListEntry e;
    e.id = asset.id;
    e.teamId = team.id;
    e.teamName = team.name;
    e.name = asset.name;
    // An empty website is left out, so to_json prints null for it just as for an absent one.
    if (asset.website && !asset.website->empty()) e.website = asset.website;
    e.hasSecret = asset.hasSecret;
    for (const auto& a : asset.attachments) e.attachments.push_back(a.name);
    // Without viewerAccess the row keeps its defaults: no role, canView false and no pending
    // request.
    if (const auto& va = asset.viewerAccess) {
        e.role = va->role;
        e.canView = va->canView;
        e.pendingRequest = va->pendingRequest.has_value();
    }
    e.updatedAt = asset.updatedAt;
    return e;
}

}  // namespace qvl::assets
