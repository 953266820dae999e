/*
 * Builds the API client from the session's profile, and forwards a team's slug and id to the
 * general link builder.
 */
#include "api/session_client.hpp"

namespace qvl::api {

ApiClient api_client_for_session(const SessionContext& session) {
    const Profile& p = session.require_profile();
    return ApiClient::create(p.server, p.token.view());
}

std::string asset_web_url(std::string_view origin, const Team& team, std::string_view asset_id) {
    return qvl::asset_web_url(origin, team.slug, team.id, asset_id);
}

}  // namespace qvl::api
