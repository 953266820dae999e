"""qvl mcp at its bound on requests in flight, with a stdout nobody reads
any more, and at the end of an input of modern requests only."""
import errno
import json
import os
import socket
import subprocess

import pytest

from conftest import QVL_BIN, wait_for
from lease_setup import sign_in
from mcp_support import META, RawServer, cancel, line, modern
from reveal_setup import Vault

WINDOW = 64


def whoami_count(fake):
    return len([r for r in fake.requests() if r["path"] == "/api/cli/whoami"])


def test_full_window_keeps_reading_cancellations(fake, qvl):
    """64 calls held and a 65th request waiting for a slot: the 64 cancellations
    behind it are read and abort the held calls, the 65th and the next request
    are answered, and no cancelled call is."""
    sign_in(fake, qvl)
    fake.force("/api/cli/whoami", method="GET", hold="whoami", passthrough=True, times=WINDOW)
    s = RawServer(qvl)
    for i in range(WINDOW):
        s.send(modern(i, "tools/call", {"name": "qvl_status"}))
    wait_for(lambda: whoami_count(fake) == WINDOW, what="the window full of held calls")
    s.send(modern("65th", "tools/list"))
    for i in range(WINDOW):
        s.send(cancel(i))
    held = lambda: [r for r in fake.requests() if r["path"] == "/api/cli/whoami"]  # noqa: E731
    wait_for(lambda: all(r.get("aborted") for r in held()), what="the held calls aborted")
    s.send(modern("last", "tools/list"))
    assert sorted([s.recv()["id"], s.recv()["id"]]) == ["65th", "last"]
    assert s.finish() == (0, "qvl mcp 0.5.1 ready (reveal disabled, write disabled)\n")
    assert s.lines.get(timeout=10) is None
    assert whoami_count(fake) == WINDOW


def test_end_of_input_one_rule(fake, qvl):
    """64 reads held at the content fetch and 20 more waiting when stdin
    closes: the session goes on while calls keep ending, each freed slot taking
    the oldest waiting call; once none has ended for two seconds, every call
    still running is cancelled (its read aborted), those still waiting never
    start, and qvl exits 0."""
    vault = Vault(fake, qvl)
    asset = vault.asset(secret="hunter2")
    secret_path = "/api/teams/%s/posts/%s/secret" % (vault.team["id"], asset["id"])
    for i in range(WINDOW + 20):
        fake.force(secret_path, method="GET", hold="h%d" % i, passthrough=True, times=1)
    fake.clear_log()
    s = RawServer(qvl, "--allow-reveal")
    read = modern(0, "tools/call", {"name": "read_secret", "arguments": {"assetId": asset["id"]}})
    for i in range(WINDOW + 20):
        s.send(dict(read, id=i))
    wait_for(lambda: len(vault.secret_requests()) == WINDOW, timeout=60, what="the window full of held reads")
    s.proc.stdin.close()
    answered = []
    for i in range(3):  # one call ends after another, each well within the grace
        fake.release("h%d" % i)
        answered.append(s.recv())
    assert all(a["result"]["isError"] is False for a in answered)
    assert s.proc.wait(timeout=30) == 0
    assert s.lines.get(timeout=10) is None
    err = s.proc.stderr.read().decode()
    # 67 started: the 3 answered, and the 61 held from the start with the 3
    # that took the freed slots, cancelled at the end; so 17 never started.
    assert err.count("qvl mcp: read_secret failed: interrupted\n") == WINDOW
    # The service saw the 64 held fetches and, of the 3 late calls, those that
    # reached it before the end (the end may come while one is still on its
    # way): so its counts are bounds, the exact figure is the one above.
    listings = [r for r in fake.requests() if r["path"] == "/api/teams"]
    assert WINDOW <= len(listings) <= WINDOW + 3 and WINDOW <= len(vault.secret_requests()) <= WINDOW + 3


def test_client_that_never_reads_then_closes_stdin(qvl):
    """200 requests whose answers nobody reads fill stdout and the window; the end of input still ends the server."""
    proc = subprocess.Popen([QVL_BIN, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=qvl.environ())
    try:
        proc.stdin.write(b"".join(json.dumps(modern(i, "tools/list")).encode() + b"\n" for i in range(200)))
        proc.stdin.close()
        # About 3.5 s (the 2 s grace, then the runtime's last second); the
        # bound is for a hang, and the sanitised suite's load takes many.
        assert proc.wait(timeout=30) == 0
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()


def test_client_that_sends_all_then_closes_stdin_gets_every_answer(qvl):
    """A batch piped in whole (as `cat requests | qvl mcp`): the input ends
    while the window is full, and since requests keep ending every one read
    before the end is answered."""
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


def opened_for_writing(fifo):
    """The FIFO opened for writing once its reader is there, else None."""
    try:
        return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    except OSError as e:
        if e.errno == errno.ENXIO:
            return None
        raise


def test_no_waiting_request_starts_once_an_answer_cannot_be_written(fake, qvl, tmp_path):
    """One socket is qvl's stdin and stdout, and the client shuts its reading
    side, which only a write can tell: 63 reads held at the team listing and
    a get_asset fill the window, 20 reads wait. The get_asset's answer cannot
    be written, and the thread that tried is held right after that
    (QVL_TEST_PAUSE_WRITE_ERROR) while a cancellation frees a slot: the held
    reads are aborted, no waiting read starts, and the service sees no call
    but the held ones, during the hold or after it."""
    vault = Vault(fake, qvl)
    asset = vault.asset(secret="hunter2")
    fake.force("/api/teams", method="GET", hold="first", passthrough=True)
    fake.force("/api/teams", method="GET", hold="held", passthrough=True, times=WINDOW - 1)
    fake.clear_log()
    fifo = str(tmp_path / "pause")
    os.mkfifo(fifo)
    client, end = socket.socketpair()
    proc = subprocess.Popen([QVL_BIN, "mcp", "--allow-reveal"], stdin=end, stdout=end, stderr=subprocess.PIPE,
                            env=qvl.environ({"QVL_TEST_PAUSE_WRITE_ERROR": fifo}))
    end.close()
    listings = lambda: [r for r in fake.requests() if r["path"] == "/api/teams"]  # noqa: E731
    def call(id, tool):
        return modern(id, "tools/call", {"name": tool, "arguments": {"assetId": asset["id"]}})

    held = None
    try:
        client.sendall(line(call("first", "get_asset")))
        wait_for(lambda: len(listings()) == 1, what="the get_asset held", proc=proc)
        client.sendall(b"".join(line(call(i, "read_secret")) for i in range(WINDOW - 1)))
        wait_for(lambda: len(listings()) == WINDOW, what="the window full of held calls", proc=proc)
        client.sendall(b"".join(line(call("waiting%d" % i, "read_secret")) for i in range(20)))
        client.shutdown(socket.SHUT_RD)
        fake.release("first")
        held = wait_for(lambda: opened_for_writing(fifo), what="the writer held after its write error", proc=proc)
        client.sendall(line(cancel(0)))
        wait_for(lambda: len(listings()) > WINDOW or all(r.get("aborted") for r in listings()[1:]),
                 what="the held reads aborted or a waiting read started")
        assert len(listings()) == WINDOW
        os.close(held)
        held = None
        assert proc.wait(timeout=20) == 0
    finally:
        if held is not None:
            os.close(held)
        proc.kill()
        proc.wait()
        client.close()
    assert proc.stderr.read().decode().count("qvl mcp: read_secret failed: interrupted\n") == WINDOW - 1
    proc.stderr.close()
    assert len(listings()) == WINDOW and vault.secret_requests() == []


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
