"""qvl lock: revocation on the service, local deletion, the lock epoch and the report."""
import fcntl
import json
import os
import signal

import pytest

from lease_setup import (finish, retire_lease_file, sign_in, store_lease, store_ring_lease, wait_for_request,
                         wait_listening)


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

    # A retired lease file is deleted by the clean-up before any command, so
    # there is nothing left to send.
    lease = store_lease(fake, qvl, user, token)
    retire_lease_file(qvl)
    fake.clear_log()
    r = qvl.run("lock")
    assert (r.rc, r.out) == (0, "Already locked.\n")
    assert fake.requests() == []
    assert not os.path.exists(os.path.join(qvl.config_dir, "lease-work.json"))


def test_a_lease_of_an_earlier_login_is_deleted_but_not_sent(qvl, fake):
    user, token, _ = sign_in(fake, qvl)
    store_lease(fake, qvl, user, token, fingerprint_of="qvl_earlier_login")
    fake.clear_log()
    r = qvl.run("lock")
    assert r.rc == 1
    assert r.out == "Locked locally: the lease file and its exports were deleted.\n"
    assert "the lease was created by a different CLI token, which this one cannot revoke" in r.err
    assert fake.requests() == []


# ---- interrupts ----------------------------------------------------------------------

def epoch(qvl):
    path = os.path.join(qvl.config_dir, "lock-epoch-work")
    return open(path).read().strip() if os.path.exists(path) else None


@pytest.mark.parametrize("command,sig,rc", [("lock", signal.SIGINT, 130), ("logout", signal.SIGTERM, 143)])
def test_interrupt_while_waiting_for_the_gate_changes_nothing(qvl, fake, command, sig, rc):
    user, token, _ = sign_in(fake, qvl)
    lease = store_lease(fake, qvl, user, token)
    before = (open(os.path.join(qvl.config_dir, "config.json")).read(), epoch(qvl))
    fake.clear_log()
    with open(os.path.join(qvl.config_dir, "lease-work.intent.lock"), "a+") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        proc = qvl.start(command)
        wait_listening(proc)
        proc.send_signal(sig)
        got, out, err = finish(proc)
    assert (got, out) == (rc, ""), err
    assert err == "Interrupted while waiting for another qvl process; nothing was changed.\n"
    with open(os.path.join(qvl.config_dir, "lease-work.json")) as f:
        assert json.load(f)["leaseId"] == lease["leaseId"]
    assert (open(os.path.join(qvl.config_dir, "config.json")).read(), epoch(qvl)) == before
    assert fake.requests() == []


@pytest.mark.parametrize("json_mode", [False, True])
def test_interrupt_during_revocation_keeps_the_local_lock(qvl, fake, json_mode):
    user, token, _ = sign_in(fake, qvl)
    lease = store_lease(fake, qvl, user, token)
    store_ring_lease(qvl, "kr_1", "rl_1", token, label="Break glass")
    path = "/api/cli/leases/" + lease["leaseId"]
    fake.force(path=path, method="DELETE", hold="revoke")
    proc = qvl.start(*(["--json"] if json_mode else []), "lock")
    wait_for_request(fake, "DELETE", path)
    proc.send_signal(signal.SIGINT)
    rc, out, err = finish(proc)
    assert rc == 130, err
    # The local half was done before the service was asked; nothing after the interrupt was sent.
    assert not os.path.exists(os.path.join(qvl.config_dir, "lease-work.json"))
    assert os.listdir(os.path.join(qvl.config_dir, "ring-leases", "work")) == []
    assert int(epoch(qvl)) >= 1
    assert not any(r["path"].startswith("/api/cli/ring-leases/") for r in fake.requests())
    if json_mode:
        doc = json.loads(out)
        assert err == "" and doc["complete"] is False
        assert doc["serverError"] == "the revocation was interrupted"
        assert doc["ringLeases"][0]["serverError"] == "the revocation was interrupted"
    else:
        assert out.splitlines() == [
            "Locked locally: the lease file and its exports were deleted.",
            'Locked the team vault key "Break glass" locally: its lease file was deleted.',
        ]
        assert err.startswith("The server could not revoke the lease (the revocation was interrupted); it stays "
                              "valid on the server until %s." % lease["expiresAt"])
