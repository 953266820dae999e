# ctest shards: 2
"""The sample of the sweep of refused allocations (see test_alloc_sweep.py) with the service at a host name
that the system resolver looks up (a private /etc/hosts), and through a proxy named so: beside the points
spread over the count, every third n from the caller's last steps before the first look-up on, where the
resolver's thread starts and runs.

Before qvl resolves names on a thread of its own, these points crash (SIGSEGV, glibc's NSS assertion) or tell
the shortage as "Could not resolve host" and "getaddrinfo() thread failed to start": every test here but the
first fails on such a build, by design."""
import pytest

from alloc_sweep import SETTINGS, intercepted, run_qvl, setting_unavailable, variants, workers
from test_alloc_sweep import NO_SHIM, run_sample

# No MCP session: see test_alloc_sweep.sampled_rows.
ROWS = ["status", "list", "secret --raw", "unlock --passphrase-stdin", "create --secret-stdin", "login"]
PROXY_ROWS = ["status", "secret --raw", "list"]
WINDOW = 12  # points from the look-up on, every third n


@pytest.mark.skipif(intercepted(), reason=NO_SHIM)
@pytest.mark.parametrize("setting", ["name/home", "proxy/home"])
def test_a_host_name_is_looked_up_by_the_system_resolver(setting):
    """What the rows below stand on: at a host name (the service's or the proxy's) qvl asks the system
    resolver, whose look-up the library counts; at the IP literal it never does."""
    s = SETTINGS[setting]
    why = setting_unavailable(s)
    if why:
        pytest.skip(why)
    w = workers(1)[0]
    for each in (s, SETTINGS["ip/home"]):
        w.restore(each)
        r = run_qvl(w, each, ["status"])
        assert r.rc == 0, r.err
        assert (r.lookups > 0 and 0 < r.lookup_at < r.count) == (each is s), (each.name, r.lookups, r.lookup_at)
        # Through the proxy when it is named.
        assert any(t.startswith("CONNECT 127.0.0.1:") for t in w.fake.proxy_requests()) == (each.origin == "proxy")


@pytest.mark.skipif(intercepted(), reason=NO_SHIM)
@pytest.mark.parametrize("variant", variants(ROWS, ["name/home"], (False,)) + variants(PROXY_ROWS, ["proxy/home"],
                                                                                      (False,)),
                         ids=lambda v: v.name)
def test_refused_allocations_at_a_host_name(variant):
    run_sample(variant, window=WINDOW)
