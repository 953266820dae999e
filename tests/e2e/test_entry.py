"""Program entry: the final error report, exit codes and the runner preamble."""
import base64
import json
import os
import re
import socket
import subprocess

import pytest

from conftest import QVL_BIN, sanitized
from lease_setup import sign_in
from other_user import limits
from reveal_setup import Vault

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
def identity(fake, qvl):
    """A signed-in profile with a passphrase, unlocked: (user, team, identity)."""
    user, _, team = sign_in(fake, qvl)
    ident = fake.add_identity(user["id"], passphrase=PASSPHRASE, asMethod=True)
    assert qvl.run("unlock", "--passphrase-stdin", input=PASSPHRASE.encode()).rc == 0
    return user, team, ident


@pytest.fixture
def unlockable(fake, identity):
    """An asset with a secret and an attachment, for the unlocked profile."""
    user, team, ident = identity
    content = fake.seal([ident["publicKey"]], "s3cret", [{"name": "key.txt", "type": "text/plain",
                                                          "base64": base64.b64encode(b"attached").decode()}])
    return fake.add_asset(team["id"], user["id"], "DB", **content)


@pytest.fixture
def unverified(fake, identity):
    """An asset whose content has no integrity commitment: revealing it warns on stderr."""
    user, team, ident = identity
    return fake.add_asset(team["id"], user["id"], "Old", **fake.seal([ident["publicKey"]], "0ld", integrity=False))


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
    """Input or output meant for a closed stdin or stdout is lost, and the exit
    status says so (what stderr loses never fails a command); a file opened
    meanwhile never takes the stream's number."""
    args, input = {"secret": (["secret", "--raw", unlockable["id"]], None),
                   "attachment": (["attachment", "get", unlockable["id"], "1", "-o", "-"], None),
                   "status": (["--json", "status"], None),
                   "unlock": (["unlock", "--passphrase-stdin"], PASSPHRASE.encode())}[command]
    whole = subprocess.run([QVL_BIN, *args], input=input, capture_output=True, env=qvl.environ(), timeout=60,
                           stdin=subprocess.DEVNULL if input is None else None)
    assert whole.returncode == 0, whole
    before = state_files(qvl.config_dir)
    p = run_with_closed(qvl, fd, args, input)
    used = {0: input is not None, 1: whole.stdout != b"", 2: False}[fd]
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


# ---- lost output: a reader that leaves, a stderr that cannot be written -----------

def piped(qvl, script):
    """A shell pipeline under pipefail, $Q standing for qvl: its status is qvl's
    unless the reader's own fails; stderr is qvl's."""
    return subprocess.run(["bash", "-c", "set -o pipefail; " + script], capture_output=True,
                          stdin=subprocess.DEVNULL, env=qvl.environ({"Q": QVL_BIN}), timeout=60)


@pytest.fixture
def many_assets(fake, qvl):
    """A signed-in, locked profile whose list is far more than a pipe holds."""
    user, _, team = sign_in(fake, qvl)
    fake.add_identity(user["id"])
    for i in range(1500):
        fake.add_asset(team["id"], user["id"], "Asset %04d" % i)
    whole = qvl.run("list")
    assert whole.rc == 0 and len(whole.out_bytes) > 2 * 65536, whole.rc
    return whole.out_bytes


def test_a_reader_that_leaves_is_not_a_failure(qvl, many_assets):
    """Each row many times: whether the reader is gone before qvl's last write
    is a race, and no outcome of it may fail the command; only --json keeps
    print_json's rule, and a small document is whole in the pipe before the
    reader can leave."""
    first_line = many_assets.split(b"\n", 1)[0] + b"\n"
    rows = [
        ('"$Q" list | head -1', first_line, 10),
        ('"$Q" --help | true', b"", 40),
        ('"$Q" --json status | head -c 1', b"{", 40),
        ('"$Q" list | grep -q "Asset 0000"', b"", 10),
    ]
    for script, out, runs in rows:
        for _ in range(runs):
            p = piped(qvl, script)
            assert (p.returncode, p.stdout, p.stderr) == (0, out, b""), (script, p)


def broken_pipe_stdout():
    r, w = os.pipe()
    os.close(r)
    os.dup2(w, 1)
    os.close(w)


def full_stdout():
    fd = os.open("/dev/full", os.O_WRONLY)
    os.dup2(fd, 1)
    os.close(fd)


def closed_stdout():
    os.close(1)


def test_stdout_that_takes_nothing(qvl, many_assets, tmp_path):
    """Exit status and stderr when stdout takes no byte at all."""
    signed_out = {"QVL_CONFIG_DIR": str(tmp_path / "signed-out")}
    rows = [
        # The reader left before the first write: its choice for text;
        # print_json's write failure stays the command's error, silently.
        (broken_pipe_stdout, ["list"], {}, 0, b""),
        (broken_pipe_stdout, ["--help"], {}, 0, b""),
        (broken_pipe_stdout, ["--json", "status"], {}, 1, b""),
        (broken_pipe_stdout, ["--json", "list"], {}, 1, b""),
        # A document that reports a failure keeps the failure's code.
        (broken_pipe_stdout, ["--json", "status"], signed_out, 3, b""),
        (broken_pipe_stdout, ["--json", "doctor"], signed_out, 3, b""),
        (broken_pipe_stdout, ["--json", "doctor"], {}, 4, b""),
        # Output that went nowhere fails every command.
        (full_stdout, ["list"], {}, 1, b"error: I/O error: No space left on device (os error 28)\n"),
        (full_stdout, ["--help"], {}, 1, b""),
        (full_stdout, ["--json", "status"], {}, 1, b""),
        (full_stdout, ["--json", "list"], {}, 1, b""),
        (full_stdout, ["--json", "doctor"], {}, 4, b""),
        (closed_stdout, ["list"], {}, 1, b"error: I/O error: Bad file descriptor (os error 9)\n"),
        (closed_stdout, ["--help"], {}, 1, b""),
        (closed_stdout, ["--json", "status"], {}, 1, b""),
        (closed_stdout, ["--json", "list"], {}, 1, b""),
        (closed_stdout, ["--json", "status"], signed_out, 3, b""),
    ]
    for stdout, args, env, rc, err in rows:
        p = subprocess.run([QVL_BIN, *args], stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=stdout,
                           env=qvl.environ(env), timeout=60)
        assert (p.returncode, p.stderr) == (rc, err), (stdout.__name__, args, env, p)


@pytest.fixture
def long_secret(fake, identity):
    """An asset whose secret is far more than a pipe holds."""
    user, team, ident = identity
    secret = "".join("line %06d of a long secret\n" % i for i in range(12000))
    return fake.add_asset(team["id"], user["id"], "Long", **fake.seal([ident["publicKey"]], secret))


def unread_nonblocking_pipe():
    """(stdout, read ends): a pipe nobody reads, which takes what it holds and
    then refuses the rest at once."""
    r, w = os.pipe()
    os.set_blocking(w, False)
    return w, r


def small_packet_socket():
    """(stdout, read ends): a packet socket, which takes each write whole or
    not at all; a long document is one packet too many."""
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    theirs.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
    ours.setblocking(False)
    return theirs.detach(), ours.detach()


def drained(stdout, r):
    """What the read end holds once the writer is done."""
    os.close(stdout)
    taken = b""
    try:
        while chunk := os.read(r, 1 << 20):
            taken += chunk
    except BlockingIOError:  # a socket's queue is empty
        pass
    os.close(r)
    return taken


def test_stdout_that_takes_part(qvl, long_secret):
    """A stdout that fails part-way through a write: what it took stays, text
    output's failure is told on stderr, and a JSON document begun is never
    followed by another, not even where one would fit (a packet socket)."""
    raw = ["secret", "--raw", long_secret["id"]]
    rows = [
        (unread_nonblocking_pipe, raw, b"error: I/O error: Resource temporarily unavailable (os error 11)\n"),
        (unread_nonblocking_pipe, ["--json", *raw], b""),
        (small_packet_socket, ["--json", *raw], b""),
    ]
    for stdout, args, err in rows:
        whole = subprocess.run([QVL_BIN, *args], capture_output=True, stdin=subprocess.DEVNULL, env=qvl.environ(),
                               timeout=60)
        assert whole.returncode == 0 and len(whole.stdout) > 4 * 65536, (args, whole.returncode, whole.stderr)
        w, r = stdout()
        try:
            p = subprocess.run([QVL_BIN, *args], stdout=w, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                               env=qvl.environ(), timeout=60)
        finally:
            taken = drained(w, r)
        assert (p.returncode, p.stderr) == (1, err), (stdout.__name__, args, p)
        assert len(taken) < len(whole.stdout) and whole.stdout.startswith(taken), (stdout.__name__, taken[-200:])
        assert taken or stdout is small_packet_socket, args


def lost_stderr(how):
    def setup():
        if how == "closed":
            os.close(2)
        else:
            fd = os.open("/dev/full", os.O_WRONLY)
            os.dup2(fd, 2)
            os.close(fd)
    return setup


@pytest.mark.parametrize("stderr", ["closed", "/dev/full"])
@pytest.mark.parametrize("json_mode", [False, True], ids=["text", "json"])
@pytest.mark.parametrize("command", ["unlock", "lock", "secret"])
def test_stderr_never_fails_a_command(qvl, unverified, command, json_mode, stderr):
    """What a success says on stderr cannot be written: the command still
    succeeds, stdout is what it is with stderr, and --json gives one document."""
    args, input, env = {"unlock": (["unlock", "--passphrase-stdin"], PASSPHRASE.encode(), {}),
                        "lock": (["lock"], None, {"QVL_SESSION": ""}),
                        "secret": (["secret", "--raw", unverified["id"]], None, {})}[command]
    args = ["--json", *args] if json_mode else args

    def run(setup=None):
        if command == "lock":
            assert qvl.run("unlock", "--passphrase-stdin", input=PASSPHRASE.encode()).rc == 0
        return subprocess.run([QVL_BIN, *args], input=input, capture_output=True, env=qvl.environ(env), timeout=60,
                              stdin=subprocess.DEVNULL if input is None else None, preexec_fn=setup)

    whole = run()
    assert whole.returncode == 0 and (json_mode or whole.stderr != b""), whole
    p = run(lost_stderr(stderr))

    def steady(out):  # times and lease ids aside
        return re.sub(rb"\d+", b"0", re.sub(rb"lease_\w+", b"lease_", out))
    assert (p.returncode, steady(p.stdout), p.stderr) == (0, steady(whole.stdout), b""), (p, whole)
    if json_mode:
        json.loads(p.stdout)  # one document, nothing after it


@pytest.mark.https
@pytest.mark.skipif(sanitized(), reason="the sanitiser's runtime overruns a stack under 128 KiB before main")
def test_a_stack_limit_too_small_ends_the_start_naming_it(fake, qvl):
    """Under a stack limit (ulimit -s) below what qvl needs, the start ends
    at once naming it, never by a signal. At the limit, a reveal over HTTPS,
    with its threads' stacks as small, runs whole. The kernel puts the
    environment on the same stack and the loader may overrun what is left
    below about 32 KiB (16 KiB with a small environment), before qvl runs:
    the environment is kept small and the limits start above that."""
    vault = Vault(fake, qvl)
    asset = vault.asset(secret="s3cret")
    env = {k: v for k, v in qvl.environ().items() if k in ("QVL_CONFIG_DIR", "SSL_CERT_FILE", "SSL_CERT_DIR", "HOME",
                                                              "PATH")}
    for kib in (32, 48, 63, 64):
        proc = subprocess.run([QVL_BIN, "secret", "--raw", asset["id"]], capture_output=True,
                              stdin=subprocess.DEVNULL, env=env, preexec_fn=limits(STACK=kib << 10), timeout=60)
        seen = (kib, proc.returncode, proc.stdout, proc.stderr)
        if kib < 64:
            assert (proc.returncode, proc.stdout) == (1, b""), seen
            assert proc.stderr.decode() == "error: Cannot start: qvl needs a stack of 64 KiB, and the limit " \
                                           "(ulimit -s) is %d KiB.\n" % kib, seen
        else:
            assert (proc.returncode, proc.stdout) == (0, b"s3cret"), seen
