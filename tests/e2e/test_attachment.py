"""`qvl attachment list` and `qvl attachment get` end to end: the listing,
selectors, destinations, and content that changed or was tampered with."""
import hashlib
import json
import os

import pytest

from reveal_setup import Vault, mode

PDF = bytes(range(256)) * 5
UNVERIFIED = ("warning: this content has no integrity commitment (it predates commitments, or the commitment was "
              "removed); it could not be verified as the Custodian's.\n")


@pytest.fixture
def vault(fake, qvl):
    return Vault(fake, qvl)


@pytest.fixture
def asset(vault):
    return vault.asset(secret="s", attachments=[("a.txt", "text/plain", b"hello\n"), ("2", "", PDF)])


def test_list_text_and_json(vault, asset):
    vault.fake.clear_log()
    r = vault.run("attachment", "list", asset["id"])
    assert (r.rc, r.err) == (0, "")
    assert r.out == "1. a.txt  text/plain  6 B\n2. 2  -  1.2 KiB\n"
    r = vault.run("--json", "attachment", "list", asset["id"])
    assert json.loads(r.out) == [{"index": 1, "name": "a.txt", "size": 6, "type": "text/plain"},
                                 {"index": 2, "name": "2", "size": 1280, "type": ""}]
    assert list(json.loads(r.out)[0]) == ["index", "name", "size", "type"]
    assert vault.secret_requests() == []
    empty = vault.asset(name="Empty", secret="x")
    assert vault.run("attachment", "list", empty["id"]).out == "No attachments.\n"
    assert vault.run("--json", "attachment", "list", empty["id"]).out.strip() == "[]"


def test_get_to_files(vault, asset, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # The name "2" wins over the second position.
    r = vault.run("attachment", "get", asset["id"], "2")
    assert (r.rc, r.err) == (0, "")
    assert r.out == "Saved 2 (1.2 KiB) to 2 \u2713 verified\n"
    assert (tmp_path / "2").read_bytes() == PDF and mode(tmp_path / "2") == 0o600

    (tmp_path / "out").mkdir()
    r = vault.run("--json", "attachment", "get", asset["id"], " 1 ", "-o", str(tmp_path / "out"))
    assert r.rc == 0, r
    target = tmp_path / "out" / "a.txt"
    assert json.loads(r.out) == {"name": "a.txt", "path": str(target), "sha256": hashlib.sha256(b"hello\n").hexdigest(),
                                 "size": 6, "verified": True}
    assert target.read_bytes() == b"hello\n" and mode(target) == 0o600

    vault.fake.clear_log()
    r = vault.run("attachment", "get", asset["id"], "a.txt", "-o", str(target))
    assert r.rc == 2 and "already exists; pass --force to replace it" in r.err
    assert vault.secret_requests() == []
    target.write_bytes(b"old")
    r = vault.run("attachment", "get", asset["id"], "+1", "-o", str(target), "--force")
    assert r.rc == 0 and target.read_bytes() == b"hello\n" and mode(target) == 0o600


def test_get_to_stdout_is_exact(vault, asset):
    r = vault.run("--json", "attachment", "get", asset["id"], "2", "-o", "-")
    assert (r.rc, r.out_bytes, r.err) == (0, PDF, "")
    old = vault.asset(name="Old", attachments=[("k", "", b"\x1b[2J")], integrity=False)
    r = vault.run("attachment", "get", old["id"], "k", "-o", "-")
    assert (r.rc, r.out_bytes, r.err) == (0, b"\x1b[2J", UNVERIFIED)


@pytest.mark.parametrize("selector", ["0", "-1", "3", "1.0", "+"])
def test_unknown_selectors(vault, asset, selector):
    vault.fake.clear_log()
    r = vault.run("attachment", "get", asset["id"], selector)
    assert r.rc == 2
    assert 'No attachment "%s". Available: 1. a.txt, 2. 2' % selector in r.err
    assert vault.secret_requests() == []


def test_unusable_default_name(vault, tmp_path, monkeypatch):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    asset = vault.asset(attachments=[("..", "", b"x")])
    vault.fake.clear_log()
    r = vault.run("attachment", "get", asset["id"], "1")
    assert r.rc == 2 and "The attachment name is not a usable file name; pass -o PATH" in r.err
    assert vault.secret_requests() == []
    assert os.listdir(work) == []


def test_changed_attachments_write_nothing(vault, asset, tmp_path):
    """The listing says a.txt, the payload served next says otherwise."""
    renamed = vault.seal("s", [("b.txt", "text/plain", b"hello\n"), ("2", "", PDF)])
    shorter = vault.seal("s", [("a.txt", "text/plain", b"hello\n")])
    path = "/api/teams/%s/posts/%s/secret" % (vault.team["id"], asset["id"])
    for content, selector in ((renamed, "1"), (shorter, "2")):
        vault.fake.force(path=path, method="GET", body=dict(content, payloadVersion=2))
        target = tmp_path / "x"
        r = vault.run("--json", "attachment", "get", asset["id"], selector, "-o", str(target))
        assert r.rc == 6
        err = json.loads(r.out or r.err)["error"]
        assert (err["code"], err["message"]) == ("asset_changed", "The attachments changed since they were listed; retry.")
        assert not target.exists()


def test_tampered_size_writes_nothing(vault, tmp_path):
    content = vault.seal(None, [("a.txt", "", b"hello")], integrity=False)
    content["attachments"][0]["size"] = 4
    asset = vault.fake.add_asset(vault.team["id"], vault.user["id"], "Sized", **content)
    r = vault.run("--json", "attachment", "get", asset["id"], "1", "-o", str(tmp_path / "x"))
    assert r.rc == 1 and json.loads(r.out or r.err)["error"]["code"] == "tampered"
    assert not (tmp_path / "x").exists()
