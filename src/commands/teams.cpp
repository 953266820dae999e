/*
 * Lists the teams open to a token, or the assets in them, as JSON or as one text line per item.
 * Both commands load the session, build a client, fetch the data and then format it. An empty
 * result is an empty array in JSON but a sentence in text.
 */
#include "assets/listing.hpp"
#include "assets/search.hpp"
#include "commands/assets.hpp"
#include "config/session.hpp"
#include "text/output.hpp"

namespace qvl {

namespace {

// The fallback stands for an absent value; a string that is present but empty does not get it.
std::string clipped_or(const std::optional<std::string>& s, const char* fallback) {
    return s ? clip_text(*s, kClipDefault) : std::string(fallback);
}

}  // namespace

void print_teams_json(const std::vector<api::Team>& teams) {
    using oj = nlohmann::ordered_json;
    oj arr = oj::array();
    for (const auto& t : teams) {
        oj o = oj::object();
        o["id"] = t.id;
        o["name"] = t.name;
        // An absent slug or role is written as null, so each team object has the same four keys.
        o["slug"] = t.slug ? oj(*t.slug) : oj();
        o["role"] = t.role ? oj(*t.role) : oj();
        arr.push_back(std::move(o));
    }
    print_json(arr);
}

void run_teams_command(const std::optional<std::string>& profile, bool json) {
    const SessionContext session = load_session(profile);
    const api::ApiClient client = api_client_for_session(session);
    const auto teams = assets::fetch_teams(client);
    if (json) return print_teams_json(teams);
    if (teams.empty()) return print_out_line("No teams are available to this token.");
    for (const auto& t : teams)
        print_out_line(clip_text(t.id, kClipDefault) + "  " + clip_text(t.name, kClipDefault) +
                       "  slug=" + clipped_or(t.slug, "-") + "  role=" + clipped_or(t.role, "-"));
}

void run_list_command(const cli::List& args, const std::optional<std::string>& profile, bool json) {
    const SessionContext session = load_session(profile);
    const api::ApiClient client = api_client_for_session(session);
    // The team filter goes along with the fetch, while the search text is applied below to what
    // came back.
    const auto listings = assets::fetch_all_assets(client, args.team);
    // Filtered once for both forms, so JSON and text show the same assets in the same order.
    std::vector<assets::AssetListEntry> rows;
    for (const auto& l : listings)
        for (const auto& a : l.assets)
            if (!args.search || assets::asset_matches_search(a, *args.search))
                rows.push_back(assets::asset_list_entry(l.team, a));
    if (json) {
        nlohmann::ordered_json arr = nlohmann::ordered_json::array();
        for (const auto& r : rows) arr.push_back(r.to_json());
        return print_json(arr);
    }
    // Tested after the JSON branch, which has already printed [] for no matches.
    if (rows.empty()) return print_out_line("No assets found.");
    for (const auto& r : rows)
        print_out_line(clip_text(r.id, kClipDefault) + "  " + clip_text(r.teamName, kClipDefault) + "/" +
                       clip_text(r.name, kClipDefault) + "  secret=" + (r.hasSecret ? "yes" : "no") +
                       " attachments=" + std::to_string(r.attachments.size()) + " role=" +
                       clipped_or(r.role, "none") + " canView=" + (r.canView ? "yes" : "no") +
                       (r.pendingRequest ? " (request pending)" : ""));
}

}  // namespace qvl
