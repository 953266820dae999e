"""The MCP tools qvl_status and lock, driven by the official MCP client."""
import base64
import json
import os
import socket

from lease_setup import sign_in, store_lease, store_ring_lease
from mcp_support import call, drive, structured

LOGIN = "Ask the user to run `qvl login` in their own terminal (never in this chat). Then retry."
UNLOCK = "Ask the user to run `qvl unlock` in their own terminal (never in this chat). Then retry."
RAW = ("The vault was unlocked with `qvl unlock --raw`, whose session key never reaches this MCP server. Ask the "
       "user to run `qvl unlock` (without --raw) in their own terminal. Then retry.")
UNVERIFIED = ("The Quorvel server could not confirm the CLI token right now (see tokenError); the token may still be "
              "valid. Retry qvl_status in a moment and tell the user if the server stays unreachable. Do not ask them "
              "to log in again for this.")
UPGRADE = ("This qvl is older than the Quorvel server accepts. Ask the user to install the latest qvl release and "
           "restart the agent. Their login is still valid; do not ask them to log in again.")
KEYRINGS = ("Team vault keys are unlocked. Authorized assets covered by those keys may already be readable. Other "
            "assets may require the user to unlock their personal vault or the relevant team vault key.")

STATUS_KEYS = ["allowReveal", "allowWrite", "cliVersion", "lease", "leaseExpiresInSeconds", "loggedIn", "nextStep",
               "ringLeases", "scope", "server", "teams", "tokenError", "tokenErrorCode", "tokenStatus",
               "upgradeRequired", "user"]


def status(qvl, args=(), env=None):
    report = drive(qvl, [call("qvl_status", {"ignored": True})], args=args, env=env)
    result = report["steps"][0]["ok"]
    assert result["isError"] is False
    # The text copy is the compact form, keys sorted at every depth.
    assert result["content"][0]["text"] == json.dumps(result["structuredContent"], separators=(",", ":"),
                                                      sort_keys=True, ensure_ascii=False)
    st = structured(report["steps"][0])
    assert list(st) == STATUS_KEYS
    return st


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def set_server(qvl, profile, server):
    path = os.path.join(qvl.config_dir, "config.json")
    with open(path) as f:
        doc = json.load(f)
    doc["profiles"][profile]["server"] = server
    with open(path, "w") as f:
        json.dump(doc, f)


def test_status_signed_out(qvl, tmp_path):
    store_ring_lease(qvl, "kr_1", "rl_1", "qvl_token", profile="default")
    st = status(qvl, args=["--allow-reveal"])
    assert st["tokenStatus"] == "missing" and st["loggedIn"] is False
    for key in ("server", "user", "scope", "teams", "tokenError", "tokenErrorCode"):
        assert st[key] is None, key
    assert st["upgradeRequired"] is False and st["nextStep"] == LOGIN
    assert st["lease"] == "locked" and st["leaseExpiresInSeconds"] == 0
    assert st["allowReveal"] is True and st["allowWrite"] is False and st["cliVersion"] == "0.5.1"
    assert [r["keyringId"] for r in st["ringLeases"]] == ["kr_1"]
    assert list(st["ringLeases"][0]) == ["currentGenerationId", "expiresAt", "keyringId", "keyringLabel",
                                         "leaseExpiresInSeconds", "leaseId", "state", "teamId", "teamName"]


def test_status_token_states(qvl, fake):
    user, token, team = sign_in(fake, qvl)
    st = status(qvl)
    assert (st["tokenStatus"], st["loggedIn"], st["lease"], st["nextStep"]) == ("valid", True, "locked", UNLOCK)
    assert st["server"] == fake.url and st["scope"] == "read" and st["teams"] == [team["id"]]

    fake.force("/api/cli/whoami", method="GET", status=401, body={"error": "unauthorized", "message": "Token revoked"})
    st = status(qvl)
    assert (st["tokenStatus"], st["loggedIn"], st["tokenErrorCode"], st["nextStep"]) == \
        ("rejected", False, "auth_required", LOGIN)

    set_server(qvl, "work", "http://127.0.0.1:%d" % closed_port())
    st = status(qvl)
    assert (st["tokenStatus"], st["loggedIn"], st["nextStep"]) == ("unverified", True, UNVERIFIED)
    assert st["tokenError"] and st["tokenErrorCode"]
    assert st["user"] is None and st["scope"] is None


def test_status_upgrade_required(qvl, fake):
    sign_in(fake, qvl)
    meta = {"apiVersion": 1, "minCliVersion": "9.0.0",
            "limits": {"maxFileBytes": 10485760, "maxAttachments": 20, "maxPayloadBytes": 67108864,
                       "maxLeaseSeconds": 28800, "defaultLeaseSeconds": 1800}}
    fake.force("/api/cli/meta", method="GET", status=200, body=meta)
    fake.force("/api/cli/whoami", method="GET", status=401, body={"error": "unauthorized", "message": "old"})
    st = status(qvl)
    assert (st["tokenStatus"], st["upgradeRequired"], st["loggedIn"], st["nextStep"]) == \
        ("upgrade_required", True, True, UPGRADE)

    fake.force("/api/cli/whoami", method="GET", status=426,
               body={"error": "cli_upgrade_required", "message": "Upgrade qvl"})
    st = status(qvl)
    assert (st["tokenStatus"], st["upgradeRequired"], st["nextStep"]) == ("upgrade_required", False, UPGRADE)


def test_status_lease_states(qvl, fake):
    user, token, _ = sign_in(fake, qvl)
    lease = store_lease(fake, qvl, user, token, raw=True)
    st = status(qvl)
    assert (st["lease"], st["nextStep"]) == ("raw_session_unavailable", RAW)
    assert st["leaseExpiresInSeconds"] > 500
    session = lease["leaseId"] + "." + base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode()
    st = status(qvl, env={"QVL_SESSION": session})
    assert (st["lease"], st["nextStep"]) == ("unlocked", None)

    os.remove(os.path.join(qvl.config_dir, "lease-work.json"))
    store_ring_lease(qvl, "kr_live", "rl_1", token)
    st = status(qvl)
    assert (st["lease"], st["nextStep"]) == ("locked", KEYRINGS)
    assert st["ringLeases"][0]["state"] == "unlocked" and st["ringLeases"][0]["keyringLabel"] == "Break glass"
    store_ring_lease(qvl, "kr_live", "rl_1", token, expires_at="2001-01-01T00:00:00Z")
    st = status(qvl)
    assert (st["ringLeases"][0]["state"], st["nextStep"]) == ("expired", UNLOCK)


FILES_LEFT = ("Some local files could not be deleted (see leaseFileError and exportWipeFailures); tell the user the "
              "listed paths may still hold key material or decrypted plaintext and must be removed by hand.")
NOT_REVOKED = ("The lease was deleted locally but the server could not revoke it; tell the user it stays valid on the "
               "server until it expires, and that they can revoke the CLI token in Account Security.")
RING_NOT_REVOKED = ("A team vault key lease was deleted locally but the server could not revoke it (see ringLeases); "
                    "tell the user it stays valid on the server until it expires, and that they can revoke the CLI "
                    "token in Account Security.")
EPOCH = ("The lock could not be recorded (see lockEpochError); tell the user that an unlock still waiting in another "
         "qvl process may save its lease, and to run `qvl lock` again once it finishes.")


def lock(qvl):
    report = drive(qvl, [call("lock", {"whatever": 1})])
    assert report["steps"][0]["ok"]["isError"] is False
    return structured(report["steps"][0])


def test_lock_revokes_and_reports(qvl, fake):
    user, token, _ = sign_in(fake, qvl)
    lease = store_lease(fake, qvl, user, token)
    out = lock(qvl)
    assert out == {"complete": True, "expiresAt": lease["expiresAt"], "hadLease": True, "leaseId": lease["leaseId"],
                   "serverRevoked": True}
    assert not os.path.exists(os.path.join(qvl.config_dir, "lease-work.json"))
    assert fake.state()["leases"][lease["leaseId"]]["revoked"]


def test_lock_warnings(qvl, fake):
    user, token, _ = sign_in(fake, qvl)
    lease = store_lease(fake, qvl, user, token)
    fake.force("/api/cli/leases/" + lease["leaseId"], method="DELETE", status=500,
               body={"error": "internal", "message": "down"})
    store_ring_lease(qvl, "kr_a", "rl_a", token, label="")
    store_ring_lease(qvl, "kr_b", "rl_b", token)
    out = lock(qvl)
    assert out["hadLease"] is True and out["serverRevoked"] is False and out["complete"] is False
    assert out["serverError"]
    assert [r["keyringId"] for r in out["ringLeases"]] == ["kr_a", "kr_b"]
    assert "keyringLabel" not in out["ringLeases"][0] and out["ringLeases"][1]["keyringLabel"] == "Break glass"
    assert out["warning"] == NOT_REVOKED + " " + RING_NOT_REVOKED


def test_lock_epoch_failure_alone(qvl, fake):
    sign_in(fake, qvl)
    os.makedirs(os.path.join(qvl.config_dir, "lock-epoch-work"))
    out = lock(qvl)
    assert out["lockEpochError"] and out["complete"] is False and out["hadLease"] is False
    assert out["warning"] == EPOCH
    assert FILES_LEFT not in out["warning"]
