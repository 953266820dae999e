"""qvl mcp at its bound on requests in flight, with a stdout nobody reads
any more, and at the end of an input of modern requests only."""
import json
import subprocess

import pytest

from conftest import QVL_BIN, wait_for
from lease_setup import sign_in
from mcp_support import RawServer
from reveal_setup import Vault

WINDOW = 64
META = {"io.modelcontextprotocol/protocolVersion": "2026-07-28", "io.modelcontextprotocol/clientCapabilities": {}}


def modern(id, method, params=None):
    return {"jsonrpc": "2.0", "id": id, "method": method, "params": dict(params or {}, _meta=META)}


def whoami_count(fake):
    return len([r for r in fake.requests() if r["path"] == "/api/cli/whoami"])


def test_full_window_reads_cancellations_and_sees_the_end_of_input(fake, qvl):
    sign_in(fake, qvl)
    fake.force("/api/cli/whoami", method="GET", hold="whoami", passthrough=True, times=WINDOW + 1)
    s = RawServer(qvl)
    for i in range(WINDOW):
        s.send(modern(i, "tools/call", {"name": "qvl_status"}))
    wait_for(lambda: whoami_count(fake) == WINDOW, what="the window full of held calls")
    # Full: the cancellation is still read, frees its slot, and the next request is served.
    s.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 5, "_meta": META}})
    assert s.request("next", "tools/list", {"_meta": META})["id"] == "next"
    s.send(modern("last", "tools/call", {"name": "qvl_status"}))
    wait_for(lambda: whoami_count(fake) == WINDOW + 1, what="the window full again")
    # Full again, with one more request read and held back: the end of input ends the session at once.
    s.send(modern("held", "tools/list"))
    assert s.finish(timeout=10) == (0, "qvl mcp 0.5.1 ready (reveal disabled, write disabled)\n")
    assert s.lines.get(timeout=10) is None  # nothing for the cancelled, held or unserved requests


def test_client_that_never_reads_then_closes_stdin(qvl):
    """200 requests whose answers nobody reads fill stdout and the window; the end of input still ends the server."""
    proc = subprocess.Popen([QVL_BIN, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=qvl.environ())
    try:
        proc.stdin.write(b"".join(json.dumps(modern(i, "tools/list")).encode() + b"\n" for i in range(200)))
        proc.stdin.close()
        assert proc.wait(timeout=10) == 0
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()


def test_client_that_sends_all_then_closes_stdin_gets_every_answer(qvl):
    """A batch piped in whole (as `cat requests | qvl mcp`): the input hangs up
    while the window is full, and what it still holds is served all the same."""
    batch = b"".join(json.dumps(modern(i, "tools/list")).encode() + b"\n" for i in range(3 * WINDOW))
    p = subprocess.run([QVL_BIN, "mcp"], input=batch, capture_output=True, env=qvl.environ(), timeout=60)
    assert p.returncode == 0, p.stderr
    assert sorted(json.loads(line)["id"] for line in p.stdout.splitlines()) == list(range(3 * WINDOW))


def test_gone_stdout_stops_reveals_before_the_service(fake, qvl):
    vault = Vault(fake, qvl)
    asset = vault.asset(secret="hunter2")
    proc = subprocess.Popen([QVL_BIN, "mcp", "--allow-reveal"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=qvl.environ())
    proc.stdin.write(json.dumps(modern(0, "tools/list")).encode() + b"\n")
    proc.stdin.flush()
    assert json.loads(proc.stdout.readline())["id"] == 0
    proc.stdout.close()
    fake.clear_log()
    read = modern(1, "tools/call", {"name": "read_secret", "arguments": {"assetId": asset["id"]}})
    try:
        proc.stdin.write(b"".join(json.dumps(dict(read, id=i)).encode() + b"\n" for i in range(10)))
        proc.stdin.flush()
    except BrokenPipeError:
        pass  # the server may already have ended
    assert proc.wait(timeout=20) == 0
    proc.stderr.close()
    assert fake.requests() == []


@pytest.mark.parametrize("lines,rc", [
    ([modern(1, "ping")], 0),  # refused in the reader (-32601)
    ([{"jsonrpc": "2.0", "id": 1, "method": "tools/list",
       "params": {"_meta": dict(META, **{"io.modelcontextprotocol/protocolVersion": "2025-11-25"})}}],
     0),  # an unsupported version (-32022)
    ([modern(1, "tools/call", {"name": 5})], 0),  # refused in its task (-32602)
    ([{"jsonrpc": "2.0", "method": "notifications/initialized"}, {"jsonrpc": "2.0", "id": 1, "method": "tools/list"}],
     1),  # no request of either era: the handshake never came
], ids=["modern ping", "unsupported version", "bad params", "no modern request"])
def test_end_of_input_after_refused_modern_requests(qvl, lines, rc):
    r = qvl.run("mcp", input=b"".join(json.dumps(m).encode() + b"\n" for m in lines))
    assert r.rc == rc, r.err
    assert "error" in json.loads(r.out.splitlines()[-1])
    assert ("MCP initialization failed: the input ended before the client initialized" in r.err) == (rc == 1)
