"""A sampled stride of the sweep of refused allocations (alloc_sweep.py;
scripts/memory_sweep.sh -a runs every n): each command over HTTPS, its
allocations refused from the nth on and the nth alone, judged by the
sweep's one rule. The start, where faults cluster, is sampled densely:
every n of its first few hundred allocations falls to one command or
another."""
import os

import pytest

from alloc_sweep import COMMANDS, SHIM, attempt, intercepted, sweep

NO_SHIM = "the sanitisers intercept malloc themselves: the refusal library cannot be preloaded"
START = 300    # the start's first allocations: every n of them falls to one command's sample
POINTS = 100   # past the start, about this many points a command and mode
JOBS = 4


@pytest.mark.parametrize("via", ["file", "dir"])
@pytest.mark.https
def test_https_is_trusted_through_openssls_default_file_and_directory(fake, qvl, via):
    """What the sweep's HTTPS stands on: qvl trusts the CA that SSL_CERT_FILE or SSL_CERT_DIR name, as it
    trusts the system's store; without them the fake's certificate is refused."""
    from lease_setup import sign_in
    _, _, team = sign_in(fake, qvl)
    trusted = {"SSL_CERT_FILE": None, "SSL_CERT_DIR": None, **fake.trust_env(via)}
    r = qvl.run("teams", env=trusted)
    assert (r.rc, r.out) == (0, "%s  Team One  slug=team-one  role=owner\n" % team["id"]), r
    r = qvl.run("teams", env={"SSL_CERT_FILE": None, "SSL_CERT_DIR": None})
    assert r.rc == 1 and "certificate" in r.err, r


@pytest.mark.skipif(intercepted(), reason=NO_SHIM)
def test_the_library_refuses_what_it_is_asked_to(tmp_path):
    """Without it refusing, every point of the sweep would pass for nothing: once:N refuses one allocation,
    from:N every one from N on; the count is the whole run's."""
    assert os.path.exists(SHIM), "build the alloc_refuse target"
    env = {"QVL_CONFIG_DIR": str(tmp_path), "PATH": os.environ["PATH"]}
    whole = attempt(["runbook"], env)
    assert whole.rc == 0 and whole.count > 1000 and whole.refused == 0, whole.err
    once = attempt(["runbook"], env, ("once", whole.count // 2))
    assert once.refused == 1
    late = attempt(["runbook"], env, ("from", whole.count - 5))
    assert late.refused == late.count - (whole.count - 5) + 1 >= 1


@pytest.mark.skipif(intercepted(), reason=NO_SHIM)
@pytest.mark.parametrize("command", list(COMMANDS))
def test_refused_allocations_are_told_as_a_shortage(command):
    # Each command samples its own residue of the start, so that together they cover every n of it.
    offset = list(COMMANDS).index(command)
    figures, faults, count, unreached = sweep(command, tls=True, jobs=JOBS, sample=lambda count: sorted(
        set(range(1 + offset % 10, START + 1, 10)) |
        set(range(START + 1 + offset, count + 1, max(1, (count - START) // POINTS))) | {count}))
    assert not faults, "%d faults of %d points, first: %s" % (
        len(faults), sum(sum(f.values()) for f in figures.values()),
        "\n".join("n=%d %s rc=%s %r: %s" % (n, mode, rc, line, outcome) for _, n, mode, rc, line, outcome in faults[:12]))
    # The refusals happened: a point of the start whose n the run never reached would pass for nothing.
    assert [p for p in unreached if p[1] <= START] == []


# secret --export writes its file about 170 allocations before the process ends (the lease check after the
# write, the report, the hand-back of the body's result): every n of a window well beyond that.
EXPORT_TAIL = 300


@pytest.mark.skipif(intercepted(), reason=NO_SHIM)
def test_a_failed_export_leaves_no_secret_behind():
    """Every allocation of the end of secret --export refused, from the nth on and the nth alone: a command
    that reports failure after its file was written removes it (the lease's directory record may stay)."""
    figures, faults, count, _ = sweep("secret-export", tls=True, jobs=JOBS,
                                      sample=lambda count: range(max(1, count - EXPORT_TAIL), count + 1))
    left = [f for f in faults if "file left" in f[5]]
    assert not left, "%d of %d points left a file, first: %s" % (
        len(left), sum(sum(f.values()) for f in figures.values()), left[:5])
    # The window reaches back before the write: its first points fail, its last ones succeed.
    assert figures["from"]["memory"] and figures["from"]["ok"], figures
