#pragma once
// The token's teams and the one team that a typed text names. Kept with the
// service records so that both the keyring unlock and the asset code (a
// layer above) share one reading of a team reference.
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/records.hpp"

namespace qvl::api {

// GET teams, in the service's order.
std::vector<Team> fetch_teams(const ApiClient& client, const CancelToken& cancel = CancelToken::none());

// Equal length and bytes once A-Z are folded to a-z; nothing else is folded.
bool ascii_iequal(std::string_view a, std::string_view b);

// The text is the team's id (byte for byte), its slug or its name (both
// ignoring ASCII case).
bool team_matches(const Team& team, std::string_view text);

// The one team of the list that the text names; usage errors for none and
// for several.
Team resolve_team(const std::vector<Team>& teams, const std::string& text);

}  // namespace qvl::api
