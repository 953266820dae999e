"""`qvl login` under the sweep of refused allocations (see test_alloc_sweep.py) where its CLI token lives on
the service and not yet in the configuration directory: from the poll that brings the token to the save. A
token issued there is revoked, or told as one that stays valid; never left live and untold.

Where that stretch lies moves with the code, so it is found first: with every allocation from the nth on
refused, the login has had no token issued, a token issued but not saved, or its login saved, in that order
as n grows; a search over n, side by side on the workers, finds where each begins."""
import os

import pytest

from alloc_sweep import intercepted, run_qvl, stage_starts, sweep, variants
from test_alloc_sweep import NO_SHIM

JOBS = 8  # a point mostly waits for the poll's second: the search and the points run side by side
ISSUED, SAVED = 1, 2
# n past the poll's answer (reading it, naming the token, keeping the login) and before the save's end.
AFTER_ISSUED = (0, 2, 6, 12, 20, 30)
BEFORE_SAVED = (1, 2, 5, 20, 80, 200)


def stage(w, v, n):
    """How far the login got with every allocation from the nth on refused: 0, ISSUED or SAVED."""
    w.restore(v.setting)
    config = os.path.join(w.config, "config.json")
    with open(config, "rb") as f:
        before = f.read()
    tokens = len(w.fake.state()["tokens"])
    run_qvl(w, v.setting, v.row.argv(w.ctx(v.setting, "Zqs%d" % n)), refuse=("from", n))
    with open(config, "rb") as f:
        if f.read() != before:
            return SAVED
    return ISSUED if len(w.fake.state()["tokens"]) > tokens else 0


@pytest.mark.skipif(intercepted(), reason=NO_SHIM)
def test_a_token_issued_but_not_saved_is_revoked_or_told():
    """Every point from the token's poll to the save, refused from the nth on and the nth alone, judged by the
    sweep's rule: its login_service fails a new live token that the failure does not tell."""
    v = variants(["login"], ["ip/home"], (False,))[0]
    found = {}

    def sample(measured, mode, key):
        if not found:
            starts = stage_starts(v, measured.count, stage, (ISSUED, SAVED), JOBS)
            found["issued"], found["saved"] = starts[ISSUED], starts[SAVED]
        issued, saved = found["issued"], found["saved"]
        return sorted({n for n in [issued + d for d in AFTER_ISSUED] + [saved - d for d in BEFORE_SAVED]
                       if issued <= n < saved})

    figures, faults, count, _ = sweep(v, sample, jobs=JOBS)
    assert not faults, faults[:5]
    # The stretch is there: a token is issued well before the save, and every point in it ends naming memory
    # when refused from the nth on (by the nth alone, some pass where the refusal was absorbed).
    assert 30 < found["saved"] - found["issued"] < 2000, found
    assert set(figures["from"]) == {"memory"} and not figures["once"]["unreached"], figures
