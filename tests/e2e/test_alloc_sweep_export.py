"""The end of secret --export under the sweep of refused allocations (see test_alloc_sweep.py), at every
fifth n: a failed export leaves no secret behind."""
import pytest

from alloc_sweep import intercepted, sweep, variants
from test_alloc_sweep import JOBS, NO_SHIM

# secret --export writes its file about 170 allocations before the process ends (the lease check after the
# write, the report, the hand-back of the body's result): a window well beyond that, every fifth n.
EXPORT_TAIL = 300


@pytest.mark.skipif(intercepted(), reason=NO_SHIM)
def test_a_failed_export_leaves_no_secret_behind():
    """The end of secret --export refused, from the nth on and the nth alone: a command that reports failure
    after its file was written removes it (the lease's directory record may stay), which the judge's file
    rule checks at each point."""
    v = variants(["secret --export"], ["ip/home"], (False,))[0]
    figures, faults, count, _ = sweep(v, lambda measured, mode, key: range(
        max(1, measured.count - EXPORT_TAIL) + 2 * (mode == "once"), measured.count + 1, 5), jobs=JOBS)
    assert not faults, faults[:5]
    # The window reaches back before the write and on to the end: its first points fail, its last ones
    # succeed or come after the run's last allocation.
    assert figures["from"]["memory"] and (figures["from"]["ok"] or figures["from"]["unreached"]), figures
