"""qvl access request, list and verify-dns against the fake service, in text and JSON."""
import json

import pytest

from lease_setup import api_post, sign_in

SUCCESSOR = {"role": "successor", "canView": False, "isRecipient": False}
VIEW_KEYS = ["id", "assetId", "assetName", "requestType", "status", "reused", "autoApprovesAt", "dnsTxtName",
             "dnsTxtValue", "approverUrl", "instructions"]
DNS_KEYS = ["requestId", "assetId", "verified", "message", "recordName", "expectedRecord", "foundRecords"]


@pytest.fixture
def env(qvl, fake):
    """Alice, Successor of assets that Bob keeps in Team One (slug) and Ops (no slug)."""
    user, token, team = sign_in(fake, qvl)
    bob = fake.add_user(email="bob@example.com", name="Bob")
    ops = fake.add_team("Ops", {user["id"]: "member", bob["id"]: "owner"})

    def asset(name, access=SUCCESSOR, team_id=None, **extra):
        va = {user["id"]: dict(access)} if access is not None else {}
        return fake.add_asset(team_id or ops["id"], bob["id"], name, viewerAccess=va, **extra)

    def link(team_key, a):
        return "%s/dashboard/%s/assets/%s" % (fake.url, team_key, a["id"])

    def create(a, body=None, team_id=None):
        """An access request made through the service's API, as the web app would."""
        path = "teams/%s/assets/%s/access-requests" % (team_id or ops["id"], a["id"])
        return api_post(fake, token, path, body or {"requestType": "standard"})["accessRequest"]

    def posts():
        return [r for r in fake.requests() if r["method"] == "POST"]

    return dict(user=user, token=token, team=team, ops=ops, bob=bob, asset=asset, link=link, create=create,
                posts=posts)


def test_request_created_then_reused_without_a_call(qvl, fake, env):
    a = env["asset"]("Payroll")
    link = env["link"](env["ops"]["id"], a)
    r = qvl.run("access", "request", "payroll")
    assert (r.rc, r.err) == (0, ""), r
    req = list(fake.state()["accessRequests"].values())[0]
    assert r.out == ("Created access request %s for Payroll (standard).\n"
                     "A Custodian or another Successor must approve it in the web app: %s.\n" % (req["id"], link))
    assert [p["body"] for p in env["posts"]()] == ['{"requestType":"standard"}']

    # The pending request comes back whatever type is asked now; nothing is sent.
    fake.clear_log()
    r = qvl.run("--json", "access", "request", a["id"], "--type", "dns")
    assert (r.rc, r.err) == (0, ""), r
    assert list(json.loads(r.out)) == VIEW_KEYS
    assert json.loads(r.out) == {
        "id": req["id"], "assetId": a["id"], "assetName": "Payroll", "requestType": "standard", "status": "pending",
        "reused": True, "autoApprovesAt": None, "dnsTxtName": None, "dnsTxtValue": None, "approverUrl": link,
        "instructions": "A Custodian or another Successor must approve it in the web app: %s." % link}
    assert env["posts"]() == []
    r = qvl.run("access", "request", "Payroll", "--type", "time-delay")
    assert r.rc == 0 and r.out.startswith("Existing access request %s for Payroll (standard).\n" % req["id"]), r


@pytest.mark.parametrize("args,body,sentence", [
    (["--type", "time-delay"], '{"requestType":"time_delay","businessHoursOnly":false}',
     "Auto-approves at {delay} unless a Custodian or Gatekeeper denies it. Check again after that time."),
    (["--type", "time-delay", "--business-hours", "--domain", "x.example"],
     '{"requestType":"time_delay","businessHoursOnly":true}',
     "Auto-approves at {delay} unless a Custodian or Gatekeeper denies it. Check again after that time."),
    (["--type", "dns", "--domain", "\u3000 example.com\t", "--business-hours"],
     '{"requestType":"dns_verification","dnsDomain":"example.com"}',
     "Publish a TXT record named _quorvelia.example.com with value {record}, then run `qvl access verify-dns`."),
    (["--domain", "x.example", "--business-hours"], '{"requestType":"standard"}',
     "A Custodian or another Successor must approve it in the web app: {link}."),
])
def test_request_body_per_type(qvl, fake, env, args, body, sentence):
    a = env["asset"]("Payroll", team_id=env["team"]["id"])
    r = qvl.run("--json", "access", "request", "Team-One/payroll", *args)
    assert (r.rc, r.err) == (0, ""), r
    assert [p["body"] for p in env["posts"]()] == [body]
    req = list(fake.state()["accessRequests"].values())[0]
    view = json.loads(r.out)
    assert view["instructions"] == sentence.format(delay=req.get("delayExpiresAt"), record=req.get("dnsRecord"),
                                                   link=env["link"]("team-one", a))
    assert view["autoApprovesAt"] == req.get("delayExpiresAt")
    assert view["dnsTxtValue"] == req.get("dnsRecord")
    assert view["dnsTxtName"] == ("_quorvelia." + req["dnsDomain"] if "dnsDomain" in req else None)
    assert view["reused"] is False


def test_request_refusals_send_nothing(qvl, fake, env):
    pending = {"id": "areq_old", "requestType": "standard", "status": "pending"}
    viewable = env["asset"]("Viewable", dict(SUCCESSOR, canView=True, pendingRequest=pending))
    capital = env["asset"]("Capital", dict(SUCCESSOR, role="Successor"), team_id=env["team"]["id"])
    no_role = env["asset"]("NoRole", {"canView": False, "isRecipient": False})
    env["asset"]("Dns")
    not_successor = ("error: Only Successors can request access. Ask the asset's Custodian to add you as a "
                     "Successor in the web app.\nhint: %s\n")
    cases = [
        ([viewable["id"]], 2, "error: You can already view this asset; no access request is needed.\n"),
        (["Capital"], 5, not_successor % env["link"]("team-one", capital)),
        (["NoRole", "--type", "dns", "--domain", "x.example"], 5, not_successor % env["link"](env["ops"]["id"], no_role)),
        (["Dns", "--type", "dns"], 2, "error: DNS verification requests need --domain\n"),
        (["Dns", "--type", "dns", "--domain", " \t "], 2, "error: DNS verification requests need --domain\n"),
        (["Missing", "--type", "dns"], 1, 'error: No asset matches "Missing". Run `qvl list` to see available assets.\n'),
    ]
    for args, rc, err in cases:
        r = qvl.run("access", "request", *args)
        assert (r.rc, r.out, r.err) == (rc, "", err), (args, r)
    r = qvl.run("--json", "access", "request", "Capital")
    assert r.rc == 5
    assert json.loads(r.out)["error"] | {"message": None} == {
        "code": "not_successor", "message": None, "hint": env["link"]("team-one", capital), "status": None,
        "exitCode": 5, "details": None}
    assert env["posts"]() == []


def test_request_for_an_asset_without_viewer_access_is_sent(qvl, fake, env):
    a = env["asset"]("Printer", None, viewerAccessDefault="absent")
    r = qvl.run("access", "request", "Printer")
    assert r.rc == 0 and r.out.startswith("Created access request "), r
    assert len(env["posts"]()) == 1 and a["id"]


def test_conflict_reads_the_asset_again(qvl, fake, env):
    a = env["asset"]("Payroll")
    path = "/api/teams/%s/assets/%s/access-requests" % (env["ops"]["id"], a["id"])
    conflict = {"statusCode": 409, "message": "A request is already pending", "data": {"code": "request_exists"}}

    # Nothing pending on the second read: the conflict is the answer.
    fake.force(path, "POST", status=409, body=conflict)
    r = qvl.run("access", "request", "Payroll")
    assert (r.rc, r.out, r.err) == (6, "", "error: A request is already pending\n"), r

    # Someone else's run created one meanwhile: the first read shows none, the second shows it.
    first = env["asset"]("Payroll2")
    req = env["create"](first)
    asset_path = "/api/teams/%s/posts/%s" % (env["ops"]["id"], first["id"])
    fresh = dict(first)
    fresh["viewerAccess"] = SUCCESSOR
    fake.force(asset_path, "GET", body=fresh)
    fake.force("/api/teams/%s/assets/%s/access-requests" % (env["ops"]["id"], first["id"]), "POST", status=409,
               body=conflict)
    fake.clear_log()
    r = qvl.run("access", "request", "Payroll2")
    assert (r.rc, r.err) == (0, ""), r
    assert r.out.startswith("Existing access request %s for Payroll2 (standard).\n" % req["id"]), r
    assert [(q["method"], q["path"]) for q in fake.requests()][-3:] == [
        ("GET", asset_path), ("POST", "/api/teams/%s/assets/%s/access-requests" % (env["ops"]["id"], first["id"])),
        ("GET", asset_path)]


def test_list_text_json_and_missing_names(qvl, fake, env):
    r = qvl.run("access", "list")
    assert (r.rc, r.out, r.err) == (0, "No access requests.\n", ""), r
    r = qvl.run("--json", "access", "list")
    assert (r.rc, r.out) == (0, "[]\n"), r

    a = env["asset"]("Payroll")
    b = env["asset"]("Router", team_id=env["team"]["id"])
    hidden_team = fake.add_team("Hidden", {env["user"]["id"]: "member"})
    hidden = env["asset"]("Hidden", team_id=hidden_team["id"])
    ra = env["create"](a)
    rb = env["create"](b, {"requestType": "dns_verification", "dnsDomain": "ex\x1b[2J.com"}, team_id=env["team"]["id"])
    rh = env["create"](hidden, team_id=hidden_team["id"])
    fake.decide_access_request(ra["id"], "denied")
    fake.add_team("Hidden", {}, id=hidden_team["id"])  # the user left the team: the asset is out of reach

    r = qvl.run("access", "list")
    assert (r.rc, r.err) == (0, ""), r
    assert r.out.splitlines() == [
        "%s  Payroll  standard  denied  Request status: denied." % ra["id"],
        "%s  Router  dns_verification  pending  Publish a TXT record named _quorvelia.ex [2J.com with value %s, "
        "then run `qvl access verify-dns`." % (rb["id"], rb["dnsRecord"]),
        "%s  %s  standard  pending  A Custodian or another Successor must approve it in the web app."
        % (rh["id"], hidden["id"]),
    ]
    r = qvl.run("--json", "access", "list", "--status", "pending")
    assert r.rc == 0, r
    views = json.loads(r.out)
    assert [list(v) for v in views] == [VIEW_KEYS, VIEW_KEYS]
    assert views[0]["approverUrl"] == env["link"]("team-one", b) and views[0]["assetName"] == "Router"
    assert views[0]["dnsTxtName"] == "_quorvelia.ex\x1b[2J.com" and "\x1b" not in r.out
    assert (views[1]["assetName"], views[1]["approverUrl"]) == (None, None)
    assert [q["query"] for q in fake.requests() if q["path"] == "/api/me/access-requests"][-1] == "status=pending"

    # One team's listing fails: every request is still listed, without names.
    fake.force("/api/teams/%s/posts" % env["ops"]["id"], "GET", status=500, body={"message": "boom"})
    r = qvl.run("--json", "access", "list")
    assert (r.rc, r.err) == (0, ""), r
    views = json.loads(r.out)
    assert [v["id"] for v in views] == [ra["id"], rb["id"], rh["id"]]
    assert all(v["assetName"] is None and v["approverUrl"] is None for v in views)


@pytest.fixture
def dns(qvl, fake, env):
    """A pending DNS request of Alice on Ops/Payroll."""
    a = env["asset"]("Payroll")
    req = env["create"](a, {"requestType": "dns_verification", "dnsDomain": "example.com"})
    return dict(asset=a, req=req)


def test_verify_dns_not_found_yet_text_and_json(qvl, fake, env, dns):
    a, req = dns["asset"], dns["req"]
    r = qvl.run("access", "verify-dns", "Payroll")
    assert (r.rc, r.err) == (5, "error: The DNS record was not found yet.\n"), r
    assert r.out == ("No matching TXT record found\n"
                     "Expected TXT _quorvelia.example.com = %s (found: none)\n" % req["dnsRecord"])
    verify = [q for q in env["posts"]() if q["path"].endswith("/verify-dns")]
    assert [(q["path"], q["body"]) for q in verify] == [
        ("/api/teams/%s/assets/%s/access-requests/%s/verify-dns" % (env["ops"]["id"], a["id"], req["id"]), "{}")]

    r = qvl.run("--json", "access", "verify-dns", req["id"])
    assert r.rc == 5, r
    assert json.loads(r.out) == {"error": {
        "code": "dns_unverified", "message": "No matching TXT record found", "hint": None, "status": None,
        "exitCode": 5, "details": {"assetId": a["id"], "expectedRecord": req["dnsRecord"], "foundRecords": [],
                                   "message": "No matching TXT record found",
                                   "recordName": "_quorvelia.example.com", "requestId": req["id"],
                                   "verified": False}}}


@pytest.mark.parametrize("result,rc,out", [
    ({"success": True}, 0, "DNS verified\n"),
    ([True, None, None, None, None, "Verified \x1b[31mnow"], 0, "Verified [31mnow\n"),
    ({"success": False}, 5, "DNS record not found yet\nExpected TXT ? = ? (found: none)\n"),
    ({"success": False, "error": "Lookup failed", "expectedRecord": "v", "recordName": "n",
      "foundRecords": ["a", "b\nc"]}, 5, "Lookup failed\nExpected TXT n = v (found: a, b c)\n"),
    ({"success": False, "error": "e", "message": "m", "foundRecords": None}, 5, "m\nExpected TXT ? = ? (found: none)\n"),
])
def test_verify_dns_answer_shapes(qvl, fake, env, dns, result, rc, out):
    fake.set_dns_result(dns["req"]["id"], result)
    r = qvl.run("access", "verify-dns", dns["req"]["id"])
    assert (r.rc, r.out) == (rc, out), r
    r = qvl.run("--json", "access", "verify-dns", "Payroll")
    assert r.rc == rc, r
    if rc == 0:
        doc = json.loads(r.out)
        assert list(doc) == DNS_KEYS and doc["verified"] is True and doc["requestId"] == dns["req"]["id"]
    else:
        assert json.loads(r.out)["error"]["details"]["verified"] is False


def test_verify_dns_unreadable_answer(qvl, fake, env, dns):
    for result, err in (({"message": "x"}, "missing field `success`"),
                        ({"success": True, "foundRecords": [1]}, "invalid type: integer `1`, expected a string")):
        fake.set_dns_result(dns["req"]["id"], result)
        r = qvl.run("access", "verify-dns", "Payroll")
        assert (r.rc, r.out, r.err) == (1, "", "error: Unexpected response from the server: %s\n" % err), r


def test_verify_dns_finding_the_request(qvl, fake, env, dns):
    req = dns["req"]
    standard = env["asset"]("Standard")
    env["create"](standard)
    hidden_team = fake.add_team("Hidden", {env["user"]["id"]: "member"})
    hidden = env["asset"]("Hidden", team_id=hidden_team["id"])
    rh = env["create"](hidden, {"requestType": "dns_verification", "dnsDomain": "h.example"},
                       team_id=hidden_team["id"])
    fake.add_team("Hidden", {}, id=hidden_team["id"])
    cases = [
        # A request id is compared as typed: with a space it is no request, and the asset error stands.
        (" %s" % req["id"], 1, 'error: No asset matches "%s". Run `qvl list` to see available assets.\n' % req["id"]),
        ("Standard", 2, "error: This asset has no pending DNS verification request. Create one with "
                        "`qvl access request <asset> --type dns --domain <domain>`.\n"),
        (rh["id"], 1, "error: The request's asset is not in a team this token can access.\n"),
    ]
    for ref, rc, err in cases:
        fake.clear_log()
        r = qvl.run("access", "verify-dns", ref)
        assert (r.rc, r.out, r.err) == (rc, "", err), (ref, r)
        assert not any(q["path"].endswith("/verify-dns") for q in fake.requests())

    # The listing still shows the pending request, a fresh read of the asset does not.
    asset_path = "/api/teams/%s/posts/%s" % (env["ops"]["id"], dns["asset"]["id"])
    fake.force(asset_path, "GET", body=dict(dns["asset"], viewerAccess=SUCCESSOR))
    r = qvl.run("access", "verify-dns", "Payroll")
    assert r.rc == 2 and "no pending DNS verification request" in r.err, r
    r = qvl.run("access", "verify-dns", "Payroll")
    assert r.rc == 5 and r.out.startswith("No matching TXT record found\n"), r
