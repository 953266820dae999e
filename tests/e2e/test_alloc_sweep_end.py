# ctest shards: 2
"""The end of a command under the sweep of refused allocations (see test_alloc_sweep.py): every allocation
refused from the nth on, for n over the last allocations of the run, from before the output is out whole to
after it. Before, the failure is told (with --json as the one error document); after, the output stands and
the command has succeeded: what runs after it (the hand-back of the body's result, the runtime's ending)
never turns it into an exit 1, which with --json no document could tell."""
import pytest

from alloc_sweep import intercepted, run_qvl, stage_starts, start, sweep, variants
from test_alloc_sweep import JOBS, NO_SHIM

# Commands whose output is the last thing they do, in text and with --json.
ROWS = ["status", "teams", "list"]
DONE = 1
# The window around the first n from which the command succeeds (its output out whole): points before it
# fail, told, and points after it, to the run's end, succeed. It is found by a search, not counted back from
# the run's end: what follows the output (the runtime's ending) may take more allocations in one run than in
# another, on a busy machine.
BEFORE, AFTER = 60, 140
STEP = 4
# The points stop short of the measured run's end, so that every refusal comes: a run's count repeats,
# but may differ by an allocation or two from one run to the next.
MARGIN = 4


def done(w, v, n):
    """DONE when the command succeeds with every allocation from the nth on refused."""
    start(w, v)
    r = run_qvl(w, v.setting, v.row.argv(w.ctx(v.setting, "Zqe%d" % n), v.json), v.row.stdin, refuse=("from", n))
    return DONE if r.rc == 0 else 0


@pytest.mark.skipif(intercepted(), reason=NO_SHIM)
@pytest.mark.parametrize("variant", variants(ROWS, ["ip/home"]), ids=lambda v: v.name)
def test_a_shortage_after_the_output_leaves_the_success(variant):
    found = {}

    def sample(measured, mode, key):
        if mode != "from":
            return []
        if not found:
            found.update(stage_starts(variant, measured.count, done, (DONE,), JOBS))
        return range(max(1, found[DONE] - BEFORE), min(found[DONE] + AFTER, measured.count - MARGIN), STEP)

    figures, faults, count, _ = sweep(variant, sample, jobs=JOBS)
    assert not faults, "%s (count %d, done from %s):\n%s" % (variant.name, count, found, "\n".join(
        "n=%d rc=%s %r: %s" % (n, rc, line, outcome) for _, n, _, rc, line, outcome in faults[:8]))
    # Its first points fail for want of memory, told; its last ones come after the output, and succeed.
    assert figures["from"]["memory"] and figures["from"]["ok"] and not figures["from"]["unreached"], figures
