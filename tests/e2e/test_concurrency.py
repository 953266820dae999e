"""Many qvl processes on one profile at once against the fake service:
unlocks, locks, status checks and reveals of profile "work" while other
profiles log in. Afterwards config.json holds every profile that was saved,
no state file is torn, and every process ended with a documented exit code."""
import json
import os
import subprocess
import threading
import time

from conftest import QVL_BIN
from lease_setup import sign_in
from state_audit import audit, entries, stamp, temp_leftovers

PASSPHRASE = "correct horse"
LOGINS = 10


def approve_devices(fake, user_id, stop):
    """Approves every pending device authorization until stopped."""
    approved = set()
    while not stop.is_set():
        for dev in list(fake.state()["devices"].values()):
            if dev["state"] == "pending" and dev["userCode"] not in approved:
                fake.approve_device(user_id, user_code=dev["userCode"])
                approved.add(dev["userCode"])
        time.sleep(0.05)


def error_code(out):
    try:
        return json.loads(out)["error"]["code"]
    except (ValueError, KeyError, TypeError):
        return None


def test_many_processes_on_one_profile(qvl, fake):
    user, token, team = sign_in(fake, qvl)
    fake.add_identity(user["id"], passphrase=PASSPHRASE, asMethod=True)
    asset = fake.add_asset(team["id"], user["id"], "Prod DB", seal={"secret": "s3cret"})
    assert qvl.run("unlock", "--passphrase-stdin", input=PASSPHRASE.encode()).rc == 0

    jobs = []
    for i in range(12):
        jobs.append(("unlock", ["--json", "--profile", "work", "unlock", "--passphrase-stdin"], PASSPHRASE.encode()))
    for i in range(10):
        jobs.append(("lock", ["--json", "--profile", "work", "lock"], None))
        jobs.append(("status", ["--json", "--profile", "work", "status"], None))
        jobs.append(("reveal", ["--json", "--profile", "work", "secret", "--raw", asset["id"]], None))
    for i in range(LOGINS):
        jobs.append(("login", ["--json", "--profile", "p%d" % i, "login", "--server", fake.url, "--no-browser"], None))
    # Interleaved, so every kind runs beside every other.
    jobs = jobs[::2] + jobs[1::2]
    assert len(jobs) >= 50

    stamps = stamp(qvl.config_dir)
    stop = threading.Event()
    approver = threading.Thread(target=approve_devices, args=(fake, user["id"], stop), daemon=True)
    approver.start()
    procs = []
    try:
        for kind, args, data in jobs:
            p = subprocess.Popen([QVL_BIN, *args], stdin=subprocess.PIPE if data else subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=qvl.environ())
            if data:
                p.stdin.write(data)
                p.stdin.close()
                p.stdin = None
            procs.append((kind, p))
        results = []
        for kind, p in procs:
            out, err = p.communicate(timeout=90)
            results.append((kind, p.returncode, out.decode(), err.decode()))
    finally:
        stop.set()
        approver.join(timeout=5)
        for _, p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()

    # What each kind may end with when others change the lease under it.
    allowed = {
        "unlock": {None, "unlock_superseded_by_lock"},
        "lock": {None},
        "status": {None},
        "login": {None},
        "reveal": {None, "locked", "lease_expired", "vault_busy"},
    }
    for kind, rc, out, err in results:
        code = None if rc == 0 else error_code(out)
        assert rc in (0, 1, 2, 3, 4, 5, 6, 130), (kind, rc, err)
        assert code in allowed[kind], (kind, rc, out, err)
        if kind == "reveal" and rc == 0:
            assert json.loads(out)["secret"] == "s3cret"

    with open(os.path.join(qvl.config_dir, "config.json")) as f:
        config = json.load(f)
    assert set(config["profiles"]) == {"work"} | {"p%d" % i for i in range(LOGINS)}
    for path in entries(qvl.config_dir):
        if path.endswith(".json") and os.path.isfile(path):
            with open(path) as f:
                json.load(f)
    assert not temp_leftovers(qvl.config_dir)
    audit(qvl.config_dir, stamps)
    # And the profile still works both ways.
    assert qvl.run("--profile", "work", "unlock", "--passphrase-stdin", input=PASSPHRASE.encode()).rc == 0
    assert qvl.run("--profile", "work", "lock").rc == 0
