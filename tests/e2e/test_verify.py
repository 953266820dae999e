"""qvl verify: the content commitment checked with the unlocked vault, against
content sealed by the reference age on the fake service."""
import json
import os

import pytest

from lease_setup import finish, sign_in, store_lease, wait_for_request

SECRET = "correct horse battery staple"
ATTACHMENTS = [{"name": "key.pem", "type": "application/x-pem-file", "text": "-----BEGIN KEY-----\nzz\n"},
               {"name": "blob.bin", "type": "", "base64": "AAEC/w=="}]
UNVERIFIED = "This asset has no content commitment; integrity cannot be verified."


@pytest.fixture
def unlocked(qvl, fake):
    """A signed-in, unlocked profile; returns a function that seeds a sealed asset."""
    user, token, team = sign_in(fake, qvl)
    store_lease(fake, qvl, user, token)

    def seed(name="Database", **seal):
        seal.setdefault("secret", SECRET)
        seal.setdefault("attachments", ATTACHMENTS)
        return fake.add_asset(team["id"], user["id"], name, seal=seal)
    seed.user = user
    seed.team = team
    return seed


def data_files(root):
    """The files of the configuration directory, without the lease gate's lock files."""
    return sorted(n for n in os.listdir(root) if not n.endswith(".lock"))


def files_holding(root, text):
    hits = []
    for d, _, names in os.walk(root):
        for n in names:
            with open(os.path.join(d, n), "rb") as f:
                if text.encode() in f.read():
                    hits.append(n)
    return hits


def test_matching_content_in_both_forms(qvl, fake, unlocked):
    asset = unlocked()
    before = data_files(qvl.config_dir)
    r = qvl.run("verify", "database")
    assert (r.rc, r.out, r.err) == (0, "Content commitment verified; no plaintext was printed.\n", ""), r
    r = qvl.run("--json", "verify", asset["id"])
    assert r.rc == 0, r
    assert json.loads(r.out) == {"assetId": asset["id"], "payloadVersion": 2, "verified": True}
    # Nothing of the content is printed or written.
    assert data_files(qvl.config_dir) == before
    assert files_holding(qvl.config_dir, SECRET) == []
    assert SECRET not in r.out + r.err


def test_secret_only_and_attachments_only(qvl, fake, unlocked):
    unlocked("Only secret", attachments=[])
    unlocked("Only files", secret=None)
    for ref in ("only secret", "only files"):
        r = qvl.run("verify", ref)
        assert r.rc == 0, r


def test_content_without_a_commitment_is_unverified(qvl, fake, unlocked):
    unlocked(integrity=False)
    r = qvl.run("verify", "Database")
    assert (r.rc, r.out, r.err) == (1, "", "error: " + UNVERIFIED + "\n"), r
    r = qvl.run("--json", "verify", "Database")
    assert r.rc == 1, r
    err = json.loads(r.out)["error"]
    assert (err["code"], err["message"], err["exitCode"]) == ("unverified", UNVERIFIED, 1)


def test_tampered_content(qvl, fake, unlocked):
    unlocked(tamper=True)
    r = qvl.run("--json", "verify", "Database")
    assert r.rc == 1, r
    err = json.loads(r.out)["error"]
    assert err["code"] == "tampered"
    assert err["message"].startswith("This asset\u2019s content does not match what its Custodian saved.")
    assert SECRET not in r.out + r.err


def test_locked_vault_never_fetches_the_content(qvl, fake):
    user, token, team = sign_in(fake, qvl)
    fake.add_identity(user["id"])
    asset = fake.add_asset(team["id"], user["id"], "Database", seal={"secret": SECRET, "integrity": False})
    fake.clear_log()
    r = qvl.run("--json", "verify", "Database")
    assert r.rc == 4, r
    assert json.loads(r.out)["error"]["code"] == "locked"
    assert not any(q["path"].endswith(asset["id"] + "/secret") for q in fake.requests())


def test_asset_the_caller_cannot_view(qvl, fake, unlocked):
    unlocked()
    asset = fake.add_asset(unlocked.team["id"], unlocked.user["id"], "Blocked", seal={"secret": SECRET},
                           viewerAccess={unlocked.user["id"]: {"role": "successor", "canView": False}})
    fake.clear_log()
    r = qvl.run("verify", "blocked")
    assert (r.rc, r.out) == (5, ""), r
    assert r.err.startswith("error: You cannot view this asset's secret.\n")
    # No lease was opened.
    assert not any(q["path"].startswith("/api/cli/leases/") for q in fake.requests())
    assert not any(q["path"].endswith(asset["id"] + "/secret") for q in fake.requests())


def test_lock_between_the_fetch_and_the_check(qvl, fake, unlocked):
    asset = unlocked()
    path = "/api/teams/%s/posts/%s/secret" % (unlocked.team["id"], asset["id"])
    fake.force(path=path, hold="secret", passthrough=True)
    proc = qvl.start("--json", "verify", "Database")
    wait_for_request(fake, "GET", path)
    r = qvl.run("lock")
    assert r.rc == 0, r
    fake.release("secret")
    rc, out, _ = finish(proc)
    assert rc == 4, out
    assert json.loads(out)["error"]["code"] == "locked"
