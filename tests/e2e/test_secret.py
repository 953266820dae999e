"""`qvl secret` end to end: every output form, the terminal test, view
access, locked vaults, legacy and tampered payloads, and leases that change
while the command runs."""
import json
import os
import pty
import re
import subprocess

import pytest

from conftest import QVL_BIN, read_pty, wait_for
from lease_setup import finish, wait_for_request
from reveal_setup import Vault, mode

UNVERIFIED = ("warning: this content has no integrity commitment (it predates commitments, or the commitment was "
              "removed); it could not be verified as the Custodian's.\n")
VERIFIED = "\u2713 Content verified against the Custodian's commitment.\n"
CONTROL_WARNING = ("warning: the secret contains terminal control characters, shown as \ufffd so they cannot act on "
                   "your terminal. Pass --raw to get the exact value (for example piped into a file or your "
                   "clipboard tool).\n")


@pytest.fixture
def vault(fake, qvl):
    return Vault(fake, qvl)


def on_terminal(qvl, *args):
    """qvl with stdout on a pseudo-terminal; returns (rc, terminal bytes, stderr)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([QVL_BIN, *args], stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE,
                            env=qvl.environ())
    os.close(slave)
    seen = read_pty(master)
    os.close(master)
    err = proc.stderr.read().decode()
    proc.wait(timeout=30)
    return proc.returncode, seen, err


def test_terminal_form_sanitises_then_notices(vault):
    asset = vault.asset(secret="line1\n\x1b[2Jgone\u202etail")
    rc, seen, err = on_terminal(vault.qvl, "secret", asset["id"])
    assert rc == 0, err
    # The terminal turns \n into \r\n.
    assert seen == "line1\r\n\ufffd[2Jgone\ufffdtail\r\n".encode()
    assert err == CONTROL_WARNING + VERIFIED
    assert len(CONTROL_WARNING.encode()) == 198  # 197 bytes and the line feed


def test_terminal_form_of_unverified_content(vault):
    asset = vault.asset(secret="hunter2", integrity=False)
    rc, seen, err = on_terminal(vault.qvl, "secret", asset["id"])
    assert (rc, seen, err) == (0, b"hunter2\r\n", UNVERIFIED)


def test_non_terminal_stdout_is_refused_before_anything(vault):
    asset = vault.asset(secret="hunter2")
    vault.fake.clear_log()
    for args in (["secret", asset["id"]], ["--json", "secret", asset["id"]]):
        r = vault.run(*args)
        assert r.rc == 2
        assert "Refusing to print a secret to a non-terminal stdout. Pass --raw to print only the secret." in r.out + r.err
    assert vault.fake.requests() == []


def test_raw_is_exact(vault):
    secret = "  p\u00e4ss\x1b[0m\r\n\u202e "
    asset = vault.asset(secret=secret)
    r = vault.run("secret", "--raw", asset["id"])
    assert (r.rc, r.out_bytes, r.err) == (0, secret.encode(), "")
    unverified = vault.asset(name="Old", secret="x", integrity=False)
    r = vault.run("secret", "--raw", unverified["id"])
    assert (r.rc, r.out, r.err) == (0, "x", UNVERIFIED)


def test_json_document(vault):
    secret = "a\"b\\c\n\x01\x7f\u0085\u202e\u00e9"
    asset = vault.asset(secret=secret)
    r = vault.run("--json", "secret", "--raw", asset["id"])
    assert r.rc == 0 and r.err == ""
    doc = json.loads(r.out)
    assert list(doc) == ["notificationSent", "payloadVersion", "secret", "verified"]
    assert doc == {"notificationSent": False, "payloadVersion": 2, "secret": secret, "verified": True}
    # Nothing that could drive a terminal is printed raw.
    assert "\\u007f" in r.out and "\\u0085" in r.out and "\\u202e" in r.out
    assert not any(0x7F <= ord(ch) <= 0x9F or ord(ch) < 0x0A for ch in r.out)
    assert r.out.endswith("}\n")


def test_output_file(vault, tmp_path):
    asset = vault.asset(secret="exact\nbytes\x00")
    target = tmp_path / "s.txt"
    r = vault.run("secret", "--output", str(target), asset["id"])
    assert (r.rc, r.out, r.err) == (0, "Saved %s (verified)\n" % target, "")
    assert target.read_bytes() == b"exact\nbytes\x00"
    assert mode(target) == 0o600

    # An existing file is refused before the service is asked; --force replaces it.
    vault.fake.clear_log()
    r = vault.run("secret", "-o", str(target), asset["id"])
    assert r.rc == 2 and "already exists; pass --force to replace it" in r.err
    assert vault.secret_requests() == []
    target.write_text("old")
    os.chmod(target, 0o644)
    unverified = vault.asset(name="Old", secret="new", integrity=False)
    r = vault.run("--json", "secret", "-o", str(target), "--force", unverified["id"])
    assert r.rc == 0 and r.err == ""
    assert json.loads(r.out) == {"managed": False, "path": str(target), "verified": False}
    assert target.read_text() == "new" and mode(target) == 0o600


def is_stopped(proc):
    with open("/proc/%d/stat" % proc.pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"


def unnamed_files_work(directory):
    try:
        os.close(os.open(directory, os.O_TMPFILE | os.O_WRONLY, 0o600))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("force,fallback", [(False, False), (False, True), (True, False)],
                         ids=["unnamed", "named-fallback", "force"])
def test_output_killed_at_every_step(vault, tmp_path, force, fallback):
    """kill -9 at each step of `secret -o` (QVL_TEST_PAUSE_AT stops it there):
    the target is whole or absent. A new file is written without a name; the
    named temporary file of --force or of the fallback may stay, and the next
    write to the same target removes it."""
    if not unnamed_files_work(str(tmp_path)):
        pytest.skip("unnamed files (O_TMPFILE) are unavailable in %s" % tmp_path)
    secret = "s3cret-" * 2000
    asset = vault.asset(secret=secret)
    env = {"QVL_TEST_NO_TMPFILE": "1"} if fallback else {}
    leftovers_seen = False
    for step in range(1, 40):
        out_dir = tmp_path / ("step-%d" % step)
        out_dir.mkdir()
        target = out_dir / "out.bin"
        if force:
            target.write_text("old")
        args = ["secret", "-o", str(target), asset["id"]] + (["--force"] if force else [])
        proc = vault.qvl.start(*args, env=dict(env, QVL_TEST_PAUSE_AT=str(step)))
        wait_for(lambda: proc.poll() is not None or is_stopped(proc), what="qvl to stop or end")
        if proc.poll() is not None:
            _, err = proc.communicate()
            assert proc.returncode == 0, err
            assert os.listdir(out_dir) == ["out.bin"] and target.read_text() == secret
            break
        proc.kill()
        proc.communicate()
        leftovers = [n for n in os.listdir(out_dir) if n != "out.bin"]
        if target.exists():
            assert target.read_text() in (secret, "old" if force else secret)
        if not (force or fallback):
            assert leftovers == [], step
        for name in leftovers:
            assert re.fullmatch(r"\.out\.bin\.[0-9a-f]{16}\.tmp", name), name
        leftovers_seen = leftovers_seen or bool(leftovers)

        r = vault.run(*args, *(["--force"] if target.exists() and not force else []), env=env)
        assert r.rc == 0, r
        assert os.listdir(out_dir) == ["out.bin"] and target.read_text() == secret, step
    else:
        raise AssertionError("the command never ran to its end")
    assert leftovers_seen == (force or fallback)


def test_no_secret(vault):
    long_name = "N" * 70
    with_files = vault.asset(name=long_name, attachments=[("a.txt", "text/plain", b"A")])
    bare = vault.asset(name="Bare")
    vault.fake.clear_log()
    r = vault.run("secret", "--raw", with_files["id"])
    assert r.rc == 1
    assert "N" * 64 + " has no secret (it has attachments; use `qvl attachment`)." in r.err
    assert "N" * 65 not in r.err
    r = vault.run("secret", "--raw", bare["id"])
    assert r.rc == 1 and "Bare has no secret." in r.err
    assert vault.secret_requests() == []


def test_locked_vault_never_reaches_the_secret(fake, qvl):
    v = Vault(fake, qvl, unlocked=False)
    v.recipient = fake.add_identity(v.user["id"])["publicKey"]
    asset = v.asset(secret="hunter2")
    fake.clear_log()
    r = v.run("--json", "secret", "--raw", asset["id"])
    assert r.rc == 4
    err = json.loads(r.out or r.err)["error"]
    assert err["code"] == "locked" and err["message"] == "The vault is locked."
    assert v.secret_requests() == []
    assert not [f for f in os.listdir(qvl.config_dir) if f.endswith(".lock")]


@pytest.mark.parametrize("pending,code,hint", [
    (True, "access_pending", "An access request is pending; run `qvl show` for details."),
    (False, "access_denied", "Run `qvl access request <asset>` if you are a Successor."),
])
def test_view_access_is_checked_first(vault, pending, code, hint):
    va = {"role": "successor", "canView": False, "isRecipient": False, "reason": "Ask the Custodian."}
    if pending:
        va["pendingRequest"] = {"id": "areq_1", "requestType": "standard", "status": "pending"}
    asset = vault.asset(secret="x", viewerAccess={vault.user["id"]: va})
    vault.fake.clear_log()
    r = vault.run("--json", "secret", "--raw", asset["id"])
    assert r.rc == 5
    err = json.loads(r.out or r.err)["error"]
    assert (err["code"], err["message"], err["hint"]) == (code, "Ask the Custodian.", hint)
    assert vault.secret_requests() == []


def test_legacy_and_tampered_payloads_write_nothing(vault, tmp_path):
    sealed = vault.seal("right")
    cases = [
        ("migration", {"needsMigration": True, "secret": sealed["secret"]}, "error",
         "This asset uses the legacy vault format."),
        ("plain secret", {"secret": "not armored"}, "legacy_payload", "This asset uses the legacy vault format."),
        ("commitment", dict(sealed, secret=vault.seal("wrong")["secret"]), "tampered",
         "This asset\u2019s content does not match what its Custodian saved."),
    ]
    for name, content, code, message in cases:
        asset = vault.fake.add_asset(vault.team["id"], vault.user["id"], name, **content)
        target = tmp_path / name
        r = vault.run("--json", "secret", "-o", str(target), asset["id"])
        assert r.rc == 1, name
        err = json.loads(r.out or r.err)["error"]
        assert err["code"] == code and err["message"].startswith(message), name
        assert not target.exists()


def test_not_a_recipient(vault):
    other = vault.fake.add_identity(vault.fake.add_user(email="bob@example.com")["id"])["publicKey"]
    asset = vault.fake.add_asset(vault.team["id"], vault.user["id"], "Theirs", **vault.fake.seal([other], "x"),
                                 viewerAccess={vault.user["id"]: {"canView": True, "isRecipient": False}})
    r = vault.run("--json", "secret", "--raw", asset["id"])
    assert r.rc == 1
    err = json.loads(r.out or r.err)["error"]
    assert err["code"] == "decrypt_failed"
    assert err["hint"].startswith("Your own identity isn't a recipient of this asset.")


def test_lock_between_the_two_openings(vault, tmp_path):
    """The service has recorded the read, but the vault that would decrypt is gone."""
    asset = vault.asset(secret="hunter2")
    path = "/api/teams/%s/posts/%s/secret" % (vault.team["id"], asset["id"])
    vault.fake.force(path=path, method="GET", hold="secret", passthrough=True)
    target = tmp_path / "s.txt"
    proc = vault.qvl.start("secret", "-o", str(target), asset["id"])
    wait_for_request(vault.fake, "GET", path)
    r = vault.run("lock")
    assert r.rc == 0, r
    vault.fake.release("secret")
    rc, out, err = finish(proc)
    assert rc == 4 and "The vault is locked." in err
    assert not target.exists()
