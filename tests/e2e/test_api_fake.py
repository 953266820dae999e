"""The fake service that every later end-to-end test runs qvl against: its
fixture, its device flow and the unlock envelope it encrypts with the
reference age command."""
import json
import subprocess
import urllib.error
import urllib.request


def call(fake, method, path, token=None, body=None):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(fake.url + "/api/" + path, data=data, method=method, headers=headers)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(req, timeout=10) as resp:
            raw = resp.read()
            return resp.status, json.loads(raw) if raw else None
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def test_device_flow_issues_a_token_that_the_service_accepts(fake):
    user = fake.add_user()
    status, dev = call(fake, "POST", "cli/device", body={"clientName": "qvl", "clientVersion": "0.5.1",
                                                          "scope": "write"})
    assert status == 200 and dev["verificationUriComplete"].startswith(fake.url + "/")
    status, err = call(fake, "POST", "cli/device/token", body={"deviceCode": dev["deviceCode"]})
    assert (status, err["data"]["code"]) == (400, "authorization_pending")
    fake.approve_device(user["id"], dev["userCode"], scope="write")
    status, tok = call(fake, "POST", "cli/device/token", body={"deviceCode": dev["deviceCode"]})
    assert status == 200 and tok["accessToken"].startswith("qvl_") and tok["scope"] == "write"
    status, who = call(fake, "GET", "cli/whoami", token=tok["accessToken"])
    assert status == 200 and who["user"]["id"] == user["id"]
    assert call(fake, "DELETE", "cli/token", token=tok["accessToken"])[0] == 204
    assert call(fake, "GET", "cli/whoami", token=tok["accessToken"])[0] == 401


def test_approved_unlock_carries_an_age_envelope_for_the_one_time_key(fake, tmp_path):
    user, token, _ = fake.signed_in()
    ident = fake.add_identity(user["id"])
    key = tmp_path / "one-time.txt"
    subprocess.run(["age-keygen", "-o", str(key)], check=True, capture_output=True)
    recipient = subprocess.run(["age-keygen", "-y", str(key)], check=True, capture_output=True).stdout.decode().strip()

    status, created = call(fake, "POST", "cli/unlock-requests", token, {"purpose": "personal", "keyCommitment": "c"})
    assert status == 201 and created["identityId"] == ident["id"]
    assert call(fake, "POST", "cli/unlock-requests/%s/poll" % created["requestId"], token, {})[1]["state"] == "pending"
    fake.approve_unlock(recipient)
    status, poll = call(fake, "POST", "cli/unlock-requests/%s/poll" % created["requestId"], token, {})
    assert poll["state"] == "approved" and poll["identity"]["publicKey"] == ident["publicKey"]
    plain = subprocess.run(["age", "-d", "-i", str(key)], input=poll["ciphertext"].encode(), check=True,
                           capture_output=True).stdout
    env = json.loads(plain)
    assert env["type"] == "quorvelia.unlock.env.v1" and env["requestId"] == created["requestId"]
    assert env["identity"]["rawIdentity"] == ident["rawIdentity"] and env["recipient"] == recipient
    # Collected once; a cancel afterwards reports the delivery.
    assert call(fake, "POST", "cli/unlock-requests/%s/poll" % created["requestId"], token, {})[0] == 409
    assert call(fake, "DELETE", "cli/unlock-requests/" + created["requestId"], token)[1] == {"state": "delivered"}


def test_passphrase_wrapped_identity_opens_with_the_reference_age(fake, tmp_path):
    user = fake.add_user()
    ident = fake.add_identity(user["id"], passphrase="correct horse", asMethod=True)
    wrapped = tmp_path / "wrapped.age"
    wrapped.write_text(ident["unlockMethods"][0]["wrappedIdentity"])
    out = tmp_path / "identity.txt"
    # The reference age reads a passphrase only from a terminal.
    subprocess.run(["script", "-qec", "age -d -o %s %s" % (out, wrapped), "/dev/null"], input=b"correct horse\n",
                   check=True, capture_output=True, timeout=60)
    assert out.read_text() == ident["rawIdentity"]


def test_keyring_unlock_then_ring_lease(fake, tmp_path):
    user, token, team = fake.signed_in()
    ident = fake.add_identity(user["id"])
    k = fake.add_keyring(team["id"], "Ops", generations=[{"current": False}, {"current": True}])
    fake.add_keyring(team["id"], "Dup")
    fake.add_keyring(team["id"], "Dup")
    body = {"purpose": "keyring", "keyCommitment": "c", "teamId": team["id"], "keyring": "Dup"}
    status, err = call(fake, "POST", "cli/unlock-requests", token, body)
    assert (status, err["data"]["code"], len(err["data"]["candidates"])) == (409, "keyring_ambiguous", 2)

    status, created = call(fake, "POST", "cli/unlock-requests", token, dict(body, keyring="Ops"))
    assert status == 201 and created["keyring"]["currentGenerationId"] == k["generations"][1]["id"]
    key = tmp_path / "one-time.txt"
    subprocess.run(["age-keygen", "-o", str(key)], check=True, capture_output=True)
    recipient = subprocess.run(["age-keygen", "-y", str(key)], check=True, capture_output=True).stdout.decode().strip()
    fake.approve_unlock(recipient)
    status, poll = call(fake, "POST", "cli/unlock-requests/%s/poll" % created["requestId"], token, {})
    env = json.loads(subprocess.run(["age", "-d", "-i", str(key)], input=poll["ciphertext"].encode(), check=True,
                                    capture_output=True).stdout)
    assert [g["id"] for g in env["keyring"]["generations"]] == [g["id"] for g in k["generations"]]

    lease_body = {"teamId": team["id"], "keyringId": k["id"], "generationIds": [g["id"] for g in k["generations"]],
                  "ttlSeconds": 600, "identityId": ident["id"], "currentGenerationId": k["generations"][1]["id"],
                  "requestId": created["requestId"]}
    status, lease = call(fake, "POST", "cli/ring-leases", token, lease_body)
    assert status == 201 and len(lease["share"]) == 43
    status, again = call(fake, "POST", "cli/ring-leases", token, lease_body)
    assert (status, again["data"]["code"]) == (409, "unlock_request_used")
    status, got = call(fake, "GET", "cli/ring-leases/" + lease["id"], token)
    assert got["share"] == lease["share"] and got["keyringId"] == k["id"]
    assert call(fake, "DELETE", "cli/ring-leases/" + lease["id"], token)[0] == 204
    assert call(fake, "GET", "cli/ring-leases/%s/status" % lease["id"], token)[0] == 410


def test_access_request_and_its_decision_change_the_viewer_access(fake):
    owner, _, team = fake.signed_in()
    succ = fake.add_user(email="sam@example.com", name="Sam")
    fake.control("team", {"id": team["id"], "name": team["name"], "slug": team["slug"],
                          "members": {owner["id"]: "owner", succ["id"]: "member"}})
    token = fake.add_token(succ["id"])
    asset = fake.add_asset(team["id"], owner["id"], "Bank",
                           viewerAccess={succ["id"]: {"role": "successor", "canView": False}})
    path = "teams/%s/posts/%s" % (team["id"], asset["id"])
    assert call(fake, "GET", path + "/secret", token)[0] == 403
    status, created = call(fake, "POST", "teams/%s/assets/%s/access-requests" % (team["id"], asset["id"]), token,
                           {"requestType": "dns_verification", "dnsDomain": "example.com"})
    req = created["accessRequest"]
    assert status == 201 and req["status"] == "pending" and req["dnsRecord"]
    assert call(fake, "GET", path, token)[1]["viewerAccess"]["pendingRequest"]["id"] == req["id"]
    assert call(fake, "GET", "me/access-requests?status=pending", token)[1]["requests"][0]["id"] == req["id"]
    fake.decide_access_request(req["id"], "approved")
    va = call(fake, "GET", path, token)[1]["viewerAccess"]
    assert va["canView"] and "pendingRequest" not in va and va["latestDecision"]["status"] == "approved"
    assert call(fake, "GET", path + "/secret", token)[0] == 200
