"""qvl mcp serves both eras of the protocol from one process: requests that
name revision 2026-07-28 in their _meta, each on its own and without a
handshake, and the initialize handshake of the earlier revisions. Driven by
the official SDK 2.x client in its three modes and by hand-written lines."""
import os
import subprocess

import pytest

from mcp_support import RawServer, call, drive, structured
from reveal_setup import Vault
from test_mcp_server import INSTRUCTIONS, READY

MODERN = "2026-07-28"
META = {"io.modelcontextprotocol/protocolVersion": MODERN, "io.modelcontextprotocol/clientCapabilities": {}}
SERVER_INFO = {"name": "qvl", "title": "Quorvel", "version": "0.5.1"}
RESULT_META = {"io.modelcontextprotocol/serverInfo": SERVER_INFO}
TOOLS = ["qvl_status", "list_teams", "search_assets", "get_asset", "read_secret", "export_attachment",
         "request_access", "list_access_requests", "verify_dns", "lock"]


def node_version():
    out = subprocess.run(["node", "--version"], capture_output=True, text=True).stdout.strip()
    return out, int(out.lstrip("v").split(".")[0])


NODE, NODE_MAJOR = node_version()


@pytest.mark.skipif(NODE_MAJOR < 20, reason="the MCP SDK 2.x client needs Node 20 or later; this is Node " + NODE)
@pytest.mark.parametrize("negotiation,era,version", [
    (None, "legacy", "2025-11-25"),
    ({"mode": "auto"}, "modern", MODERN),
    ({"mode": {"pin": MODERN}}, "modern", MODERN),
], ids=["default", "auto", "pinned"])
def test_sdk2_client_walks_the_break_glass_path(fake, qvl, negotiation, era, version):
    vault = Vault(fake, qvl)
    asset = vault.asset(name="Prod DB", secret="hunter2")
    steps = [{"op": "listTools"}, call("qvl_status"), call("search_assets", {"query": "prod"}),
             call("get_asset", {"assetId": asset["id"]}), call("read_secret", {"assetId": asset["id"]}),
             call("lock")]
    report = drive(qvl, steps, args=["--allow-reveal"], sdk=2, negotiation=negotiation)
    assert (report["era"], report["protocolVersion"]) == (era, version)
    assert report["serverInfo"] == SERVER_INFO
    assert report["capabilities"] == {"tools": {}}
    assert report["instructions"] == INSTRUCTIONS

    listed, status, search, details, secret, lock = report["steps"]
    assert [t["name"] for t in listed["ok"]["tools"]] == TOOLS
    hints = [listed["ok"].get(k) for k in ("ttlMs", "cacheScope", "_meta")]
    assert hints == ([0, "private", RESULT_META] if era == "modern" else [None, None, None])
    st = structured(status)
    assert (st["tokenStatus"], st["lease"], st["allowReveal"]) == ("valid", "unlocked", True)
    assert [r["id"] for r in structured(search)["results"]] == [asset["id"]]
    assert structured(details)["asset"]["id"] == asset["id"]
    assert structured(secret) == {"secret": "hunter2", "verified": True, "payloadVersion": 2,
                                  "notificationSent": False}
    assert structured(lock) == {"complete": True, "expiresAt": vault.lease["expiresAt"], "hadLease": True,
                                "leaseId": vault.lease["leaseId"], "serverRevoked": True}
    assert not os.path.exists(vault.path("lease-work.json"))
    assert report["stderr"] == READY.format("enabled", "disabled")


def modern(params=None, meta=None):
    """Params of a modern request: `params` with `meta` (default: version and capabilities) as _meta."""
    return dict(params or {}, _meta=META if meta is None else meta)


def refused(code, data=None):
    def check(answer):
        assert "error" in answer and answer["error"]["code"] == code, answer
        assert answer["error"].get("data") == data
    return check


def result(check):
    def run(answer):
        assert "error" not in answer, answer
        check(answer["result"])
    return run


def discovered(r):
    assert r == {"resultType": "complete", "supportedVersions": [MODERN], "capabilities": {"tools": {}},
                 "instructions": INSTRUCTIONS, "ttlMs": 0, "cacheScope": "private", "_meta": RESULT_META}


def modern_list(r):
    assert [t["name"] for t in r["tools"]] == TOOLS
    assert (r["resultType"], r["ttlMs"], r["cacheScope"], r["_meta"]) == ("complete", 0, "private", RESULT_META)


def handshake_list(r):
    assert [t["name"] for t in r["tools"]] == TOOLS
    assert set(r) == {"tools"}


def signed_out_status(r):
    assert r["structuredContent"]["tokenStatus"] == "missing" and r["isError"] is False
    assert (r["resultType"], r["_meta"]) == ("complete", RESULT_META)


def empty(r):
    assert r == {}


def unsupported(requested):
    return refused(-32022, {"supported": [MODERN], "requested": requested})


def with_version(v):
    return {"io.modelcontextprotocol/protocolVersion": v, "io.modelcontextprotocol/clientCapabilities": {}}


# (what, method, params, check), in the order sent; "initialize" answers are checked in the test.
BEFORE_INITIALIZE = [
    ("modern discover", "server/discover", modern(), result(discovered)),
    ("modern list, a cursor changes nothing", "tools/list", modern({"cursor": "x"}), result(modern_list)),
    ("modern call", "tools/call", modern({"name": "qvl_status"}), result(signed_out_status)),
    ("modern call without a name", "tools/call", modern(), refused(-32602)),
    ("a handshake version in _meta", "tools/list", modern(meta=with_version("2025-11-25")),
     unsupported("2025-11-25")),
    ("an unknown version in _meta", "server/discover", modern(meta=with_version("2099-01-01")),
     unsupported("2099-01-01")),
    ("the version is not a string", "server/discover", modern(meta=with_version(20260728)), refused(-32602)),
    ("no client capabilities", "tools/list",
     modern(meta={"io.modelcontextprotocol/protocolVersion": MODERN}), refused(-32602)),
    ("client capabilities not an object", "tools/list",
     modern(meta=dict(META, **{"io.modelcontextprotocol/clientCapabilities": []})), refused(-32602)),
    ("modern ping, removed", "ping", modern(), refused(-32601)),
    ("modern initialize, removed", "initialize",
     modern({"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "x", "version": "1"}}),
     refused(-32601)),
    ("modern logging/setLevel, removed", "logging/setLevel", modern({"level": "info"}), refused(-32601)),
    ("modern requests initialized nothing", "tools/list", None, refused(-32600)),
    ("handshake discover before initialize", "server/discover", {}, refused(-32600)),
    ("handshake ping before initialize", "ping", None, result(empty)),
]
AFTER_INITIALIZE = [
    ("handshake list", "tools/list", None, result(handshake_list)),
    ("handshake discover, not of this era", "server/discover", {}, refused(-32601)),
    ("modern list after the handshake", "tools/list", modern(), result(modern_list)),
    ("modern ping after the handshake", "ping", modern(), refused(-32601)),
    ("handshake ping", "ping", None, result(empty)),
]


def test_raw_lines_of_both_eras(qvl):
    s = RawServer(qvl)

    def walk(table, first_id):
        for i, (what, method, params, check) in enumerate(table, first_id):
            # A modern notification needs no answer: the next answer is this request's.
            s.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": modern({"requestId": i})})
            answer = s.request(i, method, params)
            assert answer["id"] == i, what
            try:
                check(answer)
            except AssertionError as e:
                raise AssertionError("%s: %s" % (what, e)) from e

    walk(BEFORE_INITIALIZE, 1)
    # 2026-07-28 has no handshake: the newest handshake revision is answered.
    assert s.initialize(MODERN)["result"]["protocolVersion"] == "2025-11-25"
    walk(AFTER_INITIALIZE, 100)
    assert s.finish() == (0, READY.format("disabled", "disabled"))


@pytest.mark.parametrize("meta", [META, with_version("2025-11-25")], ids=["served", "refused"])
def test_end_of_input_after_modern_requests_only(qvl, meta):
    """A modern client never initializes: once it sent a request, served or refused, the end of its input is a clean
    end."""
    s = RawServer(qvl)
    assert s.request(1, "server/discover", {"_meta": meta})["id"] == 1
    assert s.finish() == (0, READY.format("disabled", "disabled"))
