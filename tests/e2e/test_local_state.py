"""qvl's own files under hostile conditions: links under the configuration
directory, leftovers of a crash, a lost or damaged token key, oversized files
and answers, and a configuration directory others may write."""
import json
import os

import pytest

from lease_setup import sign_in, store_lease, store_ring_lease, write_json
from test_login import login_ok, read_config
from test_unlock import PASSPHRASE, identity  # noqa: F401  (a fixture)

HEX = "0123456789abcdef"


def cfg(qvl, *parts):
    return os.path.join(qvl.config_dir, *parts)


def temp_name(target, hex_digits=HEX):
    return ".%s.%s.tmp" % (target, hex_digits)


def sealed_profiles(qvl, fake):
    """Profiles work and other, both sealed under a token.key made by qvl itself."""
    user, token, team = sign_in(fake, qvl)
    other = fake.add_token(user["id"])
    conf = read_config(qvl)
    conf["profiles"]["other"] = dict(conf["profiles"]["work"], token=other)
    conf["profiles"]["gone"] = dict(conf["profiles"]["work"], token=fake.add_token(user["id"]))
    with open(cfg(qvl, "config.json"), "w") as f:
        json.dump(conf, f)
    r = qvl.run("--profile", "gone", "logout")  # saves config.json: the others get sealed
    assert r.rc == 0, r
    assert set(read_config(qvl)["profiles"]) == {"work", "other"}
    assert os.path.exists(cfg(qvl, "token.key"))
    return user, token, team


# ---- links under the configuration directory --------------------------------

@pytest.mark.parametrize("level", ["ring-leases", "ring-leases/work"])
def test_a_link_among_the_keyring_lease_directories_is_refused(qvl, fake, tmp_path, level):
    sign_in(fake, qvl)
    project = tmp_path / "project"
    decoy_dir = project / "work" if level == "ring-leases" else project
    decoy_dir.mkdir(parents=True)
    for name in ("package.json", "tsconfig.json"):
        (decoy_dir / name).write_text('{"leaseId": "not_a_lease"}')
    os.makedirs(os.path.dirname(cfg(qvl, level)), exist_ok=True)
    os.symlink(project, cfg(qvl, level))

    r = qvl.run("--json", "status")
    assert json.loads(r.out)["ringLeases"] == [], r
    for command in (["lock"], ["logout"]):
        r = qvl.run(*command)
        assert r.rc == 1, r
        assert "Refusing to use " in r.err and ": it is a symbolic link" in r.err
        assert sorted(os.listdir(decoy_dir)) == ["package.json", "tsconfig.json"]
    assert not any(q["path"].startswith("/api/cli/ring-leases/") for q in fake.requests())


# ---- leftovers of a crash -------------------------------------------------------

def test_lock_revokes_and_removes_what_a_crashed_unlock_left(qvl, fake):
    user, token, _ = sign_in(fake, qvl)
    current = store_lease(fake, qvl, user, token)
    # A crash between writing the new lease and renaming it over the old one.
    os.rename(cfg(qvl, "lease-work.json"), cfg(qvl, "kept"))
    crashed = store_lease(fake, qvl, user, token)
    os.rename(cfg(qvl, "lease-work.json"), cfg(qvl, temp_name("lease-work.json")))
    os.rename(cfg(qvl, "kept"), cfg(qvl, "lease-work.json"))
    ring_dir = cfg(qvl, "ring-leases", "work")
    store_ring_lease(qvl, "kr_1", "rl_1", token)
    os.rename(os.path.join(ring_dir, "kr_1.json"), os.path.join(ring_dir, temp_name("kr_1.json")))
    for target in ("config.json", "token.key", "lock-epoch-work"):
        write_json(cfg(qvl, temp_name(target)), {"left": "by a crash"})
    # Not qvl's own: another pattern, readable by others, a link.
    decoys = [temp_name("lease-work.json", "0123"), temp_name("lease-work.json", "f" * 16)]
    write_json(cfg(qvl, decoys[0]), {"leaseId": "x"})
    with open(cfg(qvl, decoys[1]), "w") as f:
        f.write("{}")
    os.chmod(cfg(qvl, decoys[1]), 0o644)
    os.symlink(cfg(qvl, "config.json"), cfg(qvl, temp_name("lease-work.json", "a" * 16)))
    decoys.append(temp_name("lease-work.json", "a" * 16))

    r = qvl.run("--json", "lock")
    doc = json.loads(r.out)
    assert doc["leaseId"] == current["leaseId"] and doc["serverRevoked"] is True
    assert doc["leftoverLeases"] == [{"leaseId": crashed["leaseId"], "expiresAt": crashed["expiresAt"],
                                      "serverRevoked": True}]
    assert [ring["leaseId"] for ring in doc["ringLeases"]] == ["rl_1"]
    leases = fake.state()["leases"]
    assert leases[current["leaseId"]]["revoked"] and leases[crashed["leaseId"]]["revoked"]
    left = sorted(n for n in os.listdir(qvl.config_dir) if n.endswith(".tmp"))
    assert left == sorted(decoys)
    assert os.listdir(ring_dir) == []


def test_unlock_revokes_the_lease_a_crashed_unlock_left(qvl, fake, identity):  # noqa: F811
    user, token, _ = sign_in(fake, qvl)
    crashed = store_lease(fake, qvl, user, token)
    fake.add_identity(user["id"], rawIdentity=identity["rawIdentity"], publicKey=identity["publicKey"],
                      unlockMethods=[{"kind": "passphrase", "wrappedIdentity": identity["wrappedIdentity"]}])
    os.rename(cfg(qvl, "lease-work.json"), cfg(qvl, temp_name("lease-work.json")))
    r = qvl.run("unlock", "--passphrase-stdin", input=PASSPHRASE.encode())
    assert r.rc == 0, r
    assert fake.state()["leases"][crashed["leaseId"]]["revoked"] is True
    assert not any(n.endswith(".tmp") for n in os.listdir(qvl.config_dir))


# ---- a lost or damaged token key ---------------------------------------------------

def damage(path, how):
    if how == "removed":
        os.remove(path)
    elif how == "truncated":
        with open(path, "r+b") as f:
            f.truncate(20)
    elif how == "extended":
        with open(path, "ab") as f:
            f.write(b"\n")
    elif how == "readable by others":
        os.chmod(path, 0o644)


@pytest.mark.parametrize("how", ["removed", "truncated", "extended", "readable by others"])
def test_an_unusable_token_key_signs_the_profile_out_for_that_command(qvl, fake, how):
    user, token, _ = sealed_profiles(qvl, fake)
    lease = store_lease(fake, qvl, user, token)
    damage(cfg(qvl, "token.key"), how)

    r = qvl.run("status")
    assert r.rc == 3, r
    assert "Token: cannot be read (the stored token cannot be read: " in r.out
    r = qvl.run("--json", "status")
    assert json.loads(r.out)["tokenErrorCode"] == "token_unreadable"

    r = qvl.run("lock")
    assert r.rc == 1, r
    assert not os.path.exists(cfg(qvl, "lease-work.json"))
    assert "The stored CLI token of profile work cannot be read" in r.err
    assert "stays valid on the server until %s" % lease["expiresAt"] in r.err
    assert fake.state()["leases"][lease["leaseId"]]["revoked"] is False

    r = qvl.run("logout")
    assert r.rc == 1 and "could not be revoked (its stored copy cannot be read" in r.err, r
    assert set(read_config(qvl)["profiles"]) == {"other"}
    if how != "removed":
        # Still sealing the other profile's token: kept as it was.
        r = qvl.run("--profile", "other", "status")
        assert r.rc == 3


def test_login_replaces_an_unreadable_profile_and_makes_a_fresh_key(qvl, fake):
    user, _, _ = sealed_profiles(qvl, fake)
    assert qvl.run("--profile", "other", "logout").rc == 0  # work is the only sealed token left
    os.chmod(cfg(qvl, "token.key"), 0o644)
    rc, out, err = login_ok(qvl, fake, user)
    assert rc == 0, (out, err)
    assert "could not be revoked (its stored copy cannot be read" in err
    assert os.stat(cfg(qvl, "token.key")).st_mode & 0o777 == 0o600
    assert qvl.run("status").rc == 0


def test_login_keeps_a_key_that_another_profile_still_needs(qvl, fake):
    user, _, _ = sealed_profiles(qvl, fake)
    os.chmod(cfg(qvl, "token.key"), 0o644)
    before = read_config(qvl)
    rc, out, err = login_ok(qvl, fake, user)
    assert rc == 1
    assert "and the stored token of profile other is sealed with it, so it was not replaced" in err
    assert read_config(qvl) == before
    os.chmod(cfg(qvl, "token.key"), 0o600)
    assert qvl.run("--profile", "other", "status").rc == 0


# ---- oversized files and answers ------------------------------------------------------

def sparse(path, size=200 << 30):
    with open(path, "wb") as f:
        f.truncate(size)
    os.chmod(path, 0o600)


def test_a_huge_lock_epoch_does_not_stop_lock(qvl, fake):
    user, token, _ = sign_in(fake, qvl)
    lease = store_lease(fake, qvl, user, token)
    sparse(cfg(qvl, "lock-epoch-work"))
    r = qvl.run("lock")
    assert r.rc == 0, r
    assert fake.state()["leases"][lease["leaseId"]]["revoked"] is True
    assert os.path.getsize(cfg(qvl, "lock-epoch-work")) <= 21


def test_huge_lease_and_config_files_are_damaged_files(qvl, fake):
    user, token, _ = sign_in(fake, qvl)
    sparse(cfg(qvl, "lease-work.json"))
    doc = json.loads(qvl.run("--json", "status").out)
    assert doc["lease"]["state"] == "invalid"
    r = qvl.run("lock")
    assert r.rc == 0 and not os.path.exists(cfg(qvl, "lease-work.json")), r
    sparse(cfg(qvl, "config.json"))
    r = qvl.run("status")
    assert r.rc == 1
    assert r.err == "error: Invalid config file %s: it is larger than 16.0 MiB\n" % cfg(qvl, "config.json")


# ---- owner and mode of the configuration directory and its files ----------------------

def test_a_configuration_directory_others_may_write_is_refused(qvl, fake):
    sign_in(fake, qvl)
    os.chmod(qvl.config_dir, 0o777)
    for command in (["status"], ["lock"], ["unlock", "--passphrase-stdin"]):
        r = qvl.run(*command, input=b"x")
        assert r.rc == 1, r
        assert ("error: Refusing to use %s: it is writable by group or other users; run `chmod 700 %s`\n"
                % (qvl.config_dir, qvl.config_dir)) in r.err
    os.chmod(qvl.config_dir, 0o700)
    assert qvl.run("status").rc == 0


@pytest.mark.skipif(os.geteuid() != 0, reason="needs to chown to another user")
def test_files_of_another_user_are_refused(qvl, fake):
    sign_in(fake, qvl)
    os.chown(qvl.config_dir, 4321, 4321)
    r = qvl.run("status")
    assert r.rc == 1 and "it is owned by another user (uid 4321)" in r.err, r
    os.chown(qvl.config_dir, 0, 0)
    # A lock file planted by another user would let it hold every lock.
    with open(cfg(qvl, "lease-work.intent.lock"), "w"):
        pass
    os.chown(cfg(qvl, "lease-work.intent.lock"), 4321, 4321)
    r = qvl.run("lock")
    assert r.rc == 1 and "lease-work.intent.lock: it is owned by another user" in r.err, r
