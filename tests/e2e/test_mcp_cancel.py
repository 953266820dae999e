"""notifications/cancelled in both eras: a cancelled request is never
answered, its reads stop (the fake shows an aborted or absent call) and a
write already sent runs to its end; by hand-written lines and through the
official MCP clients' own timeout and abort signal."""
import json
import subprocess

import pytest

from conftest import QVL_BIN, wait_for
from lease_setup import sign_in, store_lease
from mcp_support import RawServer, drive
from reveal_setup import Vault

MODERN_META = {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
               "io.modelcontextprotocol/clientCapabilities": {}}


class Session:
    """A RawServer speaking one era: handshake (after initialize) or modern (_meta on every message)."""

    def __init__(self, qvl, era, *args):
        self.era = era
        self.s = RawServer(qvl, *args)
        if era == "handshake":
            self.s.initialize()

    def params(self, params):
        return dict(params, _meta=MODERN_META) if self.era == "modern" else params

    def send(self, id, method, params=None):
        self.s.send({"jsonrpc": "2.0", "id": id, "method": method, "params": self.params(params or {})})

    def cancel(self, id):
        self.s.send({"jsonrpc": "2.0", "method": "notifications/cancelled",
                     "params": self.params({"requestId": id, "reason": "gave up"})})

    def finish(self):
        """Closes stdin; gives (exit code, stderr, the lines written after the last recv)."""
        rc, err = self.s.finish()
        rest = []
        while True:
            line = self.s.lines.get(timeout=20)
            if line is None:
                return rc, err, rest
            rest.append(line)


def entries(fake, path, method="GET"):
    return [r for r in fake.requests() if r["path"] == path and r["method"] == method]


def seen(fake, path, method="GET"):
    wait_for(lambda: entries(fake, path, method), what="the request to " + path)


@pytest.mark.parametrize("era", ["handshake", "modern"])
@pytest.mark.parametrize("point", ["before", "during"])
def test_cancelled_read_secret_is_never_answered(fake, qvl, era, point):
    """Cancelled while the service holds the asset listing (before the content
    fetch) or the content fetch itself: the held read is aborted, no content
    fetch follows, no answer and no plaintext reach stdout, the next request
    is served."""
    vault = Vault(fake, qvl)
    asset = vault.asset(secret="hunter2")
    secret_path = "/api/teams/%s/posts/%s/secret" % (vault.team["id"], asset["id"])
    held = {"before": "/api/teams", "during": secret_path}[point]
    fake.force(held, method="GET", hold="held", passthrough=True)
    s = Session(qvl, era, "--allow-reveal")
    fake.clear_log()
    s.send(7, "tools/call", {"name": "read_secret", "arguments": {"assetId": asset["id"]}})
    seen(fake, held)
    s.cancel(7)
    s.cancel(99)  # an unknown id changes nothing
    wait_for(lambda: entries(fake, held)[0].get("aborted"), what="the held read aborted")
    fake.release("held")
    s.send(8, "tools/list")
    assert s.s.recv()["id"] == 8
    fetches = entries(fake, secret_path)
    assert len(fetches) == (1 if point == "during" else 0)
    rc, err, rest = s.finish()
    assert rc == 0 and rest == []
    assert "qvl mcp: read_secret failed: interrupted" in err


def test_cancelled_create_runs_to_its_end_unanswered(fake, qvl):
    user, token, team = sign_in(fake, qvl, scope="write")
    store_lease(fake, qvl, user, token)
    create_path = "/api/teams/%s/posts" % team["id"]
    fake.force(create_path, method="POST", hold="create", passthrough=True)
    s = Session(qvl, "modern", "--allow-write")
    s.send(9, "tools/call", {"name": "create_asset", "arguments": {"teamId": team["id"], "name": "Router"}})
    seen(fake, create_path, "POST")
    s.cancel(9)
    s.send(10, "tools/list")  # the cancellation has been read once this is answered
    assert s.s.recv()["id"] == 10
    fake.release("create")
    wait_for(lambda: len(fake.state()["assets"]) == 1, what="the asset created")
    # The write's own end: its answer read by qvl, the task gone without a word.
    s.send(11, "tools/list")
    assert s.s.recv()["id"] == 11
    rc, err, rest = s.finish()
    assert rc == 0 and rest == []
    posts = entries(fake, create_path, "POST")
    assert len(posts) == 1 and "aborted" not in posts[0]
    assert "create_asset failed" not in err


@pytest.mark.parametrize("sdk", [1, 2])
def test_official_clients_cancel_what_they_give_up(fake, qvl, sdk):
    """The 2.x client's own request timeout and the 1.x client's abort signal
    send notifications/cancelled: the held read is aborted, no answer for it
    comes and no content fetch follows, and the next call is served."""
    vault = Vault(fake, qvl)
    asset = vault.asset(secret="hunter2")
    fake.force("/api/teams", method="GET", hold="held", passthrough=True)
    # The 2.x client gives up at its own timeout, long after the call reached the held listing.
    give_up = {"timeoutMs": 5000} if sdk == 2 else {"abortWhenSeen": {"control": fake.url, "path": "/api/teams"}}
    fake.clear_log()
    steps = [dict({"op": "callTool", "name": "read_secret", "arguments": {"assetId": asset["id"]}}, **give_up),
             {"op": "waitAborted", "control": fake.url, "path": "/api/teams"},
             {"op": "listTools"}]
    report = drive(qvl, steps, args=["--allow-reveal"], sdk=sdk)
    gave_up, aborted, listed = report["steps"]
    assert "error" in gave_up and aborted == {"ok": True} and "ok" in listed, report
    sent = [json.loads(m) for m in report["sent"]]
    call_id = next(m["id"] for m in sent if m.get("method") == "tools/call")
    assert [m["params"]["requestId"] for m in sent if m.get("method") == "notifications/cancelled"] == [call_id]
    received = [json.loads(m) for m in report["received"]]
    assert call_id not in [m.get("id") for m in received]
    assert "hunter2" not in "".join(report["received"])
    assert vault.secret_requests() == []


@pytest.mark.parametrize("closed", [["stdout"], ["stdin", "stdout"]], ids=["stdout's reader gone", "client dead"])
def test_client_gone_cancels_the_reads_it_left(fake, qvl, closed):
    """Five reads held at the team listing when the client closes stdout, or
    dies: qvl sees it while they wait, cancels them all (the held reads
    aborted, each reported interrupted), makes no content fetch and exits 0."""
    vault = Vault(fake, qvl)
    asset = vault.asset(secret="hunter2")
    fake.force("/api/teams", method="GET", hold="held", passthrough=True, times=5)
    fake.clear_log()
    proc = subprocess.Popen([QVL_BIN, "mcp", "--allow-reveal"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=qvl.environ())
    read = {"jsonrpc": "2.0", "method": "tools/call",
            "params": {"name": "read_secret", "arguments": {"assetId": asset["id"]}, "_meta": MODERN_META}}
    try:
        proc.stdin.write(b"".join(json.dumps(dict(read, id=i)).encode() + b"\n" for i in range(5)))
        proc.stdin.flush()
        wait_for(lambda: len(entries(fake, "/api/teams")) == 5, what="five reads held at the listing")
        for name in closed:
            getattr(proc, name).close()
        wait_for(lambda: all(r.get("aborted") for r in entries(fake, "/api/teams")), what="the held reads aborted")
        fake.release("held")
        assert proc.wait(timeout=20) == 0
        assert proc.stderr.read().decode().count("qvl mcp: read_secret failed: interrupted\n") == 5
    finally:
        proc.kill()
        proc.wait()
        for f in (proc.stdin, proc.stdout, proc.stderr):
            f.close()
    assert vault.secret_requests() == []


def test_official_client_cancels_a_hundred_parallel_reads(fake, qvl):
    """The 1.x client puts 100 read_secret calls on the wire at once and gives
    up on them at its timeout while the content fetch stalls: its
    cancellations are read behind the full window, no cancelled call is ever
    answered nor its secret sent, and the next call is served."""
    vault = Vault(fake, qvl)
    asset = vault.asset(secret="hunter2")
    secret_path = "/api/teams/%s/posts/%s/secret" % (vault.team["id"], asset["id"])
    fake.force(secret_path, method="GET", hold="held", passthrough=True, times=100)
    fake.clear_log()
    calls = [{"name": "read_secret", "arguments": {"assetId": asset["id"]}}] * 100
    steps = [{"op": "parallel", "calls": calls, "timeoutMs": 3000}, {"op": "listTools", "timeoutMs": 20000}]
    report = drive(qvl, steps, args=["--allow-reveal"])
    parallel, listed = report["steps"]
    assert "ok" in listed, report["steps"]
    assert all("error" in r for r in parallel["ok"]["results"])
    sent = [json.loads(m) for m in report["sent"]]
    call_ids = {m["id"] for m in sent if m.get("method") == "tools/call"}
    cancelled = [m["params"]["requestId"] for m in sent if m.get("method") == "notifications/cancelled"]
    assert len(call_ids) == 100 and sorted(cancelled) == sorted(call_ids)
    received = [json.loads(m) for m in report["received"]]
    assert call_ids.isdisjoint(m.get("id") for m in received)
    assert "hunter2" not in "".join(report["received"])
