"""`qvl login`: the browser device flow against the fake service."""
import contextlib
import fcntl
import hashlib
import json
import os
import pty
import re
import signal
import stat
import subprocess
import urllib.request

import pytest

from conftest import QVL_BIN, read_pty, wait_for
from lease_setup import wait_opened

ELLIPSIS = "\u2026"


class Login:
    """A `qvl login` running in the background."""

    def __init__(self, qvl, *args, env=None, global_args=()):
        self.proc = qvl.start(*global_args, "login", *args, env=env)

    def finish(self, timeout=30):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode(), err.decode()


def pending_device(fake):
    def find():
        devs = [d for d in fake.state()["devices"].values() if d["state"] == "pending"]
        return devs[-1] if devs else None
    return wait_for(find, what="a device authorization")


def polls(fake):
    return [r for r in fake.requests() if r["path"] == "/api/cli/device/token"]


def wait_polls(fake, n):
    return wait_for(lambda: len(polls(fake)) >= n, what="%d polls" % n)


def config_path(qvl):
    return os.path.join(qvl.config_dir, "config.json")


def read_config(qvl):
    with open(config_path(qvl)) as f:
        return json.load(f)


def tokens_of(fake, user_id):
    return {text: t for text, t in fake.state()["tokens"].items() if t["userId"] == user_id}


def login_ok(qvl, fake, user, *args, timeout=30, **kw):
    """One approved login; returns (rc, out, err)."""
    run = Login(qvl, "--server", fake.url, "--no-browser", *args, **kw)
    pending_device(fake)
    fake.approve_device(user["id"])
    return run.finish(timeout=timeout)


@pytest.fixture
def user(fake):
    u = fake.add_user(email="alice@example.com")
    fake.add_team("Team One", {u["id"]: "owner"})
    fake.add_team("Team Two", {u["id"]: "member"})
    return u


def test_approval_prints_link_code_and_saves_sealed_token(qvl, fake, user):
    run = Login(qvl, "--server", fake.url, "--no-browser")
    dev = pending_device(fake)
    wait_polls(fake, 1)
    fake.approve_device(user["id"])
    rc, out, err = run.finish()
    assert rc == 0, err
    code = dev["userCode"]
    assert err.startswith("To approve this CLI, open:\n\n  %s/cli/device?code=%s\n\nand confirm the code: %s\n\n"
                          "Requested scope: read. Waiting for approval (expires in 10 min)%s\n"
                          % (fake.url, code, code, ELLIPSIS)), err
    assert out == ("Logged in to %s as alice@example.com (read scope, 2 team(s)). Next: `qvl unlock` in this "
                   "terminal.\n" % fake.url)

    device_req = next(r for r in fake.requests() if r["path"] == "/api/cli/device")
    assert list(device_req["json"]) == ["clientName", "clientHostname", "clientVersion", "scope"]
    assert device_req["json"]["clientName"] == "qvl"
    assert device_req["json"]["clientVersion"] == "0.5.1"
    for r in fake.requests():
        assert "authorization" not in r["headers"]
    assert all(r["json"] == {"deviceCode": dev["deviceCode"]} for r in polls(fake))

    (token, meta), = tokens_of(fake, user["id"]).items()
    assert stat.S_IMODE(os.stat(config_path(qvl)).st_mode) == 0o600
    with open(config_path(qvl)) as f:
        raw = f.read()
    assert token not in raw
    cfg = read_config(qvl)
    assert cfg["currentProfile"] == "default"
    prof = cfg["profiles"]["default"]
    assert (prof["server"], prof["userId"], prof["email"], prof["tokenId"], prof["scope"]) == \
        (fake.url, user["id"], "alice@example.com", meta["id"], "read")
    assert sorted(prof["teamIds"]) == sorted(meta["teamIds"])


@pytest.mark.parametrize("scope", ["read", "write"])
def test_scope_name_and_json_output(qvl, fake, user, scope):
    rc, out, err = login_ok(qvl, fake, user, "--scope", scope, "--name", "CI\tbox",
                            global_args=("--json", "--profile", "Work"))
    assert rc == 0, err
    doc = json.loads(out)
    assert list(doc) == ["expiresAt", "profile", "scope", "server", "teamIds", "tokenId", "user"]
    assert doc["profile"] == "work"
    assert doc["scope"] == scope
    assert doc["server"] == fake.url
    assert doc["user"] == {"email": "alice@example.com", "id": user["id"]}
    assert "Requested scope: %s." % scope in err
    body = next(r for r in fake.requests() if r["path"] == "/api/cli/device")["json"]
    assert (body["clientName"], body["scope"]) == ("CIbox", scope)
    cfg = read_config(qvl)
    assert cfg["profiles"]["work"]["scope"] == scope
    assert cfg["currentProfile"] == "work"


def test_current_profile_is_kept(qvl, fake, user):
    assert login_ok(qvl, fake, user)[0] == 0
    assert login_ok(qvl, fake, user, global_args=("--profile", "other"))[0] == 0
    cfg = read_config(qvl)
    assert sorted(cfg["profiles"]) == ["default", "other"]
    assert cfg["currentProfile"] == "default"


@pytest.mark.parametrize("end, rc, message", [
    ("deny", 5, "error: The login request was denied in the browser."),
    ("expire", 1, "error: The login code expired. Run `qvl login` again."),
])
def test_denied_or_expired_saves_nothing(qvl, fake, user, end, rc, message):
    run = Login(qvl, "--server", fake.url, "--no-browser")
    dev = pending_device(fake)
    if end == "deny":
        fake.deny_device(dev["userCode"])
    else:
        fake.control("device/expire", {"userCode": dev["userCode"]})
    got_rc, out, err = run.finish()
    assert (got_rc, out) == (rc, "")
    assert err.rstrip("\n").endswith(message), err
    assert not os.path.exists(config_path(qvl))


def test_local_deadline_ends_after_one_poll(qvl, fake, user):
    fake.control("device/settings", {"expiresIn": 0})
    rc, out, err = Login(qvl, "--server", fake.url, "--no-browser").finish()
    assert rc == 1
    assert "(expires in 0 min)" in err
    assert err.endswith("error: The login code expired before it was approved. Run `qvl login` again.\n"), err
    assert len(polls(fake)) == 1


def test_slow_down_stretches_the_interval(qvl, fake, user):
    fake.force(path="/api/cli/device/token", method="POST", status=400,
               body={"statusCode": 400, "data": {"code": "slow_down", "interval": 3}})
    run = Login(qvl, "--server", fake.url, "--no-browser")
    pending_device(fake)
    wait_polls(fake, 2)
    fake.approve_device(user["id"])
    rc, _, err = run.finish()
    assert rc == 0, err
    first, second = polls(fake)[:2]
    assert second["ts"] - first["ts"] >= 2.9


def test_qvl_token_is_refused(qvl, fake):
    r = qvl.run("login", "--server", fake.url, env={"QVL_TOKEN": "qvl_abc"})
    assert r.rc == 2
    assert r.err == "error: QVL_TOKEN is set; unset it to log in interactively.\n"
    assert fake.requests() == []


@pytest.mark.parametrize("args, env", [
    (["--server", "ftp://q.example"], {}),
    (["--server", "http://q.example"], {}),
    (["--server", "https://q.example/path"], {}),
    (["--server", ""], {"QVL_SERVER": "https://ignored.example"}),
    ([], {"QVL_SERVER": "http://q.example"}),
])
def test_bad_server_is_a_usage_error(qvl, args, env):
    r = qvl.run("login", *args, env=env)
    assert r.rc == 2, r
    assert "server url" in r.err.lower(), r.err


def test_server_precedence(qvl, fake, user):
    # QVL_SERVER is used without --server ...
    run = Login(qvl, "--no-browser", env={"QVL_SERVER": fake.url + "/"})
    fake.deny_device(pending_device(fake)["userCode"])
    assert run.finish()[0] == 5
    # ... and --server wins over it.
    run = Login(qvl, "--server", fake.url, "--no-browser", env={"QVL_SERVER": "https://unreachable.invalid"})
    fake.deny_device(pending_device(fake)["userCode"])
    assert run.finish()[0] == 5


def write_lease_file(qvl, fake, token, user):
    """An unlock lease of this login, as `qvl unlock` leaves it."""
    ident = fake.add_identity(user["id"])
    req = urllib.request.Request(fake.url + "/api/cli/leases", method="POST",
                                 data=json.dumps({"identityId": ident["id"], "ttlSeconds": 600}).encode(),
                                 headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=10) as resp:
        lease = json.loads(resp.read())
    path = os.path.join(qvl.config_dir, "lease-default.json")
    with open(path, "w") as f:
        json.dump({"version": 1, "leaseId": lease["leaseId"], "server": fake.url, "userId": user["id"],
                   "identityId": ident["id"], "publicKey": ident["publicKey"], "iv": "AAAAAAAAAAAAAAAA",
                   "ciphertext": "AAAA", "expiresAt": lease["expiresAt"],
                   "tokenFingerprint": hashlib.sha256(token.encode()).hexdigest()[:16]}, f)
    os.chmod(path, 0o600)
    return lease["leaseId"], path


def epoch(qvl):
    with open(os.path.join(qvl.config_dir, "lock-epoch-default")) as f:
        return int(f.read().strip())


def test_second_login_retires_the_first(qvl, fake, user):
    assert login_ok(qvl, fake, user)[0] == 0
    (old_token, old_meta), = tokens_of(fake, user["id"]).items()
    lease_id, lease_path = write_lease_file(qvl, fake, old_token, user)
    epoch_before = epoch(qvl)

    # No --server: the stored profile's server is used.
    run = Login(qvl, "--no-browser", global_args=("--json",))
    pending_device(fake)
    fake.approve_device(user["id"])
    rc, out, err = run.finish()
    assert rc == 0, err
    doc = json.loads(out)
    assert doc["previousToken"] == {"revoked": True, "server": fake.url, "tokenId": old_meta["id"]}
    state = fake.state()
    assert state["tokens"][old_token]["revoked"]
    assert state["leases"][lease_id]["revoked"]
    assert not os.path.exists(lease_path)
    assert epoch(qvl) == epoch_before + 1
    assert read_config(qvl)["profiles"]["default"]["tokenId"] == doc["tokenId"] != old_meta["id"]
    assert "warning" not in err


def test_previous_token_revoke_failure_is_a_warning(qvl, fake, user):
    assert login_ok(qvl, fake, user)[0] == 0
    old_id = next(iter(tokens_of(fake, user["id"]).values()))["id"]
    fake.force(path="/api/cli/token", method="DELETE", status=500, body={"statusMessage": "boom"})
    rc, out, err = login_ok(qvl, fake, user)
    assert rc == 0, err
    assert out.startswith("Logged in to ")
    assert ("warning: the previous CLI token of this profile (id %s, on %s) could not be revoked (boom); it stays "
            "valid until it expires. Revoke it under Account Security \u2192 CLI access.\n" % (old_id, fake.url)) in err


def test_malformed_token_is_revoked_and_not_saved(qvl, fake, user):
    run = Login(qvl, "--server", fake.url, "--no-browser")
    pending_device(fake)
    fake.approve_device(user["id"], token="ghp_not_ours")
    rc, out, err = run.finish()
    assert rc == 1
    assert err.endswith("error: The server returned an unexpected token format.\n"), err
    assert fake.state()["tokens"]["ghp_not_ours"]["revoked"]
    revoke = [r for r in fake.requests() if r["path"] == "/api/cli/token"]
    assert [r["headers"]["authorization"] for r in revoke] == [["Bearer ghp_not_ours"]]
    assert not os.path.exists(config_path(qvl))


@pytest.mark.parametrize("revocation", ["works", "refused"])
def test_a_login_whose_save_fails_gives_its_token_up(qvl, fake, user, revocation):
    """A save that fails (the token key is damaged, and another profile's token is sealed with it) keeps no
    new token: it is revoked, or the error says it could not be and how to revoke it."""
    assert login_ok(qvl, fake, user, global_args=("--profile", "other"))[0] == 0
    (first,) = tokens_of(fake, user["id"]).values()
    key = os.path.join(qvl.config_dir, "token.key")
    with open(key, "w") as f:
        f.write("short")
    if revocation == "refused":
        fake.force(path="/api/cli/token", method="DELETE", status=500, body={"statusMessage": "boom"})
    rc, out, err = login_ok(qvl, fake, user, global_args=("--profile", "work"))
    (new,) = [t for t in tokens_of(fake, user["id"]).values() if t["id"] != first["id"]]
    assert (rc, out) == (1, ""), err
    error = err[err.index("error: "):]
    assert error.startswith("error: Cannot save the configuration: the token key %s is damaged" % key), err
    if revocation == "works":
        assert new["revoked"] and error.endswith("`qvl logout` for those profiles first.\n"), err
    else:
        assert not new["revoked"]
        assert error.endswith(" The approved CLI token (id %s) could not be revoked (boom); revoke it under Account "
                              "Security \u2192 CLI access.\n" % new["id"]), err
    assert list(read_config(qvl)["profiles"]) == ["other"]


def test_foreign_verification_link_is_refused(qvl, fake):
    fake.force(path="/api/cli/device", method="POST", body={
        "deviceCode": "d", "userCode": "U", "verificationUri": fake.url + "/cli/device",
        "verificationUriComplete": "https://evil.example/cli/device?code=U", "interval": 1, "expiresIn": 60})
    r = qvl.run("login", "--server", fake.url, "--no-browser")
    assert r.rc == 1
    assert r.err == "error: The server returned a verification link for a different origin; refusing to continue.\n"
    assert polls(fake) == []


def test_interrupt_ends_the_wait(qvl, fake, user):
    run = Login(qvl, "--server", fake.url, "--no-browser")
    pending_device(fake)
    wait_polls(fake, 1)
    run.proc.send_signal(signal.SIGINT)
    rc, out, err = run.finish()
    assert rc == 130
    assert "Login interrupted. Nothing was saved." in err
    assert out == ""
    assert not os.path.exists(config_path(qvl))


def hold_lease_gate(qvl):
    os.makedirs(qvl.config_dir, exist_ok=True)
    fds = []
    for name in ("lease-default.intent.lock", "lease-default.lock"):
        fd = os.open(os.path.join(qvl.config_dir, name), os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(fd, fcntl.LOCK_EX)
        fds.append(fd)
    return fds


@contextlib.contextmanager
def approved_behind_the_gate(qvl, fake, user):
    """A login approved while the test holds the profile's lease gate."""
    fds = hold_lease_gate(qvl)
    try:
        run = Login(qvl, "--server", fake.url, "--no-browser")
        pending_device(fake)
        fake.approve_device(user["id"])
        wait_for(lambda: tokens_of(fake, user["id"]), what="the token")
        # Its token in hand, the login waits for the gate the test holds.
        wait_opened(run.proc, os.path.join(qvl.config_dir, "lease-default.intent.lock"))
        yield run
    finally:
        for fd in fds:
            os.close(fd)


def test_login_waits_for_the_lease_gate(qvl, fake, user):
    with approved_behind_the_gate(qvl, fake, user) as run:
        assert run.proc.poll() is None
        assert not os.path.exists(config_path(qvl))
    rc, _, err = run.finish()
    assert rc == 0, err
    assert os.path.exists(config_path(qvl))


def test_busy_lease_gate_ends_with_vault_busy(qvl, fake, user):
    fds = hold_lease_gate(qvl)
    try:
        # The gate's wait shortened from its minute.
        rc, out, err = login_ok(qvl, fake, user, global_args=("--json",), env={"QVL_TEST_GATE_DEADLINE": "1000"})
    finally:
        for fd in fds:
            os.close(fd)
    assert rc == 1
    assert json.loads(out)["error"]["code"] == "vault_busy"
    (token, meta), = tokens_of(fake, user["id"]).items()
    assert meta["revoked"]
    assert not os.path.exists(config_path(qvl))


# -- the browser, with stdin and stderr on a terminal ---------------------------

def run_on_pty(qvl, fake, tmp_path, launcher_rc, extra_env):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    launcher = bindir / "xdg-open"
    # Records its arguments, and the descriptors and qvl variables it inherited.
    launcher.write_text(
        "#!/usr/bin/python3 -I\n"
        "import os, sys\n"
        "fds = [fd for fd in range(3, 1024) if os.path.exists('/proc/self/fd/%%d' %% fd)]\n"
        "own = sorted(k for k in os.environ if k.upper().startswith('QVL_'))\n"
        "open(%r, 'a').write(''.join(a + '\\n' for a in sys.argv[1:]))\n"
        "open(%r, 'w').write(repr((fds, own)))\n"
        "sys.exit(%d)\n" % (str(tmp_path / "opened"), str(tmp_path / "inherited"), launcher_rc))
    launcher.chmod(0o755)
    env = dict(qvl.env, PATH="%s:%s" % (bindir, os.environ.get("PATH", "/usr/bin:/bin")),
               QVL_SESSION="lease.not-for-the-browser")
    env.pop("SSH_CONNECTION", None)
    env.pop("SSH_TTY", None)
    env.update(extra_env)
    master, slave = pty.openpty()
    proc = subprocess.Popen([QVL_BIN, "login", "--server", fake.url], stdin=slave, stdout=subprocess.PIPE,
                            stderr=slave, env=env)
    os.close(slave)
    fake.deny_device(pending_device(fake)["userCode"])
    err = read_pty(master)
    proc.wait(timeout=30)
    os.close(master)
    opened = (tmp_path / "opened").read_text() if (tmp_path / "opened").exists() else ""
    return proc.returncode, err.decode().replace("\r\n", "\n"), opened


@pytest.mark.parametrize("case", ["opened", "failed", "ssh"])
def test_browser_on_a_terminal(qvl, fake, tmp_path, case):
    launcher_rc = 1 if case == "failed" else 0
    env = {"SSH_CONNECTION": "", "SSH_TTY": "/dev/pts/9"} if case == "ssh" else {}
    rc, err, opened = run_on_pty(qvl, fake, tmp_path, launcher_rc, env)
    assert rc == 5, err
    link = re.search(r"\n  (\S+)\n", err).group(1)
    waiting = "Requested scope: read. Waiting for approval (expires in 10 min)" + ELLIPSIS
    if case == "opened":
        assert opened == link + "\n"
        assert "\n\n" + waiting in err
        # No socket of the pooled connection, no token, session or config dir.
        assert (tmp_path / "inherited").read_text() == "([], [])"
    elif case == "failed":
        assert opened == link + "\n"
        assert "\n(Could not open a browser; open the link manually.)\n" + waiting in err
    else:
        assert opened == ""
        assert ("\nThis is an SSH session, so qvl won't open a browser here. Open the link above on any device "
                "where you can sign in to Quorvel.\n" + waiting) in err


def test_interrupt_while_waiting_for_the_gate_revokes_the_new_token(qvl, fake, user):
    with approved_behind_the_gate(qvl, fake, user) as run:
        run.proc.send_signal(signal.SIGINT)
        rc, out, err = run.finish()
    assert rc == 130, err
    assert err.endswith("Login interrupted. Nothing was saved.\n"), err
    (meta,) = tokens_of(fake, user["id"]).values()
    assert meta["revoked"]
    assert not os.path.exists(config_path(qvl))


def test_unreadable_config_stops_before_any_request(qvl, fake):
    os.makedirs(qvl.config_dir, mode=0o700)
    with open(config_path(qvl), "w") as f:
        f.write("{not json")
    os.chmod(config_path(qvl), 0o600)
    r = qvl.run("login", "--server", fake.url, "--no-browser")
    assert r.rc == 1, r
    assert r.err.startswith("error: "), r.err
    assert fake.requests() == []
    with open(config_path(qvl)) as f:
        assert f.read() == "{not json"
