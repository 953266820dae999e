/*
 * Fetches the teams a token can access and finds the one a user means by some text. `resolve_team`
 * works on a list already fetched, tests each team with `team_matches`, and accepts only a single
 * match.
 */
#include "api/teams.hpp"

#include "api/endpoints.hpp"
#include "text/output.hpp"
#include "vault/content.hpp"

namespace qvl::api {

std::vector<Team> fetch_teams(const ApiClient& client, const CancelToken& cancel) {
    json v = expect_success(api_request(client, endpoint_request(Endpoint::Teams), cancel));
    return read_or_unexpected(read_team_list(v));
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    // Equal lengths are what makes indexing `b` by the positions of `a` valid below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool team_matches(const Team& team, std::string_view text) {
    // The id must match exactly, while slug and name ignore ASCII case. A team without a slug is
    // matched by the other two.
    return team.id == text || (team.slug && ascii_iequal(*team.slug, text)) || ascii_iequal(team.name, text);
}

Team resolve_team(const std::vector<Team>& teams, const std::string& text) {
    std::vector<const Team*> found;
    for (const auto& t : teams)
        if (team_matches(t, text)) found.push_back(&t);
    // An id gets no precedence: if the text is one team's id and another's name, both are found
    // and the call fails as ambiguous.
    if (found.size() == 1) return *found[0];
    const std::string quoted = vault::quoted_text(text);
    if (found.empty())
        throw CliError::usage("No team matches " + quoted + " among the teams this token can access. Run `qvl teams`.");
    std::string list;
    for (const auto* t : found) {
        if (!list.empty()) list += ", ";
        // The id is listed beside the name because several matches may share the same name.
        list += clip_text(t->name, kClipLabel) + " (" + clip_text(t->id, kClipLabel) + ")";
    }
    throw CliError::usage(quoted + " matches several teams: " + list + ". Use the team id.");
}

}  // namespace qvl::api
