"""The lease watcher of qvl mcp: exports of leases that end while the server
runs are wiped, whether the lease expired locally or the service ended it."""
import hashlib
import json
import os
import time

from conftest import wait_for
from lease_setup import sign_in, store_lease, write_json
from mcp_support import RawServer


def make_export(qvl, profile, lease_id):
    """An export directory of the lease with one file, and its record."""
    d = os.path.realpath(os.path.join(qvl.config_dir, "exports", lease_id))
    os.makedirs(d, mode=0o700)
    with open(os.path.join(d, "secret.txt"), "w") as f:
        f.write("plaintext")
    records = os.path.join(qvl.config_dir, "export-dirs", profile)
    os.makedirs(records, mode=0o700, exist_ok=True)
    digest = hashlib.sha256(d.encode()).hexdigest()[:16]
    with open(os.path.join(records, "%s.%s" % (lease_id, digest)), "w") as f:
        f.write(d)
    return d


def expire_soon(qvl, profile, seconds):
    path = os.path.join(qvl.config_dir, "lease-%s.json" % profile)
    with open(path) as f:
        rec = json.load(f)
    rec["expiresAt"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + seconds))
    write_json(path, rec)


def test_ended_leases_lose_their_exports_while_the_server_runs(qvl, fake):
    user, token, _ = sign_in(fake, qvl, profile="work")
    kept = store_lease(fake, qvl, user, token, profile="work")
    kept_dir = make_export(qvl, "work", kept["leaseId"])
    # A second profile whose lease ends locally in a few seconds: it sets the
    # first pause, and its export goes by reconciliation in that pass.
    short = store_lease(fake, qvl, user, token, profile="old")
    expire_soon(qvl, "old", 10)
    short_dir = make_export(qvl, "old", short["leaseId"])

    s = RawServer(qvl)
    s.initialize()
    assert s.request(1, "ping")["result"] == {}
    # The service ends the work lease; the first check round finds it gone.
    fake.control("lease", {"id": kept["leaseId"], "revoked": True})
    records = os.path.join(qvl.config_dir, "export-dirs")
    # A directory goes first, then its record.
    wait_for(lambda: not os.listdir(os.path.join(records, "work")) and not os.listdir(os.path.join(records, "old")),
             timeout=45, what="the exports to be wiped", proc=s.proc)
    assert not os.path.exists(kept_dir) and not os.path.exists(short_dir)
    checks = [r for r in fake.requests() if r["path"] == "/api/cli/leases/%s/status" % kept["leaseId"]]
    assert len(checks) == 1
    with open(os.path.join(qvl.config_dir, "lease-work.json")) as f:
        assert json.load(f).get("retired") is True
    rc, err = s.finish()
    assert rc == 0
    # Both in one pass and one line, unless a slow start let the short lease
    # end before the server's own first reconciliation took it.
    assert err.splitlines()[1:] in (["qvl mcp: wiped 2 export director(ies) of expired or retired leases"],
                                    ["qvl mcp: wiped 1 export director(ies) of expired or retired leases"])


def test_a_live_lease_keeps_its_exports(qvl, fake):
    user, token, _ = sign_in(fake, qvl, profile="work")
    lease = store_lease(fake, qvl, user, token, profile="work")
    d = make_export(qvl, "work", lease["leaseId"])
    short = store_lease(fake, qvl, user, token, profile="old")
    expire_soon(qvl, "old", 5)
    make_export(qvl, "old", short["leaseId"])
    fake.force("/api/cli/leases/%s/status" % lease["leaseId"], method="GET", status=500,
               body={"error": "internal", "message": "down"})
    s = RawServer(qvl)
    s.initialize()
    wait_for(lambda: any(r["path"].endswith("/status") for r in fake.requests()), timeout=45,
             what="the first status check")
    time.sleep(0.5)
    assert os.path.exists(os.path.join(d, "secret.txt"))
    rc, err = s.finish()
    assert rc == 0
