"""The session's stdin and stdout are descriptors of its own: a library that
closes descriptors 0 and 1 under a running session (libcurl closes 0 when
its resolver is refused memory) ends nothing, and a file that then takes
number 0 is never read as input. Driven from gdb, which calls close() in the
running process as the library would."""
import json
import os
import shutil
import subprocess

import pytest

from conftest import QVL_BIN
from mcp_support import line

INIT = {"jsonrpc": "2.0", "id": "init", "method": "initialize",
        "params": {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "x", "version": "1"}}}


def in_process(pid, *calls):
    """Runs each call in the process from gdb; their results, or None when gdb cannot attach."""
    proc = subprocess.run(["gdb", "-p", str(pid), "-nx", "-batch", *[a for c in calls for a in ("-ex", "call " + c)]],
                          capture_output=True, text=True, timeout=120)
    results = [l.split(" = ", 1)[1] for l in proc.stdout.splitlines() if l.startswith("$")]
    return results if len(results) == len(calls) else None


@pytest.mark.skipif(shutil.which("gdb") is None, reason="gdb is not installed")
def test_standard_descriptors_closed_under_the_session_take_nothing_from_it(qvl, tmp_path):
    foreign = tmp_path / "foreign"
    foreign.write_bytes(line({"jsonrpc": "2.0", "id": "foreign", "method": "ping"}))
    proc = subprocess.Popen([QVL_BIN, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=qvl.environ())
    try:
        proc.stdin.write(line(INIT) + line({"jsonrpc": "2.0", "method": "notifications/initialized"}))
        proc.stdin.flush()
        assert json.loads(proc.stdout.readline())["id"] == "init"
        # Closes 0 and 1, then opens a file readable as JSON-RPC, which takes number 0.
        done = in_process(proc.pid, "(int)close(0)", "(int)close(1)",
                          '(int)open("%s", 0)' % str(foreign).replace('"', '\\"'))
        if done is None:
            pytest.skip("gdb cannot attach to the process here")
        assert done == ["0", "0", "0"]
        proc.stdin.write(line({"jsonrpc": "2.0", "id": 2, "method": "ping"}))
        proc.stdin.flush()
        assert json.loads(proc.stdout.readline()) == {"jsonrpc": "2.0", "id": 2, "result": {}}
        proc.stdin.close()
        assert proc.wait(timeout=60) == 0
        assert proc.stdout.read() == b""  # the foreign line was never read
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for pipe in (proc.stdin, proc.stdout, proc.stderr):
            pipe.close()


@pytest.mark.skipif(shutil.which("gdb") is None, reason="gdb is not installed")
def test_an_input_closed_under_the_reader_is_a_read_error(qvl):
    """Its own input closed under the session is no end of input: once the
    waiting reader reads, the session fails on stderr with exit 1."""
    proc = subprocess.Popen([QVL_BIN, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=qvl.environ())
    try:
        proc.stdin.write(line(INIT) + line({"jsonrpc": "2.0", "method": "notifications/initialized"}))
        proc.stdin.flush()
        assert json.loads(proc.stdout.readline())["id"] == "init"
        pipe = os.fstat(proc.stdin.fileno())
        fds = "/proc/%d/fd" % proc.pid
        own = [int(n) for n in os.listdir(fds) if int(n) > 2 and
               (os.stat(os.path.join(fds, n)).st_dev, os.stat(os.path.join(fds, n)).st_ino) == (pipe.st_dev, pipe.st_ino)]
        assert len(own) == 1, own
        if in_process(proc.pid, "(int)close(%d)" % own[0]) is None:
            pytest.skip("gdb cannot attach to the process here")
        proc.stdin.close()  # the reader's wait ends; its read then fails
        assert proc.wait(timeout=60) == 1
        err = proc.stderr.read().decode()
        assert "error: MCP server error: cannot read the input: I/O error: Bad file descriptor" in err, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for pipe in (proc.stdin, proc.stdout, proc.stderr):
            pipe.close()
