"""Commands that reveal under RLIMIT_AS and RLIMIT_DATA: at every limit from
one where nothing can start up to the first at which the command succeeds
(8 MiB steps, then every other MiB of the 40 below that first success,
where the outcome changes), the command either does its work or fails
naming memory; never a signal, never the lease (exit 4, the unlock hint),
a lock or cryptography, and never a credential file left behind. scripts/memory_sweep.sh runs each
MiB of the whole range for run and secret, with repeats."""
import os
import signal
import struct
import subprocess

import pytest

from conftest import QVL_BIN, sanitized
from memory_limits import MEMORY, MISNAMED, MiB, headrooms, limit_preexec, repeats, sweep_report
from reveal_setup import Vault
from test_mcp_address_space import NO_LIMIT

SECRET = "hunter2"
COARSE = 8 * MiB
FINE = 40 * MiB
CEILING = 1024 * MiB  # far above what any command takes: no success below it is a fault of its own


def exported(vault):
    return [os.path.join(d, f) for d, _, files in os.walk(vault.path("exports")) for f in files]


def run_env_and_file(vault, env_asset, file_asset):
    """qvl run with a variable and a file; gives the argv and what the program must print."""
    return (["run", "--env", "T=" + env_asset, "--file", "F=" + file_asset, "--", "/bin/sh", "-c",
             'printf "%s|" "$T"; cat "$F"'], SECRET + "|" + SECRET)


def secret_raw(vault, env_asset, file_asset):
    return ["secret", "--raw", env_asset], SECRET


COMMANDS = {"run": run_env_and_file, "secret": secret_raw}


def attempt(vault, argv, kind, limit):
    proc = subprocess.run([QVL_BIN, *argv], capture_output=True, stdin=subprocess.DEVNULL, timeout=120,
                          env=vault.qvl.environ(), preexec_fn=limit_preexec(kind, limit))
    return proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")


LOADER = "error while loading shared libraries"


def _loads(path):
    """The (address, size, writable) of each loaded segment of an ELF file, and its interpreter."""
    with open(path, "rb") as f:
        head = f.read(64 * 1024)
    phoff, = struct.unpack_from("<Q", head, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", head, 0x36)
    loads, interp = [], None
    for i in range(phnum):
        kind, flags, offset, vaddr, _, filesz, memsz, _ = struct.unpack_from("<IIQQQQQQ", head, phoff + i * phentsize)
        if kind == 1:  # PT_LOAD
            loads.append((vaddr, memsz, bool(flags & 2)))
        elif kind == 3:  # PT_INTERP
            interp = head[offset:offset + filesz].rstrip(b"\0").decode()
    return loads, interp


def exec_floor(kind):
    """The least limit under which the kernel can load qvl and its dynamic loader. Below it execve fails past
    its point of no return and the kernel kills the process with SIGSEGV before any of qvl's code runs."""
    page = 4096

    def size(path):
        loads, interp = _loads(path)
        if kind == "DATA":  # private writable memory: the data segments
            return sum(-(-(v + m) // page) * page - v // page * page for v, m, w in loads if w), interp
        return -(-max(v + m for v, m, _ in loads) // page) * page - min(v for v, _, _ in loads) // page * page, interp

    own, interp = size(QVL_BIN)
    loader, _ = size(interp)
    # The address space also holds the first pages of the stack and the vDSO.
    return own + loader + (256 * 1024 if kind == "AS" else 0)


def judge(vault, cell, kind, limit, rc, out, err, expected):
    """What every limit asserts; gives the failure or None. Below what the kernel needs to load qvl, or the
    dynamic loader its libraries, qvl never starts: nothing of its own to judge."""
    failure = None
    try:
        if rc == 127 and LOADER in err:
            return None
        if rc == -signal.SIGSEGV and not err and limit < exec_floor(kind):
            return None
        assert rc >= 0, "killed by signal %d: %s" % (-rc, err)
        assert rc != 4 and not MISNAMED.search(err), (rc, err)
        if rc == 0:
            assert out == expected, (out, err)
        else:
            assert any(MEMORY.search(e) for e in err.splitlines() if e.startswith("error:")), (rc, err)
        assert exported(vault) == []
    except AssertionError as e:
        failure = "%s: %s" % (cell, str(e) or repr(e))
    finally:
        if os.environ.get("QVL_MEMORY_SWEEP_REPORT"):
            with open(os.environ["QVL_MEMORY_SWEEP_REPORT"], "a") as report:
                report.write("%s\t%s\trc=%d %s\n" % (cell, "pass" if failure is None else
                                                     "FAIL " + failure.splitlines()[0][:200], rc,
                                                     err.strip().splitlines()[-1][:120] if err.strip() else ""))
    return failure


CELLS = [(command, kind, run) for command in headrooms(["run"], list(COMMANDS)) for kind in ("AS", "DATA")
         for run in range(repeats())]
# The service is HTTPS: TLS and the trust store allocate where plain HTTP does not.
HTTPS_ROWS = [pytest.param(command, kind, run, marks=pytest.mark.https, id="https-%s-%s-%d" % (command, kind, run))
              for command in COMMANDS for kind in ("AS", "DATA") for run in range(repeats())]


@pytest.mark.skipif(sanitized(), reason=NO_LIMIT)
@pytest.mark.parametrize("command,kind,run", CELLS + HTTPS_ROWS,
                         ids=["%s-%s-%d" % c for c in CELLS] + [None] * len(HTTPS_ROWS))
def test_a_reveal_under_a_memory_limit(fake, qvl, command, kind, run):
    vault = Vault(fake, qvl)
    env_asset = vault.asset("Env", secret=SECRET)["id"]
    file_asset = vault.asset("File", secret=SECRET)["id"]
    argv, expected = COMMANDS[command](vault, env_asset, file_asset)
    step, fine = (MiB, MiB) if os.environ.get("QVL_MEMORY_SWEEP") else (COARSE, 2 * MiB)
    scheme = "https " * fake.url.startswith("https:")
    limit, first_success, failures, shortages = step, None, [], []

    def at(limit):
        rc, out, err = attempt(vault, argv, kind, limit)
        failures.append(judge(vault, "%s%s %s %dMiB #%d" % (scheme, command, kind, limit // MiB, run), kind, limit, rc, out, err,
                              expected))
        if rc == 1:
            shortages.append(limit)
        return rc

    while first_success is None and limit <= CEILING:
        if at(limit) == 0:
            first_success = limit
        limit += step
    assert first_success is not None, "no success under %d MiB" % (CEILING // MiB)
    # Where the messages change (the threads, the service client, the lease): the FINE below the first
    # success, in finer steps.
    for limit in range(max(fine, first_success - FINE), first_success, fine) if step == COARSE else ():
        if limit % COARSE:
            at(limit)
    sweep_report("%s%s %s first success at %d MiB #%d" % (scheme, command, kind, first_success // MiB, run), None,
                 None)
    assert [f for f in failures if f] == []
    assert shortages, "no limit below the first success (%d MiB) was a shortage that qvl told" % (first_success // MiB)
