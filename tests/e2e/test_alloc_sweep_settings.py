"""The sample of the sweep of refused allocations (see test_alloc_sweep.py) without HOME: an `env -i`
environment with QVL_CONFIG_DIR alone, and one with neither, where the configuration directory is the
account's home directory's (looked up through NSS; a mount namespace puts the worker's there). The rows
are those that write below the configuration directory or read it first."""
import pytest

from alloc_sweep import intercepted, variants
from test_alloc_sweep import NO_SHIM, run_sample

# No MCP session: see test_alloc_sweep.sampled_rows.
ROWS = ["status", "secret --export", "unlock --passphrase-stdin", "lock", "logout", "run --file --inherit-env"]


@pytest.mark.skipif(intercepted(), reason=NO_SHIM)
@pytest.mark.parametrize("variant", variants(ROWS, ["ip/config-dir", "ip/bare"], (False,)), ids=lambda v: v.name)
def test_refused_allocations_without_home(variant):
    run_sample(variant)
