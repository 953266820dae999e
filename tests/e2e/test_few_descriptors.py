"""Requests under a `ulimit -n` that leaves no descriptor for the
connection's socket: the service is up, and the error says that descriptors
ran out, not that the server could not be reached."""
import resource
import subprocess

import pytest

from conftest import QVL_BIN, sanitized
from reveal_setup import Vault

# UBSan's vptr check opens a pipe of its own to test memory: under these
# limits it reports its own failure, not qvl's.
pytestmark = pytest.mark.skipif(sanitized(), reason="the sanitiser needs descriptors of its own")

NO_SOCKET = "connection failed: cannot open a socket: Too many open files (os error 24)"


def limited(files):
    def preexec():
        resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))
    return preexec


# Each command over the limits up to the one it needs (list's first request
# finds no descriptor left at 5 in the default build, a sanitised build needs
# one or two more; run refuses a limit below its keeper's needs, then its
# reads of local files fail first). Below, it fails before asking; above, it
# succeeds or fails elsewhere for the same cause, never as a lease that ended.
@pytest.mark.parametrize("command,limits,named", [
    ("list", range(4, 9), NO_SOCKET),
    ("run", range(8, 14), "Too many open files (os error 24)"),
])
def test_a_socket_refused_for_want_of_descriptors_is_named(fake, qvl, command, limits, named):
    vault = Vault(fake, qvl)
    asset = vault.asset(secret="s")
    args = ["list"] if command == "list" else ["run", "--env", "T=" + asset["id"], "--", "true"]
    seen = []
    for files in limits:
        proc = subprocess.run([QVL_BIN, *args], capture_output=True, stdin=subprocess.DEVNULL, env=qvl.environ(),
                              preexec_fn=limited(files), timeout=60)
        err = proc.stderr.decode()
        seen.append((files, proc.returncode, err))
        assert "Couldn't connect" not in err, seen
        assert proc.returncode in (0, 1), seen
        assert proc.returncode == 0 or "Too many open files" in err or "stopping it takes" in err, seen
    assert any(rc == 1 and named in err for _, rc, err in seen), seen
