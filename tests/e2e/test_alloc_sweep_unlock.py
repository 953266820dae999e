# ctest shards: 2
"""`qvl unlock` under the sweep of refused allocations (see test_alloc_sweep.py) where its new lease lives on
the service and not yet in the configuration directory: from the lease's own warnings to the save. A store
cut short there revokes the lease; the warning that it could not be revoked is told only where that
revocation failed too, and the sweep's judge holds it to the service: the lease it names is one the point
made, still live.

Where that stretch lies moves with the code, so it is found first: with every allocation from the nth on
refused, the unlock has told no new lease, told one it could not revoke (the revocation short of memory as
well), or saved its lease, in that order as n grows; a search over n finds where each begins. Refused
from the nth on, each point there ends with the lease live and told; refused at the nth alone, the
revocation that follows a failed store runs, and works."""
import re

import pytest

from alloc_sweep import (NOT_REVOKED, files_under, intercepted, run_qvl, stage_starts, start, sweep,
                         variants)
from test_alloc_sweep import NO_SHIM

TOLD, SAVED = 1, 2
# The stored lease: the lease file, or a keyring's.
STORED = re.compile(r"lease-work\.json|ring-leases/.*[^/]")
# A run's stages may begin an allocation or two later than the search found (an answer read in more parts): the
# points start this far into the stretch, past where the lease request's own warning may still stand.
MARGIN = 4
# Each row's workers, and the stride of its n refused alone and from the nth on. A keyring unlock's point
# waits a second or two for the approval's poll: more of them side by side, fewer in all.
ROWS = {"unlock --passphrase-stdin": (4, 2, 3), "unlock --keyring --team": (8, 3, 6)}


def stage(w, v, n):
    """How far the unlock got with every allocation from the nth on refused: 0, TOLD or SAVED."""
    start(w, v)
    stored = lambda: {p: f for p, f in files_under(w.config).items() if STORED.fullmatch(p)}  # noqa: E731
    before = stored()
    r = run_qvl(w, v.setting, v.row.argv(w.ctx(v.setting, "Zqs%d" % n)), v.row.stdin, refuse=("from", n))
    if stored() != before:
        return SAVED
    return TOLD if NOT_REVOKED.search(r.out + r.err) else 0


@pytest.mark.skipif(intercepted(), reason=NO_SHIM)
@pytest.mark.parametrize("variant", variants(list(ROWS), ["ip/home"], (False,)), ids=lambda v: v.row.name)
def test_a_new_lease_not_stored_is_told_only_while_it_stays_live(variant):
    """Points from the new lease's warnings to the save, refused at the nth alone and from the nth on, judged
    by the sweep's rule: its unlock_service fails a lease told as not revoked that the service holds revoked,
    and a new live lease left untold."""
    jobs, once, every, found = *ROWS[variant.row.name], {}

    def sample(measured, mode, key):
        if not found:
            found.update(stage_starts(variant, measured.count, stage, (TOLD, SAVED), jobs))
        return range(found[TOLD] + MARGIN, found[SAVED], once if mode == "once" else every)

    figures, faults, count, _ = sweep(variant, sample, jobs=jobs)
    assert not faults, "%s (count %d, stretch %s):\n%s" % (variant.name, count, found, "\n".join(
        "n=%d %s rc=%s %r: %s" % (n, mode, rc, line, outcome) for _, n, mode, rc, line, outcome in faults[:8]))
    # The stretch is there; refused from the nth on, every point in it ends naming memory; refused at the nth
    # alone, some store steps fail (and their lease is revoked), others absorb it.
    assert 20 < found[SAVED] - found[TOLD] < 2000, found
    assert set(figures["from"]) == {"memory"}, figures
    assert figures["once"]["memory"] and not figures["once"]["unreached"], figures
