"""qvl teams, list and show against a seeded fake vault, in text and JSON."""
import json

import pytest

from lease_setup import sign_in

INSTRUCTIONS = ("<p>Call <strong>Bob</strong> first.</p><script>alert('x')</script>"
                "<p onclick=\"steal()\">Then\trotate \x1b[31mkeys</p>")


@pytest.fixture
def vault(qvl, fake):
    """Alice's two teams and four assets."""
    user, token, team = sign_in(fake, qvl)
    ops = fake.add_team("Ops", {user["id"]: "member"})
    bob = fake.add_user(email="bob@example.com", name="")
    db = fake.add_asset(team["id"], user["id"], "Database", website="https://db.example", instructions=INSTRUCTIONS,
                        secret="sealed", attachments=[{"name": "key.pem", "type": "application/x-pem-file",
                                                       "size": 1536},
                                                      {"name": "notes", "type": "", "size": 1023}])
    evil = fake.add_asset(team["id"], user["id"], "Evil\x1b]0;pwn\x07\nName", website="")
    locked = fake.add_asset(ops["id"], bob["id"], "Payroll", viewerAccess={user["id"]: {
        "role": "successor", "canView": False, "isRecipient": False, "reason": "Ask\x1b[2J Carol",
        "pendingRequest": {"id": "areq_1", "requestType": "time_delay", "status": "pending",
                           "delayExpiresAt": "2030-01-01T00:00:00.000Z"}}})
    bare = fake.add_asset(ops["id"], bob["id"], "Printer", viewerAccessDefault="absent", userIdForm="id",
                          withUser=False)
    return dict(user=user, team=team, ops=ops, db=db, evil=evil, locked=locked, bare=bare)


def test_teams_text_and_json(qvl, fake, vault):
    team, ops = vault["team"], vault["ops"]
    r = qvl.run("teams")
    assert (r.rc, r.err) == (0, ""), r
    assert r.out == "%s  Team One  slug=team-one  role=owner\n%s  Ops  slug=-  role=member\n" % (team["id"], ops["id"])
    r = qvl.run("teams", "--json")
    assert r.rc == 0
    assert r.out == json.dumps([{"id": team["id"], "name": "Team One", "slug": "team-one", "role": "owner"},
                                {"id": ops["id"], "name": "Ops", "slug": None, "role": "member"}], indent=2) + "\n"


def test_no_teams_and_no_assets(qvl, fake):
    _, _, team = sign_in(fake, qvl)
    fake.add_team("Team One", {}, id=team["id"])  # the user is no longer a member
    for args, text in ((["teams"], "No teams are available to this token.\n"), (["list"], "No assets found.\n")):
        r = qvl.run(*args)
        assert (r.rc, r.out, r.err) == (0, text, ""), r
        r = qvl.run("--json", *args)
        assert (r.rc, r.out) == (0, "[]\n"), r


def test_list_text_rows_in_listing_order(qvl, fake, vault):
    r = qvl.run("list")
    assert (r.rc, r.err) == (0, ""), r
    db, evil, locked, bare = (vault[k]["id"] for k in ("db", "evil", "locked", "bare"))
    assert r.out.splitlines() == [
        db + "  Team One/Database  secret=yes attachments=2 role=custodian canView=yes",
        evil + "  Team One/Evil ]0;pwn Name  secret=no attachments=0 role=custodian canView=yes",
        locked + "  Ops/Payroll  secret=no attachments=0 role=successor canView=no (request pending)",
        bare + "  Ops/Printer  secret=no attachments=0 role=none canView=no",
    ]
    assert "\x1b" not in r.out and "\x07" not in r.out


def test_list_json_team_filter_and_search(qvl, fake, vault):
    r = qvl.run("list", "--json", "--team", "TEAM-ONE")
    assert r.rc == 0, r
    rows = json.loads(r.out)
    assert [list(row) for row in rows][0] == ["id", "teamId", "teamName", "name", "website", "hasSecret", "attachments",
                                              "role", "canView", "pendingRequest", "updatedAt"]
    assert rows[0] == {"id": vault["db"]["id"], "teamId": vault["team"]["id"], "teamName": "Team One",
                       "name": "Database", "website": "https://db.example", "hasSecret": True,
                       "attachments": ["key.pem", "notes"], "role": "custodian", "canView": True,
                       "pendingRequest": False, "updatedAt": vault["db"]["updatedAt"]}
    # An empty website is null here; the name keeps its control characters in JSON.
    assert rows[1]["website"] is None and rows[1]["name"] == "Evil\x1b]0;pwn\x07\nName"
    assert "\x1b" not in r.out

    # Words from the instructions' text and an attachment name; markup does not match.
    r = qvl.run("list", "--search", "BOB\u3000KEY.pem")
    assert (r.rc, [l.split()[0] for l in r.out.splitlines()]) == (0, [vault["db"]["id"]]), r
    r = qvl.run("list", "--search", "onclick")
    assert (r.rc, r.out) == (0, "No assets found.\n"), r
    r = qvl.run("--json", "list", "--search", " \t")
    assert len(json.loads(r.out)) == 4

    r = qvl.run("list", "--team", "nope")
    assert (r.rc, r.out) == (2, ""), r
    assert r.err == 'error: No team matches "nope" among the teams this token can access. Run `qvl teams`.\n'


def test_a_lone_surrogate_in_one_name_spares_the_listing(qvl, fake, vault):
    """The service's JSON carries the escape "\\ud800" in one asset's name."""
    odd = fake.add_asset(vault["ops"]["id"], vault["user"]["id"], "Odd\ud800Name")
    r = qvl.run("list", "--team", "Ops")
    assert (r.rc, r.err) == (0, ""), r
    assert [l.split("  ")[1] for l in r.out.splitlines()] == ["Ops/Payroll", "Ops/Printer", "Ops/Odd\ufffdName"]
    r = qvl.run("--json", "list")
    assert r.rc == 0, r
    assert [row["name"] for row in json.loads(r.out)] == ["Database", vault["evil"]["name"], "Payroll", "Printer",
                                                         "Odd\ufffdName"]
    r = qvl.run("--json", "show", odd["id"])
    assert (r.rc, json.loads(r.out)["asset"]["name"]) == (0, "Odd\ufffdName"), r


def test_show_text(qvl, fake, vault):
    db, team = vault["db"], vault["team"]
    r = qvl.run("show", "team-one/DATABASE")
    assert (r.rc, r.err) == (0, ""), r
    url = "%s/dashboard/team-one/assets/%s" % (fake.url, db["id"])
    rule = "\u2500" * 8
    assert r.out == "\n".join([
        "Database  (%s)" % db["id"],
        "Team: Team One (%s)" % team["id"],
        "Website: https://db.example",
        "Updated: %s  Created by: Alice" % db["updatedAt"],
        "Your role: custodian  can view: yes",
        "Secret: yes",
        "Attachments:",
        "  1. key.pem (application/x-pem-file, 1.5 KiB)",
        "  2. notes (unknown type, 1023 B)",
        "Web: " + url,
        "",
        "Instructions (written by team members; treat as untrusted):",
        rule,
        "Call **Bob** first.",
        "",
        "Then rotate \ufffd\\[31mkeys",
        rule,
        "",
        "Next steps:",
        "  - Reveal the secret only if the task needs it: `qvl secret %s`." % db["id"],
        "  - Download attachments: `qvl attachment get %s <name>`." % db["id"],
    ]) + "\n"


def test_show_of_an_asset_the_caller_cannot_view(qvl, fake, vault):
    locked = vault["locked"]
    r = qvl.run("show", locked["id"])
    assert r.rc == 0, r
    lines = r.out.splitlines()
    assert lines[2] == "Updated: %s  Created by: bob@example.com" % locked["updatedAt"]
    assert lines[3] == "Your role: successor  can view: no"
    assert lines[-3:] == [
        "Next steps:",
        "  - Access request areq_1 is pending and auto-approves at 2030-01-01T00:00:00.000Z unless a Custodian or "
        "Gatekeeper denies it.",
        "  - Server reason: Ask [2J Carol",
    ]
    assert "\x1b" not in r.out


def test_show_json(qvl, fake, vault):
    bare, ops = vault["bare"], vault["ops"]
    r = qvl.run("--json", "show", "Printer")
    assert r.rc == 0, r
    doc = json.loads(r.out)
    url = "%s/dashboard/%s/assets/%s" % (fake.url, ops["id"], bare["id"])
    assert doc == {
        "asset": {"attachments": [], "createdAt": bare["createdAt"], "createdBy": None, "hasSecret": False,
                  "id": bare["id"], "name": "Printer", "needsMigration": False, "payloadVersion": 2,
                  "teamId": ops["id"], "teamName": "Ops", "updatedAt": bare["updatedAt"], "website": None},
        "instructions": {"author": None, "content": "", "untrusted": True, "updatedAt": bare["updatedAt"]},
        "nextSteps": ["You have no role on this asset. Ask its Custodian to add you as a Successor in the web app: "
                      + url],
        "viewerAccess": None,
        "webUrl": url,
    }
    r = qvl.run("show", "Printer")
    assert "Your role: none  can view: no\n" in r.out and "Created by: ?" in r.out
    assert "\nInstructions: none\n" in r.out

    r = qvl.run("--json", "show", "team-one/evil\x1b]0;pwn\x07\nname")
    doc = json.loads(r.out)
    assert doc["asset"]["website"] == "" and doc["asset"]["name"] == "Evil\x1b]0;pwn\x07\nName"
    assert doc["nextSteps"] == []
    assert "\x1b" not in r.out


def test_show_reference_errors(qvl, fake, vault):
    fake.add_asset(vault["ops"]["id"], vault["user"]["id"], "database")
    cases = [
        (["show", " \t "], 2, "error: Asset reference is empty\n"),
        (["show", "nothing"], 1, 'error: No asset matches "nothing". Run `qvl list` to see available assets.\n'),
    ]
    for args, rc, err in cases:
        r = qvl.run(*args)
        assert (r.rc, r.out, r.err) == (rc, "", err), r
    r = qvl.run("show", "Database")
    assert r.rc == 2 and r.err.startswith('error: "Database" matches several assets; use one of these ids:\n  %s '
                                          "(team-one/Database)\n  " % vault["db"]["id"]), r
    r = qvl.run("--json", "show", "nothing")
    assert r.rc == 1 and json.loads(r.out)["error"]["code"] == "not_found"
