// Asset references and team filters: the matching rules over fixed listings,
// and the service calls of a resolution against the fake service.
#include <gtest/gtest.h>

#include "api_fake_service.hpp"
#include "assets/listing.hpp"
#include "fsx_test_support.hpp"

namespace qvl::assets {
namespace {

using test::error_of;

// The slug is optional because messages name a team by its slug when it has one and by its id
// otherwise. The last field stays empty in these tests.
Team team(std::string id, std::string name, std::optional<std::string> slug = std::nullopt) {
    return Team{std::move(id), std::move(name), std::move(slug), std::nullopt};
}

// Sets only what matching looks at; a test that needs more fields fills them in afterwards.
Asset asset(std::string id, std::string name) {
    Asset a;
    a.id = std::move(id);
    a.name = std::move(name);
    return a;
}

// The names clash on purpose. "a_db2" is the name of one asset and the id of another, "Shared" and
// "SHARED" differ only in case, and two names contain a slash. Finance has no slug, so its assets
// are listed under "t_fin". Changing an entry can make a row below pass for the wrong reason.
std::vector<TeamAssets> listings() {
    return {
        {team("t_ops", "Operations", "ops"),
         {asset("a_db", "Database"), asset("a_x1", "Shared"), asset("a_slash", "ops/backup"), asset("a_name", "a_db2")}},
        {team("t_fin", "Finance"),
         {asset("a_db2", "Payroll"), asset("a_sh2", "SHARED"), asset("a_uml", "\xC3\x84rger"),
          asset("a_two", "keys/old")}},
    };
}

// One row for either outcome: an empty code means that the reference resolves to id, otherwise
// code, message and exit describe the error. The defaults let a resolving row end after its id.
struct MatchCase {
    const char* what;
    std::string reference;
    std::string id;         // the expected asset, when resolved
    std::string code = {};  // else the expected error
    std::string message = {};
    int exit = 0;
};

// The reference is trimmed, then tried as an exact id, then as team and name, then as a name over
// all teams. The order matters: "a_db2" must give Payroll by its id and not the asset that bears
// it as a name.
TEST(AssetReference, MatchesByTheRulesInOrder) {
    // Each candidate is listed as its id, then team and name. The team part is the slug "ops" for
    // one and the id "t_fin" for the other, which has no slug.
    const std::string several =
        "\"shared\" matches several assets; use one of these ids:\n  a_x1 (ops/Shared)\n  a_sh2 (t_fin/SHARED)";
    // For "ops/backup" the team ops exists but has no asset "backup", so the whole text is tried
    // as a name and finds a_slash. Case folding covers A to Z only: "\xC3\x84RGER" matches because
    // its first letter has the same bytes, while "\xC3\xA4" is a different letter. The literal
    // with U+3000 is split before "a_db", as the hex escape would otherwise take the "a" as a
    // further digit.
    const std::vector<MatchCase> cases = {
        {"exact id", "a_db", "a_db"},
        {"surrounding white space is trimmed", " \t\xE3\x80\x80" "a_db\n", "a_db"},
        {"an id beats a name", "a_db2", "a_db2"},
        {"plain name ignoring ASCII case", "database", "a_db"},
        {"team slug and name in other case", "OPS/DATABASE", "a_db"},
        {"team by name", "finance/payroll", "a_db2"},
        {"team by id", "t_fin/Payroll", "a_db2"},
        {"team part limits the candidates", "ops/shared", "a_x1"},
        {"two slashes: the rest is the name", "finance/keys/old", "a_two"},
        {"team without that name: the whole text", "ops/backup", "a_slash"},
        {"unknown team, no such whole name", "nope/Backup", "", "not_found",
         "No asset matches \"nope/Backup\". Run `qvl list` to see available assets.", 1},
        {"leading slash: no team part", "/backup", "", "not_found",
         "No asset matches \"/backup\". Run `qvl list` to see available assets.", 1},
        {"only A-Z fold", "\xC3\xA4rger", "", "not_found",
         "No asset matches \"\xC3\xA4rger\". Run `qvl list` to see available assets.", 1},
        {"same non-ASCII letter, other ASCII case", "\xC3\x84RGER", "a_uml"},
        {"control characters are escaped", "x\ty\"", "", "not_found",
         "No asset matches \"x\\ty\\\"\". Run `qvl list` to see available assets.", 1},
        {"several", "shared", "", "usage", several, 2},
        {"empty", " \t ", "", "usage", "Asset reference is empty", 2},
    };
    const auto l = listings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.code.empty()) {
            // The result carries the team as well as the asset; the id is enough here because ids
            // are unique in the listings.
            EXPECT_EQ(match_asset_reference(l, c.reference).asset.id, c.id);
            continue;
        }
        // error_of runs the call and hands back the CliError, so its fields can be checked one by
        // one.
        CliError e = error_of([&] { match_asset_reference(l, c.reference); });
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.exit_code(), c.exit);
    }
}

// In a candidate line the id and the team are cut to 64 characters and the name to 255, so 70, 80
// and 300 shrink to 64, 64 and 255. The quoted reference at the start keeps all 300. Two assets
// share the long name because only an ambiguous match lists candidates.
TEST(AssetReference, CandidateLinesAreClippedPerField) {
    const std::string longId(70, 'i'), longName(300, 'n'), longSlug(80, 's');
    std::vector<TeamAssets> l = {{team("t1", "One", longSlug), {asset(longId, longName), asset("b", longName)}}};
    CliError e = error_of([&] { match_asset_reference(l, longName); });
    EXPECT_EQ(e.message, "\"" + longName + "\" matches several assets; use one of these ids:\n  " +
                             std::string(64, 'i') + " (" + std::string(64, 's') + "/" + std::string(255, 'n') +
                             ")\n  b (" + std::string(64, 's') + "/" + std::string(255, 'n') + ")");
}

// An id has 21 characters from letters, digits, "-" and "_"; the refused texts have 22 characters,
// or 21 with a full stop. A team reference splits at the first slash, so "a/b/c" gives "a" and
// "b/c", and both sides must be non-empty.
TEST(AssetReference, SplitAndIdShape) {
    EXPECT_TRUE(looks_like_asset_id("-bcdefghij_lmnopqrs09"));
    EXPECT_FALSE(looks_like_asset_id("abcdefghijklmnopqrs09x"));
    EXPECT_FALSE(looks_like_asset_id("abcdefghijklmnopqrs0."));
    EXPECT_EQ(split_team_reference("a/b/c"), std::make_pair(std::string("a"), std::string("b/c")));
    EXPECT_EQ(split_team_reference("/a"), std::nullopt);
    EXPECT_EQ(split_team_reference("a/"), std::nullopt);
    EXPECT_EQ(split_team_reference("ab"), std::nullopt);
}

// Ids must match exactly, while names and slugs ignore ASCII case. "platform" is the slug of t1
// and the name of t2, so neither wins and the error lists both with their ids.
TEST(TeamFilter, OneTeamOrAUsageError) {
    std::vector<Team> teams = {team("t1", "Ops", "platform"), team("t2", "Platform"), team("T3", "Three")};
    EXPECT_EQ(resolve_team(teams, "OPS").id, "t1");
    EXPECT_EQ(resolve_team(teams, "T3").id, "T3");
    CliError none = error_of([&] { resolve_team(teams, "t3"); });
    EXPECT_EQ(none.exit_code(), 2);
    // "t3" is no id (ids are exact) and no name or slug.
    EXPECT_EQ(none.message, "No team matches \"t3\" among the teams this token can access. Run `qvl teams`.");
    CliError two = error_of([&] { resolve_team(teams, "platform"); });
    EXPECT_EQ(two.code, "usage");
    EXPECT_EQ(two.message, "\"platform\" matches several teams: Ops (t1), Platform (t2). Use the team id.");
}

// The row keeps only the file names of the attachments and turns an empty website into null.
// Without viewer access the role is null and both canView and pendingRequest are false.
TEST(AssetListEntry, RowFromAssetAndTeam) {
    Asset a = asset("a1", "DB");
    a.website = "";
    a.attachments = {{"k.pem", "", 3}, {"b.txt", "text/plain", 1}};
    AssetListEntry bare = asset_list_entry(team("t1", "Ops"), a);
    EXPECT_EQ(bare.to_json().dump(),
              R"({"id":"a1","teamId":"t1","teamName":"Ops","name":"DB","website":null,"hasSecret":false,)"
              R"("attachments":["k.pem","b.txt"],"role":null,"canView":false,"pendingRequest":false,"updatedAt":null})");
    // viewerAccess is optional and has to be given a value before its members are set. The row
    // reduces the pending request to a flag that is true because one is present.
    a.viewerAccess = api::ViewerAccess{};
    a.viewerAccess->role = "successor";
    a.viewerAccess->pendingRequest = api::PendingRequest{"r1", "standard", {}, {}, {}, {}};
    a.website = "https://x.example";
    AssetListEntry e = asset_list_entry(team("t1", "Ops"), a);
    EXPECT_EQ(e.role, "successor");
    EXPECT_TRUE(e.pendingRequest);
    EXPECT_EQ(e.website, "https://x.example");
}

// ---- against the fake service ---------------------------------------------

class ResolveTest : public test::SignedInFakeTest {
protected:
    // Makes the signed-in user a member, which puts the team in the list their token gets. The
    // double braces build a JSON object from user id to role, not an array.
    std::string add_team(const std::string& name, const std::optional<std::string>& slug = std::nullopt) {
        nlohmann::json body = {{"name", name}, {"members", {{fake_->user_id, "member"}}}};
        if (slug) body["slug"] = *slug;
        return fake_->control("team", body)["id"].get<std::string>();
    }
    // Entries in extra override the ones set here, which is how a test fixes the id of an asset.
    // The default is a JSON null, and update throws on anything but an object, so it is checked
    // first.
    std::string add_asset(const std::string& teamId, const std::string& name, nlohmann::json extra = {}) {
        nlohmann::json body = {{"teamId", teamId}, {"creatorId", fake_->user_id}, {"name", name}};
        if (extra.is_object()) body.update(extra);
        return fake_->control("asset", body)["id"].get<std::string>();
    }
    // The paths of the API requests since the last call, without "/api/".
    std::vector<std::string> paths() {
        // "/api/" has 5 characters, so "/api/teams" becomes "teams".
        std::vector<std::string> out;
        for (const auto& r : fake_->requests()) out.push_back(r["path"].get<std::string>().substr(5));
        // Empties the log after reading it. Tests call paths() once and ignore the result to drop
        // the requests of their own set-up.
        fake_->control("log", nlohmann::json::object(), "DELETE");
        return out;
    }
};

// A reference shaped like an id is first looked up team by team, without fetching listings. Only
// when no team has it is it tried as a name, so an asset whose name happens to have 21 fitting
// characters can still be found.
TEST_F(ResolveTest, IdThenIdLookingName) {
    const std::string other = add_team("Other");
    const std::string id = "AbCdEfGhIjKlMnOpQr-_1";
    add_asset(other, "Vault", {{"id", id}});
    const std::string named = add_asset(other, "ZzZzZzZzZzZzZzZzZzZz2");
    auto c = client();
    paths();
    ResolvedAsset r = resolve_asset_reference(c, id);
    EXPECT_EQ(r.team.id, other);
    EXPECT_EQ(r.asset.name, "Vault");
    // One call for the teams, then one per team up to the one that has it.
    EXPECT_EQ(paths(), (std::vector<std::string>{"teams", "teams/" + fake_->team_id + "/posts/" + id,
                                                 "teams/" + other + "/posts/" + id}));

    // Not an id in any team (404 from both): then matched as a name.
    r = resolve_asset_reference(c, "ZzZzZzZzZzZzZzZzZzZz2");
    EXPECT_EQ(r.asset.id, named);
}

// A 404 means that the asset is not in this team and the search goes on. Another failure says
// nothing about where the asset is, so it is reported at once, although the next team does have
// the asset.
TEST_F(ResolveTest, IdLookupStopsAtAServerFailure) {
    const std::string other = add_team("Other");
    const std::string id = "AbCdEfGhIjKlMnOpQr-_1";
    add_asset(other, "Vault", {{"id", id}});
    // The forced answer replaces the fake service's own for this path, which belongs to the team
    // that is asked first.
    fake_->force({{"path", "/api/teams/" + fake_->team_id + "/posts/" + id}, {"status", 500},
                  {"body", {{"statusCode", 500}, {"message", "boom"}}}});
    auto c = client();
    paths();
    CliError e = error_of([&] { resolve_asset_reference(c, id); });
    EXPECT_EQ(e.status, 500);
    EXPECT_EQ(paths().size(), 2u);  // the teams, then the failing team only
}

// Both teams have a "Router", so the team part decides. A match there spares the listing of the
// other team, and the last call fetches the matched asset by itself.
TEST_F(ResolveTest, TeamReferenceListsTheNamedTeamFirst) {
    const std::string other = add_team("Other", "oth");
    const std::string want = add_asset(other, "Router");
    add_asset(fake_->team_id, "Router");
    auto c = client();
    paths();
    EXPECT_EQ(resolve_asset_reference(c, "OTH/router").asset.id, want);
    EXPECT_EQ(paths(), (std::vector<std::string>{"teams", "teams/" + other + "/posts", "teams/" + other + "/posts/" + want}));
    // Without the team part both teams are listed, and both match.
    CliError e = error_of([&] { resolve_asset_reference(c, "router"); });
    EXPECT_EQ(e.exit_code(), 2);
    EXPECT_NE(e.message.find("\n  " + want + " (oth/Router)"), std::string::npos);
}

// The reference is trimmed and checked before the team list is requested, so a blank one costs no
// request.
TEST_F(ResolveTest, EmptyReferenceMakesNoCall) {
    auto c = client();
    paths();
    EXPECT_EQ(error_of([&] { resolve_asset_reference(c, " \t"); }).message, "Asset reference is empty");
    EXPECT_TRUE(paths().empty());
}

// Resolving by name reads the listing and then the single asset. The creator's name is only in the
// listing, so it must be carried over to the final result.
TEST_F(ResolveTest, MatchedAssetGetsItsCreatorFromTheListing) {
    // The single-asset answer has no `user`; the listing's userId is an object.
    const std::string id = add_asset(fake_->team_id, "Db", {{"userIdForm", "object"}, {"withUser", false}});
    auto c = client();
    ResolvedAsset r = resolve_asset_reference(c, "db");
    ASSERT_TRUE(r.asset.user);
    EXPECT_EQ(r.asset.user->name, "Alice");
    EXPECT_EQ(r.asset.id, id);
}

// The creator is a nicety for display: it is filled in when the listing has the same asset with
// the same creator, and failing to get it must not fail the command.
TEST_F(ResolveTest, FindListedAssetFillsOrLeavesTheCreator) {
    const std::string id = add_asset(fake_->team_id, "Db", {{"userIdForm", "object"}, {"withUser", false}});
    auto c = client();
    // Has a creator id but no user, which is the state that makes the lookup worthwhile.
    ResolvedAsset bare{team(fake_->team_id, "Team One"), asset(id, "Db")};
    bare.asset.userId = api::CreatorRef{fake_->user_id};
    EXPECT_EQ(find_listed_asset(c, bare).asset.creator_label(), "Alice");

    // Another creator in the listing, or a failing listing: unchanged, no error.
    ResolvedAsset stranger = bare;
    stranger.asset.userId = api::CreatorRef{std::string("u_other")};
    EXPECT_FALSE(find_listed_asset(c, stranger).asset.user);
    fake_->force({{"path", "/api/teams/" + fake_->team_id + "/posts"}, {"status", 403},
                  {"body", {{"statusCode", 403}, {"message", "no"}}}});
    // The 403 from the listing is swallowed here and the asset comes back as it was.
    EXPECT_FALSE(find_listed_asset(c, bare).asset.user);
}

// Without a filter the result has one entry per team, the fixture's own team first with its two
// assets. "Oth" selects the second team by its slug in other case; it is not matched as a
// beginning of "Other".
TEST_F(ResolveTest, AllAssetsWithAndWithoutFilter) {
    const std::string other = add_team("Other", "oth");
    add_asset(other, "A");
    add_asset(fake_->team_id, "B");
    add_asset(fake_->team_id, "C");
    auto c = client();
    auto all = fetch_all_assets(c, std::nullopt);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].assets.size(), 2u);
    auto one = fetch_all_assets(c, std::string("Oth"));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].team.id, other);
    EXPECT_EQ(error_of([&] { fetch_all_assets(c, std::string("nope")); }).exit_code(), 2);

    // An object where a list is expected must fail the whole fetch, not count as a team without
    // assets.
    fake_->force({{"path", "/api/teams/" + other + "/posts"}, {"body", {{"not", "a list"}}}});
    CliError e = error_of([&] { fetch_all_assets(c, std::nullopt); });
    EXPECT_EQ(e.code, "error");
    // rfind with position 0 tests for a prefix, so the detail that follows is left open.
    EXPECT_EQ(e.message.rfind("Unexpected response from the server: ", 0), 0u) << e.message;
}

TEST_F(ResolveTest, TeamsAnswerWithARepeatedKeyIsRefused) {
    // Sent as raw text because a JSON value built in the test could not hold "name" twice.
    fake_->force({{"path", "/api/teams"}, {"raw", R"([{"id":"t1","name":"A","name":"B"}])"}});
    auto c = client();
    CliError e = error_of([&] { fetch_teams(c); });
    EXPECT_EQ(e.message.rfind("Unexpected response from the server: ", 0), 0u) << e.message;
}

// Having no teams is a valid state: the listing is empty without an error, and a reference ends as
// not found.
TEST_F(ResolveTest, NoTeamsMeansNothingMatches) {
    // Drops the signed-in user too, so a new user and token are created and the client is built by
    // hand from them.
    fake_->reset();
    std::string user = fake_->control("user", {{"email", "b@x"}})["id"].get<std::string>();
    std::string token = fake_->control("token", {{"userId", user}})["token"].get<std::string>();
    auto c = api::ApiClient::create(fake_->url, token);
    EXPECT_TRUE(fetch_all_assets(c, std::nullopt).empty());
    EXPECT_EQ(error_of([&] { resolve_asset_reference(c, "x"); }).code, "not_found");
}

}  // namespace
}  // namespace qvl::assets
