"""Program entry: the final error report, exit codes and the runner preamble."""
import base64
import json
import os
import re
import subprocess

import pytest

from conftest import QVL_BIN
from lease_setup import sign_in

# Fails without a sign-in whether or not its body has landed.
FAILING = ["teams"]


def test_failure_as_text(qvl):
    r = qvl.run(*FAILING)
    assert r.rc not in (0, 2) and r.out == "", r
    lines = r.err.split("\n")
    assert lines[0].startswith("error: ") and lines[-1] == "", r
    assert len(lines) == 2 or (len(lines) == 3 and lines[1].startswith("hint: ")), r


def test_failure_as_json_document(qvl):
    r = qvl.run(*FAILING, "--json")
    text = qvl.run(*FAILING)
    assert r.err == "" and r.rc == text.rc, r
    doc = json.loads(r.out)
    assert set(doc) == {"error"}
    assert set(doc["error"]) == {"code", "details", "exitCode", "hint", "message", "status"}
    assert doc["error"]["exitCode"] == r.rc
    assert text.err.startswith("error: " + doc["error"]["message"])
    # Pretty-printed, keys sorted, one line feed at the end.
    assert r.out == json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False) + "\n"


def test_preamble_creates_nothing(qvl):
    qvl.run(*FAILING)
    assert not os.path.exists(qvl.config_dir)


def _run_with_stdout(setup, *args):
    """Runs qvl with stdout prepared by setup() in the child (closed, broken pipe)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("QVL_")}
    env["QVL_CONFIG_DIR"] = "/nonexistent/qvl-test"
    return subprocess.run([QVL_BIN, *args], stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          preexec_fn=setup, env=env, timeout=60)


def test_closed_or_broken_stdout_keeps_the_exit_code():
    def close_stdout():
        os.close(1)

    def broken_pipe():
        r, w = os.pipe()
        os.close(r)
        os.dup2(w, 1)
        os.close(w)

    for setup in (close_stdout, broken_pipe):
        p = _run_with_stdout(setup, "--json", *FAILING)
        assert p.returncode not in (0, 2) and p.stderr == b"", (setup.__name__, p)


# ---- standard streams closed at start ---------------------------------------------

PASSPHRASE = "correct horse"


@pytest.fixture
def unlockable(fake, qvl):
    """A signed-in profile with a passphrase, unlocked, and an asset with a secret and an attachment."""
    user, _, team = sign_in(fake, qvl)
    ident = fake.add_identity(user["id"], passphrase=PASSPHRASE, asMethod=True)
    assert qvl.run("unlock", "--passphrase-stdin", input=PASSPHRASE.encode()).rc == 0
    content = fake.seal([ident["publicKey"]], "s3cret", [{"name": "key.txt", "type": "text/plain",
                                                          "base64": base64.b64encode(b"attached").decode()}])
    return fake.add_asset(team["id"], user["id"], "DB", **content)


def state_files(config_dir):
    out = {}
    for root, _, files in os.walk(config_dir):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                out[path] = f.read()
    return out


def run_with_closed(qvl, fd, args, input):
    def close():
        os.close(fd)
    return subprocess.run([QVL_BIN, *args], input=input if fd != 0 else None, capture_output=True,
                          stdin=subprocess.DEVNULL if input is None and fd != 0 else None, preexec_fn=close,
                          env=qvl.environ(), timeout=60)


@pytest.mark.parametrize("fd", [0, 1, 2], ids=["stdin", "stdout", "stderr"])
@pytest.mark.parametrize("command", ["secret", "attachment", "status", "unlock"])
def test_a_closed_standard_stream(qvl, unlockable, command, fd):
    """Output meant for a closed stream is lost, and the exit status says so;
    a file opened meanwhile never takes the stream's number."""
    args, input = {"secret": (["secret", "--raw", unlockable["id"]], None),
                   "attachment": (["attachment", "get", unlockable["id"], "1", "-o", "-"], None),
                   "status": (["--json", "status"], None),
                   "unlock": (["unlock", "--passphrase-stdin"], PASSPHRASE.encode())}[command]
    whole = subprocess.run([QVL_BIN, *args], input=input, capture_output=True, env=qvl.environ(), timeout=60,
                           stdin=subprocess.DEVNULL if input is None else None)
    assert whole.returncode == 0, whole
    before = state_files(qvl.config_dir)
    p = run_with_closed(qvl, fd, args, input)
    used = {0: input is not None, 1: whole.stdout != b"", 2: whole.stderr != b""}[fd]
    if used:
        assert p.returncode != 0, (p, whole)
    else:
        def steady(out):  # times and counts aside
            return re.sub(rb"\d+", b"0", out) if fd != 1 else b""
        assert (p.returncode, steady(p.stdout)) == (0, steady(whole.stdout)), p
    after = state_files(qvl.config_dir)
    if command != "unlock":
        assert after == before
    printed = [t for t in (whole.stdout, whole.stderr, p.stdout, p.stderr) if t]
    for path, data in after.items():
        assert not any(t.strip() in data for t in printed), path
        if path.endswith(".json"):
            json.loads(data)


def test_mcp_with_stdin_closed_ends_at_once(qvl):
    """As at the end of its input: the server's own descriptors cannot take number 0."""
    p = subprocess.run([QVL_BIN, "mcp"], capture_output=True, preexec_fn=lambda: os.close(0), env=qvl.environ(),
                       timeout=20)
    assert p.returncode == 1 and "MCP initialization failed: the input ended before the client initialized" in p.stderr.decode(), p
