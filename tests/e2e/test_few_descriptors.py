"""Requests under a `ulimit -n` that leaves no descriptor for the
connection's socket: the service is up, and the error says that descriptors
ran out, not that the server could not be reached."""
import re
import resource
import subprocess

import pytest

from conftest import QVL_BIN, sanitized
from reveal_setup import Vault

# UBSan's vptr check opens a pipe of its own to test memory: under these
# limits it reports its own failure, not qvl's.
pytestmark = pytest.mark.skipif(sanitized(), reason="the sanitiser needs descriptors of its own")

NO_SOCKET = re.compile(r"^error: I/O error: cannot open a socket for https?://[^ ]+: Too many open files \(os error 24\)$", re.M)
NO_FILES = re.compile("Too many open files")


def limited(files):
    def preexec():
        resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))
    return preexec


# Each command over the limits up to the one it needs (list's first request
# finds no descriptor left at 5 in the default build, a sanitised build needs
# one or two more; run refuses a limit below its keeper's needs, then its
# reads of local files fail first; doctor's checks of the service at 7 lost
# the cause once). Below, it fails before asking; above, it succeeds or fails
# elsewhere for the same cause, never as a server out of reach, a sign-in or
# a lease that ended.
@pytest.mark.parametrize("command,limits,named", [
    ("list", range(4, 9), NO_SOCKET),
    ("doctor", range(4, 10), NO_SOCKET),
    ("run", range(8, 14), NO_FILES),
])
def test_a_socket_refused_for_want_of_descriptors_is_named(fake, qvl, command, limits, named):
    vault = Vault(fake, qvl)
    asset = vault.asset(secret="s")
    args = ["run", "--env", "T=" + asset["id"], "--", "true"] if command == "run" else [command]
    seen = []
    for files in limits:
        proc = subprocess.run([QVL_BIN, *args], capture_output=True, stdin=subprocess.DEVNULL, env=qvl.environ(),
                              preexec_fn=limited(files), timeout=60)
        err = proc.stderr.decode()
        seen.append((files, proc.returncode, err))
        assert "Couldn't connect" not in err and "Cannot reach" not in err, seen
        assert proc.returncode in (0, 1), seen
        assert proc.returncode == 0 or NO_FILES.search(err) or "stopping it takes" in err, seen
    assert any(rc == 1 and named.search(err) for _, rc, err in seen), seen
