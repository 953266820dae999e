#pragma once
// What a keyring unlock asks the service before it starts: the team.
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/records.hpp"
#include "config/session.hpp"

namespace qvl::auth {

std::vector<api::Team> fetch_teams(const api::ApiClient& client);
// The one team whose id equals the text, or whose slug or name equals it
// ignoring ASCII case; usage errors for none or several.
api::Team resolve_team(const std::vector<api::Team>& teams, const std::string& text);

}  // namespace qvl::auth
