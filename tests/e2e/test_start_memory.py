"""Commands started under an address-space or data limit too tight for them
run whole or end at once with exit 1 and a message that names the shortage
(memory, or a thread the system would not start), never by a signal; a
shortage is never told as a lease that does not match, was revoked or is
locked (exit 4 and the unlock hint), nor as a cryptography failure."""
import json
import re
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import QVL_BIN, sanitized
from memory_limits import HANDSHAKE
from other_user import limits
from reveal_setup import Vault
from test_memory_limits import CEILING, LOADER, exec_floor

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


STEP = 4 * MiB


@pytest.mark.skipif(sanitized(), reason="sanitised builds reserve terabytes of shadow memory")
@pytest.mark.parametrize("kind", ["AS", "DATA"])
def test_run_and_secret_name_a_shortage_at_every_limit(vault, kind):
    """From the least limit under which the kernel loads qvl, in 4 MiB steps,
    up to the first at which the command runs whole and two steps past it:
    below it the command fails where memory runs out (its start, a thread,
    reading, opening or revealing the lease), naming the shortage. The
    limits are found on the machine that runs the test, so they span that
    first success whatever its processors, and at least one of them must be
    a shortage that qvl told."""
    asset = vault.asset("Env", secret="s3cret")
    commands = [["run", "--env", "T=" + asset["id"], "--file", "F=" + asset["id"], "--", "/bin/sh", "-c",
                 'printf "%s|" "$T"; cat "$F"'],
                ["secret", "--raw", asset["id"]]]
    floor = -(-exec_floor(kind) // MiB) * MiB
    for args in commands:
        first, shortages = None, 0
        for limit in range(floor, CEILING + 1, STEP):
            if first is not None and limit > first + 2 * STEP:
                break
            rc, out, err = outcome(vault, args, **{kind: limit})
            where = "%s at RLIMIT_%s %d MiB" % (args[0], kind, limit // MiB)
            if rc == 127 and LOADER in err:
                continue  # the dynamic loader could not map a library: none of qvl's code ran
            assert rc >= 0, "%s: killed by signal %d: %s" % (where, -rc, err)
            if rc == 0:
                assert out == ("s3cret|s3cret" if args[0] == "run" else "s3cret"), where
                first = limit if first is None else first
                continue
            assert rc == 1 and SHORTAGE.match(err.strip()), "%s: rc %d, %r" % (where, rc, err)
            shortages += first is None
        assert first is not None, "%s never ran whole under %d MiB" % (args[0], CEILING // MiB)
        assert shortages > 0, "%s: no limit below its first success (%d MiB) was a shortage" % (
            args[0], first // MiB)


def start(args, kib, stack_kib=None):
    """qvl under an address-space limit of `kib` KiB (and a stack limit)."""
    values = {"AS": kib * 1024}
    if stack_kib:
        values["STACK"] = stack_kib * 1024
    proc = subprocess.run([QVL_BIN, *args], capture_output=True, stdin=subprocess.DEVNULL, preexec_fn=limits(**values),
                          env={"HOME": "/nonexistent", "QVL_CONFIG_DIR": "/nonexistent/qvl", "PATH": "/usr/bin:/bin"},
                          timeout=60)
    return proc.returncode, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace")


def loader_refuses(args, kib):
    rc, _, err = start(args, kib)
    return rc == 127 and "error while loading shared libraries" in err


@pytest.mark.skipif(sanitized(), reason="sanitised builds reserve terabytes of shadow memory")
@pytest.mark.parametrize("args,whole_rc", [(["status"], 3), (["runbook"], 0), (["secret", "--raw", "a/b"], 3)])
def test_a_start_short_of_memory_names_it_at_every_limit(args, whole_rc):
    """From the loader's own refusal up, in 16 KiB steps until the command
    runs: every start ends with exit 1 naming memory or a thread, never a
    signal or another cause. The band is found on this machine, not fixed:
    libraries and CPUs differ. Threads get small stacks, so the band stays
    narrow and their starts fall inside it (glibc's unwinder, asio)."""
    stack_kib = 256
    low, high = 1024, 1 << 22  # KiB; the loader refuses at the low end and not at the high one
    while high - low > 16:
        mid = (low + high) // 2
        low, high = (mid, high) if loader_refuses(args, mid) else (low, mid)
    kib, steps = high, 0
    while True:
        rc, out, err = start(args, kib, stack_kib)
        where = "%s at %d KiB (loader refuses at %d)" % (" ".join(args), kib, low)
        assert rc >= 0, "%s: killed by signal %d: %s" % (where, -rc, err)
        if rc == whole_rc:
            break
        if rc != 127:  # the loader may still refuse just above the point found
            last = err.strip().splitlines()[-1] if err.strip() else ""
            assert rc == 1 and SHORTAGE.match(last), "%s: rc %d, %r" % (where, rc, err)
        kib += 16
        steps += 1
        assert steps < 8192, "%s: the command never ran" % where


# An idle session: the handshake answered, then the end of its input.
BAND_COMMANDS = {"status": (["status"], b""), "list": (["list"], b""), "mcp": (["mcp"], b"".join(HANDSHAKE))}
THREAD_STACK = 8 * MiB  # each thread's, as ulimit -s sets it


def serves(vault, command, limit):
    """Whether the command succeeds under RLIMIT_AS `limit` (set by prlimit, not a preexec_fn: the limits are
    tried from several threads at once)."""
    args, stdin = BAND_COMMANDS[command]
    proc = subprocess.run(["prlimit", "--as=%d" % limit, "--stack=%d" % THREAD_STACK, QVL_BIN, *args],
                          capture_output=True, env=vault.qvl.environ(), input=stdin, timeout=60)
    if command != "mcp" or proc.returncode != 0:
        return proc.returncode == 0
    answer = json.loads(proc.stdout.splitlines()[0]) if proc.stdout else {}
    return answer.get("id") == "init" and "result" in answer


@pytest.mark.skipif(sanitized(), reason="sanitised builds reserve terabytes of shadow memory")
@pytest.mark.https
@pytest.mark.parametrize("command", sorted(BAND_COMMANDS))
def test_a_larger_address_space_never_refuses_what_a_smaller_one_serves(vault, command):
    """RLIMIT_AS in 4 MiB steps from 60 to 400 MiB: once a limit serves
    the command, every larger limit does. The allocator's
    arenas took 64 MiB of address space each for the threads that happened
    to allocate: a limit that refused an arena served, and a larger one
    that granted it had no room left for the next thread's stack."""
    vault.asset(secret="s3cret")
    steps = range(60 * MiB, 400 * MiB + 1, STEP)
    with ThreadPoolExecutor(4) as pool:
        served = dict(zip(steps, pool.map(lambda limit: serves(vault, command, limit), steps)))
    first = min((limit for limit in steps if served[limit]), default=None)
    assert first is not None, "%s never served under %d MiB" % (command, steps[-1] // MiB)
    refused = [limit // MiB for limit in steps if limit > first and not served[limit]]
    assert not refused, "%s served at %d MiB, not at %s MiB" % (command, first // MiB, refused)
