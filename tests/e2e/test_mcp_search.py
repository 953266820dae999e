"""The MCP tools list_teams and search_assets, driven by the official MCP client."""
from lease_setup import sign_in
from mcp_support import call, drive, structured


def test_list_teams(qvl, fake):
    user, token, team = sign_in(fake, qvl)
    other = fake.add_team("Ops", {user["id"]: "member"})
    fake.add_team("Bare", {user["id"]: None})
    report = drive(qvl, [call("list_teams", {"junk": 1})])
    teams = structured(report["steps"][0])["teams"]
    assert teams[0] == {"id": team["id"], "name": "Team One", "role": "owner", "slug": "team-one"}
    assert teams[1] == {"id": other["id"], "name": "Ops", "role": "member", "slug": None}
    assert teams[2]["role"] is None and teams[2]["slug"] is None


def test_search_limits_matching_and_snippets(qvl, fake):
    user, token, team = sign_in(fake, qvl)
    for i in range(26):
        fake.add_asset(team["id"], user["id"], "Router %02d" % i)
    long_text = "x " * 50 + "console " + "y " * 150
    fake.add_asset(team["id"], user["id"], "DNS registrar", instructions="<p>%s</p>" % long_text,
                   attachments=[{"name": "Recovery-Codes.pdf", "type": "application/pdf", "size": 10}],
                   viewerAccessDefault="absent")
    other = fake.add_team("Routers elsewhere", {user["id"]: "member"})
    steps = [call("search_assets", {"query": "router"}),
             call("search_assets", {"query": "  "}),
             call("search_assets", {"query": "REGISTRAR codes"}),
             call("search_assets", {"query": "elsewhere"}),
             call("search_assets", {"query": "console", "teamId": team["id"]}),
             call("search_assets", {"teamId": "nope"}),
             call("search_assets", {"query": "router 0", "teamId": team["id"]})]
    report = drive(qvl, steps)
    routers, everything, registrar, team_name, console, unknown, narrowed = report["steps"]
    r = structured(routers)
    assert (len(r["results"]), r["total"], r["truncated"]) == (25, 26, True)
    assert r["results"][0]["name"] == "Router 00"
    e = structured(everything)
    assert (e["total"], e["truncated"]) == (27, True)
    g = structured(registrar)
    assert g["total"] == 1
    hit = g["results"][0]
    assert hit["attachments"] == ["Recovery-Codes.pdf"] and hit["hasSecret"] is False
    assert hit["viewerAccess"] == {"canView": False, "pendingRequest": False, "role": None}
    assert hit["snippet"]["untrusted"] is True and hit["teamName"] == "Team One"
    assert structured(team_name)["total"] == 0
    c = structured(console)["results"][0]["snippet"]["content"]
    assert c.startswith("\u2026") and c.endswith("\u2026")
    assert len(c) == 202 and "console" in c
    u = structured(unknown)
    assert unknown["ok"]["isError"] is True
    assert (u["code"], u["message"], u["hint"]) == ("usage", "Unknown team id nope; use list_teams.", None)
    n = structured(narrowed)
    assert (n["total"], n["truncated"]) == (12, False)  # Router 00 to 09, 10 and 20
    assert other  # the second team was listed but holds nothing that matches
