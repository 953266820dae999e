#!/usr/bin/python3
"""A stateful fake of the Quorvel service API, for tests only.

Run: /usr/bin/python3 fake_service.py --port 0
The first line on stdout is a JSON object {"port": N, "proxyPort": M}: the
service on http://127.0.0.1:N and a small HTTP proxy (plain and CONNECT) on
127.0.0.1:M that logs what passes through it. With --tls also "tlsPort"
(a self-signed certificate no trust store accepts); with --trusted-tls DIR
also "trustedTlsPort", whose certificate is signed by a CA written to
DIR/ca.pem and DIR/certs/ (the layouts of OpenSSL's default file and
directory, which SSL_CERT_FILE and SSL_CERT_DIR name).

The service API lives under /api exactly as the real one; the control API
for tests lives under /_control (see fake_client.py for the calls).
"""
import argparse
import base64
import copy
import datetime
import hashlib
import json
import os
import re
import secrets
import select
import shutil
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CLI_VERSION_HEADER = "x-qvl-cli-version"
TOKEN_PREFIX = "qvl_"
# The host name its TLS certificate gives the service besides localhost (tests/e2e/named_host.py).
SERVICE_NAME = "service.quorvel.test"
STOPPING = threading.Event()


def iso(ts):
    """RFC 3339 in UTC with milliseconds, as the web app writes it."""
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.") + \
        "%03dZ" % int((ts % 1) * 1000)


def new_id(prefix):
    return prefix + "_" + secrets.token_hex(8)


def share32():
    return base64.urlsafe_b64encode(secrets.token_bytes(32)).rstrip(b"=").decode()


def age_encrypt(recipients, plaintext):
    """ASCII-armored age ciphertext made by the reference age command."""
    if isinstance(plaintext, str):
        plaintext = plaintext.encode()
    args = ["age", "-a"]
    for r in recipients:
        args += ["-r", r]
    out = subprocess.run(args, input=plaintext, capture_output=True, check=True)
    return out.stdout.decode()


def age_decrypt(raw_identity, armored):
    """Plaintext bytes, or None when this identity cannot open the ciphertext (reference age)."""
    with tempfile.NamedTemporaryFile("w", suffix=".key") as f:
        f.write(raw_identity + "\n")
        f.flush()
        out = subprocess.run(["age", "-d", "-i", f.name], input=armored.encode(), capture_output=True)
    return out.stdout if out.returncode == 0 else None


def age_keygen():
    """(secret key string, recipient string) from the reference age-keygen."""
    out = subprocess.run(["age-keygen"], capture_output=True, check=True).stdout.decode()
    secret = next(line for line in out.splitlines() if line.startswith("AGE-SECRET-KEY-"))
    public = subprocess.run(["age-keygen", "-y"], input=secret.encode(), capture_output=True,
                            check=True).stdout.decode().strip()
    return secret, public


class ApiError(Exception):
    def __init__(self, status, code=None, message=None, data=None):
        super().__init__(message or code or str(status))
        self.status = status
        self.code = code
        self.message = message
        self.data = data or {}

    def body(self):
        data = dict(self.data)
        if self.code is not None:
            data.setdefault("code", self.code)
        out = {"statusCode": self.status, "statusMessage": self.message or self.code or "Error"}
        if self.message:
            out["message"] = self.message
        if data:
            out["data"] = data
        return out


class State:
    """Everything the fake service knows. Guarded by one lock."""

    def __init__(self):
        self.lock = threading.RLock()
        self.reset()

    def reset(self):
        self.users = {}            # id -> {id, email, name}
        self.tokens = {}           # token text -> {id, userId, scope, teamIds, name, expiresAt, revoked}
        self.teams = {}            # id -> {id, name, slug, members: {userId: role}}
        self.identities = {}       # userId -> identity record (+ rawIdentity, test side only)
        self.keyrings = {}         # id -> {id, teamId, label, kind, generations: [{id, publicKey, rawIdentity, current}]}
        self.assets = {}           # id -> asset record (service side)
        self.leases = {}           # id -> {...}
        self.ring_leases = {}      # id -> {...}
        self.unlock_requests = {}  # id -> {...}
        self.devices = {}          # deviceCode -> {...}
        self.access_requests = {}  # id -> {...}
        self.dns_results = {}      # requestId -> VerifyDnsResult
        self.forced = []           # forced answers, first match wins
        self.holds = {}            # hold name -> Event that lets its held requests go on
        self.log = []              # requests to /api
        self.proxy_log = []        # first request lines seen by the proxy
        self.meta = {"apiVersion": 1, "minCliVersion": "0.1.0",
                     "limits": {"maxFileBytes": 10485760, "maxAttachments": 20, "maxPayloadBytes": 67108864,
                                "maxLeaseSeconds": 28800, "defaultLeaseSeconds": 1800}}
        self.device_interval = 1
        self.device_expires_in = 600
        self.unlock_interval = 1
        self.clock_offset = 0.0
        self.ring_lease_limit = None
        self.answered_expires_at = None  # text sent as a new lease's expiresAt instead of its real one

    def now(self):
        return time.time() + self.clock_offset


STATE = State()


# ---- service side ------------------------------------------------------------

class Ctx:
    def __init__(self, handler, method, path, query, headers, body_text, body_json, origin):
        self.handler = handler
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers
        self.body_text = body_text
        self.json = body_json
        self.origin = origin
        self.token = None
        self.user = None

    def require_token(self):
        auth = self.headers.get("authorization")
        if not auth or not auth.startswith("Bearer "):
            raise ApiError(401, "unauthorized", "Missing CLI token")
        tok = STATE.tokens.get(auth[len("Bearer "):])
        if tok is None or tok["revoked"] or tok.get("expiresAtTs", float("inf")) < STATE.now():
            raise ApiError(401, "invalid_token", "Invalid CLI token")
        self.token = tok
        self.user = STATE.users[tok["userId"]]
        return tok

    def require_write(self):
        if self.token["scope"] != "write":
            raise ApiError(403, "cli_route_denied", "This endpoint is not available to read-only CLI tokens")

    def body_object(self):
        if not isinstance(self.json, dict):
            raise ApiError(400, "invalid_body", "Expected a JSON object")
        return self.json


def team_for(ctx, team_id):
    team = STATE.teams.get(team_id)
    if team is None or ctx.user["id"] not in team["members"]:
        raise ApiError(404, "team_not_found", "Team not found")
    if ctx.token["teamIds"] and team_id not in ctx.token["teamIds"]:
        raise ApiError(403, "team_not_in_token", "This token cannot reach the team")
    return team


def asset_for(ctx, team_id, asset_id):
    team_for(ctx, team_id)
    a = STATE.assets.get(asset_id)
    if a is None or a["teamId"] != team_id:
        raise ApiError(404, "asset_not_found", "Asset not found")
    return a


def viewer_access_of(asset, user_id):
    va = asset.get("viewerAccess", {})
    if user_id in va:
        return copy.deepcopy(va[user_id])
    if asset.get("viewerAccessDefault", "present") == "absent":
        return None
    if asset["creator"]["id"] == user_id:
        return {"role": "custodian", "canView": True, "isRecipient": True}
    return {"role": "member", "canView": True, "isRecipient": True}


def asset_wire(asset, user_id):
    out = {
        "id": asset["id"], "teamId": asset["teamId"],
        "userId": asset["creator"]["id"] if asset.get("userIdForm", "id") == "id" else dict(asset["creator"]),
        "name": asset["name"],
        "hasSecret": asset["content"].get("secret") is not None,
        "attachments": [{"name": a["name"], "type": a["type"], "size": a["size"]}
                        for a in asset["content"].get("attachments", [])],
        "payloadVersion": asset["payloadVersion"],
        "needsMigration": asset.get("needsMigration", False),
        "needsReencryption": asset.get("needsReencryption", False),
        "createdAt": asset["createdAt"], "updatedAt": asset["updatedAt"],
    }
    if asset.get("withUser", True):
        out["user"] = dict(asset["creator"])
    for k in ("website", "instructions"):
        if asset.get(k) is not None:
            out[k] = asset[k]
    va = viewer_access_of(asset, user_id)
    if va is not None:
        out["viewerAccess"] = va
    return out


def commit_content(salt, secret, attachments):
    """The content commitment over the plaintext, as the web app computes it."""
    def field(data):
        return struct.pack(">I", len(data)) + data
    h = hashlib.sha256()
    h.update(field(b"quorvelia.vault.content-commitment.v1") + field(salt))
    h.update(b"\x00" if secret is None else b"\x01" + field(secret.encode()))
    h.update(struct.pack(">I", len(attachments)))
    for a in attachments:
        h.update(field(a["name"].encode()) + field(a["type"].encode()) + struct.pack(">Q", len(a["bytes"])))
        h.update(field(hashlib.sha256(a["bytes"]).digest()))
    return h.hexdigest()


def seal_content(recipients, secret=None, attachments=(), integrity=True, tamper=False):
    """Stored content as the web app saves it: every piece age-encrypted (by the
    reference age) to all recipients, with the salted commitment. `attachments`:
    [{name, type, text | base64}]; `tamper` stores a commitment of other content."""
    plain = []
    for a in attachments:
        data = base64.b64decode(a["base64"]) if "base64" in a else a.get("text", "").encode()
        plain.append({"name": a["name"], "type": a.get("type", ""), "bytes": data})
    out = {"secret": age_encrypt(recipients, secret) if secret is not None else None,
           "attachments": [{"name": a["name"], "type": a["type"], "size": len(a["bytes"]),
                            "ciphertext": age_encrypt(recipients, a["bytes"])} for a in plain],
           "recipientFingerprint": ",".join(sorted(set(recipients))), "integrity": None}
    if integrity:
        salt = secrets.token_bytes(32)
        committed = (secret + "!") if tamper and secret is not None else secret
        if tamper and secret is None:
            plain = plain + [{"name": "x", "type": "", "bytes": b""}]
        out["integrity"] = {"salt": age_encrypt(recipients, salt), "commitment": commit_content(salt, committed, plain)}
    return out


def team_recipients(team_id):
    team = STATE.teams[team_id]
    recipients, missing = [], []
    for uid in team["members"]:
        ident = STATE.identities.get(uid)
        if ident is None:
            missing.append(uid)
        else:
            recipients.append({"kind": "user", "userId": uid, "publicKey": ident["publicKey"]})
    for k in STATE.keyrings.values():
        if k["teamId"] == team_id:
            cur = next((g for g in k["generations"] if g["current"]), None)
            if cur:
                recipients.append({"kind": "keyring", "keyringId": k["id"], "keyringIdentityId": cur["id"],
                                   "publicKey": cur["publicKey"]})
    fp = hashlib.sha256("\n".join(sorted(r["publicKey"] for r in recipients)).encode()).hexdigest()
    return {"recipients": recipients, "fingerprint": fp, "missingUserIds": missing}


def team_parties(team_id):
    """Every identity the web app would decrypt a team's assets with: {party: raw identity}."""
    parties = {}
    for uid in STATE.teams[team_id]["members"]:
        ident = STATE.identities.get(uid)
        if ident is not None and ident.get("rawIdentity"):
            parties["user:" + uid] = ident["rawIdentity"]
    for k in STATE.keyrings.values():
        if k["teamId"] == team_id:
            for g in k["generations"]:
                if g["current"]:
                    parties["keyring:" + k["id"]] = g["rawIdentity"]
    return parties


def open_stored(asset):
    """What the web app sees of a stored payload: each party opens every piece with the
    reference age; the first party's plaintext is checked against sizes and the commitment."""
    c = asset["content"]
    pieces = [c["secret"]] if c.get("secret") is not None else []
    pieces += [a.get("ciphertext") or "" for a in c.get("attachments") or []]
    integrity = c.get("integrity")
    if integrity:
        pieces.append(integrity["salt"])
    opened, plain = {}, None
    for party, raw in team_parties(asset["teamId"]).items():
        out = [age_decrypt(raw, p) for p in pieces]
        opened[party] = all(o is not None for o in out)
        if opened[party] and plain is None:
            plain = out
    result = {"parties": opened, "integrity": integrity is not None}
    if plain is None:
        return result
    secret = plain.pop(0) if c.get("secret") is not None else None
    atts = c.get("attachments") or []
    files = [(a["name"], a["type"], plain[i]) for i, a in enumerate(atts)]
    result["secret"] = None if secret is None else secret.decode("utf-8", "replace")
    result["attachments"] = [{"name": n, "type": t, "size": a["size"], "data": base64.b64encode(d).decode()}
                             for (n, t, d), a in zip(files, atts)]
    result["sizesOk"] = all(a["size"] == len(d) for (_, _, d), a in zip(files, atts))
    if integrity:
        salt = plain[len(atts)]
        committed = commit_content(salt, None if secret is None else secret.decode(),
                                   [{"name": n, "type": t, "bytes": d} for n, t, d in files])
        result["commitmentOk"] = committed == integrity["commitment"]
    keys = sorted(set(r["publicKey"] for r in team_recipients(asset["teamId"])["recipients"]))
    result["fingerprintOk"] = c.get("recipientFingerprint") == ",".join(keys)
    return result


def public_identity(ident):
    out = {k: ident[k] for k in ("id", "publicKey", "wrappedIdentity", "kind", "unlockMethods") if k in ident}
    return out


def lease_live(lease):
    return not lease["revoked"] and lease["expiresAtTs"] > STATE.now()


def route_device(ctx):
    b = ctx.body_object()
    dev = {"deviceCode": secrets.token_urlsafe(24), "userCode": "%s-%s" % (secrets.token_hex(2).upper(),
                                                                            secrets.token_hex(2).upper()),
           "state": "pending", "request": b, "expiresAtTs": STATE.now() + 600, "userId": None, "scope": None}
    STATE.devices[dev["deviceCode"]] = dev
    return 200, {"deviceCode": dev["deviceCode"], "userCode": dev["userCode"],
                 "verificationUri": ctx.origin + "/cli/device",
                 "verificationUriComplete": ctx.origin + "/cli/device?code=" + dev["userCode"],
                 "interval": STATE.device_interval, "expiresIn": STATE.device_expires_in}


def route_device_token(ctx):
    b = ctx.body_object()
    dev = STATE.devices.get(b.get("deviceCode"))
    if dev is None:
        raise ApiError(400, "invalid_grant", "Unknown device code", {"error": "invalid_grant"})
    if dev["expiresAtTs"] < STATE.now():
        raise ApiError(400, "expired_token", "The device code expired")
    if dev["state"] == "pending":
        raise ApiError(400, "authorization_pending", "Authorization pending")
    if dev["state"] == "denied":
        raise ApiError(400, "access_denied", "The request was denied")
    if dev["state"] == "used":
        raise ApiError(400, "invalid_grant", "The device code was already used")
    dev["state"] = "used"
    user = STATE.users[dev["userId"]]
    text = dev.get("tokenText") or TOKEN_PREFIX + secrets.token_urlsafe(24)
    tok = add_token(text, user["id"], dev["scope"] or dev["request"].get("scope", "read"),
                    dev.get("teamIds"), dev["request"].get("clientName", "qvl"))
    return 200, {"accessToken": text, "tokenId": tok["id"], "scope": tok["scope"], "teamIds": tok["teamIds"],
                 "expiresAt": tok["expiresAt"], "user": dict(user)}


def route_revoke_token(ctx):
    ctx.token["revoked"] = True
    return 204, None


def route_meta(ctx):
    return 200, STATE.meta


def route_whoami(ctx):
    t = ctx.token
    return 200, {"user": dict(ctx.user), "token": {"id": t["id"], "name": t["name"], "scope": t["scope"],
                                                   "teamIds": t["teamIds"], "expiresAt": t["expiresAt"]}}


def check_ttl(b):
    ttl = b.get("ttlSeconds")
    if not isinstance(ttl, int) or isinstance(ttl, bool) or ttl < 60 or ttl > 28800:
        raise ApiError(400, "invalid_ttl", "ttlSeconds must be between 60 and 28800")
    return ttl


def answered_expiry(lease):
    if STATE.answered_expires_at is not None:
        return STATE.answered_expires_at
    return iso(lease["expiresAtTs"])


def route_create_lease(ctx):
    b = ctx.body_object()
    ttl = check_ttl(b)
    ident = STATE.identities.get(ctx.user["id"])
    if ident is None:
        raise ApiError(400, "identity_required", "You have no active vault identity")
    if ident["id"] != b.get("identityId"):
        raise ApiError(409, "identity_changed", "The vault identity changed")
    lease = {"id": new_id("lease"), "userId": ctx.user["id"], "identityId": ident["id"], "share": share32(),
             "expiresAtTs": STATE.now() + ttl, "revoked": False}
    STATE.leases[lease["id"]] = lease
    return 201, {"leaseId": lease["id"], "share": lease["share"], "expiresAt": answered_expiry(lease)}


def lease_of(table, ctx, lease_id):
    lease = table.get(lease_id)
    if lease is None or lease["userId"] != ctx.user["id"]:
        raise ApiError(404, "lease_not_found", "Lease not found")
    if not lease_live(lease):
        raise ApiError(410, "lease_expired", "The lease has ended")
    return lease


def route_get_lease(ctx, lease_id):
    lease = lease_of(STATE.leases, ctx, lease_id)
    told = lease.get("answeredExpiresAtTs", lease["expiresAtTs"])
    return 200, {"share": lease["share"], "expiresAt": iso(told), "identityId": lease["identityId"]}


def route_revoke_lease(ctx, lease_id, table=None):
    table = STATE.leases if table is None else table
    lease = table.get(lease_id)
    if lease is None or lease["userId"] != ctx.user["id"]:
        raise ApiError(404, "lease_not_found", "Lease not found")
    lease["revoked"] = True
    return 204, None


def route_lease_status(ctx, lease_id, table=None):
    lease = lease_of(STATE.leases if table is None else table, ctx, lease_id)
    return 200, {"expiresAt": iso(lease["expiresAtTs"])}


def route_create_ring_lease(ctx):
    b = ctx.body_object()
    ttl = check_ttl(b)
    req = STATE.unlock_requests.get(b.get("requestId"))
    if req is None or req["userId"] != ctx.user["id"]:
        raise ApiError(404, "unlock_request_not_found", "Unlock request not found")
    if req["state"] not in ("approved", "collected") or req.get("leaseCreated"):
        raise ApiError(409, "unlock_request_used", "The unlock request was already used")
    keyring = STATE.keyrings.get(b.get("keyringId"))
    if keyring is None or keyring["teamId"] != b.get("teamId"):
        raise ApiError(404, "keyring_not_found", "Keyring not found")
    ident = STATE.identities.get(ctx.user["id"])
    if ident is None or ident["id"] != b.get("identityId"):
        raise ApiError(409, "identity_changed", "The vault identity changed")
    cur = next((g for g in keyring["generations"] if g["current"]), None)
    if keyring.get("retired"):
        raise ApiError(409, "keyring_retired", "This team vault key was retired.")
    if cur is None or cur["id"] != b.get("currentGenerationId"):
        raise ApiError(409, "keyring_changed", "The team vault key changed")
    live = [l for l in STATE.ring_leases.values() if l["userId"] == ctx.user["id"] and lease_live(l)]
    if STATE.ring_lease_limit is not None and len(live) >= STATE.ring_lease_limit:
        raise ApiError(409, "ring_lease_limit", "This CLI token already holds the maximum number of leases")
    req["leaseCreated"] = True
    lease = {"id": new_id("rlease"), "userId": ctx.user["id"], "teamId": keyring["teamId"], "keyringId": keyring["id"],
             "generationIds": list(b.get("generationIds") or []), "share": share32(),
             "expiresAtTs": STATE.now() + ttl, "revoked": False}
    STATE.ring_leases[lease["id"]] = lease
    return 201, {"id": lease["id"], "share": lease["share"], "expiresAt": answered_expiry(lease)}


def route_get_ring_lease(ctx, lease_id):
    lease = lease_of(STATE.ring_leases, ctx, lease_id)
    return 200, {"share": lease["share"], "id": lease["id"], "teamId": lease["teamId"],
                 "keyringId": lease["keyringId"], "generationIds": lease["generationIds"],
                 "expiresAt": iso(lease["expiresAtTs"])}


def keyring_wire(k):
    team = STATE.teams.get(k["teamId"], {})
    cur = next((g for g in k["generations"] if g["current"]), {"id": ""})
    return {"id": k["id"], "label": k["label"], "kind": k.get("kind", "team"), "teamId": k["teamId"],
            "teamName": team.get("name", ""), "currentGenerationId": cur["id"]}


def route_create_unlock(ctx):
    b = ctx.body_object()
    purpose = b.get("purpose")
    ident = STATE.identities.get(ctx.user["id"])
    if ident is None:
        raise ApiError(400, "identity_required", "You have no active vault identity")
    if purpose not in ("personal", "keyring"):
        raise ApiError(400, "invalid_purpose", "Unknown purpose")
    keyring = None
    if purpose == "keyring":
        team = STATE.teams.get(b.get("teamId"))
        if team is None or ctx.user["id"] not in team["members"]:
            raise ApiError(403, "team_membership_required", "You're not a member of this team.")
        want = b.get("keyring")
        found = [k for k in STATE.keyrings.values() if k["teamId"] == team["id"] and want in (k["id"], k["label"])]
        by_id = [k for k in found if k["id"] == want]
        if len(found) > 1 and not by_id:
            raise ApiError(409, "keyring_ambiguous", "Several team vault keys match that name",
                           {"candidates": [{"id": k["id"], "label": k["label"]} for k in found]})
        if not found:
            raise ApiError(404, "keyring_not_found", "No team vault key matches that name in this team.")
        keyring = (by_id or found)[0]
    req = {"id": unlock_request_id(), "userId": ctx.user["id"], "purpose": purpose, "keyCommitment": b.get("keyCommitment"),
           "keyringId": keyring["id"] if keyring else None, "state": "pending",
           "expiresAtTs": STATE.now() + 600, "ciphertext": None, "approvedAtTs": None}
    STATE.unlock_requests[req["id"]] = req
    out = {"requestId": req["id"], "purpose": purpose, "expiresAt": iso(req["expiresAtTs"]), "expiresIn": 600,
           "interval": STATE.unlock_interval, "identityId": ident["id"]}
    if keyring:
        out["keyring"] = keyring_wire(keyring)
    return 201, out


def unlock_request_of(ctx, request_id):
    req = STATE.unlock_requests.get(request_id)
    if req is None or req["userId"] != ctx.user["id"]:
        raise ApiError(404, "unlock_request_not_found", "Unlock request not found")
    return req


def route_poll_unlock(ctx, request_id):
    req = unlock_request_of(ctx, request_id)
    if req["state"] == "pending" and req["expiresAtTs"] < STATE.now():
        req["state"] = "expired"
    if req["state"] == "pending":
        return 200, {"state": "pending", "expiresAt": iso(req["expiresAtTs"]), "interval": STATE.unlock_interval}
    if req["state"] == "approved":
        req["state"] = "collected"
        ident = STATE.identities[req["userId"]]
        out = {"state": "approved", "ciphertext": req["ciphertext"], "approvedAt": iso(req["approvedAtTs"]),
               "identity": {"id": ident["id"], "publicKey": ident["publicKey"]}}
        if req["keyringId"]:
            k = STATE.keyrings[req["keyringId"]]
            out["keyring"] = {"teamId": k["teamId"], "keyringId": k["id"],
                              "generations": [{"id": g["id"], "publicKey": g["publicKey"], "current": g["current"]}
                                              for g in k["generations"]]}
        return 200, out
    codes = {"denied": (403, "unlock_request_denied"), "expired": (410, "unlock_request_expired"),
             "cancelled": (410, "unlock_request_cancelled"), "collected": (409, "unlock_request_used")}
    status, code = codes[req["state"]]
    raise ApiError(status, code, "The unlock request is " + req["state"])


def route_cancel_unlock(ctx, request_id):
    req = unlock_request_of(ctx, request_id)
    if req["state"] in ("approved", "collected"):
        return 200, {"state": "delivered"}
    if req["state"] == "pending":
        req["state"] = "cancelled"
    return 200, {"state": req["state"]}


def route_identity(ctx):
    ident = STATE.identities.get(ctx.user["id"])
    return 200, {"identity": public_identity(ident) if ident else None}


def route_access_requests(ctx):
    status = ctx.query.get("status", [None])[0]
    out = [access_request_wire(r) for r in STATE.access_requests.values()
           if r["userId"] == ctx.user["id"] and (status is None or r["status"] == status)]
    return 200, {"requests": out}


def access_request_wire(r):
    return {k: r[k] for k in ("id", "assetId", "status", "requestType", "delayExpiresAt", "businessHoursOnly",
                              "dnsRecord", "dnsDomain", "resolvedAt", "createdAt") if k in r}


def route_teams(ctx):
    out = []
    for t in STATE.teams.values():
        if ctx.user["id"] in t["members"] and (not ctx.token["teamIds"] or t["id"] in ctx.token["teamIds"]):
            team = {"id": t["id"], "name": t["name"], "role": t["members"][ctx.user["id"]]}
            if t.get("slug") is not None:
                team["slug"] = t["slug"]
            out.append(team)
    return 200, out


def route_team_assets(ctx, team_id):
    team_for(ctx, team_id)
    return 200, [asset_wire(a, ctx.user["id"]) for a in STATE.assets.values() if a["teamId"] == team_id]


def route_asset(ctx, team_id, asset_id):
    return 200, asset_wire(asset_for(ctx, team_id, asset_id), ctx.user["id"])


def route_secret(ctx, team_id, asset_id):
    a = asset_for(ctx, team_id, asset_id)
    va = viewer_access_of(a, ctx.user["id"])
    if va is not None and not va.get("canView"):
        raise ApiError(403, "access_denied", "You cannot view this asset")
    c = a["content"]
    out = {"secret": c.get("secret"), "attachments": c.get("attachments", []), "payloadVersion": a["payloadVersion"],
           "recipientFingerprint": c.get("recipientFingerprint"), "integrity": c.get("integrity"),
           "notificationSent": a["creator"]["id"] != ctx.user["id"], "isOwner": a["creator"]["id"] == ctx.user["id"]}
    a.setdefault("reveals", []).append(ctx.user["id"])
    return 200, out


def route_recipients(ctx, team_id, asset_id=None):
    if asset_id is not None:
        asset_for(ctx, team_id, asset_id)
    else:
        team_for(ctx, team_id)
    return 200, team_recipients(team_id)


CONTENT_KEYS = ("secret", "attachments", "recipientFingerprint", "integrity")


def route_create_asset(ctx, team_id):
    team_for(ctx, team_id)
    ctx.require_write()
    b = ctx.body_object()
    if not isinstance(b.get("name"), str) or not b["name"]:
        raise ApiError(400, "invalid_name", "A name is required")
    now = iso(STATE.now())
    a = {"id": new_id("asset"), "teamId": team_id, "creator": dict(STATE.users[ctx.user["id"]]), "name": b["name"],
         "website": b.get("website"), "instructions": b.get("instructions"),
         "content": {k: b.get(k) for k in CONTENT_KEYS}, "payloadVersion": 2, "version": 1,
         "createdAt": now, "updatedAt": now}
    a["content"]["attachments"] = a["content"]["attachments"] or []
    STATE.assets[a["id"]] = a
    return 201, asset_wire(a, ctx.user["id"])


def route_edit_asset(ctx, team_id, asset_id):
    a = asset_for(ctx, team_id, asset_id)
    ctx.require_write()
    b = ctx.body_object()
    if a["creator"]["id"] != ctx.user["id"]:
        raise ApiError(403, "creator_only", "Only the asset's creator can edit it")
    if "expectedVersion" in b and b["expectedVersion"] != a["payloadVersion"]:
        raise ApiError(409, "version_conflict", "The asset changed on the server")
    if "expectedUpdatedAt" in b and b["expectedUpdatedAt"] != a["updatedAt"]:
        raise ApiError(409, "conflict", "The asset changed on the server")
    for k in ("name", "website", "instructions"):
        if k in b:
            a[k] = b[k]
    for k in CONTENT_KEYS:
        if k in b:
            a["content"][k] = b[k] if k != "attachments" else (b[k] or [])
    a["version"] += 1
    a["updatedAt"] = iso(STATE.now() + 0.001 * a["version"])
    return 200, asset_wire(a, ctx.user["id"])


def route_create_access_request(ctx, team_id, asset_id):
    a = asset_for(ctx, team_id, asset_id)
    b = ctx.body_object()
    rtype = b.get("requestType")
    if rtype not in ("standard", "time_delay", "dns_verification"):
        raise ApiError(400, "invalid_request_type", "Unknown request type")
    now = STATE.now()
    r = {"id": new_id("areq"), "assetId": asset_id, "teamId": team_id, "userId": ctx.user["id"], "status": "pending",
         "requestType": rtype, "createdAt": iso(now)}
    if rtype == "time_delay":
        r["businessHoursOnly"] = bool(b.get("businessHoursOnly"))
        r["delayExpiresAt"] = iso(now + 72 * 3600)
    if rtype == "dns_verification":
        domain = b.get("dnsDomain")
        if not isinstance(domain, str) or not domain:
            raise ApiError(400, "invalid_domain", "A domain is required")
        r["dnsDomain"] = domain
        r["dnsRecord"] = "quorvelia-verify=" + secrets.token_hex(16)
    STATE.access_requests[r["id"]] = r
    va = a.setdefault("viewerAccess", {}).setdefault(ctx.user["id"], viewer_access_of(a, ctx.user["id"]) or {})
    va["pendingRequest"] = {k: r[k] for k in ("id", "requestType", "status", "delayExpiresAt", "dnsRecord",
                                              "dnsDomain") if k in r}
    return 201, {"accessRequest": access_request_wire(r), "message": "Access request created"}


def route_verify_dns(ctx, team_id, asset_id, request_id):
    asset_for(ctx, team_id, asset_id)
    r = STATE.access_requests.get(request_id)
    if r is None or r["assetId"] != asset_id or r["userId"] != ctx.user["id"]:
        raise ApiError(404, "access_request_not_found", "Access request not found")
    if request_id in STATE.dns_results:
        return 200, STATE.dns_results[request_id]
    return 200, {"success": False, "error": "No matching TXT record found", "expectedRecord": r.get("dnsRecord"),
                 "recordName": "_quorvelia." + (r.get("dnsDomain") or ""), "foundRecords": [], "message": None}


def add_token(text, user_id, scope, team_ids, name, expires_in=30 * 86400):
    exp = STATE.now() + expires_in
    tok = {"id": new_id("tok"), "userId": user_id, "scope": scope, "name": name, "revoked": False,
           "teamIds": list(team_ids) if team_ids is not None else
           [t["id"] for t in STATE.teams.values() if user_id in t["members"]],
           "expiresAt": iso(exp), "expiresAtTs": exp}
    STATE.tokens[text] = tok
    return tok


SEG = r"([^/]+)"
ROUTES = [
    # (method, pattern, needs token, handler)
    ("POST", r"cli/device", False, route_device),
    ("POST", r"cli/device/token", False, route_device_token),
    ("DELETE", r"cli/token", True, route_revoke_token),
    ("GET", r"cli/meta", False, route_meta),
    ("GET", r"cli/whoami", True, route_whoami),
    ("POST", r"cli/leases", True, route_create_lease),
    ("GET", r"cli/leases/" + SEG, True, route_get_lease),
    ("DELETE", r"cli/leases/" + SEG, True, route_revoke_lease),
    ("GET", r"cli/leases/" + SEG + "/status", True, route_lease_status),
    ("POST", r"cli/ring-leases", True, route_create_ring_lease),
    ("GET", r"cli/ring-leases/" + SEG, True, route_get_ring_lease),
    ("DELETE", r"cli/ring-leases/" + SEG, True, lambda c, i: route_revoke_lease(c, i, STATE.ring_leases)),
    ("GET", r"cli/ring-leases/" + SEG + "/status", True, lambda c, i: route_lease_status(c, i, STATE.ring_leases)),
    ("POST", r"cli/unlock-requests", True, route_create_unlock),
    ("POST", r"cli/unlock-requests/" + SEG + "/poll", True, route_poll_unlock),
    ("DELETE", r"cli/unlock-requests/" + SEG, True, route_cancel_unlock),
    ("GET", r"me/identity", True, route_identity),
    ("GET", r"me/access-requests", True, route_access_requests),
    ("GET", r"teams", True, route_teams),
    ("GET", r"teams/" + SEG + "/posts/recipients", True, route_recipients),
    ("GET", r"teams/" + SEG + "/posts", True, route_team_assets),
    ("POST", r"teams/" + SEG + "/posts", True, route_create_asset),
    ("GET", r"teams/" + SEG + "/posts/" + SEG, True, route_asset),
    ("PATCH", r"teams/" + SEG + "/posts/" + SEG, True, route_edit_asset),
    ("GET", r"teams/" + SEG + "/posts/" + SEG + "/secret", True, route_secret),
    ("GET", r"teams/" + SEG + "/posts/" + SEG + "/recipients", True, route_recipients),
    ("POST", r"teams/" + SEG + "/assets/" + SEG + "/access-requests", True, route_create_access_request),
    ("POST", r"teams/" + SEG + "/assets/" + SEG + "/access-requests/" + SEG + "/verify-dns", True,
     route_verify_dns),
]
ROUTES = [(m, re.compile("^/api/" + p + "$"), t, h) for (m, p, t, h) in ROUTES]


def dispatch(ctx):
    """(status, JSON value or None) of one service call."""
    path_matched = False
    for method, pattern, needs_token, handler in ROUTES:
        m = pattern.match(ctx.path)
        if not m:
            continue
        path_matched = True
        if method != ctx.method:
            continue
        ids = [urllib.parse.unquote(g) for g in m.groups()]
        if needs_token:
            ctx.require_token()
        return handler(ctx, *ids)
    if path_matched:
        raise ApiError(405, "method_not_allowed", "Method not allowed")
    raise ApiError(404, "not_found", "No such endpoint")


# ---- control side ---------------------------------------------------------------

# The tables of what the service holds (not the test's forced answers, holds or log).
HELD = ("users", "tokens", "teams", "identities", "keyrings", "assets", "leases", "ring_leases", "unlock_requests",
        "devices", "access_requests", "dns_results", "meta")

def control(method, path, b, origin):
    s = STATE
    if path == "/_control/reset":
        s.reset()
        return {}
    if path == "/_control/log":
        if method == "DELETE":
            s.log.clear()
            s.proxy_log.clear()
            return {}
        return {"requests": s.log, "proxy": s.proxy_log}
    if path == "/_control/checkpoint":
        # What the service holds, kept to be put back by rollback: a sweep's points each start from the same state.
        s.checkpoint = copy.deepcopy({k: getattr(s, k) for k in HELD})
        return {}
    if path == "/_control/rollback":
        for k, v in copy.deepcopy(s.checkpoint).items():
            setattr(s, k, v)
        return {}
    if path == "/_control/state":
        return {"leases": s.leases, "ringLeases": s.ring_leases, "unlockRequests": s.unlock_requests,
                "tokens": s.tokens, "assets": s.assets, "accessRequests": s.access_requests, "devices": s.devices}
    if path == "/_control/settings":
        for k in ("device_interval", "unlock_interval", "clock_offset", "ring_lease_limit", "answered_expires_at"):
            if k in b:
                setattr(s, k, b[k])
        if "meta" in b:
            s.meta = b["meta"]
        return {}
    if path == "/_control/force":
        rule = {"method": b.get("method"), "path": b.get("path"), "status": b.get("status", 200),
                "body": b.get("body"), "raw": b.get("raw"), "headers": b.get("headers", {}),
                "delay": b.get("delay", 0), "stall_after": b.get("stall_after"), "stall": b.get("stall", 3600),
                "close": b.get("close", False), "truncate": b.get("truncate", False), "times": b.get("times", 1),
                "chunks": b.get("chunks"), "chunk_delay": b.get("chunk_delay", 0),
                "hold": b.get("hold"), "passthrough": b.get("passthrough", False), "flood": b.get("flood")}
        s.forced.append(rule)
        return {}
    if path == "/_control/release":
        s.holds.setdefault(b["name"], threading.Event()).set()
        return {}
    if path == "/_control/user":
        u = {"id": b.get("id") or new_id("user"), "email": b["email"]}
        if b.get("name") is not None:
            u["name"] = b["name"]
        s.users[u["id"]] = u
        return u
    if path == "/_control/token":
        text = b.get("token") or TOKEN_PREFIX + secrets.token_urlsafe(24)
        tok = add_token(text, b["userId"], b.get("scope", "read"), b.get("teamIds"), b.get("name", "test"),
                        b.get("expiresIn", 30 * 86400))
        return dict(tok, token=text)
    if path == "/_control/team":
        t = {"id": b.get("id") or new_id("team"), "name": b["name"], "slug": b.get("slug"),
             "members": dict(b.get("members", {}))}
        s.teams[t["id"]] = t
        for tok in s.tokens.values():
            if tok["userId"] in t["members"] and t["id"] not in tok["teamIds"] and b.get("addToTokens", True):
                tok["teamIds"].append(t["id"])
        return t
    if path == "/_control/identity":
        secret, public = (b["rawIdentity"], b["publicKey"]) if b.get("rawIdentity") else age_keygen()
        ident = {"id": b.get("id") or new_id("ident"), "publicKey": public, "kind": b.get("kind", "personal"),
                 "rawIdentity": secret}
        wrapped = b.get("wrappedIdentity")
        if wrapped is None and b.get("passphrase") is not None:
            # Wrapped as the web app does it: the identity text under age's scrypt recipient.
            from age_scrypt import encrypt_passphrase
            wrapped = encrypt_passphrase(secret, b["passphrase"], b.get("workFactor", 10))
        ident["unlockMethods"] = b.get("unlockMethods", [])
        if wrapped is not None:
            if b.get("asMethod"):
                ident["unlockMethods"] = ident["unlockMethods"] + [{"kind": "passphrase", "wrappedIdentity": wrapped}]
            else:
                ident["wrappedIdentity"] = wrapped
        s.identities[b["userId"]] = ident
        return ident
    if path == "/_control/keyring":
        gens = []
        for g in b.get("generations", [{"current": True}]):
            secret, public = age_keygen()
            gens.append({"id": g.get("id") or new_id("gen"), "publicKey": public, "rawIdentity": secret,
                         "current": g.get("current", False)})
        k = {"id": b.get("id") or new_id("keyring"), "teamId": b["teamId"], "label": b["label"],
             "kind": b.get("kind", "team"), "generations": gens}
        s.keyrings[k["id"]] = k
        return k
    if path == "/_control/asset":
        creator = s.users[b["creatorId"]]
        now = iso(s.now())
        if b.get("seal") is not None:
            # Real content sealed to the given recipients, else to the team's.
            seal = dict(b["seal"])
            recipients = seal.pop("recipients", None) or \
                [r["publicKey"] for r in team_recipients(b["teamId"])["recipients"]]
            b = dict(b, **seal_content(recipients, **seal))
        a = {"id": b.get("id") or new_id("asset"), "teamId": b["teamId"], "creator": dict(creator),
             "name": b["name"], "website": b.get("website"), "instructions": b.get("instructions"),
             "content": {"secret": b.get("secret"), "attachments": b.get("attachments", []),
                         "recipientFingerprint": b.get("recipientFingerprint"), "integrity": b.get("integrity")},
             "payloadVersion": b.get("payloadVersion", 2), "version": 1, "createdAt": now, "updatedAt": now,
             "needsMigration": b.get("needsMigration", False), "needsReencryption": b.get("needsReencryption", False),
             "viewerAccess": b.get("viewerAccess", {}), "viewerAccessDefault": b.get("viewerAccessDefault", "present"),
             "userIdForm": b.get("userIdForm", "id"), "withUser": b.get("withUser", True)}
        s.assets[a["id"]] = a
        return asset_wire(a, creator["id"])
    if path == "/_control/seal":
        return seal_content(b.pop("recipients"), **b)
    if path == "/_control/open":
        return open_stored(s.assets[b["assetId"]])
    if path == "/_control/encrypt":
        return {"ciphertext": age_encrypt(b["recipients"], b["plaintext"])}
    if path == "/_control/device/approve" or path == "/_control/device/deny":
        dev = find_device(b.get("userCode"))
        if path.endswith("approve"):
            dev.update(state="approved", userId=b["userId"], scope=b.get("scope"), teamIds=b.get("teamIds"),
                       tokenText=b.get("token"))
        else:
            dev["state"] = "denied"
        return {"deviceCode": dev["deviceCode"], "userCode": dev["userCode"]}
    if path == "/_control/unlock/approve":
        req = find_unlock(b.get("requestId"))
        check_key_commitment(req, b)
        req["ciphertext"] = b.get("ciphertext") or unlock_envelope(req, b)
        req["state"] = "approved"
        req["approvedAtTs"] = s.now()
        return {"requestId": req["id"]}
    if path == "/_control/unlock/deny":
        req = find_unlock(b.get("requestId"))
        req["state"] = b.get("state", "denied")
        return {"requestId": req["id"]}
    if path == "/_control/access-request":
        # A decision in the web app: the request resolves and the asset's
        # viewer access follows it.
        r = s.access_requests[b["id"]]
        r["status"] = b.get("status", "approved")
        r["resolvedAt"] = b.get("resolvedAt", iso(s.now()))
        a = s.assets.get(r["assetId"])
        if a is not None and r["status"] != "pending":
            va = a.setdefault("viewerAccess", {}).setdefault(r["userId"], viewer_access_of(a, r["userId"]) or {})
            va.pop("pendingRequest", None)
            va["latestDecision"] = {"id": r["id"], "status": r["status"], "resolvedAt": r["resolvedAt"]}
            if r["status"] in ("approved", "auto_approved"):
                va["canView"] = True
        return access_request_wire(r)
    if path == "/_control/dns-result":
        s.dns_results[b["requestId"]] = b["result"]
        return {}
    if path == "/_control/lease":
        table = s.ring_leases if b.get("ring") else s.leases
        lease = table[b["id"]]
        if "revoked" in b:
            lease["revoked"] = b["revoked"]
        if "expiresIn" in b:
            lease["expiresAtTs"] = s.now() + b["expiresIn"]
        if "answeredExpiresIn" in b:
            # The expiry told to clients; the lease itself stays live on the service.
            lease["answeredExpiresAtTs"] = s.now() + b["answeredExpiresIn"]
        return {}
    if path.startswith("/_control/device/"):
        return device_control(path, b)
    raise ApiError(404, "no_such_control", "Unknown control path " + path)


def device_control(path, b):
    """Device-flow controls beyond approve and deny."""
    if path == "/_control/device/expire":
        dev = find_device(b.get("userCode"))
        dev["expiresAtTs"] = STATE.now() - 1
        return {"deviceCode": dev["deviceCode"]}
    if path == "/_control/device/settings":
        # What the answer advertises; the code itself stays valid for 600 s.
        if "expiresIn" in b:
            STATE.device_expires_in = b["expiresIn"]
        return {}
    raise ApiError(404, "no_such_control", "Unknown control path " + path)


def find_device(user_code):
    pending = [d for d in STATE.devices.values() if d["state"] == "pending"]
    for d in STATE.devices.values():
        if d["userCode"] == user_code:
            return d
    if user_code is None and pending:
        return pending[-1]
    raise ApiError(404, "no_device", "No such device authorization")


def find_unlock(request_id):
    if request_id is not None:
        return STATE.unlock_requests[request_id]
    pending = [r for r in STATE.unlock_requests.values() if r["state"] == "pending"]
    if not pending:
        raise ApiError(404, "no_unlock_request", "No pending unlock request")
    return pending[-1]


ENVELOPE_TYPE = "quorvelia.unlock.env.v1"
KEY_COMMITMENT_TAG = b"quorvelia.unlock.key-commit"


def unlock_request_id():
    """22 letters and digits, as the service makes them."""
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    return "".join(secrets.choice(alphabet) for _ in range(22))


def key_commitment(recipient):
    digest = hashlib.sha256(KEY_COMMITMENT_TAG + b"\0" + recipient.encode()).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def check_key_commitment(req, b):
    """The web app refuses to encrypt to a key the terminal did not commit to."""
    if b.get("checkCommitment") and req.get("keyCommitment") != key_commitment(b.get("recipient") or ""):
        raise ApiError(400, "key_commitment_mismatch", "The one-time key does not match the request")


def unlock_envelope(req, b):
    """The envelope the web app encrypts to the terminal's one-time recipient."""
    ident = STATE.identities[req["userId"]]
    env = {"type": b.get("type", ENVELOPE_TYPE), "requestId": b.get("envRequestId", req["id"]),
           "userId": b.get("envUserId", req["userId"]), "recipient": b["recipient"], "purpose": req["purpose"]}
    if req["purpose"] == "personal":
        env["identity"] = {"id": ident["id"], "publicKey": ident["publicKey"], "rawIdentity": ident["rawIdentity"]}
    else:
        k = STATE.keyrings[req["keyringId"]]
        cur = next(g for g in k["generations"] if g["current"])
        env["personalIdentityId"] = ident["id"]
        env["keyring"] = {"teamId": k["teamId"], "keyringId": k["id"], "currentGenerationId": cur["id"],
                          "generations": [{"id": g["id"], "publicKey": g["publicKey"],
                                           "rawIdentity": g["rawIdentity"]} for g in k["generations"]]}
    env.update(b.get("envelopeOverrides", {}))
    return age_encrypt([b["recipient"]], json.dumps(env))


# ---- HTTP plumbing ----------------------------------------------------------------

def take_forced(method, path):
    with STATE.lock:
        for rule in STATE.forced:
            if rule["path"] not in (None, path) or rule["method"] not in (None, method):
                continue
            if rule["times"] is not None:
                rule["times"] -= 1
                if rule["times"] <= 0:
                    STATE.forced.remove(rule)
            return rule
    return None


def client_gone(conn):
    """Whether the client hung up on a request it is waiting for."""
    try:
        readable, _, _ = select.select([conn], [], [], 0)
        return bool(readable) and conn.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


def hold(name, entry=None, conn=None):
    """Keeps a request waiting until the test releases `name` (or the service
    stops). A client that hangs up meanwhile marks its log entry "aborted"."""
    with STATE.lock:
        released = STATE.holds.setdefault(name, threading.Event())
    while not released.wait(0.05) and not STOPPING.is_set():
        if entry is not None and "aborted" not in entry and client_gone(conn):
            with STATE.lock:
                entry["aborted"] = True


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeQuorvel/1"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PATCH(self):
        self.handle_any("PATCH")

    def do_DELETE(self):
        self.handle_any("DELETE")

    def do_PUT(self):
        self.handle_any("PUT")

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def origin(self):
        # The origin the client reached: over TLS its links are https, and name the host it asked for.
        if hasattr(self.connection, "getpeercert"):
            return "https://" + (self.headers.get("Host") or "127.0.0.1:%d" % self.server.server_address[1])
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def handle_any(self, method):
        target = self.path
        if target.startswith("http://") or target.startswith("https://"):
            # Absolute form, as a plain HTTP proxy forwards it.
            target = "/" + target.split("/", 3)[3] if target.count("/") >= 3 else "/"
        parsed = urllib.parse.urlsplit(target)
        raw = self.read_body()
        try:
            body_json = json.loads(raw.decode("utf-8")) if raw else None
        except (ValueError, UnicodeDecodeError):
            body_json = None
        if parsed.path.startswith("/_control/"):
            try:
                with STATE.lock:
                    out = control(method, parsed.path, body_json or {}, self.origin())
                self.send_json(200, out)
            except ApiError as e:
                self.send_json(e.status, e.body())
            except Exception as e:  # a broken control call is the test's bug: say so
                self.send_json(500, {"error": "%s: %s" % (type(e).__name__, e)})
            return
        headers = {}
        for k, v in self.headers.items():
            headers.setdefault(k.lower(), []).append(v)
        entry = {"ts": time.time(), "method": method, "path": parsed.path, "rawPath": target, "query": parsed.query,
                 "clientPort": self.client_address[1],
                 "headers": headers, "body": raw.decode("utf-8", "replace"), "json": body_json}
        with STATE.lock:
            STATE.log.append(entry)
        rule = take_forced(method, parsed.path)
        if rule is not None and rule["hold"]:
            hold(rule["hold"], entry, self.connection)
        if rule is not None and rule["passthrough"] and rule["delay"]:
            STOPPING.wait(rule["delay"])  # a slow service that still answers as usual
        if rule is not None and not rule["passthrough"]:
            self.send_forced(rule)
            return
        ctx = Ctx(self, method, parsed.path, urllib.parse.parse_qs(parsed.query), {k: v[-1] for k, v in headers.items()},
                  raw, body_json, self.origin())
        try:
            with STATE.lock:
                status, out = dispatch(ctx)
        except ApiError as e:
            status, out = e.status, e.body()
        self.send_json(status, out)

    def send_json(self, status, value):
        data = b"" if value is None else json.dumps(value).encode()
        self.send_response(status)
        if value is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def flood(self, status, count):
        """An answer body of `count` bytes of white space, streamed in 1 MiB
        chunks without a length, until done or the client hangs up."""
        self.send_response(status)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        piece = b" " * (1 << 20)
        try:
            while count > 0:
                n = min(count, len(piece))
                self.wfile.write(b"%x\r\n%s\r\n" % (n, piece[:n]))
                count -= n
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            pass
        self.close_connection = True

    def send_forced(self, rule):
        if rule["delay"]:
            STOPPING.wait(rule["delay"])
        if rule["close"]:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if rule["status"] in (204, 304) or rule["status"] < 200:
            data = b""  # these answers carry no body in HTTP
        elif rule["raw"] is not None:
            data = rule["raw"].encode()
        elif rule["body"] is None:
            data = b""
        else:
            data = json.dumps(rule["body"]).encode() if not isinstance(rule["body"], str) else rule["body"].encode()
        if rule.get("flood"):
            self.flood(rule["status"], rule["flood"])
            return
        self.send_response(rule["status"])
        headers = dict(rule["headers"])
        chunked = rule["chunks"] is not None
        if chunked:
            headers.setdefault("Transfer-Encoding", "chunked")
        else:
            headers.setdefault("Content-Length", str(len(data) + (10 if rule["truncate"] else 0)))
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.flush()
        if chunked:
            for piece in rule["chunks"]:
                b = piece.encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(b), b))
                self.wfile.flush()
                STOPPING.wait(rule["chunk_delay"])
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return
        if rule["stall_after"] is not None:
            self.wfile.write(data[:rule["stall_after"]])
            self.wfile.flush()
            STOPPING.wait(rule["stall"])
            self.close_connection = True
            return
        self.wfile.write(data)
        self.wfile.flush()
        if rule["truncate"]:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)


# The default listen backlog of 5 makes the kernel drop connection attempts
# when many clients come at once, and they retry a second or more later.
LISTEN_BACKLOG = 256


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = LISTEN_BACKLOG

    def handle_error(self, request, client_address):
        pass  # forced broken answers make the client hang up; nothing to report


# ---- a small logging HTTP proxy -------------------------------------------------

class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(65536)
            if not chunk:
                return
            head += chunk
        first = head.split(b"\r\n", 1)[0].decode("latin-1")
        with STATE.lock:
            STATE.proxy_log.append(first)
        parts = first.split(" ")
        if len(parts) < 2:
            return
        if parts[0] == "CONNECT":
            host, _, port = parts[1].rpartition(":")
            # The name the tests give this service (tests/e2e/named_host.py) is known only where qvl runs.
            upstream = socket.create_connection(("127.0.0.1" if host == SERVICE_NAME else host, int(port)))
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            rest = head.split(b"\r\n\r\n", 1)[1]
        else:
            u = urllib.parse.urlsplit(parts[1])
            upstream = socket.create_connection((u.hostname, u.port or 80))
            rest = head
        if rest:
            upstream.sendall(rest)
        self.pipe(client, upstream)

    @staticmethod
    def pipe(a, b):
        socks = [a, b]
        try:
            while not STOPPING.is_set():
                ready, _, _ = select.select(socks, [], [], 0.5)
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (b if s is a else a).sendall(data)
        finally:
            b.close()


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = LISTEN_BACKLOG

    def handle_error(self, request, client_address):
        pass


def tls_server():
    """The same service over TLS with a self-signed certificate for localhost,
    which no trust store accepts."""
    import ssl
    d = tempfile.mkdtemp(prefix="fake-tls-")
    cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
    # The context keeps what it loaded, so the files go at once: nothing stays behind when the fake is killed.
    try:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
                        "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
    finally:
        shutil.rmtree(d, ignore_errors=True)
    srv = Server(("127.0.0.1", 0), Handler)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    return srv


def trusted_tls_server(trust_dir):
    """The same service over TLS with a certificate for localhost and 127.0.0.1
    signed by a CA of its own, which it writes to trust_dir/ca.pem and, named
    by its subject hash, to trust_dir/certs/: what a client trusts as it trusts
    the system's store. The keys never touch the disk."""
    import ipaddress
    import ssl
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key, leaf_key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "qvl test CA %s" % secrets.token_hex(4))])

    def built(subject, key, extensions):
        b = x509.CertificateBuilder().subject_name(subject).issuer_name(ca_name).public_key(key.public_key()) \
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(minutes=5)) \
            .not_valid_after(now + datetime.timedelta(days=2))
        for ext, critical in extensions:
            b = b.add_extension(ext, critical=critical)
        return b.sign(ca_key, hashes.SHA256())

    ca = built(ca_name, ca_key, [(x509.BasicConstraints(ca=True, path_length=0), True),
                                 (x509.KeyUsage(False, False, False, False, False, True, True, False, False), True),
                                 (x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), False)])
    leaf = built(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]), leaf_key,
                 [(x509.BasicConstraints(ca=False, path_length=None), True),
                  (x509.SubjectAlternativeName([x509.DNSName("localhost"), x509.DNSName(SERVICE_NAME),
                                                x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False),
                  (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), False),
                  (x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), False)])
    ca_pem = ca.public_bytes(serialization.Encoding.PEM)
    os.makedirs(os.path.join(trust_dir, "certs"), exist_ok=True)
    with open(os.path.join(trust_dir, "ca.pem"), "wb") as f:
        f.write(ca_pem)
    subject_hash = subprocess.run(["openssl", "x509", "-noout", "-subject_hash"], input=ca_pem, check=True,
                                  capture_output=True).stdout.decode().strip()
    with open(os.path.join(trust_dir, "certs", subject_hash + ".0"), "wb") as f:
        f.write(ca_pem)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    d = tempfile.mkdtemp(prefix="fake-tls-")
    try:
        chain, key = os.path.join(d, "chain.pem"), os.path.join(d, "key.pem")
        with open(chain, "wb") as f:
            f.write(leaf.public_bytes(serialization.Encoding.PEM))
        with open(os.open(key, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
            f.write(leaf_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
        ctx.load_cert_chain(chain, key)
    finally:
        shutil.rmtree(d, ignore_errors=True)
    srv = Server(("127.0.0.1", 0), Handler)
    # The handshake happens in each request's thread: a client that stops in it holds up no other.
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
    return srv


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--proxy-port", type=int, default=0)
    ap.add_argument("--tls", action="store_true", help="also serve over TLS with a self-signed certificate")
    ap.add_argument("--trusted-tls", metavar="DIR",
                    help="also serve over TLS with a certificate signed by a CA written to DIR")
    args = ap.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    proxy = ProxyServer(("127.0.0.1", args.proxy_port), ProxyHandler)
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    ports = {"port": server.server_address[1], "proxyPort": proxy.server_address[1]}
    if args.tls:
        tls = tls_server()
        threading.Thread(target=tls.serve_forever, daemon=True).start()
        ports["tlsPort"] = tls.server_address[1]
    if args.trusted_tls:
        trusted = trusted_tls_server(args.trusted_tls)
        threading.Thread(target=trusted.serve_forever, daemon=True).start()
        ports["trustedTlsPort"] = trusted.server_address[1]
    print(json.dumps(ports), flush=True)
    try:
        # Ends when the parent closes our stdin or kills us.
        threading.Thread(target=server.serve_forever, daemon=True).start()
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    finally:
        STOPPING.set()


if __name__ == "__main__":
    main()
