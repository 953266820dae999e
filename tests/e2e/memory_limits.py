"""qvl under a memory limit (RLIMIT_AS or RLIMIT_DATA) set relative to what
an idle `qvl mcp` session takes, and the loads sent to it: what every cell
of the memory tests shares, and what scripts/memory_sweep.sh runs wider.

A cell is a limit and a load. What it asserts holds however the shortage
falls: no signal; no end while input is still open unless stderr names
memory and the exit code is not 0; every request not cancelled answered
(result, tool error or -32603 with its id) while the session runs; -32700
only for lines that are not JSON; never the lease, a lock or cryptography
blamed for a shortage. Requests are held at the fake service by its own
holds, so the load's shape does not depend on timing, and no wait is a
timing assertion: the deadlines only catch a session gone silent."""
import fcntl
import json
import os
import re
import resource
import struct
import subprocess
import termios
import threading
import time

from conftest import QVL_BIN, wait_for
from mcp_support import line

MiB = 1 << 20
SILENT = 120  # seconds after which a session that has not answered counts as silent, not slow

INIT = {"jsonrpc": "2.0", "id": "init", "method": "initialize",
        "params": {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "x", "version": "1"}}}
HANDSHAKE = [line(INIT), line({"jsonrpc": "2.0", "method": "notifications/initialized"})]

# What a shortage must never be told as: a lease that does not match or is gone, a lock, or a broken cryptography.
MISNAMED = re.compile(r"unlock lease|match(es)? (the|its) lease|lease (file|share)|lease .*(expired|revoked)|"
                      r"belongs to a different|unlock again|cryptography failure|\"code\": ?\"locked\"", re.I)
# An end for want of memory says so; a thread the system refused is named as one (its EAGAIN does not tell a
# memory limit from a process limit).
MEMORY = re.compile(r"memory|\bthread\b", re.I)


def last_line(err):
    """What a session said last: why it ended, when it ended early (lines before it may tell of shortages it
    served through)."""
    lines = err.strip().splitlines()
    return lines[-1] if lines else ""


def limit_preexec(kind, value):
    """A preexec_fn setting RLIMIT_<kind> (AS or DATA) to `value` bytes."""
    which = getattr(resource, "RLIMIT_" + kind)
    return lambda: resource.setrlimit(which, (value, value))


def _status_kib(pid, field):
    with open("/proc/%d/status" % pid) as status:
        return next(int(v.split()[1]) for v in status if v.startswith(field + ":"))


def idle_sizes(qvl, sessions=3):
    """{"AS": VmSize, "DATA": VmData} in bytes of a session that has answered its handshake: the least of a
    few, as a pool thread that has not yet left may still hold its stack."""
    procs = [subprocess.Popen([QVL_BIN, "mcp", "--allow-reveal"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=qvl.environ()) for _ in range(sessions)]
    try:
        for proc in procs:
            proc.stdin.write(b"".join(HANDSHAKE))
            proc.stdin.flush()
        for proc in procs:
            assert json.loads(proc.stdout.readline())["id"] == "init"
        return {"AS": min(_status_kib(p.pid, "VmSize") for p in procs) * 1024,
                "DATA": min(_status_kib(p.pid, "VmData") for p in procs) * 1024}
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()
            for pipe in (proc.stdin, proc.stdout, proc.stderr):
                pipe.close()


def request(id, method, params=None):
    return {"jsonrpc": "2.0", "id": id, "method": method, **({"params": params} if params is not None else {})}


def read_secret(id, asset_id):
    return request(id, "tools/call", {"name": "read_secret", "arguments": {"assetId": asset_id}})


def status_call(id, meta=None):
    return request(id, "tools/call", {"name": "qvl_status", **({"_meta": meta} if meta is not None else {})})


def secret_path(vault, asset_id):
    return "/api/teams/%s/posts/%s/secret" % (vault.team["id"], asset_id)


class Load:
    """The lines of a load, the ids to be answered, the ids cancelled (answered
    or not), the lines that are not JSON, and the requests the fake holds: a
    path and how many, released once each is at the service or answered."""

    def __init__(self, lines, answered, cancelled=(), not_json=0, held_path=None, held=(), hold_times=None):
        self.lines, self.answered, self.cancelled = lines, list(answered), set(cancelled)
        self.not_json, self.held_path, self.held = not_json, held_path, list(held)
        self.hold_times = len(self.held) if hold_times is None else hold_times


def mixed(vault, asset_id):
    """12 reads held at the service, 60 pings, 40 tool lists, 20 status
    calls, 4 team lists, 10 lines that are not JSON and 15 cancellations."""
    reads = [read_secret("r%d" % i, asset_id) for i in range(12)]
    groups = [[request("p%d" % i, "ping") for i in range(60)],
              [request("l%d" % i, "tools/list") for i in range(40)],
              [status_call("s%d" % i) for i in range(20)],
              [request("t%d" % i, "tools/call", {"name": "list_teams"}) for i in range(4)]]
    cancelled = ["r%d" % i for i in range(6)] + ["p%d" % i for i in range(0, 45, 5)]
    lines = [line(r) for r in reads]
    rest = [r for many in zip(*[g + [None] * (60 - len(g)) for g in groups]) for r in many if r is not None]
    not_json = 0
    for i, r in enumerate(rest):
        lines.append(line(r))
        if i % 12 == 5:
            lines.append(b'{"jsonrpc":"2.0","method":\n')
            not_json += 1
        if i % 8 == 3 and i // 8 < len(cancelled):
            lines.append(line({"jsonrpc": "2.0", "method": "notifications/cancelled",
                               "params": {"requestId": cancelled[i // 8]}}))
    ids = [r["id"] for r in reads + rest]
    return Load(lines, [i for i in ids if i not in cancelled], cancelled, not_json,
                secret_path(vault, asset_id), [r["id"] for r in reads if r["id"] not in cancelled], len(reads))


def reveals(vault, asset_id):
    """60 reads, all held at the service together."""
    ids = ["r%d" % i for i in range(60)]
    return Load([line(read_secret(i, asset_id)) for i in ids], ids, held_path=secret_path(vault, asset_id), held=ids)


def backlog(vault, asset_id):
    """64 status calls held at the service, filling the window, then a
    backlog: 40 lines of ~1,000 values, 200 pings and 50 tool lists."""
    held = ["h%d" % i for i in range(64)]
    heavy = ["v%d" % i for i in range(40)]
    pings = ["p%d" % i for i in range(200)]
    lists = ["l%d" % i for i in range(50)]
    lines = [line(status_call(i)) for i in held]
    lines += [line(status_call(i, {"pad": list(range(990))})) for i in heavy]
    lines += [line(request(i, "ping")) for i in pings]
    lines += [line(request(i, "tools/list")) for i in lists]
    return Load(lines, held + heavy + pings + lists, held_path="/api/cli/whoami", held=held)


def big_line(vault, asset_id):
    """One line of 4 MB: a status call carrying 1,000 strings; a ping after it."""
    return Load([line(status_call("big", {"pad": ["x" * 4000] * 1000})), line(request("after", "ping"))],
                ["big", "after"])


LOADS = {"mixed": mixed, "reveals": reveals, "backlog": backlog, "big-line": big_line}


class Outcome:
    def __init__(self, rc, answers, err, open_end, missing):
        self.rc, self.answers, self.err, self.open_end, self.missing = rc, answers, err, open_end, missing

    def kinds(self):
        """How the requests were answered: results, tool errors, -32603, other errors."""
        counts = {"result": 0, "tool-error": 0, "-32603": 0, "other": 0}
        for a in self.answers:
            if "result" in a:
                counts["tool-error" if a["result"].get("isError") else "result"] += 1
            else:
                counts["-32603" if a["error"]["code"] == -32603 else "other"] += 1
        return counts

    def summary(self):
        k = self.kinds()
        end = "rc=%d" % self.rc + (" (input open)" if self.open_end else "")
        return "%s results=%d tool-errors=%d no-memory=%d other=%d missing=%d" % (
            end, k["result"], k["tool-error"], k["-32603"], k["other"], len(self.missing))


def _pipe_capacity(fd):
    return fcntl.fcntl(fd, 1032)  # F_GETPIPE_SZ


def _unread(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


def _wait_while_answering(cond, progress, what):
    """Waits for cond while the session goes on: it fails only after SILENT
    seconds in which progress() did not change (no line answered, no input
    read). A session that serves one request at a time on a busy machine is
    slow, not silent."""
    last, since = None, time.time()
    while not cond():
        now, seen = time.time(), progress()
        if seen != last:
            last, since = seen, now
        elif now - since > SILENT:
            raise AssertionError("timed out waiting for %s: nothing answered or read for %d s" % (what, SILENT))
        time.sleep(0.02)


def _threads(pid):
    """Each thread's state, wait channel and name."""
    out = []
    for tid in sorted(os.listdir("/proc/%d/task" % pid), key=int):
        try:
            base = "/proc/%d/task/%s/" % (pid, tid)
            with open(base + "stat") as stat, open(base + "wchan") as wchan:
                name, rest = stat.read().split(" (", 1)[1].rsplit(")", 1)
                out.append((rest.split()[0], wchan.read().strip(), name))
        except OSError:
            pass
    return out


def _asleep(pid):
    """Whether every thread of the process sleeps (none runnable)."""
    states = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as stat:
                states.append(stat.read().rsplit(")", 1)[1].split()[0])
        except OSError:
            pass
    return all(s in "SD" for s in states)


def serve(fake, qvl, load, preexec_fn, args=("mcp", "--allow-reveal")):
    """Runs one session of `load` under preexec_fn's limits; stdin stays open
    until every request to be answered is, or the session ends by itself.
    The holds are released once each held request is at the service, or
    once nothing can go on before they are (the server cannot start more of
    them, or waits to write answers the test does not read yet)."""
    if load.held:
        fake.force(load.held_path, method="GET", hold="held", passthrough=True, times=load.hold_times)
    proc = subprocess.Popen([QVL_BIN, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=qvl.environ(), preexec_fn=preexec_fn)
    raw, eof, written = [], threading.Event(), threading.Event()

    def read():
        for a in proc.stdout:
            raw.append(a)
        eof.set()

    def write():
        try:
            for chunk in HANDSHAKE + load.lines:
                proc.stdin.write(chunk)
                proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass  # the session ended: what it did is judged below
        written.set()

    # Answers stay unread while the load goes in, until the holds are released: their writes wait, as a
    # client's that reads later, and hold what they took.
    threads = [threading.Thread(target=read, daemon=True), threading.Thread(target=write, daemon=True)]
    threads[1].start()
    if not load.held:
        threads[0].start()
    answered = lambda: {json.loads(a).get("id") for a in list(raw)}  # noqa: E731
    try:
        if load.held:
            capacity = _pipe_capacity(proc.stdin.fileno())
            at_service = lambda: len([r for r in fake.requests() if r["path"] == load.held_path])  # noqa: E731

            last = []

            def shaped():
                if proc.poll() is not None:
                    return True
                unread = _unread(proc.stdin.fileno())
                # Everything read, or the reader stopped with the pipe full: the backlog is as full as it gets.
                taken = (written.is_set() and unread == 0) or unread >= capacity - 8192
                signature = (at_service(), unread)
                held_or_done = signature[0] >= len(load.held)
                # Or nothing can go on before a release (no thread to be had for the rest, answers waiting to be
                # written, the backlog full): every thread of the server asleep twice with nothing changed between.
                stuck = _asleep(proc.pid) and last == [signature]
                last[:] = [signature]
                return (taken and held_or_done) or stuck
            wait_for(shaped, timeout=SILENT, what="the held requests at the service and the lines read")
            fake.release("held")
            threads[0].start()
        try:
            _wait_while_answering(lambda: eof.is_set() or (written.is_set() and set(load.answered) <= answered()),
                                  lambda: (len(raw), written.is_set(), _unread(proc.stdin.fileno())),
                                  what="every request answered or the session's end")
        except AssertionError as e:
            # Silent: what it still owes and where each thread waits, for whoever reads the failure.
            missing = [i for i in load.answered if i not in answered()]
            where = _threads(proc.pid)
            proc.kill()
            proc.wait()
            err = proc.stderr.read().decode("utf-8", "replace")
            raise AssertionError("%s: %d of %d requests unanswered (first %s), %d lines written, input %s; "
                                 "threads (state, wait channel, name): %s; stderr ends %r"
                                 % (e, len(missing), len(load.answered), missing[:8], len(raw),
                                    "all written" if written.is_set() else "not all written", where, err[-1500:]))
        open_end = eof.is_set()
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass
        rc = proc.wait(timeout=SILENT)
        threads[0].join(timeout=SILENT)
        err = proc.stderr.read().decode("utf-8", "replace")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for pipe in (proc.stdout, proc.stderr):
            pipe.close()
    answers = []
    for a in raw:
        assert a.endswith(b"\n"), a
        answers.append(json.loads(a))
    missing = [i for i in load.answered if i not in {a.get("id") for a in answers}]
    return Outcome(rc, answers, err, open_end, missing)


def check(outcome, load, secret=None):
    """What every cell asserts, however the shortage fell."""
    o = outcome
    assert o.rc >= 0, "killed by signal %d: %s" % (-o.rc, o.err)
    assert o.rc != 4 and not MISNAMED.search(o.err), o.err
    if o.rc != 0 or o.open_end:
        # The session could not go on: it ends loudly, naming memory.
        assert o.rc != 0, "exit 0 while input was still open, missing %s: %s" % (o.missing[:10], o.err)
        assert MEMORY.search(last_line(o.err)), (o.rc, o.err)
    else:
        assert o.missing == [], (o.missing[:20], o.err)
    seen = set()
    parse_errors = 0
    for a in o.answers:
        if a.get("id") is not None:
            assert a["id"] not in seen, a
            seen.add(a["id"])
        if "error" in a:
            if a["error"]["code"] == -32700:
                assert a.get("id") is None, a
                parse_errors += 1
            else:
                assert a["error"]["code"] == -32603, a
        elif a["result"].get("isError"):
            # The service works: a tool fails only for the shortage, and says so.
            text = json.dumps(a["result"])
            assert not MISNAMED.search(text), a
            assert a.get("id") in load.cancelled or MEMORY.search(text), a
        elif secret is not None and str(a.get("id", "")).startswith("r") and "content" in a["result"]:
            assert secret in json.dumps(a["result"]), a
    # -32700 only for the lines that are not JSON, never for a JSON line memory failed.
    assert parse_errors <= load.not_json, [a for a in o.answers if a.get("error", {}).get("code") == -32700]
    assert seen - {"init"} - set(load.answered) <= load.cancelled


def sweep_report(cell, outcome, failure):
    """With QVL_MEMORY_SWEEP_REPORT set, one line for the cell: its name, pass or the failure, the figures."""
    path = os.environ.get("QVL_MEMORY_SWEEP_REPORT")
    if path:
        with open(path, "a") as report:
            report.write("%s\t%s\t%s\n" % (cell, "pass" if failure is None else "FAIL " + failure.splitlines()[0][:200],
                                           outcome.summary() if outcome else "-"))


def headrooms(short, wide):
    """The table for the suite, or the sweep's when QVL_MEMORY_SWEEP asks for it."""
    return wide if os.environ.get("QVL_MEMORY_SWEEP") else short


def repeats():
    return int(os.environ.get("QVL_MEMORY_SWEEP") or 1)

