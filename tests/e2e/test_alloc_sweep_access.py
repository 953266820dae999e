# ctest shards: 4
"""`qvl access request` under the sweep of refused allocations (see test_alloc_sweep.py) once its request
lives on the service: every n from the first at which the service holds the new request to the run's end,
refused from the nth on and the nth alone. The request made is answered, told as a POST the service may
have applied (its answer not read), or told as made before memory ran out; never left untold, and never
told as made where it was not (the rows' write_service rule).

Where that stretch begins moves with the code, so it is found first: with every allocation from the nth on
refused, the service holds the request from some n on; a search over n, side by side on the workers, finds
it."""
import pytest

from alloc_sweep import intercepted, run_qvl, stage_starts, sweep, variants
from test_alloc_sweep import JOBS, NO_SHIM

MADE = 1
# The points stop short of the measured run's end, so that every refusal comes (a run's count may differ by
# an allocation or two from one run to the next).
MARGIN = 4


def made(w, v, n):
    """MADE when the service holds a new request after a run with every allocation from the nth on refused."""
    w.restore(v.setting)
    before = len(w.fake.state()["accessRequests"])
    run_qvl(w, v.setting, v.row.argv(w.ctx(v.setting, "Zqs%d" % n), v.json), refuse=("from", n))
    return MADE if len(w.fake.state()["accessRequests"]) > before else 0


# Each type in text, and the default with --json (whose document is printed at the end as the text is): a
# shard each.
VARIANTS = variants(["access request", "access request --type time-delay", "access request --type dns"], ["ip/home"],
                    (False,)) + variants(["access request"], ["ip/home"], (True,))


@pytest.mark.skipif(intercepted(), reason=NO_SHIM)
@pytest.mark.parametrize("variant", VARIANTS, ids=lambda v: v.name)
def test_a_request_made_is_told(variant):
    found = {}

    def sample(measured, mode, key):
        if not found:
            found["made"] = stage_starts(variant, measured.count, made, (MADE,), JOBS)[MADE]
        return range(found["made"], measured.count - MARGIN)

    figures, faults, count, _ = sweep(variant, sample, jobs=JOBS)
    assert not faults, "%s (count %d, made from %d): %d faults, first:\n%s" % (
        variant.name, count, found["made"], len(faults), "\n".join(
            "n=%d %s rc=%s %r: %s" % (n, mode, rc, line, outcome) for _, n, mode, rc, line, outcome in faults[:12]))
    # The stretch is there, near the end: the answer is read, the outcome printed, the command ends.
    assert 20 < count - found["made"] < 1000, (count, found)
    assert figures["from"]["memory"] and not figures["from"]["unreached"], figures
