# ctest shards: 2
"""The sample of the sweep of refused allocations (see test_alloc_sweep.py) for every row that takes --json:
a failure is one error document on stdout that names the shortage (or a lock's or logout's report that
names it), a success the document the unrefused run printed."""
import pytest

from alloc_sweep import intercepted, variants
from test_alloc_sweep import NO_SHIM, run_sample


@pytest.mark.skipif(intercepted(), reason=NO_SHIM)
@pytest.mark.parametrize("variant", variants(settings=["ip/home"], json_modes=(True,)), ids=lambda v: v.row.name)
def test_refused_allocations_are_told_as_a_shortage_in_json(variant):
    run_sample(variant)
