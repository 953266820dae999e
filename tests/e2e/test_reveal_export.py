"""`secret --export` and `attachment get --export` end to end: managed exports
in the lease's directory, wiped by `lock` and when the lease ends; content
that no single lease covers; a lease that ends between decryption and the
write."""
import json
import os

import pytest

from lease_setup import expire_lease_file, finish, read_link, wait_for_request
from reveal_setup import Vault, attachment, mode


@pytest.fixture
def vault(fake, qvl):
    return Vault(fake, qvl)


def exported_files(vault):
    root = vault.path("exports")
    found = []
    for d, _, files in os.walk(root):
        found += [os.path.join(d, f) for f in files]
    return sorted(found)


def export_secret(vault, asset, *extra):
    r = vault.run(*extra, "secret", "--export", asset["id"])
    assert r.rc == 0, r
    return r


def test_secret_export_lands_in_the_lease_directory(vault):
    asset = vault.asset(secret="exact\r\n")
    r = export_secret(vault, asset)
    [path] = exported_files(vault)
    assert r.out == "Saved %s (verified)\n" % path and r.err == ""
    assert os.path.dirname(path) == vault.path("exports", vault.lease["leaseId"])
    assert os.path.basename(path).endswith("-secret") and len(os.path.basename(path)) == 32 + len("-secret")
    with open(path, "rb") as f:
        assert f.read() == b"exact\r\n"
    assert mode(path) == 0o600
    r = vault.run("--json", "secret", "--export", asset["id"])
    assert json.loads(r.out)["managed"] is True and len(exported_files(vault)) == 2


def test_attachment_export_and_lock_wipes_it(vault):
    asset = vault.asset(attachments=[("report.pdf", "application/pdf", b"%PDF")], integrity=False)
    r = vault.run("--json", "attachment", "get", asset["id"], "1", "--export")
    assert r.rc == 0, r
    [path] = exported_files(vault)
    assert json.loads(r.out) == {"managed": True, "path": path, "verified": False}
    assert path.endswith("-report.pdf")
    r = vault.run("lock")
    assert r.rc == 0, r
    assert exported_files(vault) == []


def test_export_is_wiped_when_the_lease_ends_on_the_service(vault):
    asset = vault.asset(secret="hunter2")
    export_secret(vault, asset)
    [path] = exported_files(vault)
    vault.fake.control("lease", {"id": vault.lease["leaseId"], "expiresIn": -1})
    r = vault.run("--json", "secret", "--raw", asset["id"])
    assert r.rc == 4, r
    err = json.loads(r.out)["error"]
    assert err["message"].endswith(
        "Files exported under the old lease were deleted; export them again after the user unlocks.")
    assert not os.path.exists(path)


def test_export_is_wiped_when_the_lease_expires_locally(vault):
    asset = vault.asset(secret="hunter2")
    export_secret(vault, asset)
    [path] = exported_files(vault)
    expire_lease_file(vault.qvl)
    vault.run("status")  # any command reconciles exports first
    assert not os.path.exists(path)


def test_lease_that_ends_between_decryption_and_the_write(vault):
    asset = vault.asset(secret="hunter2", attachments=[("a.txt", "", b"A")])
    status = "/api/cli/leases/%s/status" % vault.lease["leaseId"]
    forms = (["secret", "--export", asset["id"]], ["attachment", "get", asset["id"], "1", "--export"])
    for n, args in enumerate(forms):
        hold = "status-%d" % n
        vault.fake.force(path=status, method="GET", hold=hold, passthrough=True)
        vault.fake.clear_log()
        proc = vault.qvl.start(*args)
        wait_for_request(vault.fake, "GET", status)
        vault.fake.control("lease", {"id": vault.lease["leaseId"], "revoked": True})
        vault.fake.release(hold)
        rc, out, err = finish(proc)
        assert rc == 4 and out == "", err
        assert exported_files(vault) == []
        vault.fake.control("lease", {"id": vault.lease["leaseId"], "revoked": False})


def test_an_export_whose_report_is_lost_is_removed(vault, tmp_path):
    """Saved but never told (stdout on a full device): the command fails, and leaves no secret behind. A file that
    --force replaced cannot be put back: the new content stays there."""
    import subprocess
    from conftest import QVL_BIN
    asset = vault.asset(secret="never told", attachments=[("notes.txt", "text/plain", b"never told")])
    tmp_path = tmp_path / "out"
    tmp_path.mkdir()
    replaced = tmp_path / "replaced.txt"
    replaced.write_text("older")
    cases = [  # (argv, the file it names, what that file holds after the failure)
        (["secret", "--export", asset["id"]], None, None),
        (["attachment", "get", asset["id"], "1", "--export"], None, None),
        (["secret", "--output", str(tmp_path / "s.txt"), asset["id"]], tmp_path / "s.txt", None),
        (["attachment", "get", asset["id"], "1", "--output", str(tmp_path / "a.txt")], tmp_path / "a.txt", None),
        (["secret", "--output", str(tmp_path / "f.txt"), "--force", asset["id"]], tmp_path / "f.txt", None),
        (["secret", "--output", str(replaced), "--force", asset["id"]], replaced, "never told"),
    ]
    for args, named, holds in cases:
        with open("/dev/full", "w") as full:
            r = subprocess.run([QVL_BIN, *args], env=vault.qvl.environ(), stdout=full, stderr=subprocess.PIPE,
                               timeout=60)
        assert r.returncode == 1 and b"No space left on device" in r.stderr, (args, r)
        assert exported_files(vault) == [], args
        if named is not None:
            assert (named.read_text() if named.exists() else None) == holds, args
    assert sorted(p.name for p in tmp_path.iterdir()) == ["replaced.txt"]
    export_secret(vault, asset)
    assert len(exported_files(vault)) == 1


def test_content_split_across_leases_is_not_exported(vault):
    """Secret to the personal identity, attachment to a team vault key."""
    keyring = vault.fake.add_keyring(vault.team["id"], "Ops")
    ring_key = keyring["generations"][0]["publicKey"]
    unlock_keyring(vault, keyring)
    personal = vault.seal("mine", integrity=False)
    team = vault.fake.seal([ring_key], None, [attachment("t.txt", "", b"team")], integrity=False)
    asset = vault.fake.add_asset(vault.team["id"], vault.user["id"], "Split", secret=personal["secret"],
                                 attachments=team["attachments"])
    r = vault.run("secret", "--raw", asset["id"])
    assert (r.rc, r.out) == (0, "mine"), r
    for args in (["secret", "--export", asset["id"]], ["attachment", "get", asset["id"], "1", "--export"]):
        r = vault.run("--json", *args)
        assert r.rc == 1, r
        assert json.loads(r.out)["error"]["code"] == "export_spans_leases"
        assert exported_files(vault) == []


def unlock_keyring(vault, keyring):
    """A real keyring unlock of the profile, approved on the fake."""
    proc = vault.qvl.start("unlock", "--keyring", keyring["label"], "--team", vault.team["slug"], "--no-browser")
    request_id, recipient, _ = read_link(proc)
    vault.fake.approve_unlock(recipient, request_id=request_id)
    rc, _, err = finish(proc)
    assert rc == 0, err


@pytest.mark.parametrize("args", [
    ["secret", "--export", "--raw", "X"],
    ["secret", "--export", "-o", "f", "X"],
    ["secret", "--force", "X"],
    ["attachment", "get", "X", "1", "--export", "-o", "f"],
])
def test_export_conflicts_are_refused_by_the_grammar(vault, args):
    vault.fake.clear_log()
    r = vault.run(*args)
    assert r.rc == 2 and ("cannot be used with" in r.err or "required argument" in r.err), r
    assert vault.fake.requests() == []
