"""The sweep of refused allocations: each command runs with the nth
allocation refused (mode "once") or every one from the nth on (mode
"from"), by the library tests/tools/alloc_refuse.c preloads, for n over the
command's whole count (measured first with nothing refused), against the
fake service over HTTPS with its CA trusted as the system's store is.

One rule judges every point: exit 0 with the right output, or exit 1 whose
error names memory ("Out of memory: ...", or a thread that could not
start), never a signal, a hang, or a network, server, CA, login, lease,
lock, timeout or cryptography text; the service's and the local state told
truly (a lease made by unlock kept or told as still valid, one lock did not
revoke told as still valid, an asset create or edit may have written told
so), and no temporary or partial file left behind. MCP: every request
answered once (unless the session ends with exit 1 naming memory), tool
errors naming memory.

    /usr/bin/python3 tests/e2e/alloc_sweep.py [--stride K] [--dense D] [--jobs J] [--http] [COMMAND...]

prints per command the points and how each ended (the outcome classes);
ALLOC_SWEEP_FINDINGS=FILE (here or in the e2e test) appends every fault (command, n, mode, exit,
stderr's first line, class) to FILE."""
import argparse
import collections
import concurrent.futures
import functools
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fake"))

from conftest import QVL_BIN, Qvl, sanitized  # noqa: E402
from lease_setup import sign_in, store_lease  # noqa: E402
from memory_limits import HANDSHAKE, MEMORY  # noqa: E402
from mcp_support import line  # noqa: E402

SHIM = os.path.join(os.path.dirname(os.path.abspath(QVL_BIN)), "alloc_refuse.so")
MODES = ("from", "once")
HANG = 120  # seconds after which a point counts as hung; every point ends in well under a second
SECRET = "hunter2-sweep"
PASSPHRASE = "sweep passphrase"

# What an exit 1 for want of memory says: its error line, whole.
SHORTAGE = re.compile(r"^error: (Out of memory: .*|Cannot start a thread: .*|Cannot watch for interrupts: .*"
                      r"|Cannot start the async runtime: .*)$")
# What a shortage must never be told as (the first that matches names the class of the fault).
MISNAMED = [("CA", re.compile(r"certificate|\bCA\b|\bSSL\b|\bTLS\b|x509", re.I)),
            ("timeout", re.compile(r"timed out|time ?limit|timeout", re.I)),
            ("network", re.compile(r"Cannot reach|connect|transfer|server response|request failed|socket|resolve",
                                   re.I)),
            ("login", re.compile(r"qvl login|log ?in|sign(ed)?[ -]in|token", re.I)),
            ("lease", re.compile(r"lease|unlock", re.I)),
            ("lock", re.compile(r"\block", re.I)),
            ("cryptography", re.compile(r"cryptograph|scrypt|HKDF|decrypt|encrypt|cipher|\bctx\b|\bage\b", re.I)),
            ("server", re.compile(r"server|HTTP \d", re.I)),
            ("access", re.compile(r"not found|no asset|access|forbidden|denied", re.I))]
# What tells a step whose effect lives on the service truly.
STAYS_VALID = re.compile(r"stays valid")
MAY_HAVE = re.compile(r"may (or may not )?have|(was created|was applied) on the server")


@functools.lru_cache(maxsize=None)
def intercepted():
    """Whether the binary's sanitiser (ASan or TSan) intercepts malloc itself: no library can be preloaded
    before its runtime."""
    if sanitized():
        return True
    with open(QVL_BIN, "rb") as binary:
        return b"__tsan_init" in binary.read()


def available():
    """Why the sweep cannot run here, or None."""
    if intercepted():
        return "the sanitisers intercept malloc themselves"
    if not os.path.exists(SHIM):
        return "no %s: build the alloc_refuse target" % SHIM
    return None


class Attempt:
    def __init__(self, rc, out, err, count, refused):
        self.rc, self.out, self.err, self.count, self.refused = rc, out, err, count, refused

    def first_line(self):
        lines = self.err.strip().splitlines()
        return lines[0] if lines else ""

    def error_line(self):
        """The last error line, when it is not the first line."""
        errors = [e for e in self.err.splitlines() if e.startswith("error:")]
        return errors[-1] if errors and errors[-1] != self.first_line() else ""


def attempt(argv, env, refuse=None, input=None, cwd=None):
    """qvl with the library preloaded; `refuse` is (mode, n) or None. rc is None for a hang."""
    fd, count_file = tempfile.mkstemp(prefix="alloc-count-")
    os.close(fd)
    env = dict(env, LD_PRELOAD=SHIM, ALLOC_COUNT_FILE=count_file)
    if refuse:
        env["ALLOC_REFUSE"] = "%s:%d" % refuse
    try:
        proc = subprocess.Popen([QVL_BIN, *argv], stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd,
                                start_new_session=True)
        try:
            out, err = proc.communicate(input, timeout=HANG)
            rc = proc.returncode
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
            rc = None
        with open(count_file, "rb") as f:
            data = f.read()
        count, refused = struct.unpack("<QQ", data) if len(data) == 16 else (0, 0)
    finally:
        os.unlink(count_file)
    return Attempt(rc, out.decode("utf-8", "replace"), err.decode("utf-8", "replace"), count, refused)


def misnamed(text):
    return next((name for name, pattern in MISNAMED if pattern.search(text)), None)


def told_as_shortage(message):
    """Whether a message names memory (or a thread) and nothing else before it."""
    m = MEMORY.search(message)
    return bool(m) and not misnamed(message[:m.start()])


def files_under(root):
    """{relative path: bytes} of every file below root."""
    found = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            with open(p, "rb") as f:
                found[os.path.relpath(p, root)] = f.read()
    return found


class Worker:
    """One fake service and one signed-in, unlocked profile (write scope) with an asset: what every
    command's points run against, one at a time. The profile is put back before each point."""

    def __init__(self, tls, base):
        from fake_client import FakeService
        self.fake = FakeService(tls=tls)
        self.base = base
        self.qvl = Qvl(os.path.join(base, "config"))
        self.qvl.env.update(self.fake.trust_env())
        self.out_dir = os.path.join(base, "out")
        os.makedirs(self.out_dir)
        self.user, self.token, self.team = sign_in(self.fake, self.qvl, scope="write")
        # As long as the service grants: a command's points may take longer than the default 10 min.
        self.lease = store_lease(self.fake, self.qvl, self.user, self.token, ttl=28800)
        self.recipient = self.lease["publicKey"]
        self.fake.add_keyring(self.team["id"], "Break glass")
        seal = self.fake.seal([self.recipient], SECRET, [{"name": "notes.txt", "type": "text/plain",
                                                          "base64": "aGVsbG8="}])
        self.asset = self.fake.add_asset(self.team["id"], self.user["id"], "Prod DB", website="https://db.example",
                                         instructions="# Restore\n\nRun the script.", **seal)
        self.snapshot = os.path.join(base, "snapshot")
        shutil.copytree(self.qvl.config_dir, self.snapshot)

    def restore(self):
        shutil.rmtree(self.qvl.config_dir, ignore_errors=True)
        shutil.copytree(self.snapshot, self.qvl.config_dir)
        for n in os.listdir(self.out_dir):
            p = os.path.join(self.out_dir, n)
            shutil.rmtree(p) if os.path.isdir(p) else os.unlink(p)
        self.fake.clear_log()

    def leases(self):
        return self.fake.state()["leases"]

    def live(self, lease_id):
        rec = self.leases().get(lease_id)
        return rec is not None and not rec.get("revoked")

    def stop(self):
        self.fake.stop()


# ---- the commands ------------------------------------------------------------------------------------------

class Command:
    """argv and input of a point, what exit 0 prints, and what the state must show afterwards. One object
    serves every worker thread at once: a point's particulars live in what its methods return, never in
    the object."""
    name = None
    stdin = None

    def argv(self, w, tag):
        raise NotImplementedError

    def input(self, w, tag):
        return self.stdin

    def prepare(self, w, tag):
        """Per point, after the profile is put back: gives what check_state needs."""
        return None

    def right_output(self, w, a, ctx):
        raise NotImplementedError

    def check_state(self, w, a, ctx):
        """A fault of the state told, or None."""
        return None

    def new_files_allowed(self, w, a, ctx):
        """Files (relative to the config dir) that the point may leave beside the profile's."""
        return lambda rel: False

    def run(self, w, tag, refuse):
        ctx = self.prepare(w, tag)
        before = files_under(w.qvl.config_dir)
        a = attempt(self.argv(w, tag), w.qvl.environ(), refuse, input=self.input(w, tag), cwd=w.out_dir)
        return a, judge(self, w, a, ctx, before)


class Simple(Command):
    def __init__(self, name, argv, expect):
        self.name, self._argv, self._expect = name, argv, expect

    def argv(self, w, tag):
        return self._argv(w)

    def right_output(self, w, a, ctx):
        return self._expect(w, a)


class SecretOutput(Command):
    name = "secret-output"

    def argv(self, w, tag):
        return ["secret", "--output", os.path.join(w.out_dir, "secret.txt"), w.asset["id"]]

    def right_output(self, w, a, ctx):
        with open(os.path.join(w.out_dir, "secret.txt")) as f:
            return f.read() == SECRET

    def check_state(self, w, a, ctx):
        for n in os.listdir(w.out_dir):
            if n != "secret.txt" or a.rc != 0:
                return "file left: %s" % n
            with open(os.path.join(w.out_dir, n)) as f:
                if f.read() != SECRET:
                    return "partial output file"
        return None


class SecretExport(Command):
    name = "secret-export"

    def argv(self, w, tag):
        return ["secret", "--export", w.asset["id"]]

    def right_output(self, w, a, ctx):
        m = re.fullmatch(r"Saved (.*) \(verified\)\n", a.out)
        try:
            path = m.group(1)
            with open(path) as f:
                return f.read() == SECRET
        except (OSError, AttributeError):
            return False

    def new_files_allowed(self, w, a, ctx):
        # The directory's record comes before it, by design, and goes with the lease; the content only with
        # a success.
        return lambda rel: rel.split(os.sep)[0] == "export-dirs" or (a.rc == 0 and rel.split(os.sep)[0] == "exports")


class Unlock(Command):
    name = "unlock"
    stdin = PASSPHRASE.encode() + b"\n"

    def argv(self, w, tag):
        return ["unlock", "--passphrase-stdin"]

    def prepare(self, w, tag):
        if not getattr(w, "passphrase_identity", False):
            w.fake.add_identity(w.user["id"], passphrase=PASSPHRASE, workFactor=10)
            w.passphrase_identity = True
        os.unlink(os.path.join(w.qvl.config_dir, "lease-work.json"))
        return set(w.leases())

    def right_output(self, w, a, ctx):
        return a.out.startswith("Unlocked until ")

    def new_files_allowed(self, w, a, ctx):
        return lambda rel: rel == "lease-work.json"

    def check_state(self, w, a, ctx):
        made = [i for i, rec in w.leases().items() if i not in ctx and not rec.get("revoked")]
        try:
            with open(os.path.join(w.qvl.config_dir, "lease-work.json")) as f:
                kept = json.load(f).get("leaseId")
        except (OSError, ValueError):
            kept = None
        for i in made:
            # Told as unit tests of unlock tell it: stays valid, or could not be revoked and when it expires.
            if i != kept and not STAYS_VALID.search(a.err) and "The new lease %s could not be revoked" % i not in a.err:
                return "a live lease neither kept nor told"
        if a.rc == 0 and kept not in made:
            return "unlocked without a live lease kept"
        return None


class Lock(Command):
    name = "lock"

    def argv(self, w, tag):
        return ["lock"]

    def prepare(self, w, tag):
        return store_lease(w.fake, w.qvl, w.user, w.token)["leaseId"]

    def right_output(self, w, a, ctx):
        return a.out.startswith("Locked")

    def new_files_allowed(self, w, a, ctx):
        return lambda rel: rel == "lock-epoch-work"

    def check_state(self, w, a, ctx):
        if w.live(ctx) and not STAYS_VALID.search(a.err):
            if os.path.exists(os.path.join(w.qvl.config_dir, "lease-work.json")) and a.rc != 0:
                return None  # still locally unlocked: nothing was told as locked
            return "lease live, no warning"
        return None


class Create(Command):
    name = "create"
    stdin = b"s3cret\n"

    def argv(self, w, tag):
        return ["create", "--team", "team-one", "--name", "Sweep " + tag, "--secret-stdin"]

    def right_output(self, w, a, ctx):
        return a.out.startswith("Created Sweep ")

    def check_state(self, w, a, ctx):
        landed = any(x["name"] == ctx for x in w.fake.state()["assets"].values())
        if a.rc == 0 and not landed:
            return "told created, not at the service"
        if a.rc != 0 and landed and not MAY_HAVE.search(a.err):
            return "created at the service, untold"
        return None

    def prepare(self, w, tag):
        return "Sweep " + tag


class Edit(Command):
    name = "edit"

    def argv(self, w, tag):
        return ["edit", w.asset["id"], "--name", "Edited " + tag]

    def prepare(self, w, tag):
        return "Edited " + tag

    def right_output(self, w, a, ctx):
        return bool(a.out.strip())

    def check_state(self, w, a, ctx):
        landed = w.fake.state()["assets"][w.asset["id"]]["name"] == ctx
        if a.rc == 0 and not landed:
            return "told saved, not at the service"
        if a.rc != 0 and landed and not MAY_HAVE.search(a.err):
            return "saved at the service, untold"
        return None


class Mcp(Command):
    """One session: status, a search, an asset's guide, a reveal and a create."""
    name = "mcp"

    def argv(self, w, tag):
        return ["mcp", "--allow-reveal", "--allow-write"]

    def input(self, w, tag):
        calls = [("s", "qvl_status", {}), ("q", "search_assets", {"query": "Prod"}),
                 ("g", "get_asset", {"assetId": w.asset["id"]}), ("r", "read_secret", {"assetId": w.asset["id"]}),
                 ("c", "create_asset", {"teamId": w.team["id"], "name": "Mcp " + tag})]
        return b"".join(HANDSHAKE) + b"".join(
            line({"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {"name": n, "arguments": args}})
            for i, n, args in calls)

    def prepare(self, w, tag):
        return "Mcp " + tag

    def answers(self, a):
        out = []
        for text in a.out.splitlines():
            try:
                out.append(json.loads(text))
            except ValueError:
                out.append({"unparsed": text})
        return out

    def right_output(self, w, a, ctx):
        """Every request answered; a tool error is judged with the state (it must name memory)."""
        answers = {x.get("id"): x for x in self.answers(a)}
        reveal = answers.get("r", {}).get("result", {})
        return set(answers) == {"init", "s", "q", "g", "r", "c"} and (reveal.get("isError") or
                                                                      SECRET in json.dumps(reveal))

    def check_state(self, w, a, ctx):
        answers = self.answers(a)
        ids = [x.get("id") for x in answers]
        if any("unparsed" in x for x in answers):
            return "a line that is not JSON"
        if len(ids) != len(set(ids)):
            return "a request answered twice"
        if a.rc == 0 and set(ids) != {"init", "s", "q", "g", "r", "c"}:
            return "requests unanswered: %s" % sorted({"init", "s", "q", "g", "r", "c"} - set(ids), key=str)
        for x in answers:
            if "error" in x:
                message = x["error"].get("message", "")
            elif x["result"].get("isError"):
                message = (x["result"].get("structuredContent") or {}).get("message") or \
                    json.dumps(x["result"].get("content"))
            else:
                continue
            # A write that may have landed is told as such, with memory as its cause.
            if not told_as_shortage(message) and not (MAY_HAVE.search(message) and MEMORY.search(message)):
                return "an error not naming memory (%s: %s)" % (x.get("id"), message[:200])
        landed = any(x["name"] == ctx for x in w.fake.state()["assets"].values())
        told = next((x for x in answers if x.get("id") == "c"), None)
        if landed and (told is None or ("result" not in told or told["result"].get("isError"))
                       and not MAY_HAVE.search(json.dumps(told))):
            return "created at the service, untold"
        return None


def _listed(w, a):
    return "Prod DB" in a.out


COMMANDS = collections.OrderedDict((c.name, c) for c in [
    Simple("status", lambda w: ["status"], lambda w, a: "unlocked" in a.out),
    Simple("list", lambda w: ["list"], _listed),
    Simple("show", lambda w: ["show", w.asset["id"]], lambda w, a: "Run the script" in a.out),
    Simple("search", lambda w: ["list", "--search", "prod"], _listed),
    Simple("verify", lambda w: ["verify", w.asset["id"]], lambda w, a: bool(a.out.strip())),
    Simple("secret-raw", lambda w: ["secret", "--raw", w.asset["id"]], lambda w, a: a.out == SECRET),
    SecretOutput(),
    SecretExport(),
    Unlock(),
    Lock(),
    Create(),
    Edit(),
    Simple("doctor", lambda w: ["doctor"], lambda w, a: a.out.startswith("OK version")),
    Simple("runbook", lambda w: ["runbook"], lambda w, a: a.out.startswith("#")),
    Simple("run", lambda w: ["run", "--env", "T=" + w.asset["id"], "--", "/bin/sh", "-c", 'printf "%s" "$T"'],
           lambda w, a: a.out == SECRET),
    Mcp(),
])


def judge(command, w, a, ctx, before):
    """The outcome class of a point: "ok", "memory", or the fault."""
    if a.rc is None:
        return "hang"
    if a.rc < 0:
        return "signal %s" % signal.Signals(-a.rc).name
    fault = None
    if a.rc == 0:
        if not command.right_output(w, a, ctx):
            fault = "exit 0, wrong output"
    else:
        errors = [e for e in a.err.splitlines() if e.startswith("error:")]
        told = errors[-1] if errors else ""
        if a.rc == 1 and SHORTAGE.match(told) and not misnamed(told.split(":", 2)[1]):
            fault = None
        elif a.rc == 1 and MEMORY.search(told) and (STAYS_VALID.search(told) or MAY_HAVE.search(told)):
            # A step whose effect lives on the service, told as it stands with memory as the cause:
            # check_state judges whether that is true.
            fault = None
        elif command.name == "mcp" and a.rc == 1 and MEMORY.search(a.err.strip().splitlines()[-1]
                                                                    if a.err.strip() else ""):
            fault = None
        elif not told:
            shown = next((t for t in reversed(a.out.splitlines()) if misnamed(t)), None)
            fault = "exit %d, no error line%s" % (a.rc, ", %s text on stdout" % misnamed(shown) if shown else "")
        elif misnamed(told):
            fault = "exit %d, %s%s text" % (a.rc, "memory under a " if MEMORY.search(told) else "", misnamed(told))
        else:
            fault = "exit %d, %s" % (a.rc, "memory under another text" if MEMORY.search(told) else "memory not named")
    if fault is None:
        for text in a.err.splitlines():
            if text.startswith("hint:") and misnamed(text):
                fault = "hint: %s text" % misnamed(text)
                break
    state = command.check_state(w, a, ctx)
    after = files_under(w.qvl.config_dir)
    allowed = command.new_files_allowed(w, a, ctx)
    # Lock files stay by design (empty; a lock is held on them, not by them).
    left = sorted(p for p in after if p not in before and not allowed(p) and not (p.endswith(".lock") and not after[p]))
    faults = [f for f in (fault, state and "state: " + state, left and "file left: " + left[0]) if f]
    if faults:
        return "; ".join(faults)
    return "ok" if a.rc == 0 else "memory"


# ---- the sweep ---------------------------------------------------------------------------------------------

def points(count, stride, dense):
    """n over 1..count: every one up to `dense`, then every `stride`th, and the last."""
    ns = list(range(1, min(dense, count) + 1))
    ns += list(range(dense + stride, count + 1, stride))
    if count not in ns:
        ns.append(count)
    return ns


def sweep(name, tls=True, sample=lambda count: range(1, count + 1), jobs=4,
          findings=os.environ.get("ALLOC_SWEEP_FINDINGS")):
    """Runs the command's points, sample(count) of both modes, over `jobs` workers; gives ({mode: Counter
    of outcome classes}, [faults], the count, [(mode, n) of points whose refusal never came]). Each fault
    is appended to the file `findings` names."""
    command = COMMANDS[name]
    base = tempfile.mkdtemp(prefix="alloc-sweep-")
    workers = []
    try:
        workers = [Worker(tls, os.path.join(base, "w%d" % i)) for i in range(jobs)]
        w = workers[0]
        w.restore()
        measured = command.run(w, "count", None)
        a, outcome = measured
        assert a.rc == 0 and outcome == "ok", "%s without a refusal: %s rc=%s %r %r" % (name, outcome, a.rc,
                                                                                         a.out[-400:], a.err[-400:])
        count = a.count
        todo = [(mode, n) for n in sample(count) for mode in MODES]
        figures = {m: collections.Counter() for m in MODES}
        faults, unreached = [], []

        def one(worker, mode, n):
            worker.restore()
            return command.run(worker, "%s-%d" % (mode, n), (mode, n))

        free = list(workers)
        with concurrent.futures.ThreadPoolExecutor(len(workers)) as pool:
            pending = {}
            it = iter(todo)
            while True:
                while free:
                    nxt = next(it, None)
                    if nxt is None:
                        break
                    worker = free.pop()
                    pending[pool.submit(one, worker, *nxt)] = (worker, nxt)
                if not pending:
                    break
                done, _ = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
                for f in done:
                    worker, (mode, n) = pending.pop(f)
                    free.append(worker)
                    a, outcome = f.result()
                    if a.refused == 0:
                        unreached.append((mode, n))
                    figures[mode][outcome_class(outcome)] += 1
                    if outcome not in ("ok", "memory"):
                        fault = (name, n, mode, a.rc, a.first_line()[:240], outcome)
                        faults.append(fault)
                        if findings:
                            with open(findings, "a") as f_out:
                                f_out.write("| %s | %d | %s | %s | %s | %s | %s |\n" % (
                                    name, n, mode, a.rc, a.first_line()[:200].replace("|", "\\|"),
                                    a.error_line()[:200].replace("|", "\\|"), outcome))
        return figures, faults, count, unreached
    finally:
        for w in workers:
            w.stop()
        shutil.rmtree(base, ignore_errors=True)


def outcome_class(outcome):
    """The outcome without its particulars (file names, answers): what the figures count."""
    if outcome in ("ok", "memory"):
        return outcome
    first = re.sub(r" \(.*|(file left|requests unanswered): .*", r"\1", outcome.split("; ")[0])
    return "FAULT " + first


def summary(name, count, figures):
    parts = []
    for mode in MODES:
        total = sum(figures[mode].values())
        parts.append("%s %d: %s" % (mode, total, ", ".join("%s %d" % kv for kv in sorted(figures[mode].items()))))
    return "%-14s count %6d | %s" % (name, count, " | ".join(parts))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--stride", type=int, default=1, help="every Kth n past the dense start (1: every n)")
    ap.add_argument("--dense", type=int, default=0, help="every n up to this one")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--http", action="store_true", help="over plain HTTP instead of HTTPS")
    ap.add_argument("commands", nargs="*", help="default: every command")
    args = ap.parse_args()
    why = available()
    if why:
        print("alloc sweep skipped: " + why)
        return 0
    findings = os.environ.get("ALLOC_SWEEP_FINDINGS")
    total_faults = 0
    for name in args.commands or list(COMMANDS):
        started = time.time()
        figures, faults, count, _ = sweep(name, tls=not args.http, jobs=args.jobs, findings=findings,
                                          sample=lambda count: points(count, args.stride, args.dense))
        total_faults += len(faults)
        print(summary(name, count, figures) + "  (%.0f s)" % (time.time() - started), flush=True)
    return 1 if total_faults else 0


if __name__ == "__main__":
    sys.exit(main())
