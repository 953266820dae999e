"""Signed-in profiles and stored leases for the end-to-end tests of lock,
status and logout. Lease files are written as `qvl unlock` writes them (the
same format and seal), with the lease created on the fake service."""
import base64
import hashlib
import json
import os
import urllib.request

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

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
    req = urllib.request.Request(fake.url + "/api/" + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json", "Authorization": "Bearer " + token})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=30) as resp:
        return json.loads(resp.read().decode())


def store_lease(fake, qvl, user, token, profile="work", ttl=600, raw=False, fingerprint_of=None):
    """A lease created on the service and its file; returns the file's record."""
    ident = fake.add_identity(user["id"])
    created = api_post(fake, token, "cli/leases", {"identityId": ident["id"], "ttlSeconds": ttl})
    share = base64.urlsafe_b64decode(created["share"] + "==")
    local = os.urandom(32)
    aad = "|".join([LEASE_AAD_TAG, fake.url, created["leaseId"], user["id"], ident["id"]]).encode()
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=share, info=aad).derive(local)
    nonce = os.urandom(12)
    sealed = AESGCM(key).encrypt(nonce, ident["rawIdentity"].encode(), aad)
    lease = {"version": 1, "leaseId": created["leaseId"], "server": fake.url, "userId": user["id"],
             "identityId": ident["id"], "publicKey": ident["publicKey"], "iv": b64url(nonce),
             "ciphertext": b64url(sealed), "expiresAt": created["expiresAt"]}
    if not raw:
        lease["localKey"] = b64url(local)
    lease["tokenFingerprint"] = fingerprint(fingerprint_of or token)
    write_json(os.path.join(qvl.config_dir, "lease-%s.json" % profile), lease)
    return lease


def store_ring_lease(qvl, keyring_id, lease_id, token, label="Break glass", team_name="Ops", profile="work",
                     expires_at="2099-01-01T00:00:00Z", retired=False):
    d = os.path.join(qvl.config_dir, "ring-leases", profile)
    os.makedirs(d, exist_ok=True)
    rec = {"version": 1, "leaseId": lease_id, "server": "https://x.example", "userId": "u", "teamId": "team_x",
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


def retire_lease_file(qvl, profile="work"):
    """Turns the lease file into a tombstone, as a reveal does after a 410."""
    path = os.path.join(qvl.config_dir, "lease-%s.json" % profile)
    with open(path) as f:
        rec = json.load(f)
    rec.update(iv="", ciphertext="", retired=True)
    rec.pop("localKey", None)
    write_json(path, rec)
