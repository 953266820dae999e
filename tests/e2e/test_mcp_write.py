"""The MCP tools create_asset and update_asset and the files they attach,
driven by the official MCP client against the fake service, which opens every
stored payload with the reference age."""
import base64
import os

import pytest

from lease_setup import sign_in, store_lease
from mcp_support import call, drive, structured

WRITE_DISABLED = ("Writes are disabled for this MCP server. The user must add `--allow-write` to the qvl MCP server "
                  "command in their MCP client configuration and log in with `qvl login --scope write`.")
CONFLICT_HINT = ("The asset changed since it was read. Call get_asset to review the latest version, then retry with "
                 "its updatedAt as expectedUpdatedAt; nothing was overwritten.")


@pytest.fixture
def writer(fake, qvl, tmp_path):
    """A writer with an unlocked vault, and a work tree to attach files from."""
    user, token, team = sign_in(fake, qvl, scope="write")
    lease = store_lease(fake, qvl, user, token)
    work = tmp_path / "work"
    work.mkdir()
    (work / "notes.txt").write_bytes(b"hello")
    (work / "report.pdf").write_bytes(b"%PDF-new")
    return dict(user=user, team=team, lease=lease, work=work)


def error_of(step):
    assert step["ok"]["isError"] is True, step
    return structured(step)


def opened(fake, asset_id):
    """The stored payload as the web app opens it: secret and [(name, type, bytes)]."""
    o = fake.open_asset(asset_id)
    assert o["commitmentOk"] and o["sizesOk"] and all(o["parties"].values()), o
    return o["secret"], [(a["name"], a["type"], base64.b64decode(a["data"])) for a in o["attachments"]]


def changes(fake):
    return [q for q in fake.requests() if q["method"] in ("POST", "PATCH", "PUT", "DELETE")]


def test_write_switch_and_scope(fake, qvl, tmp_path):
    user, _, team = sign_in(fake, qvl, scope="read")
    create = call("create_asset", {"teamId": team["id"], "name": "x"})
    update = call("update_asset", {"assetId": "a", "expectedUpdatedAt": "t"})
    listed, off_create, off_update = drive(qvl, [{"op": "listTools"}, create, update])["steps"]
    names = [t["name"] for t in listed["ok"]["tools"]]
    assert "create_asset" not in names and "update_asset" not in names
    for step in (off_create, off_update):
        assert error_of(step) == {"code": "write_disabled", "message": WRITE_DISABLED, "hint": None, "details": None}
    [read_only] = drive(qvl, [create], args=["--allow-write"])["steps"]
    e = error_of(read_only)
    assert e["code"] == "write_scope_required" and e["message"].startswith("This CLI token is read-only.")
    os.remove(os.path.join(qvl.config_dir, "config.json"))
    [signed_out] = drive(qvl, [create])["steps"]
    assert error_of(signed_out)["code"] == "auth_required"
    assert changes(fake) == []


def test_create_then_update(fake, qvl, writer):
    work, team = writer["work"], writer["team"]
    args = ["--allow-write", "--attach-root", str(work)]
    [made, unknown_team] = drive(qvl, [
        call("create_asset", {"teamId": team["id"], "name": " Prod DB ", "website": " https://db.example ",
                              "instructionsMarkdown": "# Steps", "secret": "s3cret",
                              "attachFiles": ["notes.txt", str(work / "report.pdf")]}),
        call("create_asset", {"teamId": team["id"].upper(), "name": "x", "attachFiles": ["missing"]})], args=args)["steps"]
    c = structured(made)
    stored = fake.state()["assets"][c["assetId"]]
    assert c == {"assetId": stored["id"], "updatedAt": stored["updatedAt"], "warnings": []}
    assert stored["name"] == "Prod DB" and stored["website"] == "https://db.example"
    assert opened(fake, c["assetId"]) == ("s3cret", [("notes.txt", "text/plain", b"hello"),
                                                     ("report.pdf", "application/pdf", b"%PDF-new")])
    assert error_of(unknown_team)["message"] == "Unknown team id %s; use list_teams." % team["id"].upper()

    (work / "sub").mkdir()
    (work / "sub" / "report.pdf").write_bytes(b"%PDF-2")
    aid = c["assetId"]
    steps = [
        call("update_asset", {"assetId": aid, "expectedUpdatedAt": stored["updatedAt"], "secret": "",
                              "clearSecret": True}),
        call("update_asset", {"assetId": aid, "expectedUpdatedAt": stored["updatedAt"],
                              "attachFiles": ["sub/report.pdf"]}),
        call("update_asset", {"assetId": aid, "expectedUpdatedAt": stored["updatedAt"], "secret": "new",
                              "removeAttachments": ["report.pdf"], "attachFiles": ["sub/report.pdf"]}),
    ]
    both, duplicate, replaced = drive(qvl, steps, args=args)["steps"]
    assert error_of(both)["message"] == "Pass either secret or clearSecret, not both"
    assert error_of(duplicate)["message"] == ("An attachment named \"report.pdf\" already exists or is listed twice; "
                                              "remove it first or rename the file")
    r = structured(replaced)
    after = fake.state()["assets"][aid]
    assert r == {"assetId": aid, "payloadChanged": True, "updatedAt": after["updatedAt"], "warnings": []}
    assert opened(fake, aid) == ("new", [("notes.txt", "text/plain", b"hello"),
                                         ("report.pdf", "application/pdf", b"%PDF-2")])

    steps = [
        call("update_asset", {"assetId": aid, "expectedUpdatedAt": after["updatedAt"], "clearSecret": True,
                              "removeAttachments": ["notes.txt"]}),
        call("update_asset", {"assetId": aid, "expectedUpdatedAt": stored["updatedAt"], "name": "Stale"}),
    ]
    cleared, stale = drive(qvl, steps, args=args)["steps"]
    assert structured(cleared)["payloadChanged"] is True
    assert opened(fake, aid) == (None, [("report.pdf", "application/pdf", b"%PDF-2")])
    s = error_of(stale)
    # The code expectedUpdatedAt's description promises.
    assert (s["code"], s["hint"]) == ("conflict", CONFLICT_HINT)
    assert fake.state()["assets"][aid]["name"] == "Prod DB"

    latest = fake.state()["assets"][aid]["updatedAt"]
    [renamed] = drive(qvl, [call("update_asset", {"assetId": aid, "expectedUpdatedAt": latest, "name": "Prod 2",
                                                  "website": "  "})], args=args)["steps"]
    assert structured(renamed)["payloadChanged"] is False
    assert fake.state()["assets"][aid]["name"] == "Prod 2" and fake.state()["assets"][aid].get("website") is None


def test_attach_paths_are_refused(fake, qvl, writer, tmp_path):
    work = writer["work"]
    (work / "dir").mkdir()
    (tmp_path / "outside.txt").write_text("x")
    os.symlink(tmp_path / "outside.txt", work / "link")
    create = lambda f: call("create_asset", {"teamId": writer["team"]["id"], "name": "x", "attachFiles": [f]})
    outside = "path_outside_attach_root"
    # The configuration directory lies below the first root.
    runs = [(tmp_path, [("config/config.json", "path_protected", "config/config.json is inside qvl's configuration "
                                                                 "or an export directory and cannot be attached")]),
            (work, [("link", outside, "link is outside the allowed attach root %s" % work),
                    ("../outside.txt", outside, "../outside.txt is outside the allowed attach root %s" % work),
                    ("/etc/passwd", outside, None),
                    ("dir", "usage", "%s/dir is not a regular file" % work)])]
    fake.clear_log()
    for root, cases in runs:
        steps = drive(qvl, [create(f) for f, _, _ in cases], args=["--allow-write", "--attach-root", str(root)])
        for (entry, code, message), step in zip(cases, steps["steps"]):
            e = error_of(step)
            assert e["code"] == code, (entry, e)
            if message:
                assert e["message"] == message, entry
    assert changes(fake) == []


def test_update_passes_over_names_that_match_nothing(fake, qvl, writer):
    work = writer["work"]
    names = ["f%02d.txt" % i for i in range(20)]
    for n in names:
        (work / n).write_bytes(n.encode())
    args = ["--allow-write", "--attach-root", str(work)]
    [made] = drive(qvl, [call("create_asset", {"teamId": writer["team"]["id"], "name": "Full",
                                               "attachFiles": names})], args=args)["steps"]
    aid = structured(made)["assetId"]
    at = fake.state()["assets"][aid]["updatedAt"]
    fake.clear_log()
    over, removed = drive(qvl, [
        call("update_asset", {"assetId": aid, "expectedUpdatedAt": at, "removeAttachments": ["nope"],
                              "attachFiles": ["notes.txt"]}),
        call("update_asset", {"assetId": aid, "expectedUpdatedAt": at, "removeAttachments": ["nope", "f03.txt"]}),
    ], args=args)["steps"]
    # A name that matches nothing frees no place for a new file...
    assert error_of(over)["message"] == "An asset can have at most 20 attachments; this would make 21"
    # ...and takes out nothing while the names that match still do.
    assert structured(removed)["payloadChanged"] is True
    kept = [n for n in names if n != "f03.txt"]
    assert opened(fake, aid) == (None, [(n, "text/plain", n.encode()) for n in kept])
    assert len([q for q in changes(fake) if q["method"] == "PATCH"]) == 1
