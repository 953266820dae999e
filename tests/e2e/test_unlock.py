# ctest shards: 2
"""`qvl unlock` end to end against the fake service: passphrase (prompt,
stdin, file), browser approval with an envelope made by the reference age
tool, keyring unlock, --ttl, --raw, --json and interrupts."""
import base64
import hashlib
import json
import os
import pty
import re
import select
import signal
import subprocess
import tempfile
import termios
import time

import pytest

from conftest import QVL_BIN, wait_for
from terminal_job import echo_state, process_state, read_until, running_job, start_job, wait_until_taken
from lease_setup import open_lease, read_link, wait_for_request, wait_opened

PASSPHRASE = "correct horse battery staple"


def drive_pty(argv, answers, timeout=60):
    """Runs argv on a pseudo-terminal, typing each answer once its prompt
    (a regex) shows up. Returns (exit status, everything the terminal got)."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    seen = b""
    pending = list(answers)
    deadline = time.time() + timeout
    try:
        while time.time() < deadline:
            r, _, _ = select.select([fd], [], [], 0.1)
            if r:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
            while pending and re.search(pending[0][0], seen.decode("utf-8", "replace")):
                os.write(fd, pending.pop(0)[1])
                seen += b"\x00"  # a marker so the same prompt is not answered twice
        if time.time() >= deadline:
            os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
    finally:
        os.close(fd)
    return os.waitstatus_to_exitcode(status), seen.decode("utf-8", "replace")


def age_p_wrap(plaintext, passphrase, work_dir):
    src = os.path.join(work_dir, "identity.txt")
    out = os.path.join(work_dir, "identity.age")
    with open(src, "w") as f:
        f.write(plaintext)
    pw = passphrase.encode() + b"\r"
    rc, _ = drive_pty(["age", "-p", "-a", "-o", out, src], [(r"Enter passphrase", pw), (r"Confirm passphrase", pw)])
    assert rc == 0
    with open(out) as f:
        return f.read()


@pytest.fixture(scope="session")
def identity():
    """A vault identity wrapped by the reference `age -p` (work factor 18), made once."""
    secret = subprocess.run(["age-keygen"], capture_output=True, check=True).stdout.decode()
    secret = next(l for l in secret.splitlines() if l.startswith("AGE-SECRET-KEY-"))
    public = subprocess.run(["age-keygen", "-y"], input=secret.encode(), capture_output=True,
                            check=True).stdout.decode().strip()
    with tempfile.TemporaryDirectory() as d:
        wrapped = age_p_wrap(secret, PASSPHRASE, d)
    return {"rawIdentity": secret, "publicKey": public, "wrappedIdentity": wrapped}


class Account:
    def __init__(self, fake, qvl, identity, passphrase=True):
        self.fake = fake
        self.qvl = qvl
        self.user = fake.add_user()
        self.token = fake.add_token(self.user["id"])
        self.team = fake.add_team("Team One", {self.user["id"]: "owner"}, slug="team-one")
        methods = [{"kind": "passphrase", "wrappedIdentity": identity["wrappedIdentity"]}] if passphrase else \
            [{"kind": "security_key", "id": "sk1", "credentialId": "c", "rpId": "r", "prfSalt": "s",
              "wrapperRecipient": "w", "methodTag": "t", "wrappedIdentity": "x"}]
        self.identity = fake.add_identity(self.user["id"], rawIdentity=identity["rawIdentity"],
                                          publicKey=identity["publicKey"], unlockMethods=methods)
        self.env = {"QVL_TOKEN": self.token, "QVL_SERVER": fake.url}
        digest = hashlib.sha256((fake.url + "\n" + self.token).encode()).hexdigest()
        self.profile = "~env-" + digest[:16]

    def run(self, *args, **kw):
        env = dict(self.env, **kw.pop("env", {}))
        return self.qvl.run(*args, env=env, **kw)

    def popen(self, *args):
        return self.qvl.start(*args, env=self.env)

    def lease_file(self):
        path = os.path.join(self.qvl.config_dir, "lease-%s.json" % self.profile)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)


@pytest.fixture
def account(fake, qvl, identity):
    return Account(fake, qvl, identity)


def finish(proc, timeout=30):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out.decode(), err.decode()


def error_code(text):
    return json.loads(text)["error"]["code"]


# ---- passphrase -------------------------------------------------------------

def test_passphrase_stdin_stores_a_lease(account):
    r = account.run("unlock", "--passphrase-stdin", input=(PASSPHRASE + "\r\n").encode())
    assert r.rc == 0, r
    assert re.fullmatch(r"Unlocked until \S+ \(30 min\)\. Run `qvl lock` when you are done\.\n", r.out)
    assert "Unlocking\u2026" in r.err
    lease = account.lease_file()
    assert lease["localKey"] and lease["identityId"] == account.identity["id"]
    assert lease["leaseId"] in account.fake.state()["leases"]


def test_passphrase_file_json_and_wrong_passphrase(account, tmp_path):
    pw = tmp_path / "pw"
    pw.write_text(PASSPHRASE + "\n")
    r = account.run("--json", "unlock", "--passphrase-file", str(pw), "--ttl", "8h")
    assert r.rc == 0, r
    doc = json.loads(r.out)
    assert doc["unlocked"] is True and doc["method"] == "passphrase"
    assert 28790 <= doc["expiresInSeconds"] <= 28800
    assert "keyring" not in doc and "previousLeaseError" not in doc
    pw.write_text("wrong\n")
    r = account.run("--json", "unlock", "--passphrase-file", str(pw))
    assert r.rc == 5 and error_code(r.out) == "wrong_passphrase"


def test_raw_session_string(account):
    r = account.run("unlock", "--raw", "--passphrase-stdin", input=PASSPHRASE.encode())
    assert r.rc == 0, r
    lease = account.lease_file()
    assert r.out == lease["leaseId"] + "." + r.out.split(".", 1)[1]
    assert re.fullmatch(r"[A-Za-z0-9_-]+\.[A-Za-z0-9_-]{43}\n", r.out)
    assert "localKey" not in lease
    assert "Export it: export QVL_SESSION=<the line above>" in r.err


def test_raw_session_string_serves_later_commands(account, identity):
    session = account.run("unlock", "--raw", "--passphrase-stdin", input=PASSPHRASE.encode()).out.strip()
    lease = account.lease_file()
    # With the service's share, the string alone opens the stored identity.
    local = base64.urlsafe_b64decode(session.split(".", 1)[1] + "=")
    assert open_lease(account.fake, lease, local) == identity["rawIdentity"]
    env = {"QVL_SESSION": session}
    r = account.run("status", env=env)
    assert r.rc == 0, r
    assert re.search(r"^Vault: unlocked for \d+s \(until %s\), raw session$" % re.escape(lease["expiresAt"]), r.out,
                     re.M)
    r = account.run("lock", env=env)
    assert (r.rc, r.out, r.err) == (0, "Locked. The lease was revoked and deleted, and its exports were wiped.\n",
                                    "You can now `unset QVL_SESSION`.\n")
    assert account.fake.state()["leases"][lease["leaseId"]]["revoked"] is True


def test_work_factor_above_limit_is_refused(account, fake, identity):
    armored = identity["wrappedIdentity"]
    lines = armored.strip().split("\n")
    binary = base64.b64decode("".join(lines[1:-1]))
    binary = re.sub(rb"(-> scrypt \S+) 18\n", rb"\1 21\n", binary)
    body = base64.b64encode(binary).decode()
    heavy = lines[0] + "\n" + "\n".join(body[i:i + 64] for i in range(0, len(body), 64)) + "\n" + lines[-1] + "\n"
    fake.add_identity(account.user["id"], rawIdentity=identity["rawIdentity"], publicKey=identity["publicKey"],
                      unlockMethods=[{"kind": "passphrase", "wrappedIdentity": heavy}])
    r = account.run("--json", "unlock", "--passphrase-stdin", input=PASSPHRASE.encode())
    assert r.rc == 1 and error_code(r.out) == "error"
    # Refused by the limit, before any scrypt work: the work would end in another message.
    assert json.loads(r.out)["error"]["message"] == ("Cannot unwrap your identity: Unable to decrypt: Excessive work "
                                                     "parameter for passphrase.\nDecryption would take around 8 seconds.")
    assert account.lease_file() is None


@pytest.mark.parametrize("ttl,message", [
    ("59s", "--ttl must be between 1m and 8h"),
    ("8h1s", "--ttl must be between 1m and 8h"),
    ("8h 1ms", "--ttl must be between 1m and 8h"),
    ("abc\t\"x\"", 'Invalid --ttl "abc\\t\\"x\\""; use a duration like 30m or 2h'),
    ("", 'Invalid --ttl ""; use a duration like 30m or 2h'),
])
def test_ttl_limits(account, ttl, message):
    r = account.run("--json", "unlock", "--passphrase-stdin", "--ttl", ttl, input=b"x")
    assert r.rc == 2
    assert json.loads(r.out)["error"]["message"] == message
    assert account.fake.requests() == []


@pytest.mark.parametrize("expires_at,message", [
    ("2001-01-01T00:00:00.000Z", "The server returned a lease that has already expired."),
    ("1970-01-01T00:00:00Z", "The server returned a lease that has already expired."),
    ("", "The server returned an invalid lease expiry time."),
    ("tomorrow", "The server returned an invalid lease expiry time."),
    ("2999-02-30T00:00:00Z", "The server returned an invalid lease expiry time."),
    ("2999-01-01T00:00:00+02:00", "The server returned an invalid lease expiry time."),
])
def test_lease_answer_without_a_future_expiry_is_refused(account, expires_at, message):
    account.fake.settings(answered_expires_at=expires_at)
    r = account.run("--json", "unlock", "--passphrase-stdin", input=PASSPHRASE.encode())
    assert r.rc == 1, r
    assert json.loads(r.out)["error"]["message"] == message
    assert account.lease_file() is None
    (lease,) = account.fake.state()["leases"].values()
    assert lease["revoked"]


def test_keyring_lease_answer_already_over_is_refused(account):
    fake = account.fake
    fake.add_keyring(account.team["id"], "Ops", generations=[{"current": True}])
    fake.settings(answered_expires_at="2001-01-01T00:00:00Z")
    proc = account.popen("--json", "unlock", "--keyring", "Ops", "--team", "team-one", "--no-browser")
    request_id, recipient, _ = read_link(proc)
    fake.approve_unlock(recipient, request_id=request_id, checkCommitment=True)
    rc, out, err = finish(proc)
    assert rc == 1, err
    assert json.loads(out)["error"]["message"] == "The server returned a lease that has already expired."
    assert not os.path.exists(os.path.join(account.qvl.config_dir, "ring-leases")) or \
        not any(files for _, _, files in os.walk(os.path.join(account.qvl.config_dir, "ring-leases")))
    (lease,) = fake.state()["ringLeases"].values()
    assert lease["revoked"]


def test_option_checks_come_first(account):
    r = account.run("--json", "unlock", "--raw")
    assert r.rc == 2 and "--raw prints a session key" in json.loads(r.out)["error"]["message"]
    r = account.run("unlock", "--identity-file")
    assert r.rc == 2 and "--identity-file was removed" in r.err
    r = account.run("--json", "unlock")  # a passphrase, and no terminal to ask it on
    assert r.rc == 2 and "No terminal is available" in json.loads(r.out)["error"]["message"]
    assert not any(q["path"].endswith("/leases") for q in account.fake.requests())


def test_hidden_prompt_on_the_terminal(account):
    env_args = ["env"] + ["%s=%s" % kv for kv in dict(account.qvl.env, **account.env).items()]
    rc, seen = drive_pty(env_args + [QVL_BIN, "unlock"],
                         [(r"Unlock passphrase for alice@example\.com: ", PASSPHRASE.encode() + b"\r")])
    assert rc == 0, seen
    assert PASSPHRASE not in seen
    assert "Unlocked until" in seen
    # Ctrl-C typed at the prompt is read as a key: nothing is saved.
    os.remove(os.path.join(account.qvl.config_dir, "lease-%s.json" % account.profile))
    rc, seen = drive_pty(env_args + [QVL_BIN, "unlock"], [(r"Unlock passphrase for", b"abc\x03")])
    assert rc == 130, seen
    assert account.lease_file() is None


@pytest.mark.parametrize("suspend", ["ctrl-z", signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU])
def test_hidden_prompt_survives_a_suspend(account, tmp_path, suspend):
    prompt = rb"Unlock passphrase for alice@example\.com: "
    with running_job(tmp_path, [QVL_BIN, "unlock"], account.qvl.environ(account.env)) as (leader, master, pid):
        seen = read_until(master, prompt)
        os.write(master, b"abc")  # read, then dropped with the stop
        wait_until_taken(leader)
        if suspend == "ctrl-z":
            os.write(master, b"\x1a")
        else:
            os.kill(pid, suspend)
        wait_for(lambda: process_state(pid) == "T", what="qvl to stop")
        # Stopped with the terminal as it was: echo on.
        assert termios.tcgetattr(master)[3] & termios.ECHO
        os.kill(pid, signal.SIGCONT)
        seen = read_until(master, prompt + rb"\r?\n?" + prompt, seen)
        assert not termios.tcgetattr(master)[3] & termios.ECHO
        # Control keys other than the line-editing ones do not join the passphrase.
        seen = type_passphrase(leader, master, seen, b"\x1c" + PASSPHRASE.encode() + b"\x1d\r")
    assert PASSPHRASE.encode() not in seen and b"abc" not in seen
    assert account.lease_file() is not None


def type_passphrase(leader, master, seen, typed=PASSPHRASE.encode() + b"\r"):
    """Types the passphrase at the prompt: the unlock ends well."""
    os.write(master, typed)
    seen = read_until(master, rb"Unlocked until", seen)
    assert leader.wait(timeout=30) == 0, seen
    return seen


STDIN_PROMPT = rb"Unlock passphrase for alice@example\.com \(not shown; Enter, then Ctrl-D to finish\): "


# Every signal that ends a process by default and that a handler can take,
# but those of a fault and SIGPIPE (ignored): real-time ones by a sample.
ENDING_SIGNALS = {s.name: s for s in (
    signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM,
    signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU, signal.SIGXFSZ, signal.SIGIO, signal.SIGPWR, signal.SIGSYS,
    signal.SIGSTKFLT)}
ENDING_SIGNALS.update({"SIGRTMIN": signal.SIGRTMIN, "SIGRTMIN+2": signal.SIGRTMIN + 2,
                       "SIGRTMAX": signal.SIGRTMAX})


@pytest.mark.parametrize("sig", ENDING_SIGNALS.values(), ids=ENDING_SIGNALS.keys())
@pytest.mark.parametrize("stdin", [False, True], ids=["prompt", "stdin"])
def test_an_ending_signal_at_the_prompt_gives_the_terminal_back(account, tmp_path, sig, stdin):
    """Any ending signal ends qvl as its default does, the terminal as it was."""
    argv = [QVL_BIN, "unlock"] + (["--passphrase-stdin"] if stdin else [])
    with running_job(tmp_path, argv, account.qvl.environ(account.env)) as (leader, master, pid):
        read_until(master, STDIN_PROMPT if stdin else rb"Unlock passphrase for alice@example\.com: ")
        assert not echo_state(master)[0]
        os.kill(pid, sig)
        assert leader.wait(timeout=30) == 128 + sig
        assert echo_state(master) == (True, True, True)
    assert account.lease_file() is None


def test_an_ending_signal_ignored_as_qvl_came_stays_ignored_at_the_prompt(account, tmp_path):
    argv = ["/bin/sh", "-c", "trap '' USR1; exec \"$0\" unlock", QVL_BIN]
    with running_job(tmp_path, argv, account.qvl.environ(account.env)) as (leader, master, pid):
        seen = read_until(master, rb"Unlock passphrase for alice@example\.com: ")
        os.kill(pid, signal.SIGUSR1)
        type_passphrase(leader, master, seen)


@pytest.mark.parametrize("how", ["typed", "ctrl-c", "ctrl-z", "started in the background"])
def test_passphrase_stdin_typed_on_a_terminal_is_not_echoed(account, tmp_path, how):
    """Only echo goes off: Enter, Ctrl-D and Ctrl-C act as the terminal has them."""
    leader, master, pid = start_job(tmp_path, [QVL_BIN, "unlock", "--passphrase-stdin"],
                                    account.qvl.environ(account.env),
                                    job="bg" if how == "started in the background" else "fg")
    try:
        seen = read_until(master, STDIN_PROMPT)
        assert echo_state(master) == (False, True, True)
        if how == "ctrl-c":
            os.write(master, b"abc\x03")
            assert leader.wait(timeout=30) == 128 + signal.SIGINT  # the signal's default: nothing printed
        else:
            if how == "ctrl-z":
                # A line read before the stop is dropped: the prompt asks anew.
                os.write(master, b"abc\r")
                wait_until_taken(leader)
                os.write(master, b"\x1a")
                wait_for(lambda: process_state(pid) == "T", what="qvl to stop")
                assert echo_state(master) == (True, True, True)
                os.kill(pid, signal.SIGCONT)
                seen = read_until(master, STDIN_PROMPT + rb"\r\n" + STDIN_PROMPT, seen)
                assert echo_state(master) == (False, True, True)
            os.write(master, PASSPHRASE.encode() + b"\r\x04")
            seen = read_until(master, rb"Unlocked until", seen)
            assert leader.wait(timeout=30) == 0, seen
            # The typed line end was not echoed: a line feed follows the read.
            assert re.search(STDIN_PROMPT + rb"\r\nUnlocking", seen), seen
        assert echo_state(master)[0]
    finally:
        if leader.poll() is None:
            leader.kill()
        os.close(master)
    assert PASSPHRASE.encode() not in seen and b"abc" not in seen
    assert (account.lease_file() is None) == (how == "ctrl-c")


# ---- browser approval -------------------------------------------------------------

def test_browser_approval(account):
    proc = account.popen("--json", "unlock", "--browser", "--no-browser")
    request_id, recipient, err = read_link(proc)
    assert "Open this link to unlock qvl in your browser:" in err
    assert re.search(r"Check that the page shows this code: [BCDFGHJKLMNPQRSTVWXZ]{4}-[BCDFGHJKLMNPQRSTVWXZ]{4}", err)
    account.fake.approve_unlock(recipient, request_id=request_id, checkCommitment=True)
    rc, out, err = finish(proc)
    assert rc == 0, err
    doc = json.loads(out)
    assert doc["method"] == "browser"
    assert account.lease_file()["leaseId"] == doc["leaseId"]
    # No identity lookup on this path.
    assert not any(q["path"].endswith("me/identity") for q in account.fake.requests())


def test_security_key_vault_goes_to_the_browser(fake, qvl, identity):
    acc = Account(fake, qvl, identity, passphrase=False)
    proc = acc.popen("unlock", "--no-browser")
    request_id, recipient, err = read_link(proc)
    assert "Your vault opens with a security key, so qvl will unlock it in the browser." in err
    fake.approve_unlock(recipient, request_id=request_id, checkCommitment=True)
    rc, out, err = finish(proc)
    assert rc == 0, err
    r = acc.run("--json", "unlock", "--passphrase-stdin", input=b"x")
    assert r.rc == 1 and error_code(r.out) == "no_passphrase_method"
    assert json.loads(r.out)["error"]["details"] == {"securityKeys": 1}


@pytest.mark.parametrize("state,code,rc", [("denied", "unlock_request_denied", 5),
                                           ("expired", "unlock_request_expired", 1)])
def test_denied_or_expired(account, state, code, rc):
    proc = account.popen("--json", "unlock", "--browser", "--no-browser")
    request_id, _, _ = read_link(proc)
    account.fake.deny_unlock(request_id=request_id, state=state)
    got, out, _ = finish(proc)
    assert got == rc and error_code(out) == code
    assert account.lease_file() is None


@pytest.mark.parametrize("overrides,code", [
    ({"type": "quorvelia.unlock.env.v0"}, "unlock_relay_invalid"),
    ({"requestId": "AAAAAAAAAAAAAAAAAAAAAA"}, "unlock_relay_invalid"),
    ({"userId": "someone-else"}, "unlock_relay_invalid"),
    ({"recipient": "age1qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"}, "unlock_relay_invalid"),
    ({"purpose": "keyring"}, "unlock_relay_invalid"),
    ({"extra": True}, "unlock_relay_invalid"),
    ({"identity": None}, "unlock_relay_invalid"),
    ("other-key", "identity_mismatch"),
    ("other-recipient", "unlock_relay_invalid"),
])
def test_tampered_envelope(account, overrides, code):
    proc = account.popen("--json", "unlock", "--browser", "--no-browser")
    request_id, recipient, _ = read_link(proc)
    extra = {}
    if overrides == "other-key":
        secret = subprocess.run(["age-keygen"], capture_output=True, check=True).stdout.decode()
        secret = next(l for l in secret.splitlines() if l.startswith("AGE-SECRET-KEY-"))
        extra["envelopeOverrides"] = {"identity": {"id": account.identity["id"], "publicKey": account.identity["publicKey"],
                                                   "rawIdentity": secret}}
    elif overrides == "other-recipient":
        other = subprocess.run(["age-keygen"], capture_output=True, check=True).stdout.decode()
        other_pub = re.search(r"public key: (age1\w+)", other).group(1)
        extra["ciphertext"] = account.fake.encrypt([other_pub], "{}")
    else:
        extra["envelopeOverrides"] = overrides
    account.fake.approve_unlock(recipient, request_id=request_id, checkCommitment=True, **extra)
    rc, out, _ = finish(proc)
    assert rc == 1 and error_code(out) == code
    assert account.lease_file() is None
    assert not any(q["path"].endswith("cli/leases") for q in account.fake.requests())


def test_lock_during_the_wait_supersedes_the_unlock(account):
    proc = account.popen("--json", "unlock", "--browser", "--no-browser")
    request_id, recipient, _ = read_link(proc)
    os.makedirs(account.qvl.config_dir, exist_ok=True)
    with open(os.path.join(account.qvl.config_dir, "lock-epoch-%s" % account.profile), "w") as f:
        f.write("7\n")
    account.fake.approve_unlock(recipient, request_id=request_id, checkCommitment=True)
    rc, out, _ = finish(proc)
    assert rc == 1 and error_code(out) == "unlock_superseded_by_lock"
    assert account.fake.state()["leases"] == {}


def test_ctrl_c_while_waiting_withdraws_the_request(account):
    proc = account.popen("unlock", "--browser", "--no-browser")
    request_id, _, _ = read_link(proc)
    start = time.time()
    proc.send_signal(signal.SIGINT)
    rc, out, err = finish(proc)
    assert rc == 130
    assert "Cancelled. The unlock request was withdrawn." in err
    assert time.time() - start < 4
    assert account.fake.state()["unlockRequests"][request_id]["state"] == "cancelled"
    assert account.lease_file() is None


def test_ctrl_c_while_storing_revokes_the_new_lease(account):
    # Hold the lease gate so the store waits; interrupt it there.
    import fcntl
    os.makedirs(account.qvl.config_dir, exist_ok=True)
    holder = open(os.path.join(account.qvl.config_dir, "lease-%s.intent.lock" % account.profile), "a+")
    fcntl.flock(holder, fcntl.LOCK_EX)
    try:
        proc = account.popen("unlock", "--browser", "--no-browser")
        request_id, recipient, _ = read_link(proc)
        account.fake.approve_unlock(recipient, request_id=request_id, checkCommitment=True)
        wait_opened(proc, holder.name)  # the lease is created; storing it waits for the gate
        proc.send_signal(signal.SIGINT)
        rc, out, err = finish(proc)
    finally:
        holder.close()
    assert rc == 130
    assert "Cancelled. No local unlock was saved." in err
    assert all(l["revoked"] for l in account.fake.state()["leases"].values())
    assert account.lease_file() is None


def test_ctrl_c_while_creating_the_lease_saves_nothing(account):
    assert account.run("unlock", "--passphrase-stdin", input=PASSPHRASE.encode()).rc == 0
    previous = account.lease_file()
    account.fake.clear_log()
    account.fake.force(path="/api/cli/leases", method="POST", hold="create", passthrough=True)
    proc = account.popen("unlock", "--browser", "--no-browser")
    request_id, recipient, _ = read_link(proc)
    account.fake.approve_unlock(recipient, request_id=request_id, checkCommitment=True)
    wait_for_request(account.fake, "POST", "/api/cli/leases")
    proc.send_signal(signal.SIGINT)
    rc, _, err = finish(proc)
    assert rc == 130
    assert err.endswith("Cancelled. No local unlock was saved. The lease request may have reached the server; any "
                        "lease it created expires by itself.\n")
    # The service creates the lease after all: it is neither stored nor revoked, and the previous one stays.
    account.fake.release("create")
    leases = wait_for(lambda: len(account.fake.state()["leases"]) == 2 and account.fake.state()["leases"],
                      what="the held lease")
    assert not any(l["revoked"] for l in leases.values())
    assert account.lease_file() == previous


# ---- keyring --------------------------------------------------------------------

def test_keyring_unlock(account):
    fake = account.fake
    keyring = fake.add_keyring(account.team["id"], "Ops", generations=[{"current": False}, {"current": True}])
    proc = account.popen("--json", "unlock", "--keyring", "Ops", "--team", "TEAM-ONE", "--no-browser")
    request_id, recipient, err = read_link(proc)
    assert 'Open this link to unlock the team vault key "Ops" (Team One) for qvl:' in err
    fake.approve_unlock(recipient, request_id=request_id, checkCommitment=True)
    rc, out, err = finish(proc)
    assert rc == 0, err
    doc = json.loads(out)
    assert doc["method"] == "browser"
    assert doc["keyring"] == {"id": keyring["id"], "label": "Ops", "teamId": account.team["id"]}
    ring_files = []
    for root, _, files in os.walk(os.path.join(account.qvl.config_dir, "ring-leases")):
        ring_files += [os.path.join(root, f) for f in files]
    assert len(ring_files) == 1
    with open(ring_files[0]) as f:
        lease = json.load(f)
    assert [g["id"] for g in lease["generations"]] == [g["id"] for g in keyring["generations"]]
    r = account.run("unlock", "--keyring", "Ops", "--team", "nope")
    assert r.rc == 2 and "No team matches" in r.err
