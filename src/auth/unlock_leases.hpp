#pragma once
// What an unlock asks the service before it starts: the signed-in account,
// and the team of a keyring unlock.
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/records.hpp"
#include "config/session.hpp"

namespace qvl::auth {

// The session's profile brought up to date from GET cli/whoami.
Profile fetch_whoami(const SessionContext& session, const api::ApiClient& client);

std::vector<api::Team> fetch_teams(const api::ApiClient& client);
// The one team whose id equals the text, or whose slug or name equals it
// ignoring ASCII case; usage errors for none or several.
api::Team resolve_team(const std::vector<api::Team>& teams, const std::string& text);

}  // namespace qvl::auth
