# ctest shards: 3
"""A sample of the sweep of refused allocations (alloc_sweep.py; scripts/memory_sweep.sh -a runs every n of
every row in every setting): each row in text, with the service at its IP literal and HOME set, at a few n
spread over its count and one of its start, each judged by the sweep's one rule (`judge`, itself tested on
fabricated outcomes in test_alloc_judge.py). The --json rows, the other homes, the host names, the end of an
export and the end of a command have files of their own (test_alloc_sweep_json.py, _settings.py, _named.py,
_export.py, _end.py), each a test command entry of its own."""
import os

import pytest

from alloc_sweep import ROWS, SETTINGS, SHIM, intercepted, run_qvl, sampled, setting_unavailable, sweep, variants, workers

NO_SHIM = "the sanitisers intercept malloc themselves: the refusal library cannot be preloaded"
POINTS = 2   # n spread over each row's count, per mode, beside one n of its start
JOBS = 4


def run_sample(variant, points=POINTS, window=0):
    """Sweeps the variant's sample; fails on any fault, and on a point whose refusal never came."""
    why = setting_unavailable(variant.setting)
    if why:
        pytest.skip(why)
    figures, faults, count, _ = sweep(variant, sampled(points, window), jobs=JOBS)
    unreached = {mode: f["unreached"] for mode, f in figures.items() if f["unreached"]}
    assert not faults and not unreached, "%s (count %d): %d faults, unreached %s, first:\n%s" % (
        variant.name, count, len(faults), unreached,
        "\n".join("n=%d %s rc=%s %r: %s" % (n, mode, rc, line, outcome)
                  for _, n, mode, rc, line, outcome in faults[:12]))
    return figures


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
def test_the_library_refuses_what_it_is_asked_to():
    """Without it refusing, every point of the sweep would pass for nothing: once:N refuses one allocation,
    from:N every one from N on; the count is the whole run's, and tells a refusal that never came."""
    assert os.path.exists(SHIM), "build the alloc_refuse target"
    w, setting = workers(1)[0], SETTINGS["ip/home"]
    w.restore(setting)
    whole = run_qvl(w, setting, ["runbook"])
    assert whole.rc == 0 and whole.count > 1000 and whole.refused == 0 and whole.lookups == 0, whole.err
    once = run_qvl(w, setting, ["runbook"], refuse=("once", whole.count // 2))
    assert once.refused == 1
    late = run_qvl(w, setting, ["runbook"], refuse=("from", whole.count - 5))
    assert late.refused == late.count - (whole.count - 5) + 1 >= 1
    past = run_qvl(w, setting, ["runbook"], refuse=("once", whole.count + 1000))
    assert past.rc == 0 and past.refused == 0


@pytest.mark.skipif(intercepted(), reason=NO_SHIM)
def test_a_thread_refused_its_own_data_for_a_moment_is_started():
    """glibc's pthread_create says EAGAIN when its calloc of the thread's data is refused, as for a thread
    limit: the command's first thread, refused so once, ended it with "Cannot start the async runtime:
    Resource temporarily unavailable", a shortage told as a limit. Each allocation around that creation
    refused alone now serves the command whole or names memory."""
    w, setting = workers(1)[0], SETTINGS["ip/home"]
    w.restore(setting)
    whole = run_qvl(w, setting, ["runbook"])
    assert whole.rc == 0 and 0 < whole.thread_at < whole.count, whole.err
    for n in range(whole.thread_at, whole.thread_at + 12):
        r = run_qvl(w, setting, ["runbook"], refuse=("once", n))
        assert r.refused == 1 and ((r.rc, r.out) == (0, whole.out) or (r.rc == 1 and r.err.startswith(
            "error: Out of memory: "))), (n, r.rc, r.err)


# An MCP session serves its calls side by side, so which allocation its nth is changes from run to run: a
# point there does not repeat, and the sessions are swept whole by memory_sweep.sh -a, not sampled here.
def sampled_rows(rows=None):
    return [r for r in (rows or ROWS) if not r.startswith("mcp")]


@pytest.mark.skipif(intercepted(), reason=NO_SHIM)
@pytest.mark.parametrize("variant", variants(sampled_rows(), settings=["ip/home"], json_modes=(False,)),
                         ids=lambda v: v.row.name)
def test_refused_allocations_are_told_as_a_shortage(variant):
    run_sample(variant)
