"""Signed-in profiles and stored leases for the end-to-end tests of lock,
status and logout. Lease files are written as `qvl unlock` writes them (the
same format and seal), with the lease created on the fake service. Also
qvl in the background, for interrupts and interleavings."""
import base64
import hashlib
import json
import os
import re
import select
import signal
import time
import urllib.request

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from conftest import wait_for

LEASE_AAD_TAG = "qvl-lease-v1"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def fingerprint(token):
    return hashlib.sha256(token.encode()).hexdigest()[:16]


def sign_in(fake, qvl, profile="work", scope="read"):
    """A user, a token and a team on the fake; config.json holding that login."""
    user, token, team = fake.signed_in(scope=scope)
    os.makedirs(qvl.config_dir, exist_ok=True)
    entry = {"server": fake.url, "userId": user["id"], "email": user["email"], "tokenId": "tok_1", "scope": scope,
             "teamIds": [team["id"]], "token": token, "expiresAt": "2099-01-01T00:00:00Z"}
    with open(os.path.join(qvl.config_dir, "config.json"), "w") as f:
        json.dump({"version": 1, "currentProfile": profile, "profiles": {profile: entry}}, f)
    return user, token, team


def api_post(fake, token, path, body):
    req = urllib.request.Request(fake.http_url + "/api/" + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json", "Authorization": "Bearer " + token})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=30) as resp:
        return json.loads(resp.read().decode())


def lease_key(fake, lease, local_key):
    """The key that seals a lease file: the service's share and the local key."""
    share = base64.urlsafe_b64decode(fake.state()["leases"][lease["leaseId"]]["share"] + "==")
    aad = "|".join([LEASE_AAD_TAG, lease["server"], lease["leaseId"], lease["userId"], lease["identityId"]]).encode()
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=share, info=aad).derive(local_key), aad


def open_lease(fake, lease, local_key):
    """The identity sealed in a lease file, as a reveal opens it."""
    key, aad = lease_key(fake, lease, local_key)
    nonce = base64.urlsafe_b64decode(lease["iv"] + "==")
    return AESGCM(key).decrypt(nonce, base64.urlsafe_b64decode(lease["ciphertext"] + "=="), aad).decode()


def store_lease(fake, qvl, user, token, profile="work", ttl=600, raw=False, fingerprint_of=None, local=None):
    """A lease created on the service and its file; returns the file's record.
    `local` is the local key (random by default; a raw lease's file leaves it out)."""
    ident = fake.add_identity(user["id"])
    created = api_post(fake, token, "cli/leases", {"identityId": ident["id"], "ttlSeconds": ttl})
    local = local or os.urandom(32)
    lease = {"version": 1, "leaseId": created["leaseId"], "server": fake.url, "userId": user["id"],
             "identityId": ident["id"], "publicKey": ident["publicKey"], "expiresAt": created["expiresAt"]}
    key, aad = lease_key(fake, lease, local)
    nonce = os.urandom(12)
    lease.update(iv=b64url(nonce), ciphertext=b64url(AESGCM(key).encrypt(nonce, ident["rawIdentity"].encode(), aad)))
    if not raw:
        lease["localKey"] = b64url(local)
    lease["tokenFingerprint"] = fingerprint(fingerprint_of or token)
    write_json(os.path.join(qvl.config_dir, "lease-%s.json" % profile), lease)
    return lease


def store_ring_lease(qvl, keyring_id, lease_id, token, label="Break glass", team_name="Ops", profile="work",
                     expires_at="2099-01-01T00:00:00Z", retired=False, team_id="team_x"):
    d = os.path.join(qvl.config_dir, "ring-leases", profile)
    os.makedirs(d, exist_ok=True)
    rec = {"version": 1, "leaseId": lease_id, "server": "https://x.example", "userId": "u", "teamId": team_id,
           "teamName": team_name, "keyringId": keyring_id, "keyringLabel": label, "currentGenerationId": "g1",
           "personalIdentityId": "i1", "tokenFingerprint": fingerprint(token), "expiresAt": expires_at,
           "localKey": b64url(os.urandom(32)), "generations": []}
    if retired:
        rec["retired"] = True
    write_json(os.path.join(d, keyring_id + ".json"), rec)
    return rec


def write_json(path, value):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(json.dumps(value, indent=2))


def expire_lease_file(qvl, profile="work"):
    """Moves the lease file's expiry into the past, as the clock would."""
    path = os.path.join(qvl.config_dir, "lease-%s.json" % profile)
    with open(path) as f:
        rec = json.load(f)
    rec["expiresAt"] = "2000-01-01T00:00:00Z"
    write_json(path, rec)
    return path


def retire_lease_file(qvl, profile="work"):
    """Turns the lease file into a tombstone, as a reveal does after a 410."""
    path = os.path.join(qvl.config_dir, "lease-%s.json" % profile)
    with open(path) as f:
        rec = json.load(f)
    rec.update(iv="", ciphertext="", retired=True)
    rec.pop("localKey", None)
    write_json(path, rec)


# ---- qvl in the background ---------------------------------------------------------

def finish(proc, timeout=30):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out.decode(), err.decode()


def read_link(proc, timeout=20):
    """The recipient in the approval link that qvl prints on stderr."""
    deadline = time.time() + timeout
    seen = b""
    fd = proc.stderr.fileno()
    while time.time() < deadline:
        r, _, _ = select.select([fd], [], [], 0.1)
        if r:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            seen += chunk
            m = re.search(rb"/cli/unlock/([A-Za-z0-9]{22})#key=(age1[a-z0-9]+)", seen)
            if m and b"Waiting for approval" in seen:
                return m.group(1).decode(), m.group(2).decode(), seen.decode()
    raise AssertionError("no approval link: %r" % seen)


def wait_for_request(fake, method, path):
    """Until the fake has received (and, when held, is holding) that request."""
    wait_for(lambda: any(r["method"] == method and r["path"] == path for r in fake.requests()),
             what="%s %s" % (method, path))


def wait_listening(proc):
    """Until the process catches SIGINT instead of dying of it."""
    def catches():
        with open("/proc/%d/status" % proc.pid) as f:
            caught = next(l for l in f if l.startswith("SigCgt:")).split()[1]
        return int(caught, 16) & (1 << (signal.SIGINT - 1))
    wait_for(catches, what="an interrupt listener")


def wait_opened(proc, path):
    """Until the process has the file open: with its lock held by the test,
    the process is then in the wait for it."""
    ino = os.stat(path).st_ino

    def opened():
        fds = "/proc/%d/fd" % proc.pid
        for fd in os.listdir(fds):
            try:
                if os.stat(os.path.join(fds, fd)).st_ino == ino:
                    return True
            except FileNotFoundError:  # closed meanwhile
                pass
        return False
    wait_for(opened, what="%s to be opened" % path, proc=proc)


def wait_locked(proc, path):
    """Until the process holds an exclusive flock on the file (/proc/locks)."""
    def locked():
        try:
            ino = os.stat(path).st_ino
        except FileNotFoundError:  # not made yet
            return False
        with open("/proc/locks") as f:
            for line in f:
                # "1: FLOCK  ADVISORY  WRITE 4242 00:2a:1234 0 EOF"; waiters have "->" before FLOCK.
                fields = line.split()
                if fields[1:4] == ["FLOCK", "ADVISORY", "WRITE"] and int(fields[4]) == proc.pid \
                        and int(fields[5].rsplit(":", 1)[1]) == ino:
                    return True
        return False
    wait_for(locked, what="a lock on " + path, proc=proc)


def login_again(fake, qvl, user, profile="work"):
    """A real `qvl login` of the profile, approved on the fake; returns (rc, out, err)."""
    proc = qvl.start("--profile", profile, "login", "--server", fake.url, "--no-browser")
    code = wait_for(lambda: next((d["userCode"] for d in fake.state()["devices"].values()
                                  if d["state"] == "pending"), None), what="a device authorization")
    fake.approve_device(user["id"], user_code=code)
    return finish(proc)
