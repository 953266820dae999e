"""qvl lock: revocation on the service, local deletion, the lock epoch and the report."""
import json
import os

from lease_setup import retire_lease_file, sign_in, store_lease, store_ring_lease


def test_nothing_stored_is_already_locked(qvl, fake):
    sign_in(fake, qvl)
    r = qvl.run("lock")
    assert (r.rc, r.out, r.err) == (0, "Already locked.\n", "")
    r = qvl.run("--json", "lock")
    assert r.rc == 0
    assert json.loads(r.out) == {"hadLease": False, "serverRevoked": False, "leaseId": None, "expiresAt": None,
                                 "complete": True}


def test_lock_revokes_deletes_and_bumps_the_epoch(qvl, fake):
    user, token, _ = sign_in(fake, qvl)
    lease = store_lease(fake, qvl, user, token)
    store_ring_lease(qvl, "kr_1", "rl_1", token, label="Break glass")
    fake.clear_log()
    r = qvl.run("lock", env={"QVL_SESSION": ""})
    assert r.rc == 1, r
    assert r.out.splitlines() == [
        "Locked. The lease was revoked and deleted, and its exports were wiped.",
        'Locked the team vault key "Break glass" locally: its lease file was deleted.',
    ]
    # The keyring lease is unknown to the service, so its revocation is not confirmed.
    assert r.err.startswith("You can now `unset QVL_SESSION`.\nerror: Revocation of the team vault key lease for "
                            '"Break glass" could not be confirmed (')
    assert fake.state()["leases"][lease["leaseId"]]["revoked"] is True
    assert not os.path.exists(os.path.join(qvl.config_dir, "lease-work.json"))
    assert os.listdir(os.path.join(qvl.config_dir, "ring-leases", "work")) == []
    with open(os.path.join(qvl.config_dir, "lock-epoch-work")) as f:
        assert int(f.read().strip()) >= 1
    paths = [(q["method"], q["path"]) for q in fake.requests()]
    assert ("DELETE", "/api/cli/leases/" + lease["leaseId"]) in paths
    assert ("DELETE", "/api/cli/ring-leases/rl_1") in paths


def test_json_report_of_a_partial_lock(qvl, fake):
    user, token, _ = sign_in(fake, qvl)
    lease = store_lease(fake, qvl, user, token)
    store_ring_lease(qvl, "kr_a", "rl_a", "qvl_other_token", label="")
    fake.force(path="/api/cli/leases/" + lease["leaseId"], method="DELETE", status=500,
               body={"statusCode": 500, "message": "boom"})
    r = qvl.run("--json", "lock")
    assert r.rc == 1 and r.err == "", r
    doc = json.loads(r.out)
    assert list(doc) == ["hadLease", "serverRevoked", "leaseId", "expiresAt", "serverError", "ringLeases", "complete"]
    assert doc["hadLease"] is True and doc["serverRevoked"] is False and doc["complete"] is False
    assert doc["leaseId"] == lease["leaseId"] and doc["expiresAt"] == lease["expiresAt"]
    assert doc["ringLeases"] == [{"leaseId": "rl_a", "keyringId": "kr_a", "serverRevoked": False,
                                  "serverError": "the keyring lease was created by a different CLI token, "
                                                 "which this one cannot revoke"}]


def test_unreachable_service_locks_locally(qvl, fake):
    user, token, _ = sign_in(fake, qvl)
    lease = store_lease(fake, qvl, user, token)
    fake.force(path="/api/cli/leases/" + lease["leaseId"], method="DELETE", close=True)
    r = qvl.run("lock")
    assert r.rc == 1
    assert r.out == "Locked locally: the lease file and its exports were deleted.\n"
    assert r.err.startswith("error: The server could not revoke the lease (")
    assert ("); it stays valid on the server until %s. If this device may be compromised, revoke the CLI token "
            "in Account Security.\n" % lease["expiresAt"]) in r.err


def test_service_410_counts_as_revoked_and_a_retired_file_is_not_sent(qvl, fake):
    user, token, _ = sign_in(fake, qvl)
    lease = store_lease(fake, qvl, user, token)
    fake.control("lease", {"id": lease["leaseId"], "revoked": True})
    fake.force(path="/api/cli/leases/" + lease["leaseId"], method="DELETE", status=410,
               body={"statusCode": 410, "message": "gone"})
    r = qvl.run("--json", "lock")
    assert r.rc == 0 and json.loads(r.out)["serverRevoked"] is True

    lease = store_lease(fake, qvl, user, token)
    retire_lease_file(qvl)
    fake.clear_log()
    r = qvl.run("lock")
    assert (r.rc, r.out) == (0, "Locked. The lease was revoked and deleted, and its exports were wiped.\n")
    assert fake.requests() == []


def test_a_lease_of_an_earlier_login_is_deleted_but_not_sent(qvl, fake):
    user, token, _ = sign_in(fake, qvl)
    store_lease(fake, qvl, user, token, fingerprint_of="qvl_earlier_login")
    fake.clear_log()
    r = qvl.run("lock")
    assert r.rc == 1
    assert r.out == "Locked locally: the lease file and its exports were deleted.\n"
    assert "the lease was created by a different CLI token, which this one cannot revoke" in r.err
    assert fake.requests() == []
