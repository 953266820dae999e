"""qvl mcp under an address-space limit at and below what an idle session
takes: a mixed load sent while no answer is read (reads held at the
service, pings, tool lists, status calls, lines that are not JSON and
cancellations) never aborts the server. Every request not cancelled is
answered, with its result, a tool error or -32603, and the server exits 0
once its input ends."""
import fcntl
import json
import struct
import subprocess
import termios
import threading

import pytest

from conftest import QVL_BIN, sanitized, wait_for
from mcp_support import line
from other_user import limits
from reveal_setup import Vault

MiB = 1 << 20
NO_AS_LIMIT = "sanitised builds reserve terabytes of shadow memory and cannot run under ulimit -v"

INIT = {"jsonrpc": "2.0", "id": "init", "method": "initialize",
        "params": {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "x", "version": "1"}}}


def start(qvl, preexec_fn=None):
    proc = subprocess.Popen([QVL_BIN, "mcp", "--allow-reveal"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=qvl.environ(), preexec_fn=preexec_fn)
    proc.stdin.write(line(INIT) + line({"jsonrpc": "2.0", "method": "notifications/initialized"}))
    proc.stdin.flush()
    return proc


def idle_size(qvl):
    """The virtual size of a session that has answered its handshake."""
    proc = start(qvl)
    try:
        assert json.loads(proc.stdout.readline())["id"] == "init"
        with open("/proc/%d/status" % proc.pid) as status:
            return next(int(v.split()[1]) for v in status if v.startswith("VmSize:")) * 1024
    finally:
        proc.kill()
        proc.wait()
        for pipe in (proc.stdin, proc.stdout, proc.stderr):
            pipe.close()


def unread(pipe):
    """The bytes written to a pipe that its reader has not taken yet."""
    return struct.unpack("i", fcntl.ioctl(pipe.fileno(), termios.FIONREAD, b"\0" * 4))[0]


def request(id, method, params=None):
    return {"jsonrpc": "2.0", "id": id, "method": method, **({"params": params} if params is not None else {})}


def mixed_load(asset_id):
    """The lines, the ids that must be answered, and the ids cancelled (which
    may or may not be)."""
    reads = [request("r%d" % i, "tools/call", {"name": "read_secret", "arguments": {"assetId": asset_id}})
             for i in range(12)]
    groups = [[request("p%d" % i, "ping") for i in range(60)],
              [request("l%d" % i, "tools/list") for i in range(40)],
              [request("s%d" % i, "tools/call", {"name": "qvl_status"}) for i in range(20)],
              [request("t%d" % i, "tools/call", {"name": "list_teams"}) for i in range(4)]]
    cancelled = ["r%d" % i for i in range(6)] + ["p%d" % i for i in range(0, 45, 5)]
    lines = [line(r) for r in reads]
    # The rest interleaved, a line that is not JSON and a cancellation now and then.
    rest = [r for many in zip(*[g + [None] * (60 - len(g)) for g in groups]) for r in many if r is not None]
    for i, r in enumerate(rest):
        lines.append(line(r))
        if i % 12 == 5:
            lines.append(b'{"jsonrpc":"2.0","method":\n')
        if i % 8 == 3 and i // 8 < len(cancelled):
            lines.append(line({"jsonrpc": "2.0", "method": "notifications/cancelled",
                               "params": {"requestId": cancelled[i // 8]}}))
    ids = [r["id"] for r in reads] + [r["id"] for r in rest]
    return lines, [i for i in ids if i not in cancelled], cancelled


@pytest.mark.skipif(sanitized(), reason=NO_AS_LIMIT)
@pytest.mark.parametrize("headroom", [4 * MiB, -160 * MiB], ids=["idle+4MiB", "idle-160MiB"])
@pytest.mark.parametrize("run", range(3))
def test_mixed_load_under_an_address_space_limit(fake, qvl, headroom, run):
    vault = Vault(fake, qvl)
    asset = vault.asset(secret="hunter2")
    secret_path = "/api/teams/%s/posts/%s/secret" % (vault.team["id"], asset["id"])
    fake.force(secret_path, method="GET", hold="held", passthrough=True, times=12)
    limit = idle_size(qvl) + headroom
    proc = start(qvl, preexec_fn=limits(AS=limit))
    try:
        lines, answered, cancelled = mixed_load(asset["id"])
        assert len(lines) == 12 + 124 + 10 + 15
        proc.stdin.write(b"".join(lines))
        proc.stdin.flush()
        # Reads wait at the service while the rest comes in, unless memory failed them all first: held
        # until one is there or the server has taken in every line.
        wait_for(lambda: [r for r in fake.requests() if r["path"] == secret_path] or unread(proc.stdin) == 0,
                 what="a read held at the service, or every line read", proc=proc)
        fake.release("held")
        out = []
        reader = threading.Thread(target=lambda: out.extend(proc.stdout))
        reader.start()
        proc.stdin.close()
        rc = proc.wait(timeout=60)
        reader.join(timeout=60)
        err = proc.stderr.read().decode()
    finally:
        proc.kill()
        proc.wait()
        for pipe in (proc.stdout, proc.stderr):
            pipe.close()
    assert rc == 0, (rc, err)
    answers = [json.loads(a) for a in out]
    assert all(a.endswith(b"\n") for a in out)
    by_id = {}
    for a in answers:
        assert a["id"] not in by_id or a["id"] is None, a
        by_id.setdefault(a["id"], []).append(a)
    assert answers[0]["id"] == "init" and "result" in answers[0]
    missing = [i for i in answered if i not in by_id]
    assert missing == [], (missing, err)
    for a in answers:
        if "error" in a:
            assert a["error"]["code"] in ((-32603, -32700) if a["id"] is None else (-32603,)), a
    # The lines that are not JSON: each refused, as a parse error or for want of memory.
    assert len(by_id.get(None, [])) == 10
    assert set(by_id) - set(answered) - {None, "init"} <= set(cancelled)
    for i in range(40):
        result = by_id["l%d" % i][0].get("result")
        assert result is None or len(result["tools"]) == 10
