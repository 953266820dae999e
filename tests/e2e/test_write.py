"""qvl create and qvl edit against the fake service. Every stored payload is
opened by the fake in the web app's role with the reference age, and its
sizes, commitment and recipient fingerprint are checked."""
import base64
import json
import os

import pytest

from conftest import QVL_BIN
from lease_setup import fingerprint, sign_in, store_lease, write_json
from terminal_job import echo_state, read_until, start_job

TABLE_NOTICE = "Tables are not supported by the web editor; they are stored as plain text."
IMAGE_NOTICE = "Images are not supported by the web editor; they are stored as links."
RAW_HTML_NOTICE = "Raw HTML is not supported; it is stored as literal text."
LINK_NOTICE = "Only http, https and mailto links are kept; other link targets were removed."
MISSING = ("1 recipient(s) are missing an eligible identity (not enrolled, or awaiting team-owner confirmation "
           "after a reset). Re-encrypt this asset in the web app after they become eligible.")
CREATE_KEYS = ["name", "website", "instructions", "secret", "attachments", "recipientFingerprint", "integrity"]


@pytest.fixture
def writer(fake, qvl):
    """A signed-in writer with a vault identity in a team that also has a team
    vault key and a member without an identity."""
    user, token, team = sign_in(fake, qvl, scope="write")
    fake.add_identity(user["id"])
    other = fake.add_user(email="bob@example.com", name="Bob")
    # Bob joins through a new record of the same team.
    fake.add_team(team["name"], {user["id"]: "owner", other["id"]: "member"}, slug=team["slug"], id=team["id"])
    keyring = fake.add_keyring(team["id"], "Break glass")
    return {"user": user, "token": token, "team": team, "keyring": keyring}


def files(tmp_path, **named):
    out = []
    for name, data in named.items():
        p = tmp_path / name.replace("__", ".")
        p.write_bytes(data if isinstance(data, bytes) else data.encode())
        out.append(str(p))
    return out


def opened(fake, asset_id, secret, attachments):
    """The stored payload opens for every recipient and matches what was written."""
    o = fake.open_asset(asset_id)
    assert o["parties"] and all(o["parties"].values()), o["parties"]
    assert o["integrity"] and o["commitmentOk"] and o["sizesOk"] and o["fingerprintOk"]
    assert o["secret"] == secret
    assert [(a["name"], a["type"], base64.b64decode(a["data"])) for a in o["attachments"]] == attachments
    return o


def test_create_seals_to_every_recipient(fake, qvl, writer, tmp_path):
    instructions = tmp_path / "howto.md"
    instructions.write_text("# Steps\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n![logo](https://e.example/l.png)\n\n"
                            "<div>raw</div>\n\n[bad](javascript:alert(1))\n")
    paths = files(tmp_path, notes__TXT="hello", key__pem=b"\x00\x01binary")
    r = qvl.run("create", "--team", "team-one", "--name", "  Prod DB  ", "--website", " https://db.example ",
                "--instructions-file", str(instructions), "--secret-stdin", "--attach", paths[0], "--attach",
                paths[1], input=b"s3cret\n")
    assert r.rc == 0, r
    assert r.err.splitlines() == ["warning: " + w for w in (TABLE_NOTICE, IMAGE_NOTICE, RAW_HTML_NOTICE,
                                                            LINK_NOTICE, MISSING)]
    asset = next(iter(fake.state()["assets"].values()))
    assert r.out == "Created Prod DB (%s). updatedAt=%s\n" % (asset["id"], asset["updatedAt"])
    opened(fake, asset["id"], "s3cret", [("notes.TXT", "text/plain", b"hello"),
                                         ("key.pem", "application/x-pem-file", b"\x00\x01binary")])
    post = [q for q in fake.requests() if q["method"] == "POST"][-1]
    assert list(json.loads(post["body"])) == CREATE_KEYS
    assert "\n" not in post["body"] and ": " not in post["body"]  # compact
    body = post["json"]
    assert body["name"] == "Prod DB" and body["website"] == "https://db.example"
    assert "<table" not in body["instructions"] and "javascript" not in body["instructions"]


@pytest.mark.parametrize("job", ["fg", "bg"], ids=["foreground", "started in the background"])
def test_secret_stdin_typed_on_a_terminal_is_not_echoed(fake, qvl, writer, tmp_path, job):
    leader, master, _ = start_job(tmp_path, [QVL_BIN, "create", "--team", "team-one", "--name", "Typed",
                                             "--secret-stdin"], qvl.environ(), job=job)
    try:
        seen = read_until(master, rb"Secret \(not shown; Enter, then Ctrl-D to finish\): ")
        assert echo_state(master) == (False, True, True)
        os.write(master, b"two\rlines\r\x04")
        seen = read_until(master, rb"Created Typed", seen)
        assert leader.wait(timeout=30) == 0, seen
        assert echo_state(master)[0]
    finally:
        if leader.poll() is None:
            leader.kill()
        os.close(master)
    assert b"two" not in seen and b"lines" not in seen
    asset = next(iter(fake.state()["assets"].values()))
    opened(fake, asset["id"], "two\nlines", [])


def test_create_json_and_minimal_body(fake, qvl, writer):
    r = qvl.run("--json", "create", "--team", writer["team"]["id"], "--name", "Bare", "--website", "  ",
                "--secret-file", "/dev/null")
    assert r.rc == 0, r
    assert r.err == "warning: %s\n" % MISSING
    doc = json.loads(r.out)
    assert list(doc) == ["asset", "payloadChanged", "warnings"]
    assert doc["payloadChanged"] is True and doc["warnings"] == [MISSING]
    assert doc["asset"]["name"] == "Bare" and doc["asset"]["hasSecret"] is True
    assert list(doc["asset"]) == sorted(doc["asset"])
    body = [q for q in fake.requests() if q["method"] == "POST"][-1]["json"]
    assert list(body) == ["name", "secret", "attachments", "recipientFingerprint", "integrity"]
    opened(fake, doc["asset"]["id"], "", [])

    # No secret at all: null on the wire, still a commitment.
    r = qvl.run("--json", "create", "--team", "Team One", "--name", "Nothing")
    assert r.rc == 0, r
    doc = json.loads(r.out)
    assert [q for q in fake.requests() if q["method"] == "POST"][-1]["json"]["secret"] is None
    opened(fake, doc["asset"]["id"], None, [])


def test_create_refusals_send_nothing(fake, qvl, writer, tmp_path):
    same = [str(tmp_path / "a" / "x.txt"), str(tmp_path / "b" / "x.txt")]
    for p in same:
        os.makedirs(os.path.dirname(p))
        open(p, "w").write("x")
    big = tmp_path / "big.bin"
    big.write_bytes(b"\0" * (10 * 1024 * 1024 + 1))
    many = files(tmp_path, **{"f%d" % i: "x" for i in range(21)})
    cases = [
        (["--name", "n" * 256], "Asset names must be 1-255 characters"),
        (["--name", "\U0001F511" * 128], "Asset names must be 1-255 characters"),
        (["--name", "ok", "--website", "ftp://x.example"], "Website must be an http:// or https:// URL"),
        (["--name", "ok", "--attach", same[0], "--attach", same[1]],
         'An attachment named "x.txt" already exists or is listed twice; remove it first or rename the file'),
        (["--name", "ok", "--attach", str(big)], "%s exceeds the 10 MiB attachment limit" % big),
        (["--name", "ok"] + [a for p in many for a in ("--attach", p)],
         "An asset can have at most 20 attachments; this would make 21"),
        (["--name", "ok", "--attach", str(tmp_path)], "%s is not a regular file" % tmp_path),
        (["--name", "ok", "--secret-file", ""], None),
    ]
    fake.clear_log()
    for args, message in cases:
        r = qvl.run("--json", "create", "--team", "team-one", *args)
        err = json.loads(r.out)["error"]
        assert r.rc == 2, (args[:3], r)
        assert err["code"] == "usage"
        if message is not None:
            assert err["message"] == message
    assert not [q for q in fake.requests() if q["method"] == "POST" or "recipients" in q["path"]]


def test_create_recipient_checks(fake, qvl, writer):
    team_id = writer["team"]["id"]
    recipients_path = "/api/teams/%s/posts/recipients" % team_id
    own = {"kind": "user", "userId": writer["user"]["id"], "publicKey": "age1xyz"}

    # Listed recipients without this user: with an identity, a reset is on hold.
    fake.force(path=recipients_path, body={"recipients": [], "fingerprint": "", "missingUserIds": []})
    r = qvl.run("--json", "create", "--team", team_id, "--name", "x")
    assert r.rc == 5 and json.loads(r.out)["error"]["code"] == "identity_reset_hold", r
    # ... and without one, an identity must be set up first.
    stranger = fake.add_user(email="carol@example.com", name="Carol", id="user_carol")
    fake.add_team("Team One", {writer["user"]["id"]: "owner", stranger["id"]: "member"}, slug="team-one",
                  id=team_id)
    sign_in_as = fake.add_token(stranger["id"], scope="write")
    cfg = os.path.join(qvl.config_dir, "config.json")
    doc = json.load(open(cfg))
    doc["profiles"]["work"].update(userId=stranger["id"], token=sign_in_as)
    write_json(cfg, doc)
    r = qvl.run("--json", "create", "--team", team_id, "--name", "x")
    err = json.loads(r.out)["error"]
    assert r.rc == 1 and err["code"] == "identity_required", r
    assert err["message"] == ("You have no active vault identity. Set one up in the Quorvel web app "
                              "(Account Security) first.")

    # A kind this build cannot encrypt to makes the answer unreadable.
    fake.force(path=recipients_path, body={"recipients": [own, {"kind": "Keyring", "publicKey": "age1x"}],
                                           "fingerprint": "", "missingUserIds": []})
    r = qvl.run("--json", "create", "--team", team_id, "--name", "x")
    err = json.loads(r.out)["error"]
    assert r.rc == 1 and err["code"] == "error", r
    assert err["message"].startswith("Unexpected response from the server: ")
    assert ('the server listed a recipient of kind "Keyring", which this qvl version can\'t encrypt to. '
            "Upgrade qvl.") in err["message"]
    assert not [q for q in fake.requests() if q["method"] == "POST"]


def test_create_refuses_a_changed_keyring_generation(fake, qvl, writer):
    user, token, keyring = writer["user"], writer["token"], writer["keyring"]
    d = os.path.join(qvl.config_dir, "ring-leases", "work")
    os.makedirs(d)
    held = {"version": 1, "leaseId": "rl_1", "server": fake.url, "userId": user["id"], "teamId": "team_1",
            "teamName": "Ops", "keyringId": keyring["id"], "keyringLabel": "Break glass",
            "currentGenerationId": "gen_old", "personalIdentityId": "i1", "tokenFingerprint": fingerprint(token),
            "expiresAt": "2099-01-01T00:00:00Z", "localKey": "a" * 43,
            "generations": [{"id": "gen_old", "publicKey": "age1old", "sealed": "x"}]}
    write_json(os.path.join(d, keyring["id"] + ".json"), held)
    r = qvl.run("--json", "create", "--team", "team-one", "--name", "x")
    err = json.loads(r.out)["error"]
    assert r.rc == 1 and err["code"] == "keyring_reunlock_required", r
    assert err["message"] == ("A team vault key on this asset changed since qvl unlocked it, so qvl won't encrypt "
                              "to it. Run `qvl unlock --keyring=%s --team=team_1` again, then retry." % keyring["id"])
    assert err["details"] == {"keyringId": keyring["id"], "team": "team_1", "heldGenerationId": "gen_old",
                              "serverGenerationId": keyring["generations"][0]["id"]}
    assert not [q for q in fake.requests() if q["method"] == "POST"]


def test_create_with_a_read_only_token(fake, qvl):
    user, _, _ = sign_in(fake, qvl, scope="read")
    fake.add_identity(user["id"])
    r = qvl.run("create", "--team", "team-one", "--name", "x")
    assert r.rc == 5, r
    assert "qvl login --scope write" in r.err


# ---- edit ---------------------------------------------------------------------------

NOTHING = ("Nothing to change; pass at least one of --name, --website, --instructions-file, --secret-*, --attach, "
           "--remove-attachment")


def last(fake, method):
    return [q for q in fake.requests() if q["method"] == method][-1]


def test_edit_refuses_an_empty_edit_after_whoami(fake, qvl, writer):
    asset = fake.add_asset(writer["team"]["id"], writer["user"]["id"], "Prod DB")
    for extra in ([], ["--expected-updated-at", asset["updatedAt"]]):
        fake.clear_log()
        r = qvl.run("edit", asset["id"], *extra)
        assert r.rc == 2 and r.err == "error: %s\n" % NOTHING, r
        assert [q["path"] for q in fake.requests()] == ["/api/cli/whoami"]
    # Signed out comes first.
    os.remove(os.path.join(qvl.config_dir, "config.json"))
    assert qvl.run("edit", asset["id"]).rc == 3


def test_edit_metadata_only(fake, qvl, writer, tmp_path):
    team, user = writer["team"], writer["user"]
    asset = fake.add_asset(team["id"], user["id"], "Prod DB", website="https://old.example")
    empty = tmp_path / "empty.md"
    empty.write_text("")
    r = qvl.run("edit", asset["id"], "--name", " Prod DB 2 ", "--website", "", "--instructions-file", str(empty))
    assert r.rc == 0, r
    stored = fake.state()["assets"][asset["id"]]
    assert r.out == "Updated Prod DB 2 (%s). updatedAt=%s\n" % (asset["id"], stored["updatedAt"])
    patch = last(fake, "PATCH")
    assert patch["body"] == json.dumps({"name": "Prod DB 2", "website": None, "instructions": None,
                                        "expectedUpdatedAt": asset["updatedAt"]}, separators=(",", ":"))
    assert not [q for q in fake.requests() if "recipients" in q["path"] or q["path"].endswith("/secret")]

    r = qvl.run("--json", "edit", "Prod DB 2", "--instructions-file", "-", input=b"| a |\n|---|\n| 1 |\n")
    assert r.rc == 0, r
    doc = json.loads(r.out)
    assert doc["payloadChanged"] is False and doc["warnings"] == [TABLE_NOTICE]
    assert r.err == "warning: %s\n" % TABLE_NOTICE
    assert list(last(fake, "PATCH")["json"]) == ["instructions", "expectedUpdatedAt"]


def test_edit_guards(fake, qvl, writer):
    team, user = writer["team"], writer["user"]
    other = fake.add_user(email="dana@example.com", name="Dana")
    theirs = fake.add_asset(team["id"], other["id"], "Theirs")
    legacy = fake.add_asset(team["id"], user["id"], "Legacy", needsMigration=True, userIdForm="object")
    mine = fake.add_asset(team["id"], user["id"], "Mine")

    r = qvl.run("--json", "edit", theirs["id"], "--name", "x")
    err = json.loads(r.out)["error"]
    assert r.rc == 5 and err["code"] == "creator_only", r
    assert err["message"] == "Only the asset's creator (its Custodian) can edit it."

    # A legacy asset may be renamed without the vault, but its payload not changed.
    r = qvl.run("edit", legacy["id"], "--name", "Legacy 2")
    assert r.rc == 0, r
    assert list(last(fake, "PATCH")["json"]) == ["name", "expectedUpdatedAt"]
    r = qvl.run("--json", "edit", legacy["id"], "--secret-stdin", input=b"x")
    err = json.loads(r.out)["error"]
    assert r.rc == 1 and err["message"] == ("This asset uses the legacy vault format. Open it in the Quorvel web "
                                            "app to migrate it, then retry."), r

    # A stale updatedAt is a conflict: exit 6, the service's message, the hint to review.
    fake.clear_log()
    r = qvl.run("edit", mine["id"], "--name", "y", "--expected-updated-at", "2000-01-01T00:00:00.000Z")
    assert r.rc == 6, r
    assert r.err == ("error: The asset changed on the server\nhint: The asset changed since it was read. Run `qvl "
                     "show` to review the latest version and retry; nothing was overwritten.\n")
    assert fake.state()["assets"][mine["id"]]["name"] == "Mine"


def test_edit_sets_a_secret_on_an_empty_asset_without_the_vault(fake, qvl, writer):
    asset = fake.add_asset(writer["team"]["id"], writer["user"]["id"], "Empty", payloadVersion=3)
    r = qvl.run("edit", asset["id"], "--secret-stdin", input=b"new one\r\n")
    assert r.rc == 0, r
    assert r.err == "warning: %s\n" % MISSING
    body = last(fake, "PATCH")["json"]
    assert list(body) == ["secret", "attachments", "recipientFingerprint", "integrity", "expectedVersion",
                          "expectedUpdatedAt"]
    assert body["expectedVersion"] == 3
    assert not [q for q in fake.requests() if q["path"].endswith("/secret")]
    opened(fake, asset["id"], "new one", [])


# ---- edits of stored content (need the vault) ------------------------------------------

@pytest.fixture
def unlocked(fake, qvl):
    """A writer with a stored unlock lease, a member without an identity and a team
    vault key; one asset sealed to the team with a secret and two attachments."""
    user, token, team = sign_in(fake, qvl, scope="write")
    lease = store_lease(fake, qvl, user, token)
    other = fake.add_user(email="bob@example.com", name="Bob")
    fake.add_team(team["name"], {user["id"]: "owner", other["id"]: "member"}, slug=team["slug"], id=team["id"])
    fake.add_keyring(team["id"], "Break glass")
    seal = {"secret": "old secret", "attachments": [{"name": "a.txt", "type": "text/plain", "text": "A1"},
                                                    {"name": "b.txt", "type": "text/plain", "text": "B"}]}
    asset = fake.add_asset(team["id"], user["id"], "Prod DB", seal=seal)
    return {"user": user, "team": team, "lease": lease, "asset": asset}


def test_edit_secret_keeps_the_attachments(fake, qvl, unlocked):
    asset = unlocked["asset"]
    r = qvl.run("edit", asset["id"], "--secret-stdin", input=b"new secret\n")
    assert r.rc == 0, r
    assert r.err == "warning: %s\n" % MISSING
    body = last(fake, "PATCH")["json"]
    assert body["expectedVersion"] == asset["payloadVersion"]
    opened(fake, asset["id"], "new secret", [("a.txt", "text/plain", b"A1"), ("b.txt", "text/plain", b"B")])


def test_edit_attachments_removed_and_added(fake, qvl, unlocked, tmp_path):
    asset = unlocked["asset"]
    new_a = tmp_path / "a.txt"
    new_a.write_bytes(b"A2")
    r = qvl.run("--json", "edit", asset["id"], "--remove-attachment", "a.txt", "--attach", str(new_a))
    assert r.rc == 0, r
    assert json.loads(r.out)["payloadChanged"] is True
    opened(fake, asset["id"], "old secret", [("b.txt", "text/plain", b"B"), ("a.txt", "text/plain", b"A2")])

    # A new file named like one that stays is refused before anything is sent.
    fake.clear_log()
    r = qvl.run("edit", asset["id"], "--attach", str(new_a))
    assert r.rc == 2 and "already exists or is listed twice" in r.err, r
    r = qvl.run("--json", "edit", asset["id"], "--remove-attachment", "zz")
    err = json.loads(r.out)["error"]
    assert r.rc == 2 and err["message"] == 'No attachment named "zz"', r
    assert not [q for q in fake.requests() if q["method"] == "PATCH"]

    # Clearing everything still seals an empty content with a fresh commitment.
    r = qvl.run("edit", asset["id"], "--clear-secret", "--remove-attachment", "a.txt", "--remove-attachment",
                "b.txt")
    assert r.rc == 0, r
    assert last(fake, "PATCH")["json"]["secret"] is None
    opened(fake, asset["id"], None, [])


def test_edit_adds_a_commitment_to_unverified_content(fake, qvl, unlocked):
    team, user = unlocked["team"], unlocked["user"]
    asset = fake.add_asset(team["id"], user["id"], "Old", seal={"secret": "s", "integrity": False})
    r = qvl.run("--json", "edit", asset["id"], "--secret-stdin", input=b"t")
    assert r.rc == 0, r
    assert json.loads(r.out)["warnings"] == [
        "The stored content had no integrity commitment; the new version adds one.", MISSING]
    opened(fake, asset["id"], "t", [])


def test_edit_of_stored_content_needs_the_vault(fake, qvl, unlocked):
    os.remove(os.path.join(qvl.config_dir, "lease-work.json"))
    fake.clear_log()
    r = qvl.run("edit", unlocked["asset"]["id"], "--secret-stdin", input=b"x")
    assert r.rc == 4, r
    assert not [q for q in fake.requests() if q["method"] == "PATCH" or q["path"].endswith("/secret")]


def test_a_link_and_a_website_at_an_international_host_are_kept(fake, qvl, writer, tmp_path):
    """A host that is mapped to its ASCII form (ICU's UTS #46) is a host: the link keeps its href through
    create and show, and the website is taken as given."""
    link = "https://b\u00fccher.example/path"
    instructions = tmp_path / "howto.md"
    instructions.write_text("Order from [the shop](%s).\n" % link, encoding="utf-8")
    r = qvl.run("create", "--team", "team-one", "--name", "Shop", "--website", link,
                "--instructions-file", str(instructions))
    assert r.rc == 0 and r.out.startswith("Created Shop"), r
    body = [q for q in fake.requests() if q["method"] == "POST"][-1]["json"]
    assert body["website"] == link
    assert 'href="https://b%C3%BCcher.example/path"' in body["instructions"], body["instructions"]
    r = qvl.run("show", "Shop")
    assert r.rc == 0 and "[the shop](https://b%C3%BCcher.example/path)" in r.out, r
