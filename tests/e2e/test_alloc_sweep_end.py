# ctest shards: 2
"""The end of a command under the sweep of refused allocations (see test_alloc_sweep.py): every allocation
refused from the nth on, for n over the last allocations of the run, from before the output is out whole to
after it. Before, the failure is told (with --json as the one error document); after, the output stands and
the command has succeeded: what runs after it (the hand-back of the body's result, the runtime's ending)
never turns it into an exit 1, which with --json no document could tell."""
import pytest

from alloc_sweep import intercepted, sweep, variants
from test_alloc_sweep import JOBS, NO_SHIM

# Commands whose output is the last thing they do, in text and with --json.
ROWS = ["status", "teams", "list"]
# The command is done 20 (teams) to 175 (status --json) allocations before the run's last one: a window
# reaching well before that, dense enough to hold a few points after it.
TAIL = 200
STEP = 4
# The points stop short of the measured run's end, so that every refusal comes: a run's count repeats,
# but may differ by an allocation or two from one run to the next.
MARGIN = 4


@pytest.mark.skipif(intercepted(), reason=NO_SHIM)
@pytest.mark.parametrize("variant", variants(ROWS, ["ip/home"]), ids=lambda v: v.name)
def test_a_shortage_after_the_output_leaves_the_success(variant):
    figures, faults, count, _ = sweep(variant, lambda measured, mode, key: range(
        max(1, measured.count - TAIL), measured.count - MARGIN, STEP) if mode == "from" else [], jobs=JOBS)
    assert not faults, "%s (count %d):\n%s" % (variant.name, count, "\n".join(
        "n=%d rc=%s %r: %s" % (n, rc, line, outcome) for _, n, _, rc, line, outcome in faults[:8]))
    # Its first points fail for want of memory, told; its last ones come after the output, and succeed.
    assert figures["from"]["memory"] and figures["from"]["ok"] and not figures["from"]["unreached"], figures
