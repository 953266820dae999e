#pragma once
// What can be said about one asset without decrypting it: its JSON form,
// its creator's label, the caller's viewer access and the next steps that
// apply to the caller. Shared by `show` and the MCP server.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/records.hpp"
#include "assets/audience.hpp"

namespace qvl::assets {

// Keys print sorted; texts exactly as the service sent them.
nlohmann::json asset_json(const api::Team& team, const api::Asset& asset);
// The creator's name when not empty, else the e-mail, from `user`, else from
// a creator object in `userId`.
inline std::optional<std::string> creator_label(const api::Asset& asset) { return asset.creator_label(); }
// A copy of the asset's viewer access; without one, no role and nothing viewable.
api::ViewerAccess viewer_access_or_default(const api::Asset& asset);
// What the caller can do next with the asset, in order; possibly empty.
std::vector<std::string> asset_next_steps(const api::Asset& asset, const std::string& webUrl,
                                          MessageAudience audience);
// Everything `show --json` and the MCP get_asset tool report about an asset:
// asset, instructions (the guide as Markdown, marked untrusted, with its
// author and time), viewerAccess, nextSteps for the audience and webUrl.
nlohmann::json asset_details_json(const api::Team& team, const api::Asset& asset, const std::string& webUrl,
                                  MessageAudience audience);

}  // namespace qvl::assets
