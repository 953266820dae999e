"""The MCP tools get_asset, read_secret and export_attachment, driven by the
official MCP client against the fake service."""
import hashlib
import json
import os
import secrets
import time

import pytest

from mcp_support import RawServer, call, drive, structured
from reveal_setup import Vault, mode

REVEAL_DISABLED = (
    "Secret reveal is disabled for this MCP server. Do not use the qvl CLI, a shell or any other tool to work around "
    "this. If the user wants the agent to read secrets or export attachments, they must add `--allow-reveal` to the "
    "qvl MCP server command in their MCP client configuration (for example `qvl mcp --allow-reveal`) and restart the "
    "agent.")
PDF = bytes(range(256)) * 3


@pytest.fixture
def vault(fake, qvl):
    return Vault(fake, qvl)


def error_of(step):
    assert step["ok"]["isError"] is True, step
    return structured(step)


def test_reveal_switch_is_checked_first(vault):
    asset = vault.asset(secret="hunter2", attachments=[("a.txt", "text/plain", b"A")])
    vault.fake.clear_log()
    report = drive(vault.qvl, [call("read_secret", {"assetId": "nope"}),
                               call("export_attachment", {"assetId": asset["id"], "attachment": 1}),
                               call("read_secret", {"assetId": asset["id"], "junk": 1}),
                               call("get_asset", {"assetId": asset["id"]})])
    missing, export, junk, details = report["steps"]
    assert len(REVEAL_DISABLED) == 341
    for step in (missing, export):
        assert error_of(step) == {"code": "reveal_disabled", "message": REVEAL_DISABLED, "hint": None, "details": None}
    assert error_of(junk)["code"] == "usage"
    assert structured(details)["nextSteps"] == [
        "Secret and attachment reveal is disabled for this MCP server. Tell the user what is needed and let them "
        "retrieve it themselves; do not use the qvl CLI or a shell to work around this."]
    assert vault.secret_requests() == []
    assert "qvl mcp: read_secret failed: reveal_disabled" in report["stderr"]


def test_get_asset_matches_show(fake, qvl):
    vault = Vault(fake, qvl, unlocked=False)  # needs no unlock
    asset = fake.add_asset(vault.team["id"], vault.user["id"], "Router", website="https://r.example",
                           instructions="<p>Press <strong>reset</strong></p>", viewerAccessDefault="absent",
                           attachments=[{"name": "a.pdf", "type": "application/pdf", "size": 3}])
    ops = fake.add_team("Ops", {vault.user["id"]: "member"})
    bare = fake.add_asset(ops["id"], vault.user["id"], "Bare")
    report = drive(qvl, [call("get_asset", {"assetId": asset["id"]}), call("get_asset", {"assetId": bare["id"]}),
                         call("get_asset", {"assetId": "nope"})], args=["--allow-reveal"])
    got, plain, missing = report["steps"]
    doc = structured(got)
    shown = json.loads(qvl.run("--json", "show", asset["id"]).out)
    assert doc["asset"] == shown["asset"] and doc["instructions"] == shown["instructions"]
    assert doc["instructions"]["untrusted"] is True and "**reset**" in doc["instructions"]["content"]
    assert doc["viewerAccess"] is None
    assert doc["webUrl"] == "%s/dashboard/team-one/assets/%s" % (fake.url, asset["id"])
    assert doc["nextSteps"] == ["You have no role on this asset. Ask its Custodian to add you as a Successor in the "
                                "web app: " + doc["webUrl"]]
    p = structured(plain)
    assert p["webUrl"] == "%s/dashboard/%s/assets/%s" % (fake.url, ops["id"], bare["id"])
    assert p["instructions"]["content"] == ""
    assert error_of(missing)["message"] == ("No asset with id nope in the teams this token can access. Use "
                                            "search_assets to find ids.")


def test_read_secret(vault):
    secret = "line\nwith \"quotes\" \u00e9"
    asset = vault.asset(secret=secret, attachments=[("a.txt", "", b"A")])
    files_only = vault.asset(name="Files", attachments=[("a.txt", "", b"A")])
    pending = vault.asset(name="Pending", secret="x", viewerAccess={vault.user["id"]: {
        "role": "successor", "canView": False, "isRecipient": False, "reason": "Ask first.",
        "pendingRequest": {"id": "areq_1", "requestType": "standard", "status": "pending"}}})
    legacy = vault.fake.add_asset(vault.team["id"], vault.user["id"], "Legacy", secret="not armored")
    vault.fake.clear_log()
    report = drive(vault.qvl, [call("read_secret", {"assetId": a["id"]}) for a in (asset, files_only, pending, legacy)],
                   args=["--allow-reveal"])
    ok, no_secret, waiting, old = report["steps"]
    assert structured(ok) == {"secret": secret, "verified": True, "payloadVersion": 2, "notificationSent": False}
    assert error_of(no_secret)["message"] == "This asset has no secret; check its attachments."
    w = error_of(waiting)
    assert (w["code"], w["message"], w["hint"]) == (
        "access_pending", "Ask first.", "An access request is pending; call get_asset for its approval time or DNS "
                                        "details.")
    assert error_of(old)["code"] == "legacy_payload"
    # Only the viewable assets with a secret were read from the service.
    assert len(vault.secret_requests()) == 2


def test_read_secret_locked_and_ended_lease(fake, qvl):
    locked = Vault(fake, qvl, unlocked=False)
    locked.recipient = fake.add_identity(locked.user["id"])["publicKey"]
    asset = locked.asset(secret="hunter2")
    [step] = drive(qvl, [call("read_secret", {"assetId": asset["id"]})], args=["--allow-reveal"])["steps"]
    e = error_of(step)
    assert e["code"] == "locked"
    assert e["hint"] == ("Ask the user to run `qvl unlock` in their own terminal (never in this chat). Then retry.")
    assert locked.secret_requests() == []


def test_read_secret_after_the_lease_ended_on_the_service(vault):
    asset = vault.asset(secret="hunter2")
    vault.fake.control("lease", {"id": vault.lease["leaseId"], "expiresIn": -1})
    [step] = drive(vault.qvl, [call("read_secret", {"assetId": asset["id"]})], args=["--allow-reveal"])["steps"]
    e = error_of(step)
    assert e["code"] == "locked" and e["message"].endswith("Then retry.")
    assert "hunter2" not in json.dumps(step)


def test_export_attachment(vault, tmp_path):
    asset = vault.asset(secret="s", attachments=[("a.txt", "text/plain", b"hello\n"), ("2", "", PDF),
                                                 ("...", "", b"dots")])
    steps = [call("export_attachment", {"assetId": asset["id"], "attachment": 1, "filename": "../report.pdf"}),
             call("export_attachment", {"assetId": asset["id"], "attachment": "a.txt", "filename": "../report.pdf"}),
             call("export_attachment", {"assetId": asset["id"], "attachment": "2"}),
             call("export_attachment", {"assetId": asset["id"], "attachment": " +3 "}),
             call("export_attachment", {"assetId": asset["id"], "attachment": 0}),
             call("export_attachment", {"assetId": asset["id"], "attachment": 4}),
             call("export_attachment", {"assetId": asset["id"], "attachment": "-1"})]
    report = drive(vault.qvl, steps, args=["--allow-reveal"])
    first, second, by_name, by_number, zero, past, negative = report["steps"]
    lease_dir = os.path.join(os.path.realpath(vault.qvl.config_dir), "exports", vault.lease["leaseId"])
    f = structured(first)
    assert f == {"path": os.path.join(lease_dir, "report.pdf"), "name": "a.txt", "size": 6,
                 "sha256": hashlib.sha256(b"hello\n").hexdigest(), "verified": True}
    assert open(f["path"], "rb").read() == b"hello\n" and mode(f["path"]) == 0o600
    assert structured(second)["path"] == os.path.join(lease_dir, "report (2).pdf")
    n = structured(by_name)
    assert (n["name"], n["size"], n["path"]) == ("2", len(PDF), os.path.join(lease_dir, "2"))
    assert n["sha256"] == hashlib.sha256(PDF).hexdigest()
    # "..." sanitises to nothing: the attachment's number names the file.
    assert structured(by_number)["path"] == os.path.join(lease_dir, "attachment-3")
    for step, n in ((zero, 0), (past, 4)):
        assert error_of(step)["message"] == (
            "Attachment number %d does not exist; this asset has 3 attachment(s), numbered from 1 as listed by "
            "get_asset" % n)
    assert error_of(negative)["message"] == 'No attachment "-1". Available: 1. a.txt, 2. 2, 3. ...'
    # The exports belong to the lease: locking wipes them all.
    [lock] = drive(vault.qvl, [call("lock")])["steps"]
    assert lock["ok"]["isError"] is False
    assert not os.path.exists(lease_dir)


def test_export_dir_conflict_writes_nothing(vault, tmp_path):
    asset = vault.asset(attachments=[("a.txt", "", b"A")])
    root = tmp_path / "exports"
    taken = root / vault.lease["leaseId"]
    taken.mkdir(parents=True)
    [step] = drive(vault.qvl, [call("export_attachment", {"assetId": asset["id"], "attachment": 1})],
                   args=["--allow-reveal", "--export-dir", str(root)])["steps"]
    assert error_of(step)["code"] == "export_dir_conflict"
    assert os.listdir(taken) == []
    assert not os.path.exists(vault.path("export-dirs"))


def test_changed_attachments_export_nothing(vault, tmp_path):
    """The listing says a.txt, the payload served next says otherwise."""
    asset = vault.asset(secret="s", attachments=[("a.txt", "text/plain", b"hello\n"), ("2", "", PDF)])
    renamed = vault.seal("s", [("b.txt", "text/plain", b"hello\n"), ("2", "", PDF)])
    shorter = vault.seal("s", [("a.txt", "text/plain", b"hello\n")])
    path = "/api/teams/%s/posts/%s/secret" % (vault.team["id"], asset["id"])
    root = tmp_path / "exports"
    for content, selector in ((renamed, 1), (shorter, "2")):
        vault.fake.force(path=path, method="GET", body=dict(content, payloadVersion=2))
        [step] = drive(vault.qvl, [call("export_attachment", {"assetId": asset["id"], "attachment": selector})],
                       args=["--allow-reveal", "--export-dir", str(root)])["steps"]
        assert error_of(step) == {"code": "asset_changed", "message": "The attachments changed; call get_asset again.",
                                  "hint": None, "details": None}
        assert not any(files for _, _, files in os.walk(root))


PAGE = os.sysconf("SC_PAGE_SIZE")
# Larger writable regions are sanitizer shadow reservations, which hold no copies.
LARGEST_REGION = 1 << 40


def resident_runs(pagemap, start, end):
    """The runs of pages in [start, end) that hold data (present or swapped);
    a page never touched holds nothing and is not read."""
    run = None
    step = 1 << 30
    for base in range(start, end, step):
        pagemap.seek(base // PAGE * 8)
        entries = memoryview(pagemap.read((min(base + step, end) - base) // PAGE * 8)).cast("Q")
        for i, entry in enumerate(entries):
            page = base + i * PAGE
            if entry >> 62:
                if run is None:
                    run = page
            elif run is not None:
                yield run, page
                run = None
    if run is not None:
        yield run, end


def process_memory_holds(pid, needles):
    """The needles found in the writable memory of a live process; pytest skips
    when this process may not read it (a non-dumpable target needs
    CAP_SYS_PTRACE)."""
    found = set()
    read_any = False
    try:
        with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", 0) as mem, \
                open("/proc/%d/pagemap" % pid, "rb", 0) as pagemap:
            for line in maps.read().splitlines():
                fields = line.split()
                start, end = (int(x, 16) for x in fields[0].split("-"))
                if not fields[1].startswith("rw") or (len(fields) > 5 and fields[5].startswith("[vvar")) \
                        or end - start > LARGEST_REGION:
                    continue
                for a, b in resident_runs(pagemap, start, end):
                    try:
                        mem.seek(a)
                        data = mem.read(b - a)
                    except OSError:
                        continue  # a region that went away
                    read_any = True
                    found.update(n for n in needles if n in data)
    except PermissionError as e:
        pytest.skip("cannot read the server's memory here: %s" % e)
    if not read_any:
        pytest.skip("cannot read the server's memory here: no page could be read")
    return found


def pieces(text):
    """Its start, middle and end, 16 bytes each: a partial copy counts too."""
    return [text[:16], text[len(text) // 2 - 8:len(text) // 2 + 8], text[-16:]]


def wait_until_wiped(pid, text, seconds=2.0):
    """Reads the process's memory until no piece of the text is left, or a
    read begun after `seconds` still finds some; gives the pieces left."""
    end = time.monotonic() + seconds
    while True:
        late = time.monotonic() > end
        left = process_memory_holds(pid, pieces(text))
        if not left or late:
            return left
        time.sleep(0.05)


def test_reveal_tools_leave_no_plaintext_in_the_live_server(vault):
    secret = ("Residue-Secret-" + secrets.token_hex(24)).encode()
    content = ("Residue-Attachment-" + secrets.token_hex(24)).encode()
    asset = vault.asset(secret=secret.decode(), attachments=[("a.txt", "text/plain", content)])
    s = RawServer(vault.qvl, "--allow-reveal")
    s.initialize()
    for i in range(2):
        answer = s.request(i + 1, "tools/call", {"name": "read_secret", "arguments": {"assetId": asset["id"]}})
        assert answer["result"]["structuredContent"]["secret"] == secret.decode()
        assert wait_until_wiped(s.proc.pid, secret) == set(), "after read_secret %d" % (i + 1)
    answer = s.request(3, "tools/call", {"name": "export_attachment",
                                         "arguments": {"assetId": asset["id"], "attachment": 1}})
    assert answer["result"]["structuredContent"]["size"] == len(content)
    assert wait_until_wiped(s.proc.pid, content) == set(), "after export_attachment"
    assert wait_until_wiped(s.proc.pid, secret) == set(), "after export_attachment"
    assert s.finish()[0] == 0
