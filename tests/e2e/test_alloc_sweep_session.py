"""What a refusal leaves for the rest of the process. An MCP session's calls one after another, with one
allocation of its first https call refused (each n of a sample spread over that call, the service's CA in
OpenSSL's default file or directory): that call answers or names memory, and every later call answers. A
library that keeps what a refusal left half made for the process's life (an algorithm OpenSSL left out of its
store, a CA decoded without its key) fails every later call instead, told as the network ("decode error").
Unlike the sweep's sessions, whose calls run side by side, the count of each call is the same from run to
run, so each point is what it says. And a command's second https call after a refusal in TLS's set-up."""
import concurrent.futures
import json
import os
import struct
import subprocess
import tempfile
import time

import pytest

from alloc_sweep import INIT, QVL_BIN, SETTINGS, SHIM, intercepted, workers

NO_SHIM = "the sanitisers intercept malloc themselves: the refusal library cannot be preloaded"
POINTS = 40
JOBS = 4
CALLS = 3


def session(w, via, refuse):
    """qvl mcp with `refuse` (None or n, mode once): the handshake, then CALLS list_teams calls, each sent when
    the one before was answered. Gives the allocation count before each call and after the last, and the
    answers."""
    fd, count_file = tempfile.mkstemp(prefix="alloc-count-")
    os.close(fd)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": w.home, "LD_PRELOAD": SHIM,
           "ALLOC_COUNT_FILE": count_file, **w.fake.trust_env(via)}
    if via == "dir":
        env["SSL_CERT_FILE"] = os.path.join(w.base, "no-such-file.pem")
    if refuse is not None:
        env["ALLOC_REFUSE"] = "once:%d" % refuse
    p = subprocess.Popen([QVL_BIN, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env, cwd=w.cwd)

    def count():
        with open(count_file, "rb") as f:
            return struct.unpack("<QQQQ", f.read()[:32])[0]

    def ask(message):
        p.stdin.write((json.dumps(message) + "\n").encode())
        p.stdin.flush()
        if "id" in message:
            line = p.stdout.readline()
            return json.loads(line) if line else None
        return None

    marks, answers = [], []
    try:
        if ask({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": INIT}) is not None:
            ask({"jsonrpc": "2.0", "method": "notifications/initialized"})
            time.sleep(0.05)  # the notification handled: the session idle
            for i in range(CALLS):
                marks.append(count())
                answers.append(ask({"jsonrpc": "2.0", "id": i + 1, "method": "tools/call",
                                    "params": {"name": "list_teams", "arguments": {}}}))
            marks.append(count())
        p.stdin.close()
        rc = p.wait(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        os.unlink(count_file)
    return rc, marks, answers


def fault(rc, answers, team):
    """What is wrong with a point's session, or None."""
    if rc != 0 or len(answers) != CALLS or None in answers:
        return "rc %s, %d answers" % (rc, len([a for a in answers if a]))
    first = json.dumps(answers[0])
    if team not in first and "Out of memory" not in first:
        return "first call: %s" % first[:300]
    for a in answers[1:]:
        if team not in json.dumps(a) or a["result"].get("isError"):
            return "a later call: %s" % json.dumps(a)[:300]
    return None


@pytest.mark.skipif(intercepted(), reason=NO_SHIM)
@pytest.mark.parametrize("via", ["file", "dir"])
def test_a_refusal_in_a_sessions_first_call_leaves_every_later_call_working(via):
    pool = workers(JOBS)
    for w in pool:
        w.restore(SETTINGS["ip/home"])
    rc, marks, answers = session(pool[0], via, None)
    assert fault(rc, answers, pool[0].team["id"]) is None, answers
    start, end = marks[0], marks[1]
    assert end - start > POINTS
    points = [start + (end - start) * i // POINTS for i in range(POINTS)]

    def one(i_n):
        i, n = i_n
        w = pool[i % JOBS]
        rc, _, answers = session(w, via, n)
        return n, fault(rc, answers, w.team["id"])

    with concurrent.futures.ThreadPoolExecutor(JOBS) as ex:
        faults = [(n, f) for n, f in ex.map(one, enumerate(points)) if f]
    assert not faults, "%d of %d points: %s" % (len(faults), len(points), faults[:5])


@pytest.mark.skipif(intercepted(), reason=NO_SHIM)
def test_a_refusal_in_the_tls_set_up_is_told_as_memory_by_every_later_call():
    """`logout` revokes the lease, then the token: each allocation of a sample over TLS's set-up (made by the
    first https call) refused alone. The first revocation names memory; the second cannot undo what OpenSSL
    kept half made (a handshake then failed, told as the service's "handshake failure"), so it names memory
    too, or succeeds; judged by the sweep's one rule."""
    from alloc_sweep import point, sweep, variants, REFERENCE_TAG
    v = variants(["logout"], ["ip/home"], (False,))[0]
    pool = workers(JOBS)
    measured, outcome = point(pool[0], v, None, None, REFERENCE_TAG)
    assert outcome == "ok", outcome
    reference = (measured.out, measured.err, REFERENCE_TAG)

    def said(n):
        o, _ = point(pool[0], v, ("from", n), reference, "Zqf%d" % n)
        return "setting up TLS" in o.err

    # The set-up's window: where every allocation from n on refused is told as TLS's set-up.
    step = 256
    start = next(n for n in range(1, measured.count, step) if said(n))
    low = max(1, start - step)
    while low < start:  # the window's first n, bisected
        mid = (low + start) // 2
        low, start = (low, mid) if said(mid) else (mid + 1, start)
    end = start
    while said(end + step):
        end += step
    points = [start + (end + step - start) * i // POINTS for i in range(POINTS)]
    figures, faults, _, _ = sweep(v, lambda measured, mode, key: points if mode == "once" else [], jobs=JOBS)
    assert not faults and not figures["once"]["unreached"], "%d of %d points: %s" % (
        len(faults), len(points), faults[:3])
