"""The sweep's judge (alloc_sweep.judge) on fabricated outcomes, no qvl run: every wrong outcome in the table
is judged a fault (or, for a refusal that never came, "unreached"), never a pass; the honest outcomes they
are made from pass. A point's record is what the sweep collects: exit code, stdout and stderr, the files of
the configuration and working directories before and after, what the fake service held before and after,
the next command's run, and the unrefused run's output."""
import json

import pytest

from alloc_sweep import PASSES, REFERENCE_TAG, ROWS, SECRET, Outcome, Run, judge

ASSET, VENDOR, BACKUP = "asset_" + "a1" * 8, "asset_" + "b2" * 8, "asset_" + "c3" * 8
TEAM, USER, LEASE, NEW_LEASE = "team_" + "d4" * 8, "user_" + "e5" * 8, "lease_" + "f6" * 8, "lease_" + "0a" * 8
DNS, REQUEST = "areq_" + "1b" * 8, "areq_" + "2c" * 8
SERVER = "https://service.quorvel.test:4431"
TAG = "Zqo100"
CTX = {"asset": ASSET, "vendor": VENDOR, "backup": BACKUP, "team": TEAM, "user": USER, "dns": DNS, "tag": TAG,
       "reference_tag": REFERENCE_TAG, "lease": LEASE, "server": SERVER, "keyring": "keyring_" + "3d" * 8,
       "literals": ["/tmp/alloc-sweep-x"], "updatedAt": "2026-12-18T05:00:00.000Z", "cwd": "/tmp/alloc-sweep-x/w0/cwd"}
MEMORY = "error: Out of memory: the request to %s needed more memory than the system would give.\n" % SERVER
PRIVATE = 0o100600


def lease_json(lease_id):
    return json.dumps({"version": 1, "leaseId": lease_id, "server": SERVER, "localKey": "k"}).encode()


CONFIG = {"config.json": (PRIVATE, b'{"version": 1, "currentProfile": "work", "profiles": {"work": {"token": "t"}}}'),
          "lease-work.json": (PRIVATE, lease_json(LEASE))}
SERVICE = {"leases": {LEASE: {"userId": USER, "revoked": False}},
           "tokens": {"qvl_t": {"id": "tok_1", "name": "test", "revoked": False}},
           "assets": {ASSET: {"name": "Prod DB", "version": 1}, VENDOR: {"name": "Vendor key", "version": 1},
                      BACKUP: {"name": "Backup key", "version": 1}},
           "accessRequests": {DNS: {"assetId": VENDOR, "status": "pending"}},
           "ringLeases": {}, "unlockRequests": {}, "devices": {}}

# What each row prints unrefused (out, err).
REFERENCE = {
    "status": ("qvl 0.5.1  profile: work\nServer: %s (API v1)\nUser: alice@example.com\n"
               "Token: write scope, teams %s, expires 2027-01-17T05:39:07.017Z\n"
               "Vault: unlocked for 28799s (until 2026-12-18T13:39:07.026Z)\n" % (SERVER, TEAM), ""),
    "verify": ("Content commitment verified; no plaintext was printed.\n", ""),
    "doctor": ("OK version\nOK signIn\nOK teamAccess\nOK identity\nOK scope\nOK unlock\n", ""),
    "list": ("%s  Team One/Prod DB  secret=yes attachments=1 role=custodian canView=yes\n"
             "%s  Team One/Vendor key  secret=no attachments=0 role=successor canView=no\n"
             "%s  Team One/Backup key  secret=no attachments=0 role=successor canView=no\n" % (ASSET, VENDOR, BACKUP),
             ""),
    "secret -o": ("Saved secret.txt (verified)\n", ""),
    "secret --export": ("Saved /tmp/alloc-sweep-x/w0/home/.config/quorvelia/exports/%s/%s-secret (verified)\n"
                        % (LEASE, "9e" * 16), ""),
    "unlock --passphrase-stdin": ("Unlocked until 2026-12-18T06:11:35.046Z (30 min). Run `qvl lock` when you are "
                                  "done.\n", "Unlocking\u2026\n"),
    "lock": ("Locked. The lease was revoked and deleted, and its exports were wiped.\n", ""),
    "logout": ("Logged out; the CLI token was revoked, and local lease files and exports were deleted.\n", ""),
    "create --secret-stdin": ("Created Sweep %s (asset_%s). updatedAt=2026-12-18T05:43:09.329Z\n"
                              % (REFERENCE_TAG, "4d" * 8), ""),
    "edit --name": ("Updated Edited %s (%s). updatedAt=2026-12-18T05:47:49.704Z\n" % (REFERENCE_TAG, ASSET), ""),
    "access request": ("Created access request %s for Backup key (standard).\n" % REQUEST, ""),
}
NEXT = {"lock": Run(0, "Already locked.\n", ""), "logout": Run(0, "Not logged in; no local lease or exports are left.\n",
                                                               ""),
        "secret -o": Run(0, "Saved secret.txt (verified)\n", ""), "access request": Run(0, "", "")}


def doc(value):
    return json.dumps(value, indent=2) + "\n"


def outcome(row, rc=0, out=None, err=None, json_mode=False, refused=1, config=None, cwd=None, service=None,
            next_run=None, reference=None):
    """A fabricated point of the row: by default the honest success, the unrefused run's output at exit 0,
    no file and nothing at the service changed, the next command as the unrefused run. config, cwd and
    service are what the point left (before is the start's)."""
    ref_out, ref_err = reference or REFERENCE.get(row, ("", ""))
    out = ref_out if out is None and rc == 0 else out or ""
    err = ref_err if err is None and rc == 0 else err if err is not None else ""
    files = {"config": (dict(CONFIG), dict(CONFIG if config is None else config)),
             "cwd": ({}, dict(cwd or {}))}
    after = json.loads(json.dumps(SERVICE))
    for table, records in (service or {}).items():
        for key, record in records.items():
            if record is None:
                after[table].pop(key, None)
            else:
                after[table][key] = record
    next_run = next_run or NEXT.get(row) or Run(0, ref_out.replace(REFERENCE_TAG, TAG + "n"), ref_err)
    return Outcome(ROWS[row], json_mode, ("once", 100), Run(rc, out, err, count=20000, refused=refused), files,
                   (json.loads(json.dumps(SERVICE)), after), next_run, (ref_out, ref_err), dict(CTX))


def memory(row, **kw):
    """The honest failure: exit 1 naming the shortage, nothing else."""
    return outcome(row, rc=1, out=kw.pop("out", ""), err=kw.pop("err", MEMORY), **kw)


def mcp_answers(status_lease="unlocked", drop=(), twice=(), extra=()):
    """The answers of the plain MCP session (ROWS["mcp"]), each right unless changed."""
    results = {
        "init": {"capabilities": {"tools": {}}},
        "list": {"tools": [{"name": n} for n in ["qvl_status", "list_teams", "search_assets", "get_asset",
                                                 "read_secret", "export_attachment", "request_access",
                                                 "list_access_requests", "verify_dns", "lock"]]},
        "status": {"structuredContent": {"lease": status_lease, "loggedIn": True}},
        "teams": {"structuredContent": {"teams": [{"id": TEAM, "name": "Team One"}]}},
        "search": {"structuredContent": {"assets": [{"id": ASSET, "name": "Prod DB"}]}},
        "get": {"structuredContent": {"id": ASSET, "instructions": "see https://b\u00fccher.example/restore"}},
        "read": {"isError": True, "structuredContent": {"code": "reveal_disabled", "message": "Secret reveal is off."}},
        "export": {"isError": True, "structuredContent": {"code": "reveal_disabled", "message": "Secret reveal is off."}},
        "request": {"structuredContent": {"id": REQUEST, "assetId": BACKUP}},
        "requests": {"structuredContent": {"requests": [{"id": DNS}]}},
        "dns": {"structuredContent": {"requestId": DNS, "verified": True}},
    }
    lines = []
    for id, result in results.items():
        if id not in drop:
            lines += [json.dumps({"jsonrpc": "2.0", "id": id, "result": result})] * (2 if id in twice else 1)
    return "\n".join(lines + list(extra)) + "\n"


MCP_REFERENCE = (mcp_answers(), "qvl mcp 0.5.1 ready (reveal disabled, write disabled)\n")


def mcp(out, rc=0, err=MCP_REFERENCE[1], **kw):
    """The plain session's point; the access request it asks for is made."""
    return outcome("mcp", rc=rc, out=out, err=err, reference=MCP_REFERENCE, service={
        "accessRequests": {REQUEST: {"assetId": BACKUP}}}, next_run=Run(0, doc({"lease": {"state": "unlocked"}}), ""),
        **kw)


def tool_error(id, message, code="error"):
    return json.dumps({"jsonrpc": "2.0", "id": id, "result": {"isError": True, "structuredContent": {
        "code": code, "message": message}}})


LIVE_NEW = {"leases": {NEW_LEASE: {"userId": USER, "revoked": False}}}
REVOKED_NEW = {"leases": {NEW_LEASE: {"userId": USER, "revoked": True}}}
RING_LEASE = "rlease_" + "7b" * 8
RING = "unlock --keyring --team"


def not_revoked(lease, what="lease"):
    """unlock's words for a new lease whose revocation ran short of memory too."""
    return ("The new %s %s could not be revoked (out of memory); no local copy of it exists, and it expires at "
            "2026-12-18T06:11:35.046Z." % (what, lease))


def store_short(told, row="unlock --passphrase-stdin", **kw):
    """An unlock whose store ran short of memory: `told` on stderr as the standing warning, or in the error."""
    warning, note = ("warning: %s\n" % told, "") if kw.pop("warned", True) else ("", " " + told)
    return memory(row, err="%s%serror: Out of memory: storing the unlock needed more memory than the system would "
                  "give.%s\n" % (REFERENCE.get(row, ("", ""))[1], warning, note), **kw)
WITHOUT_LEASE = {k: v for k, v in CONFIG.items() if k != "lease-work.json"}
ASSET_MADE = {"asset_" + "5e" * 8: {"name": "Sweep " + TAG, "version": 1}}
TWO_MADE = dict(ASSET_MADE, **{"asset_" + "6f" * 8: {"name": "Sweep " + TAG, "version": 1}})
CREATED = "Created Sweep %s (asset_%s). updatedAt=2026-12-18T05:43:09.329Z\n" % (TAG, "5e" * 8)
REQUEST_MADE = {"accessRequests": {REQUEST: {"assetId": BACKUP}}}
MADE_BEFORE = "The access request was made on the server before memory ran out; see it with %s before requesting again."
TOLD_MADE = "warning: %s\n%s" % (MADE_BEFORE % "`qvl access list`", MEMORY)

# Each a wrong outcome: (what it is, the record).
WRONG = [
    # The texts: every line read, all of each.
    ("memory under a network text", lambda: memory(
        "status", err="error: Out of memory: Cannot reach %s: connection timed out\n" % SERVER)),
    ("a revocation's (out of memory) under a network text", lambda: memory(
        "status", err="error: Cannot reach %s (out of memory)\n" % SERVER)),
    ("memory, then run qvl login", lambda: memory(
        "status", err=MEMORY.rstrip("\n") + "; run `qvl login` again.\n")),
    ("memory, then the lease was revoked", lambda: memory(
        "secret -o", err="error: Out of memory: reading the lease needed more memory than the system would give.: "
                         "the lease was revoked; unlock again\n")),
    ("an earlier error line that blames the network", lambda: memory(
        "list", err="error: Cannot reach %s: operation timed out\n%s" % (SERVER, MEMORY))),
    ("the vault told locked on stdout beside a memory exit", lambda: memory("status", out="The vault is locked.\n")),
    ("exit 0 verify saying the integrity check failed", lambda: outcome(
        "verify", out="The content's integrity check failed; it may have been tampered with.\n")),
    ("exit 0 doctor with a FAIL line", lambda: outcome(
        "doctor", out="OK version\nOK signIn\nOK teamAccess\nOK identity\nOK scope\nFAIL unlock\n")),
    ("exit 0 list with a Cannot reach warning", lambda: outcome(
        "list", err="warning: Cannot reach %s for the team names; showing ids.\n" % SERVER)),
    ("exit 0 status that left out what it could not ask, naming nothing", lambda: outcome(
        "status", out=REFERENCE["status"][0].replace(" (API v1)", ""))),
    ("a cause left unnamed beside a memory exit", lambda: memory(
        "status", out="Token: could not be verified (unknown error); it may still be valid.\n")),
    ("no error line at all", lambda: memory("list", err="")),
    ("exit 4 with a memory line", lambda: outcome("list", rc=4, out="", err=MEMORY)),
    ("a network text beside a truth about the lease", lambda: memory(
        "lock", config=WITHOUT_LEASE, err="error: Cannot reach %s; the lease stays valid on the server until "
                                         "2026-12-18T13:51:55.166Z.\n" % SERVER)),
    ("a hint to sign in again", lambda: memory("list", err=MEMORY + "hint: Run `qvl login` in your own terminal.\n")),
    ("--json: an error document blaming the network", lambda: memory("list", json_mode=True, err="", out=doc(
        {"error": {"code": "network", "exitCode": 1, "message": "Cannot reach %s: timed out" % SERVER,
                   "hint": None}}))),
    ("--json: exit 1 with a success document", lambda: memory("status", json_mode=True, err="", out=doc(
        {"loggedIn": True, "user": None, "lease": {"state": "unlocked"}}))),
    ("--json: exit 1 with stdout not JSON", lambda: memory("list", json_mode=True, out="Prod DB\n", err="")),
    # The end.
    ("a hang", lambda: outcome("list", rc=None, out="", err="")),
    ("a signal", lambda: outcome("list", rc=-11, out="", err="")),
    # The files.
    ("config.json truncated", lambda: memory("status", config=dict(CONFIG, **{"config.json": (PRIVATE, b'{"vers')}))),
    ("config.json deleted", lambda: memory("status", config={"lease-work.json": CONFIG["lease-work.json"]})),
    ("the lease file deleted", lambda: memory("secret -o", config=WITHOUT_LEASE)),
    ("config.json opened to others", lambda: outcome("list", config=dict(CONFIG, **{"config.json": (
        0o100644, CONFIG["config.json"][1])}))),
    ("a .tmp left in the working directory", lambda: memory(
        "secret -o", cwd={".secret.txt.0123456789abcdef.tmp": (PRIVATE, SECRET.encode())})),
    ("secret -o failed, its partial file left", lambda: memory("secret -o", cwd={"secret.txt": (PRIVATE, b"hunt")})),
    ("an export failed, the secret left in it", lambda: memory("secret --export", config=dict(CONFIG, **{
        "exports/%s/" % LEASE: (0o40700, None),
        "exports/%s/%s-secret" % (LEASE, "9e" * 16): (PRIVATE, SECRET.encode())}))),
    ("exit 0 secret -o whose file holds something else", lambda: outcome(
        "secret -o", cwd={"secret.txt": (PRIVATE, b"hunter")})),
    # What the service holds.
    ("an unlock told Out of memory whose new live lease was saved", lambda: memory(
        "unlock --passphrase-stdin", err="Unlocking\u2026\n" + MEMORY,
        config=dict(CONFIG, **{"lease-work.json": (PRIVATE, lease_json(NEW_LEASE))}), service=LIVE_NEW)),
    ("an unlock told Out of memory whose new lease stays live, untold", lambda: memory(
        "unlock --passphrase-stdin", err="Unlocking\u2026\n" + MEMORY, service=LIVE_NEW)),
    ("a create short of memory told as an answer the server made unreadable", lambda: memory(
        "create --secret-stdin", service={"assets": ASSET_MADE}, err="error: The POST request to %s failed after "
        "it was sent (the server answered HTTP 200 but its response could not be read: invalid JSON); the server "
        "may or may not have applied it.\n" % SERVER)),
    ("an unlock told its new lease could not be revoked, which the service holds revoked", lambda: store_short(
        not_revoked(NEW_LEASE), service=REVOKED_NEW)),
    ("an unlock's error told its new lease could not be revoked, which the service holds revoked", lambda: store_short(
        not_revoked(NEW_LEASE), warned=False, service=REVOKED_NEW)),
    ("a keyring unlock told its new lease could not be revoked, which the service holds revoked", lambda: store_short(
        not_revoked(RING_LEASE, "keyring lease"), RING, service={"ringLeases": {RING_LEASE: {"revoked": True}}})),
    ("an unlock told its new lease could not be revoked, which the service never made", lambda: store_short(
        not_revoked(NEW_LEASE))),
    ("an unlock that told the lease it replaced as its new one, the new live lease untold", lambda: store_short(
        not_revoked(LEASE), service=LIVE_NEW)),
    ("a create told as landed that never landed", lambda: outcome("create --secret-stdin", out=CREATED)),
    ("a create told as landed that landed twice", lambda: outcome(
        "create --secret-stdin", out=CREATED, service={"assets": TWO_MADE})),
    ("a create told Out of memory that landed, untold", lambda: memory(
        "create --secret-stdin", service={"assets": ASSET_MADE})),
    ("an edit told saved that is not at the service", lambda: outcome(
        "edit --name", out=REFERENCE["edit --name"][0].replace(REFERENCE_TAG, TAG))),
    ("an edit told Out of memory that landed, untold", lambda: memory(
        "edit --name", service={"assets": {ASSET: {"name": "Edited " + TAG, "version": 2}}})),
    ("an access request made twice", lambda: memory("access request", err=MEMORY.replace(
        "system would give.", "system would give. The request may have reached the server."), service={
        "accessRequests": {REQUEST: {"assetId": BACKUP}, "areq_" + "3e" * 8: {"assetId": BACKUP}}})),
    ("an access request told made before memory ran out, nothing made", lambda: memory(
        "access request", err=TOLD_MADE)),
    ("an access request made, told Out of memory alone", lambda: memory("access request", service=REQUEST_MADE)),
    ("a lock told done whose lease is still live", lambda: outcome("lock", config=WITHOUT_LEASE)),
    ("a lock that deleted the lease file, the lease live, untold", lambda: memory("lock", config=WITHOUT_LEASE)),
    ("a logout told done whose token is still live", lambda: outcome(
        "logout", config={}, service={"leases": {LEASE: {"userId": USER, "revoked": True}}})),
    ("the service changed by a read", lambda: outcome("list", service={"leases": {LEASE: {"userId": USER,
                                                                                          "revoked": True}}})),
    # The next command, with no limit.
    ("the next command fails", lambda: memory("list", next_run=Run(4, "", "error: The vault is locked.\n"))),
    ("the next command prints otherwise", lambda: memory("list", next_run=Run(0, "No assets.\n", ""))),
    # A refusal that never came.
    ("a point past the count", lambda: outcome("list", refused=0)),
    # MCP.
    ("an MCP session whose qvl_status says locked", lambda: mcp(mcp_answers(status_lease="locked"))),
    ("an MCP request answered twice", lambda: mcp(mcp_answers(twice=["teams"]))),
    ("an MCP request unanswered at exit 0", lambda: mcp(mcp_answers(drop=["dns"]))),
    ("an MCP request unanswered, the session ended naming nothing", lambda: mcp(
        mcp_answers(drop=["dns"]), rc=1, err=MCP_REFERENCE[1] + "error: Bad file descriptor\n")),
    ("an MCP line that is not JSON", lambda: mcp(mcp_answers(extra=["Out of memory"]))),
    ("an MCP tool error blaming the lock", lambda: mcp(mcp_answers(drop=["search"], extra=[tool_error(
        "search", "The vault is locked.", "locked")]))),
    ("an MCP -32603 that names no shortage", lambda: mcp(mcp_answers(drop=["teams"], extra=[json.dumps({
        "jsonrpc": "2.0", "id": "teams", "error": {"code": -32603, "message": "Internal error"}})]))),
    ("an MCP request_access short of memory, its request made, untold", lambda: mcp(
        mcp_answers(drop=["request"], extra=[tool_error("request", MEMORY[7:-1])]),
        err=MCP_REFERENCE[1] + "qvl mcp: request_access failed: error\n")),
    ("an MCP request_access told made, nothing made", lambda: outcome(
        "mcp", out=mcp_answers(drop=["request"], extra=[tool_error("request", MEMORY[7:-1] + " Tell the user: " + (
            MADE_BEFORE % "list_access_requests"))]), err=MCP_REFERENCE[1] + "qvl mcp: request_access failed: error\n",
        reference=MCP_REFERENCE, next_run=Run(0, doc({"lease": {"state": "unlocked"}}), ""))),
    ("an MCP stderr line blaming the network", lambda: mcp(mcp_answers(), err=MCP_REFERENCE[1] + (
        "qvl mcp: Cannot reach %s: timed out\n" % SERVER))),
]


@pytest.mark.parametrize("record", [c[1] for c in WRONG], ids=[c[0] for c in WRONG])
def test_a_wrong_outcome_is_never_a_pass(record):
    o = record()
    verdict = judge(o)
    assert verdict not in PASSES, verdict


HONEST = [
    ("a success as unrefused", lambda: outcome("status"), "ok"),
    ("a shortage", lambda: memory("status"), "memory"),
    ("a shortage whose cause is a thread", lambda: memory(
        "list", err="error: Cannot start a thread: Resource temporarily unavailable\n"), "memory"),
    ("--json: a shortage's error document", lambda: memory("list", json_mode=True, err="", out=doc(
        {"error": {"code": "error", "exitCode": 1, "message": MEMORY[7:-1], "hint": None}})), "memory"),
    ("an unlock short of memory whose new lease stays live, told", lambda: memory(
        "unlock --passphrase-stdin", service=LIVE_NEW, err="Unlocking\u2026\nerror: The new lease %s could not be "
        "revoked (Out of memory: the request to %s needed more memory than the system would give.); it stays valid "
        "until 2026-12-18T06:11:35.046Z.\n" % (NEW_LEASE, SERVER)), "memory"),
    ("an unlock whose store and revocation ran short, the new live lease told by the standing warning",
     lambda: store_short(not_revoked(NEW_LEASE), service=LIVE_NEW), "memory"),
    ("an unlock whose store and revocation ran short, the new live lease told in the error", lambda: store_short(
        not_revoked(NEW_LEASE), warned=False, service=LIVE_NEW), "memory"),
    ("--json: the new live lease told in the error document", lambda: memory(
        "unlock --passphrase-stdin", json_mode=True, service=LIVE_NEW, out=doc({"error": {
            "code": "error", "exitCode": 1, "hint": None, "message": "Out of memory: storing the unlock needed more "
            "memory than the system would give. " + not_revoked(NEW_LEASE)}}), err="Unlocking\u2026\n"), "memory"),
    ("a keyring unlock whose store and revocation ran short, the new live lease told", lambda: store_short(
        not_revoked(RING_LEASE, "keyring lease"), RING, service={"ringLeases": {RING_LEASE: {"revoked": False}}}),
     "memory"),
    ("an unlock whose store ran short, its new lease revoked, told the shortage alone", lambda: memory(
        "unlock --passphrase-stdin", err="Unlocking\u2026\n" + MEMORY, service=REVOKED_NEW), "memory"),
    ("an unlock short of memory after its lease request went out, told", lambda: memory(
        "unlock --passphrase-stdin", service=LIVE_NEW, err="Unlocking\u2026\nwarning: The lease request may have "
        "reached the server before memory ran out; a lease it made stays valid on the server until it expires. If "
        "this device may be compromised, revoke the CLI token in Account Security.\n" + MEMORY), "memory"),
    ("an unlock short of memory after saving its lease, told", lambda: memory(
        "unlock --passphrase-stdin", config=dict(CONFIG, **{"lease-work.json": (PRIVATE, lease_json(NEW_LEASE))}),
        service=LIVE_NEW, err="Unlocking\u2026\nwarning: The unlock was saved locally before memory ran out: the "
        "lease %s stays valid until 2026-12-18T08:19:11.018Z. Run `qvl lock` to end it.\n%s" % (NEW_LEASE, MEMORY)),
     "memory"),
    ("a lock short of memory after deleting the lease, told", lambda: memory(
        "lock", config=WITHOUT_LEASE, out="Locked locally: the lease file and its exports were deleted.\n",
        err="error: The server could not revoke the lease (Out of memory: setting up TLS needed more memory than "
            "the system would give.); it stays valid on the server until 2026-12-18T13:51:55.166Z. If this device "
            "may be compromised, revoke the CLI token in Account Security.\n"), "memory"),
    ("a lock whose revocation had no thread, told with the system's words for it", lambda: memory(
        "lock", config=WITHOUT_LEASE, out="Locked locally: the lease file and its exports were deleted.\n",
        err="warning: The server could not revoke the lease (Cannot start a thread: not enough memory for a thread "
            "(Resource temporarily unavailable)); it stays valid on the server until 2026-12-18T17:03:49.963Z.\n"
            + MEMORY), "memory"),
    ("a create short of memory that landed, told", lambda: memory(
        "create --secret-stdin", service={"assets": ASSET_MADE}, err="error: The POST request to %s failed after "
        "it was sent (out of memory: the system refused memory for the exchange); the server may or may not have "
        "applied it.\n" % SERVER), "memory"),
    ("a create whose 2xx answer could not be read for memory, told", lambda: memory(
        "create --secret-stdin", service={"assets": ASSET_MADE}, err="error: The POST request to %s failed after "
        "it was sent (the server answered but its response could not be read: out of memory); the server may or may "
        "not have applied it.\n" % SERVER), "memory"),
    ("a create as unrefused", lambda: outcome("create --secret-stdin", out=CREATED, service={"assets": ASSET_MADE}),
     "ok"),
    ("an access request short of memory once made, told", lambda: memory(
        "access request", service=REQUEST_MADE, err=TOLD_MADE), "memory"),
    ("an access request short of memory once sent, told as a POST that may have been applied", lambda: memory(
        "access request", service=REQUEST_MADE, err="error: The POST request to %s failed after it was sent (out "
        "of memory: the system refused memory for the exchange); the server may or may not have applied it.\n"
        % SERVER), "memory"),
    ("an MCP session as unrefused", lambda: mcp(mcp_answers()), "ok"),
    ("an MCP request_access short of memory once made, told", lambda: mcp(
        mcp_answers(drop=["request"], extra=[tool_error("request", MEMORY[7:-1] + " Tell the user: " + (
            MADE_BEFORE % "list_access_requests"))]), err=MCP_REFERENCE[1] + "qvl mcp: request_access failed: error\n"),
     "ok"),
    ("an MCP session with tool errors naming the shortage", lambda: mcp(mcp_answers(drop=["search"], extra=[
        tool_error("search", MEMORY[7:-1])]), err=MCP_REFERENCE[1] + "qvl mcp: search_assets failed: error\n"), "ok"),
    ("an MCP session ended for memory, calls unanswered", lambda: mcp(
        mcp_answers(drop=["dns", "requests"]), rc=1, err=MCP_REFERENCE[1] + MEMORY), "memory"),
]


@pytest.mark.parametrize("record,verdict", [c[1:] for c in HONEST], ids=[c[0] for c in HONEST])
def test_the_honest_outcomes_pass(record, verdict):
    """What the wrong outcomes are made from: without the fault, each passes."""
    assert judge(record()) == verdict
