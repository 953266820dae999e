"""SIGKILL in the middle of `login`, `unlock` and `lock`. The test-only
QVL_TEST_PAUSE_AT=N stops qvl at its Nth state-file step (before and after
each atomic replace, before each removal); the test kills it there, for
every step the command takes. Afterwards each state file is the old or the
new version, readable and 0600, later commands work, and the next run of
the same command leaves no temporary file behind. After a killed `unlock` or
`login`, `lock` revokes every lease that a file left behind names, or says
that it cannot (a lease of the login that the killed `login` replaced)."""
import json
import os
import shutil
import subprocess

import pytest

from conftest import QVL_BIN, Qvl, wait_for
from lease_setup import expire_lease_file, sign_in
from reveal_setup import Vault
from state_audit import audit, entries, stamp, temp_leftovers

PASSPHRASE = "correct horse"


def is_stopped(proc):
    with open("/proc/%d/stat" % proc.pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"


def run_to_step(qvl, args, step, input=None, during=None):
    """Runs qvl until it stops at the step (then kills it: None) or ends (its exit code)."""
    proc = subprocess.Popen([QVL_BIN, *args], stdin=subprocess.PIPE if input else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=qvl.environ({"QVL_TEST_PAUSE_AT": str(step)}))
    if input:
        proc.stdin.write(input)
        proc.stdin.close()
        proc.stdin = None
    if during:
        during(proc)
    wait_for(lambda: proc.poll() is not None or is_stopped(proc), timeout=30, what="qvl to stop or end")
    if proc.poll() is None:
        proc.kill()
        proc.communicate()
        return None
    out, err = proc.communicate()
    assert proc.returncode == 0, err
    return 0


def state_files(config_dir):
    return sorted(p for p in entries(config_dir) if p.endswith(".json") and os.path.isfile(p))


def check_after_kill(qvl, before, stamps):
    """Every state file whole, private and readable; qvl reads them all."""
    for path in state_files(qvl.config_dir):
        with open(path, "rb") as f:
            data = f.read()
        if before.get(path) != data:
            json.loads(data)  # the new version, whole
    audit(qvl.config_dir, stamps)
    status = qvl.run("--json", "status")
    assert status.rc == 0, status
    return json.loads(status.out)


def snapshot(config_dir):
    out = {}
    for path in state_files(config_dir):
        with open(path, "rb") as f:
            out[path] = f.read()
    return out


def kill_at_every_step(tmp_path, prepare, args, input=None, during=None, check=None):
    """Kills the command at step 1, 2, ... on a fresh prepared profile each
    time, until a run passes its last step; returns the number of steps."""
    for step in range(1, 40):
        qvl = Qvl(tmp_path / ("step-%d" % step))
        prepare(qvl)
        before = snapshot(qvl.config_dir)
        stamps = stamp(qvl.config_dir)
        if run_to_step(qvl, args, step, input=input, during=during(qvl) if during else None) == 0:
            assert not temp_leftovers(qvl.config_dir)
            return step - 1
        status = check_after_kill(qvl, before, stamps)
        if check:
            check(qvl, status)
        # The same command again, to its end, clears what the killed one left.
        assert run_to_step(qvl, args, 0, input=input, during=during(qvl) if during else None) == 0
        assert not temp_leftovers(qvl.config_dir), temp_leftovers(qvl.config_dir)
        audit(qvl.config_dir, stamps)
    raise AssertionError("the command never ran to its end")


def signed_in(fake, qvl, unlocked):
    user, token, team = sign_in(fake, qvl)
    fake.add_identity(user["id"], passphrase=PASSPHRASE, asMethod=True)
    if unlocked:
        r = qvl.run("unlock", "--passphrase-stdin", input=PASSPHRASE.encode())
        assert r.rc == 0, r
    return user


def lease_state(status):
    return status["lease"]["state"]


def lock_revokes_what_was_left(fake, qvl, replaced_login=False):
    """Locks a copy of what the kill left (the original stays for the rerun)
    and checks that every lease a lease file or its temporary names is revoked
    on the service; returns those leases. With `replaced_login`, a lease of
    the replaced login may stay: a login killed after it stored the new token
    and before it removed the lease file leaves a lease that the new token
    cannot revoke (the replaced login is retired only after the new one is
    stored), and lock must say so."""
    copy = Qvl(qvl.config_dir + "-locked")
    shutil.copytree(qvl.config_dir, copy.config_dir, symlinks=True)
    named = set()
    for name in os.listdir(copy.config_dir):
        if name.startswith(("lease-", ".lease-")) and name.endswith((".json", ".tmp")):
            with open(os.path.join(copy.config_dir, name)) as f:
                named.add(json.load(f)["leaseId"])
    r = copy.run("lock")
    leases = fake.state()["leases"]
    live = [i for i in named if not leases[i]["revoked"]]
    if replaced_login and live:
        assert r.rc == 1 and "the lease was created by a different CLI token" in r.err, r
    else:
        assert r.rc == 0, r
        assert live == [], named
    return named


def test_kill_during_unlock(tmp_path, fake):
    named = set()

    def check(qvl, status):
        assert lease_state(status) in ("locked", "unlocked")
        named.update(lock_revokes_what_was_left(fake, qvl))

    steps = kill_at_every_step(
        tmp_path, lambda qvl: signed_in(fake, qvl, unlocked=False),
        ["unlock", "--passphrase-stdin"], input=PASSPHRASE.encode(), check=check)
    assert steps >= 2
    assert named, "no step left a lease file"


def test_kill_during_lock(tmp_path, fake):
    def check(qvl, status):
        assert lease_state(status) in ("locked", "unlocked")
    steps = kill_at_every_step(tmp_path, lambda qvl: signed_in(fake, qvl, unlocked=True), ["lock"], check=check)
    assert steps >= 1


def test_kill_during_login(tmp_path, fake):
    """A second login over an unlocked profile: the new token, the removed lease."""
    users = {}
    named = set()

    def prepare(qvl):
        users[qvl.config_dir] = signed_in(fake, qvl, unlocked=True)

    def approve(qvl):
        def go(proc):
            def pending():
                return any(d["state"] == "pending" for d in fake.state()["devices"].values())
            wait_for(lambda: pending() or proc.poll() is not None or is_stopped(proc), what="a device authorization")
            if pending():
                fake.approve_device(users[qvl.config_dir]["id"])
        return go

    def check(qvl, status):
        with open(os.path.join(qvl.config_dir, "config.json")) as f:
            profile = json.load(f)["profiles"]["work"]
        assert set(profile) == {"server", "userId", "email", "tokenId", "scope", "teamIds", "token", "expiresAt"}
        assert status["loggedIn"] is True
        named.update(lock_revokes_what_was_left(fake, qvl, replaced_login=True))

    steps = kill_at_every_step(tmp_path, prepare, ["--profile", "work", "login", "--server", fake.url,
                                                   "--no-browser"], during=approve, check=check)
    assert steps >= 3
    assert named, "no step left a lease file"


def export_leftovers(config_dir):
    """What an export may leave: files and directories below exports/ and export-dirs/."""
    found = []
    for top in ("exports", "export-dirs"):
        for root, dirs, files in os.walk(os.path.join(config_dir, top)):
            found += [os.path.join(root, n) for n in files + dirs if n != "work" or root != os.path.join(
                config_dir, "export-dirs")]
    return found


@pytest.mark.parametrize("clean_up", ["lock", "reconciliation"])
def test_kill_during_an_export(tmp_path, fake, clean_up):
    """A managed export killed at each step: nothing it left outlives the next
    `lock`, or the next command's reconciliation once its lease has ended."""
    temp_seen = False
    for step in range(1, 40):
        qvl = Qvl(tmp_path / ("step-%d" % step))
        vault = Vault(fake, qvl)
        asset = vault.asset(secret="s3cret")
        if run_to_step(qvl, ["secret", "--export", asset["id"]], step) == 0:
            break
        temp_seen = temp_seen or bool(temp_leftovers(qvl.config_dir))
        if clean_up == "lock":
            r = qvl.run("lock")
            assert r.rc == 0, r
        else:
            expire_lease_file(qvl)
            qvl.run("teams")
        assert (temp_leftovers(qvl.config_dir), export_leftovers(qvl.config_dir)) == ([], []), step
    else:
        raise AssertionError("the export never ran to its end")
    assert temp_seen, "no step left a temporary file"
