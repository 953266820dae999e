"""qvl status: sign-in, token and lease states, as text and JSON."""
import json
import os
import signal

from lease_setup import finish, retire_lease_file, sign_in, store_lease, store_ring_lease, wait_for_request


def test_not_signed_in(qvl):
    r = qvl.run("status")
    assert r.rc == 3
    assert r.out.splitlines() == ["qvl 0.5.1  profile: default",
                                  "Not logged in. Run `qvl login` to sign in to https://app.quorvel.com."]
    assert r.err == "error: You are not logged in.\nhint: Run `qvl login` in your own terminal.\n"
    r = qvl.run("--json", "status")
    assert r.rc == 3 and r.err == ""
    doc = json.loads(r.out)
    assert doc["loggedIn"] is False and doc["upgradeRequired"] is False
    for key in ("server", "tokenSource", "user", "token", "tokenValid", "tokenError", "tokenErrorCode",
                "apiVersion", "minCliVersion"):
        assert doc[key] is None
    assert doc["lease"] == {"state": "locked", "leaseId": None, "expiresAt": None, "leaseExpiresInSeconds": 0,
                            "raw": False}


def test_signed_in_and_locked(qvl, fake):
    user, token, team = sign_in(fake, qvl)
    r = qvl.run("status")
    assert r.rc == 0, r
    lines = r.out.splitlines()
    assert lines[0] == "qvl 0.5.1  profile: work"
    assert lines[1] == "Server: %s (API v1)" % fake.url
    assert lines[2] == "User: %s" % user["email"]
    assert lines[3].startswith("Token: read scope, teams %s, expires " % team["id"])
    assert lines[4] == "Vault: locked; run `qvl unlock`."
    doc = json.loads(qvl.run("--json", "status").out)
    assert list(doc) == ["cliVersion", "profile", "loggedIn", "server", "tokenSource", "user", "token", "tokenValid",
                         "tokenError", "tokenErrorCode", "lease", "ringLeases", "apiVersion", "minCliVersion",
                         "upgradeRequired"]
    assert doc["tokenValid"] is True and doc["tokenSource"] == "config"
    assert list(doc["user"]) == ["email", "id", "name"]


def test_unlocked_with_time_left_and_keyring_leases(qvl, fake):
    user, token, _ = sign_in(fake, qvl)
    lease = store_lease(fake, qvl, user, token, raw=True)
    store_ring_lease(qvl, "kr_live", "rl_1", token, label="Break glass", team_name="Ops")
    store_ring_lease(qvl, "kr_old", "rl_2", token, expires_at="2001-01-01T00:00:00Z")
    store_ring_lease(qvl, "kr_gone", "rl_3", token, retired=True)
    store_ring_lease(qvl, "kr_other", "rl_4", "qvl_someone_else")
    with open(os.path.join(qvl.config_dir, "ring-leases", "work", "kr_bad.json"), "w") as f:
        f.write("not json")
    r = qvl.run("status")
    assert r.rc == 0, r
    lines = r.out.splitlines()
    assert lines[4].startswith("Vault: unlocked for ")
    assert lines[4].endswith("s (until %s), raw session" % lease["expiresAt"])
    assert lines[5] == "Team vault key keyring kr_bad: lease file unreadable or created by another CLI token; run `qvl lock`."
    assert lines[6] == 'Team vault key "Break glass" (Ops): the lease expired or was revoked.'
    assert lines[7].startswith('Team vault key "Break glass" (Ops): unlocked for ')
    assert lines[7].endswith("s (until 2099-01-01T00:00:00Z)")
    assert lines[8] == 'Team vault key "Break glass" (Ops): lease expired.'
    assert lines[9] == "Team vault key keyring kr_other: lease file unreadable or created by another CLI token; run `qvl lock`."
    doc = json.loads(qvl.run("--json", "status").out)
    assert doc["lease"]["state"] == "unlocked" and doc["lease"]["raw"] is True
    assert 500 < doc["lease"]["leaseExpiresInSeconds"] <= 600
    assert [(x["keyringId"], x["state"]) for x in doc["ringLeases"]] == [
        ("kr_bad", "invalid"), ("kr_gone", "revoked"), ("kr_live", "unlocked"), ("kr_old", "expired"),
        ("kr_other", "invalid")]
    assert list(doc["ringLeases"][2]) == ["state", "keyringId", "keyringLabel", "teamId", "teamName", "leaseId",
                                          "expiresAt", "leaseExpiresInSeconds", "currentGenerationId"]
    assert doc["ringLeases"][0]["leaseId"] is None


def test_revoked_token_and_lease_revoked_on_the_service(qvl, fake):
    user, token, _ = sign_in(fake, qvl)
    store_lease(fake, qvl, user, token)
    retire_lease_file(qvl)
    fake.force(path="/api/cli/whoami", status=401, body={"statusCode": 401, "message": "Token revoked"})
    r = qvl.run("status")
    assert r.rc == 0, r
    assert "Token: not valid (Token revoked); run `qvl login`." in r.out.splitlines()
    # The retired lease file is deleted by the clean-up that runs first.
    assert r.out.splitlines()[-1] == "Vault: locked; run `qvl unlock`."
    assert not os.path.exists(os.path.join(qvl.config_dir, "lease-work.json"))
    fake.force(path="/api/cli/whoami", status=401, body={"statusCode": 401, "message": "Token revoked"})
    doc = json.loads(qvl.run("--json", "status").out)
    assert doc["tokenValid"] is False and doc["tokenErrorCode"] == "auth_required"
    assert doc["lease"]["state"] == "locked"


def test_unreachable_server(qvl, fake):
    sign_in(fake, qvl)
    fake.force(path="/api/cli/meta", close=True)
    fake.force(path="/api/cli/whoami", close=True)
    r = qvl.run("status")
    assert r.rc == 0
    lines = r.out.splitlines()
    assert lines[1] == "Server: %s" % fake.url
    assert lines[2].startswith("Token: could not be verified (") and lines[2].endswith("); it may still be valid.")


def test_interrupt_during_the_token_check(qvl, fake):
    sign_in(fake, qvl)
    fake.force(path="/api/cli/whoami", hold="whoami")
    proc = qvl.start("--json", "status")
    wait_for_request(fake, "GET", "/api/cli/whoami")
    proc.send_signal(signal.SIGINT)
    rc, out, _ = finish(proc)
    # Not a token problem: the check was cut short, and no report is printed.
    assert rc == 130
    err = json.loads(out)["error"]
    assert (err["code"], err["message"], err["exitCode"]) == ("interrupted", "Status check interrupted.", 130)
