"""Commands started under an address-space or data limit too tight for them
run whole or end at once with exit 1 and a message that names the shortage
(memory, or a thread the system would not start), never by a signal; a
shortage is never told as a lease that does not match, was revoked or is
locked (exit 4 and the unlock hint), nor as a cryptography failure."""
import re
import subprocess

import pytest

from conftest import QVL_BIN, sanitized
from other_user import limits
from reveal_setup import Vault

MiB = 1 << 20
# What a start or a command refused memory may say; everything else is a fault.
SHORTAGE = re.compile(r"^error: (Out of memory: .* needed more memory than the system would give\."
                      r"|Cannot start a thread: .*|Cannot watch for interrupts: .*|Cannot start the async runtime: .*"
                      r"|.*: Out of memory|.*out of memory.*)$")


@pytest.fixture
def vault(fake, qvl):
    return Vault(fake, qvl)


def outcome(vault, args, **limit):
    proc = subprocess.run([QVL_BIN, *args], capture_output=True, env=vault.qvl.environ(), stdin=subprocess.DEVNULL,
                          preexec_fn=limits(**limit), timeout=60)
    return proc.returncode, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace")


@pytest.mark.skipif(sanitized(), reason="sanitised builds reserve terabytes of shadow memory")
@pytest.mark.parametrize("kind,low,high", [("AS", 140, 184), ("DATA", 64, 108)])
def test_run_and_secret_name_a_shortage_at_every_limit(vault, kind, low, high):
    """The limits span the ones where the command first runs whole: below
    them the start (threads, libraries) fails, and in between, reading the
    lease, opening it and revealing fail for memory."""
    asset = vault.asset("Env", secret="s3cret")
    commands = [["run", "--env", "T=" + asset["id"], "--file", "F=" + asset["id"], "--", "/bin/sh", "-c",
                 'printf "%s|" "$T"; cat "$F"'],
                ["secret", "--raw", asset["id"]]]
    whole = 0
    for args in commands:
        for mib in range(low, high + 1, 4):
            rc, out, err = outcome(vault, args, **{kind: mib * MiB})
            where = "%s at RLIMIT_%s %d MiB" % (args[0], kind, mib)
            assert rc >= 0, "%s: killed by signal %d: %s" % (where, -rc, err)
            if rc == 0:
                assert out == ("s3cret|s3cret" if args[0] == "run" else "s3cret"), where
                whole += 1
                continue
            assert rc == 1 and SHORTAGE.match(err.strip()), "%s: rc %d, %r" % (where, rc, err)
    assert whole > 0, "no limit of the range lets the commands run"
