#pragma once
// The client of a resolved session, and the web link of an asset.
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/records.hpp"
#include "config/session.hpp"

namespace qvl::api {

// The signed-in profile's client: "auth_required" when not signed in; the
// profile's server is validated here, when the client is built.
ApiClient api_client_for_session(const SessionContext& session);

// "{origin}/dashboard/{slug, else id}/assets/{assetId}".
std::string asset_web_url(std::string_view origin, const Team& team, std::string_view asset_id);

}  // namespace qvl::api
