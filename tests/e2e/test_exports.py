"""Lease export directories end to end: lock and logout wipe them, and the
preamble of any command wipes those of leases that ended. Exports are laid
out here as qvl lays them out: {config}/exports/{leaseId} and the record
{config}/export-dirs/{profile}/{leaseId}.{16 hex of SHA-256 of the path}."""
import fcntl
import hashlib
import json
import os

import pytest

from lease_setup import expire_lease_file, sign_in, store_lease, store_ring_lease, write_json


def export(qvl, lease_id, profile="work", root=None):
    """A lease export directory with one file, and its record; gives (dir, record)."""
    root = os.path.realpath(root or os.path.join(qvl.config_dir, "exports"))
    d = os.path.join(root, lease_id)
    os.makedirs(d, mode=0o700, exist_ok=True)
    with open(os.path.join(d, "0123-secret"), "w") as f:
        f.write("plaintext")
    records = os.path.join(qvl.config_dir, "export-dirs", profile)
    os.makedirs(records, mode=0o700, exist_ok=True)
    record = os.path.join(records, lease_id + "." + hashlib.sha256(d.encode()).hexdigest()[:16])
    with open(record, "w") as f:
        f.write(d)
    return d, record


def bystanders(qvl, tmp_path):
    """What must survive every wipe: a directory in exports/ without a record,
    and a file outside reached through a link inside an export directory."""
    stray = os.path.join(qvl.config_dir, "exports", "not-ours")
    os.makedirs(stray, exist_ok=True)
    outside = tmp_path / "outside.txt"
    outside.write_text("keep")
    return stray, outside


@pytest.mark.parametrize("command", ["lock", "logout"])
def test_lock_and_logout_wipe_the_exports_of_their_leases(qvl, fake, tmp_path, command):
    user, token, _ = sign_in(fake, qvl)
    lease = store_lease(fake, qvl, user, token)
    store_ring_lease(qvl, "kr_1", "rl_1", token)
    mine, mine_record = export(qvl, lease["leaseId"])
    ring, ring_record = export(qvl, "rl_1", root=tmp_path / "mcp-root")
    # Another profile with a live lease of the same id keeps its own export.
    write_json(os.path.join(qvl.config_dir, "lease-other.json"), lease)
    other, other_record = export(qvl, lease["leaseId"], profile="other", root=tmp_path / "other-root")
    stray, outside = bystanders(qvl, tmp_path)
    os.symlink(outside, os.path.join(mine, "link"))

    r = qvl.run(command)
    for gone in (mine, mine_record, ring, ring_record):
        assert not os.path.lexists(gone), (gone, r)
    assert os.path.isdir(other) and os.path.exists(other_record)  # another profile's record
    assert os.path.isdir(stray) and outside.read_text() == "keep"
    assert "exportWipeFailures" not in r.out and "could not be deleted" not in r.err, r


def test_a_lock_that_cannot_wipe_reports_it(qvl, fake, tmp_path):
    user, token, _ = sign_in(fake, qvl)
    lease = store_lease(fake, qvl, user, token)
    _, record = export(qvl, lease["leaseId"])
    with open(record, "w") as f:
        f.write(str(tmp_path))  # names a directory that is not a lease export directory
    r = qvl.run("--json", "lock")
    assert r.rc == 1, r
    doc = json.loads(r.out)
    assert doc["complete"] is False
    assert doc["exportWipeFailures"] == [
        "%s: Refusing to wipe %s: it is not a lease export directory" % (tmp_path, tmp_path)]
    assert os.path.isdir(tmp_path) and os.path.exists(record)


def test_any_command_wipes_the_exports_of_ended_leases(qvl, fake, tmp_path):
    user, token, _ = sign_in(fake, qvl)
    lease = store_lease(fake, qvl, user, token)
    live, live_record = export(qvl, lease["leaseId"])
    old, old_record = export(qvl, "lease_gone")  # a lease whose file is gone
    store_ring_lease(qvl, "kr_1", "rl_expired", token, expires_at="2000-01-01T00:00:00Z")
    ring, ring_record = export(qvl, "rl_expired")
    stray, outside = bystanders(qvl, tmp_path)

    r = qvl.run("teams")  # the preamble runs before any body
    for gone in (old, old_record, ring, ring_record):
        assert not os.path.lexists(gone), (gone, r)
    assert os.path.isdir(live) and os.path.exists(live_record)
    assert os.path.isdir(stray) and outside.read_text() == "keep"

    # The lease expires: the next command wipes its exports, and keeps its file.
    path = expire_lease_file(qvl)
    qvl.run("status")
    assert not os.path.lexists(live) and not os.path.exists(live_record)
    assert os.path.exists(path)


def test_a_profile_busy_in_another_process_is_left_alone(qvl, fake):
    user, token, _ = sign_in(fake, qvl)
    d, record = export(qvl, "lease_gone")
    lock_path = os.path.join(qvl.config_dir, "lease-work.lock")
    with open(lock_path, "a") as held:
        fcntl.flock(held, fcntl.LOCK_SH)
        qvl.run("status")
        assert os.path.isdir(d) and os.path.exists(record)
    qvl.run("status")
    assert not os.path.exists(d) and not os.path.exists(record)


def test_a_link_planted_at_an_export_directory_is_removed_as_a_link(qvl, fake, tmp_path):
    sign_in(fake, qvl)
    target = tmp_path / "target"
    target.mkdir()
    (target / "keep.txt").write_text("keep")
    d, record = export(qvl, "lease_gone")
    for name in os.listdir(d):
        os.unlink(os.path.join(d, name))
    os.rmdir(d)
    os.symlink(target, d)
    qvl.run("status")
    assert not os.path.lexists(d) and not os.path.exists(record)
    assert (target / "keep.txt").read_text() == "keep"


@pytest.mark.parametrize("recorded", ["{id}", "./{id}", "{id}/..", "{cwd}/x/../{id}"])
def test_a_record_that_is_not_absolute_and_normal_is_reported_not_followed(qvl, fake, tmp_path, monkeypatch,
                                                                         recorded):
    """Such a record would be resolved against the current directory."""
    user, token, _ = sign_in(fake, qvl)
    live = store_lease(fake, qvl, user, token)["leaseId"]
    cwd = tmp_path / "cwd"
    (cwd / "x").mkdir(parents=True)
    monkeypatch.chdir(cwd)
    records = []
    for lease_id in (live, "lease_gone"):
        (cwd / lease_id).mkdir()
        (cwd / lease_id / "keep.txt").write_text("keep")
        d, record = export(qvl, lease_id)
        with open(record, "w") as f:
            f.write(recorded.format(id=lease_id, cwd=cwd))
        records.append(record)

    def untouched():
        return all((cwd / i / "keep.txt").read_text() == "keep" for i in (live, "lease_gone")) and \
            all(os.path.exists(r) for r in records)

    qvl.run("status")  # the preamble reconciles the ended lease's record
    assert untouched()
    r = qvl.run("--json", "lock")
    assert r.rc == 1, r
    assert sorted(json.loads(r.out)["exportWipeFailures"]) == sorted(
        "export record %s could not be read (the recorded path is not absolute and normalised); the directory it "
        "names was not wiped. Fix or inspect the record, then run `qvl lock` again" % record for record in records)
    assert untouched()
