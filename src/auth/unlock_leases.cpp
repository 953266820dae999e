/*
 * Fetches the teams from the service and picks the one that the user's text names; the match is
 * made locally on the fetched list, and no match or several end as a usage error.
 */
#include "auth/unlock_leases.hpp"

#include "api/endpoints.hpp"
#include "text/output.hpp"
#include "config/config.hpp"

namespace qvl::auth {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

}  // namespace

std::vector<api::Team> fetch_teams(const api::ApiClient& client) {
    api::ApiRequest req = api::endpoint_request(api::Endpoint::Teams);
    return api::read_or_unexpected(api::read_team_list(api::expect_success(api::api_request(client, req))));
}

api::Team resolve_team(const std::vector<api::Team>& teams, const std::string& text) {
    std::vector<const api::Team*> found;
    // The tests share one condition, so a team whose slug and name both equal the text is found
    // once and not taken for several.
    for (const auto& t : teams)
        if (t.id == text || (t.slug && ascii_iequal(*t.slug, text)) || ascii_iequal(t.name, text)) found.push_back(&t);
    if (found.size() == 1) return *found[0];
    // The command line may carry anything; quote it like the TTL.
    std::string quoted = "\"";
    for (char c : text) {
        // Quotes and backslashes are escaped so that the end of the quoted text stays clear.
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    if (found.empty())
        throw CliError::usage("No team matches " + quoted + " among the teams this token can access. Run `qvl teams`.");
    std::string list;
    for (const auto* t : found) {
        if (!list.empty()) list += ", ";
        list += clip_text(t->name, kClipLabel) + " (" + clip_text(t->id, kClipLabel) + ")";
    }
    throw CliError::usage(quoted + " matches several teams: " + list + ". Use the team id.");
}

}  // namespace qvl::auth
