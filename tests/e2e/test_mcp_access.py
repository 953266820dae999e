"""The MCP tools request_access, list_access_requests and verify_dns, driven by
the official MCP client against the fake service."""
import pytest

from lease_setup import api_post, sign_in
from mcp_support import call, drive, structured

SUCCESSOR = {"role": "successor", "canView": False, "isRecipient": False}
VIEW_KEYS = sorted(["id", "assetId", "assetName", "requestType", "status", "reused", "autoApprovesAt", "dnsTxtName",
                    "dnsTxtValue", "approverUrl", "instructions"])


@pytest.fixture
def env(qvl, fake):
    """Alice, Successor of assets that Bob keeps in Ops."""
    user, token, team = sign_in(fake, qvl)
    bob = fake.add_user(email="bob@example.com", name="Bob")
    ops = fake.add_team("Ops", {user["id"]: "member", bob["id"]: "owner"})

    def asset(name, access=SUCCESSOR, **extra):
        return fake.add_asset(ops["id"], bob["id"], name, viewerAccess={user["id"]: dict(access)}, **extra)

    def create(a, body):
        return api_post(fake, token, "teams/%s/assets/%s/access-requests" % (ops["id"], a["id"]), body)["accessRequest"]

    return dict(user=user, ops=ops, asset=asset, create=create)


def error_of(step):
    assert step["ok"]["isError"] is True, step
    return structured(step)


def posted(fake):
    return [(q["path"].rsplit("/", 1)[-1], q["body"]) for q in fake.requests() if q["method"] == "POST"]


def test_request_access(qvl, fake, env):
    delayed, dns, viewable = env["asset"]("Delayed"), env["asset"]("Dns"), env["asset"]("Mine", {"canView": True})
    fake.clear_log()
    steps = [call("request_access", {"assetId": delayed["id"], "type": {"time_delay": None}}),
             call("request_access", {"assetId": delayed["id"], "type": "standard"}),
             call("request_access", {"assetId": dns["id"], "type": "dns_verification", "domain": "  "}),
             call("request_access", {"assetId": dns["id"], "type": "dns_verification", "domain": "example.com",
                                     "businessHoursOnly": True}),
             call("request_access", {"assetId": viewable["id"], "type": "standard"}),
             call("request_access", {"assetId": "nope", "type": "standard"}),
             call("request_access", {"assetId": dns["id"], "type": "sometime"})]
    created, reused, blank, dns_made, mine, missing, bad_type = drive(qvl, steps)["steps"]
    c = structured(created)
    assert sorted(c) == VIEW_KEYS
    assert (c["requestType"], c["status"], c["reused"], c["assetName"]) == ("time_delay", "pending", False, "Delayed")
    assert c["approverUrl"] == "%s/dashboard/%s/assets/%s" % (fake.url, env["ops"]["id"], delayed["id"])
    r = structured(reused)
    assert (r["id"], r["reused"], r["requestType"]) == (c["id"], True, "time_delay")
    assert error_of(blank)["message"] == "DNS verification requests need --domain"
    d = structured(dns_made)
    assert d["dnsTxtName"] == "_quorvelia.example.com" and d["dnsTxtValue"]
    assert "verify_dns" in d["instructions"] and "qvl " not in d["instructions"]
    assert error_of(mine)["message"] == "You can already view this asset; no access request is needed."
    assert error_of(missing)["code"] == "not_found"
    assert error_of(bad_type)["code"] == "usage"
    # The time delay always carries businessHoursOnly; the DNS request never does.
    assert posted(fake) == [("access-requests", '{"requestType":"time_delay","businessHoursOnly":false}'),
                            ("access-requests", '{"requestType":"dns_verification","dnsDomain":"example.com"}')]


def test_list_access_requests_with_filters(qvl, fake, env):
    a, b = env["asset"]("First"), env["asset"]("Second")
    ra = env["create"](a, {"requestType": "standard"})
    rb = env["create"](b, {"requestType": "standard"})
    fake.decide_access_request(rb["id"], "auto_approved")
    fake.clear_log()
    steps = [call("list_access_requests"), call("list_access_requests", {"status": "auto_approved"}),
             call("list_access_requests", {"status": {"denied": None}}), call("list_access_requests", {"status": "x"})]
    every, auto, denied, bad = drive(qvl, steps)["steps"]
    assert [(v["id"], v["assetName"], v["reused"]) for v in structured(every)["requests"]] == [
        (ra["id"], "First", False), (rb["id"], "Second", False)]
    assert [v["id"] for v in structured(auto)["requests"]] == [rb["id"]]
    assert structured(denied) == {"requests": []}
    assert error_of(bad)["code"] == "usage"
    queries = [q["query"] for q in fake.requests() if q["path"].endswith("/me/access-requests")]
    assert queries == ["", "status=auto_approved", "status=denied"]


def test_verify_dns(qvl, fake, env):
    a = env["asset"]("Payroll")
    req = env["create"](a, {"requestType": "dns_verification", "dnsDomain": "example.com"})
    standard = env["asset"]("Standard")
    env["create"](standard, {"requestType": "standard"})
    fake.clear_log()
    steps = [call("verify_dns", {}), call("verify_dns", {"assetId": a["id"], "requestId": req["id"]}),
             call("verify_dns", {"assetId": a["id"]}), call("verify_dns", {"assetId": ""}),
             call("verify_dns", {"requestId": "areq_nope"}), call("verify_dns", {"assetId": standard["id"]})]
    neither, both, by_asset, empty, unknown, not_dns = drive(qvl, steps)["steps"]
    assert error_of(neither)["message"] == "Pass assetId or requestId"
    assert error_of(both)["message"] == "Pass either assetId or requestId, not both"
    v = structured(by_asset)
    assert by_asset["ok"]["isError"] is False
    assert v == {"requestId": req["id"], "assetId": a["id"], "verified": False,
                 "message": "No matching TXT record found", "recordName": "_quorvelia.example.com",
                 "expectedRecord": req["dnsRecord"], "foundRecords": []}
    e = error_of(empty)
    assert e["code"] == "not_found" and e["message"].endswith(" Use search_assets or list_access_requests to find ids.")
    assert error_of(unknown)["code"] == "not_found"
    assert error_of(not_dns)["message"] == ("This asset has no pending DNS verification request. Create one with "
                                            "request_access (type dns_verification, with a domain).")

    fake.set_dns_result(req["id"], {"success": True})
    [step] = drive(qvl, [call("verify_dns", {"requestId": req["id"]})])["steps"]
    assert structured(step)["verified"] is True and structured(step)["message"] == "DNS verified"
