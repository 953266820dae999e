"""Starts the fake Quorvel service and talks to its control API (tests only)."""
import json
import os
import shutil
import subprocess
import tempfile
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"


class ControlError(Exception):
    pass


class FakeService:
    """One fake service process on 127.0.0.1; `url` is the origin qvl is given.
    With tls=True that is the service over HTTPS, its certificate signed by a
    CA that trust_env() makes qvl trust as it trusts the system's store;
    `http_url` is the same service over plain HTTP, for the tests' own calls."""

    def __init__(self, tls=False):
        self.trust_dir = tempfile.mkdtemp(prefix="fake-trust-") if tls else None
        args = ["--trusted-tls", self.trust_dir] if tls else []
        self.proc = subprocess.Popen([PYTHON, os.path.join(HERE, "fake_service.py"), "--port", "0", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ports = json.loads(self.proc.stdout.readline().decode())
        self.port = ports["port"]
        self.proxy_port = ports["proxyPort"]
        self.http_url = "http://127.0.0.1:%d" % self.port
        self.url = "https://127.0.0.1:%d" % ports["trustedTlsPort"] if tls else self.http_url
        self.proxy_url = "http://127.0.0.1:%d" % self.proxy_port
        # Control calls must never go through a proxy of the environment.
        self._opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def trust_env(self, via="file"):
        """The environment that makes qvl trust this service's CA, through OpenSSL's default file
        (SSL_CERT_FILE) or directory (SSL_CERT_DIR); nothing over plain HTTP."""
        if not self.trust_dir:
            return {}
        if via == "file":
            return {"SSL_CERT_FILE": os.path.join(self.trust_dir, "ca.pem")}
        return {"SSL_CERT_DIR": os.path.join(self.trust_dir, "certs")}

    def stop(self):
        if self.trust_dir:
            shutil.rmtree(self.trust_dir, ignore_errors=True)
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def control(self, path, body=None, method="POST"):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.http_url + "/_control/" + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with self._opener.open(req, timeout=30) as resp:
                return json.loads(resp.read().decode() or "null")
        except urllib.error.HTTPError as e:
            raise ControlError("%s: %s" % (e.code, e.read().decode())) from None

    # -- seeding -------------------------------------------------------------
    def add_user(self, email="alice@example.com", name="Alice", id=None):
        return self.control("user", {"id": id, "email": email, "name": name})

    def add_token(self, user_id, scope="read", token=None, team_ids=None, **extra):
        return self.control("token", dict(extra, userId=user_id, scope=scope, token=token, teamIds=team_ids))["token"]

    def add_team(self, name, members, slug=None, id=None):
        """members: {userId: role}"""
        return self.control("team", {"id": id, "name": name, "slug": slug, "members": members})

    def add_identity(self, user_id, **extra):
        return self.control("identity", dict(extra, userId=user_id))

    def add_keyring(self, team_id, label, generations=None, **extra):
        body = dict(extra, teamId=team_id, label=label)
        if generations is not None:
            body["generations"] = generations
        return self.control("keyring", body)

    def add_asset(self, team_id, creator_id, name, **extra):
        """extra: website, instructions, id, payloadVersion, needsMigration;
        viewerAccess={userId: record} and viewerAccessDefault="absent" (no record
        for everyone else); userIdForm="object", withUser=False for the creator's
        forms; seal={secret, attachments: [{name, type, text | base64}],
        recipients (default: the team's), integrity=False, tamper=True} for real
        age-encrypted content with its commitment."""
        return self.control("asset", dict(extra, teamId=team_id, creatorId=creator_id, name=name))

    def seal(self, recipients, secret=None, attachments=(), integrity=True, tamper=False):
        """Stored content sealed to the recipients, as the asset seeding does it."""
        return self.control("seal", {"recipients": recipients, "secret": secret, "attachments": list(attachments),
                                     "integrity": integrity, "tamper": tamper})

    def encrypt(self, recipients, plaintext):
        return self.control("encrypt", {"recipients": recipients, "plaintext": plaintext})["ciphertext"]

    def signed_in(self, scope="read", email="alice@example.com", name="Alice"):
        """A user with a token and one team; returns (user, token, team)."""
        user = self.add_user(email=email, name=name)
        token = self.add_token(user["id"], scope=scope)
        team = self.add_team("Team One", {user["id"]: "owner"}, slug="team-one")
        return user, token, team

    # -- behaviour -------------------------------------------------------------
    def force(self, path=None, method=None, status=200, body=None, **extra):
        """The next matching request gets this answer instead: status, body
        (JSON value or text), raw, headers, delay, stall_after/stall, close,
        truncate, chunks/chunk_delay, flood (that many bytes of white space,
        streamed), times. hold=NAME keeps the request
        waiting until release(NAME); passthrough=True then lets the service
        answer it as usual instead of the forced answer. A held request whose
        client hangs up meanwhile is logged with "aborted": True."""
        rule = dict(extra, path=path, method=method, status=status, body=body)
        self.control("force", rule)

    def release(self, name):
        self.control("release", {"name": name})

    def settings(self, **values):
        self.control("settings", values)

    def approve_device(self, user_id, user_code=None, scope=None, **extra):
        return self.control("device/approve", dict(extra, userId=user_id, userCode=user_code, scope=scope))

    def deny_device(self, user_code=None):
        return self.control("device/deny", {"userCode": user_code})

    def approve_unlock(self, recipient, request_id=None, **extra):
        return self.control("unlock/approve", dict(extra, requestId=request_id, recipient=recipient))

    def deny_unlock(self, request_id=None, state="denied"):
        return self.control("unlock/deny", {"requestId": request_id, "state": state})

    def decide_access_request(self, request_id, status="approved"):
        return self.control("access-request", {"id": request_id, "status": status})

    def set_dns_result(self, request_id, result):
        """The service's answer to the DNS check of that request, as given (any JSON value)."""
        return self.control("dns-result", {"requestId": request_id, "result": result})

    def checkpoint(self):
        """Keeps what the service holds (users, tokens, assets, leases, requests...), for rollback()."""
        self.control("checkpoint")

    def rollback(self):
        """Puts back what the service held at checkpoint(); the log and forced answers stay."""
        self.control("rollback")

    # -- inspection --------------------------------------------------------------
    def requests(self):
        return self.control("log", method="GET")["requests"]

    def proxy_requests(self):
        return self.control("log", method="GET")["proxy"]

    def clear_log(self):
        self.control("log", method="DELETE")

    def open_asset(self, asset_id):
        """The stored payload as the web app opens it: {parties: {party: opened}, secret,
        attachments [{name, type, size, data (base64)}], sizesOk, commitmentOk, fingerprintOk}."""
        return self.control("open", {"assetId": asset_id})

    def state(self):
        return self.control("state", method="GET")
