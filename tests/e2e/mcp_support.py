"""Driving `qvl mcp` in the end-to-end tests: hand-written JSON-RPC lines for
the protocol's corners, and the official MCP client library (Node) for
everything a real agent host does."""
import contextlib
import json
import os
import queue
import subprocess
import threading

from conftest import QVL_BIN

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
CLIENT = os.path.join(ROOT, "tests", "mcp_client", "client.cjs")
CLIENT_DIR = os.path.join(os.path.dirname(os.path.abspath(QVL_BIN)), "mcp-client")


def client_modules():
    """The library's node_modules, installed from the pinned lock file on first use."""
    modules = os.path.join(CLIENT_DIR, "node_modules")
    subprocess.run(["bash", os.path.join(ROOT, "scripts", "install_mcp_client.sh"), os.path.dirname(CLIENT_DIR)],
                   check=True, capture_output=True, timeout=600)
    return modules


def drive(qvl, steps, args=(), env=None, timeout=90, timeout_ms=30000, sdk=1, negotiation=None):
    """Runs one client session against `qvl mcp ARGS`; returns the client's report. sdk=2 drives the 2.x
    client with `negotiation` as its versionNegotiation option."""
    job = {"command": os.path.abspath(QVL_BIN), "args": ["mcp", *args], "env": qvl.environ(env),
           "steps": steps, "timeoutMs": timeout_ms, "sdk": sdk}
    if negotiation is not None:
        job["versionNegotiation"] = negotiation
    proc = subprocess.run(["node", CLIENT], input=json.dumps(job).encode(), capture_output=True, timeout=timeout,
                          env=dict(os.environ, QVL_MCP_CLIENT_MODULES=client_modules()))
    assert proc.returncode == 0, proc.stderr.decode()
    report = json.loads(proc.stdout.decode())
    assert "connectError" not in report, report
    return report


# The _meta of a modern request: its protocol version and the client's capabilities.
META = {"io.modelcontextprotocol/protocolVersion": "2026-07-28", "io.modelcontextprotocol/clientCapabilities": {}}


def modern(id, method, params=None):
    return {"jsonrpc": "2.0", "id": id, "method": method, "params": dict(params or {}, _meta=META)}


def cancel(id):
    return {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": id, "_meta": META}}


def line(message):
    return json.dumps(message).encode() + b"\n"


@contextlib.contextmanager
def unread_server(qvl, *args, env=None, preexec_fn=None, binary=QVL_BIN):
    """qvl mcp on pipes whose stdout the test reads only when it says so;
    killed and its pipes closed however the test ends."""
    proc = subprocess.Popen([binary, "mcp", *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=qvl.environ(env), preexec_fn=preexec_fn)
    try:
        yield proc
    finally:
        proc.kill()
        proc.wait()
        for pipe in (proc.stdin, proc.stdout, proc.stderr):
            try:
                pipe.close()
            except OSError:
                pass  # a write the server never read


def call(name, arguments=None):
    step = {"op": "callTool", "name": name}
    if arguments is not None:
        step["arguments"] = arguments
    return step


def structured(step):
    """The structured content of a tool result, checked against its text copy."""
    result = step["ok"]
    assert json.loads(result["content"][0]["text"]) == result["structuredContent"]
    return result["structuredContent"]


class RawServer:
    """`qvl mcp` on pipes, for lines no client library would send."""

    def __init__(self, qvl, *args, env=None, preexec_fn=None, binary=QVL_BIN):
        self.proc = subprocess.Popen([binary, "mcp", *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=qvl.environ(env), preexec_fn=preexec_fn)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def send(self, message):
        text = message if isinstance(message, str) else json.dumps(message)
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def recv(self, timeout=20):
        line = self.lines.get(timeout=timeout)
        assert line is not None, "the server closed stdout"
        assert line.endswith(b"\n")
        return json.loads(line)

    def request(self, id, method, params=None):
        msg = {"jsonrpc": "2.0", "id": id, "method": method}
        if params is not None:
            msg["params"] = params
        self.send(msg)
        return self.recv()

    def initialize(self, version="2025-11-25"):
        answer = self.request(0, "initialize", {"protocolVersion": version, "capabilities": {},
                                                "clientInfo": {"name": "raw", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return answer

    def finish(self, timeout=20):
        """Closes stdin; gives (exit code, stderr)."""
        # Every write is flushed as it is made, so bytes still buffered here are those of a write that failed
        # (the server had ended): close the pipe itself rather than write them again.
        self.proc.stdin.raw.close()
        rc = self.proc.wait(timeout=timeout)
        err = self.proc.stderr.read().decode()
        return rc, err
