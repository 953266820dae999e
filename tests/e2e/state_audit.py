"""Checks of what qvl leaves under its configuration directory: owner-only
modes, no temporary files of killed writers, and no plaintext after a lock."""
import os
import re
import stat

TEMP_NAME = re.compile(r"^\..+\.[0-9a-f]{16}\.tmp$")


def entries(config_dir):
    """Every path below the directory (the directory itself included), links not followed."""
    if not os.path.lexists(config_dir):
        return []
    out = [config_dir]
    for root, dirs, files in os.walk(config_dir):
        out += [os.path.join(root, n) for n in dirs + files]
    return out


def stamp(config_dir):
    """What identifies each entry's version: inode, and for files the modification time."""
    out = {}
    for p in entries(config_dir):
        st = os.lstat(p)
        out[p] = (st.st_ino, None if stat.S_ISDIR(st.st_mode) else st.st_mtime_ns)
    return out


def open_to_others(config_dir, before=None):
    """Paths that group or other may read, write or enter; with `before` (a
    stamp), only those made or rewritten since: what the test itself wrote
    is not qvl's to change."""
    now = stamp(config_dir)
    return [p for p, v in now.items() if (before is None or before.get(p) != v) and not os.path.islink(p)
            and stat.S_IMODE(os.lstat(p).st_mode) & 0o077]


def temp_leftovers(config_dir):
    return [p for p in entries(config_dir) if TEMP_NAME.match(os.path.basename(p))]


def plaintext_after_lock(config_dir):
    """What a lock should have left no trace of: unsealed identities anywhere,
    and exported files while no unlock lease is left at all."""
    found = []
    files = [p for p in entries(config_dir) if os.path.isfile(p) and not os.path.islink(p)]
    leases_left = any(re.match(r"^lease-.+\.json$", os.path.basename(p)) for p in files)
    for p in files:
        rel = os.path.relpath(p, config_dir)
        if rel.split(os.sep)[0] == "exports" and not leases_left:
            found.append(p)
            continue
        with open(p, "rb") as f:
            if b"AGE-SECRET-KEY-" in f.read():
                found.append(p)
    return found


def audit(config_dir, before=None, locked=False):
    """Raises AssertionError naming what breaks the rules."""
    bad = open_to_others(config_dir, before)
    assert not bad, "readable or writable by group or other: %r" % bad
    if locked:
        left = plaintext_after_lock(config_dir) + temp_leftovers(config_dir)
        assert not left, "left after lock: %r" % left
