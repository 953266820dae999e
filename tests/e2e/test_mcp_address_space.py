# ctest shards: 3
"""qvl mcp under RLIMIT_AS and RLIMIT_DATA set from well below to just above
what an idle session takes, with each load of memory_limits.LOADS: it never
dies of a signal, never ends while its input is open unless it says it ran
out of memory, answers every request it does not drop for a cancellation
(a result, a tool error or -32603 with the id), and never blames the lease
or cryptography. scripts/memory_sweep.sh runs a wider table with repeats."""
import pytest

from conftest import sanitized
from memory_limits import LOADS, MiB, check, headrooms, idle_sizes, limit_preexec, repeats, serve, sweep_report
from reveal_setup import Vault

# The sanitisers reserve terabytes of shadow memory: as address space, and as private writable data.
NO_LIMIT = "sanitised builds map terabytes of shadow memory and cannot run under an address-space or data limit"

# The wide table's lowest rows fall below what loading qvl takes where an idle session is small: skipped there.
WIDE = {"AS": [-200, -160, -120, -80, -40, -16, -8, -4, 0, 1, 2, 4, 8], "DATA": [-80, -40, -16, -8, -4, 0, 1, 2, 4, 8]}
# Just below an idle session's address space it starts, and its calls' threads and data run short.
LIMITS = [("AS", h) for h in headrooms([-8, 4], WIDE["AS"])] + \
    [("DATA", h) for h in headrooms([0, 1, 8], WIDE["DATA"])]
CELLS = [(kind, h, load, run) for kind, h in LIMITS for load in LOADS for run in range(repeats())]
# The service is HTTPS: the loads that reach it, over TLS and its trust store.
HTTPS_ROWS = [pytest.param(kind, h, load, run, marks=pytest.mark.https, id="https-%s%+dMiB-%s-%d" % (kind, h, load, run))
              for kind, h in LIMITS for load in ("mixed", "reveals") for run in range(repeats())]


@pytest.mark.skipif(sanitized(), reason=NO_LIMIT)
@pytest.mark.parametrize("kind,headroom,load,run", CELLS + HTTPS_ROWS,
                         ids=["%s%+dMiB-%s-%d" % cell for cell in CELLS] + [None] * len(HTTPS_ROWS))
def test_a_load_under_a_memory_limit(fake, qvl, kind, headroom, load, run):
    vault = Vault(fake, qvl)
    asset = vault.asset(secret="hunter2")
    shape = LOADS[load](vault, asset["id"])
    from test_memory_limits import LOADER, exec_floor  # it imports this module
    limit = idle_sizes(qvl)[kind] + headroom * MiB
    if limit < exec_floor(kind):
        pytest.skip("idle %+d MiB is below what the kernel needs to load qvl" % headroom)
    outcome, failure = None, None
    try:
        outcome = serve(fake, qvl, shape, limit_preexec(kind, limit))
        if outcome.rc == 127 and LOADER in outcome.err:
            pytest.skip("idle %+d MiB is below what loading qvl's libraries takes" % headroom)
        check(outcome, shape, secret="hunter2")
    except AssertionError as e:
        failure = str(e) or repr(e)
        raise
    finally:
        sweep_report("mcp %s%s%+dMiB %s #%d" % ("https " * fake.url.startswith("https:"), kind, headroom, load, run),
                     outcome, failure)
