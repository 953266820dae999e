"""The sweep of refused allocations: each row (a command with its options, in
text and with --json, or an MCP session) runs with the nth allocation
refused (mode "once") or every one from the nth on (mode "from"), by the
library tests/tools/alloc_refuse.c preloads, for n over the row's count
(measured first with nothing refused), against the fake service over
HTTPS, in the users' settings: the service at its IP literal, at a host
name the system resolver looks up, or through a proxy named by host name;
HOME set, or an `env -i` environment with QVL_CONFIG_DIR alone, or with
neither (the account's home directory).

One rule, `judge`, decides every point from what it left (an `Outcome`):
- a refusal that never came is "unreached", never a pass; a signal or a
  hang (the process group killed after HANG seconds) is a fault;
- every line of stdout and stderr is read: exit 0 prints what the row
  prints unrefused (times, ids and numbers aside) and what the row must
  print; any other exit is 1, with one error line that names memory in the
  program's words ("Out of memory: WHAT needed more memory than the system
  would give.", or a thread that could not start) and nothing else beside
  the truths it may add (a lease or token that stays valid, a write that
  may have landed), hints and stdout lines only of what the unrefused run
  printed, or with --json one error document saying the same;
- every file of the configuration directory and of the working directory
  is compared before and after (changed, missing, new): only what the row
  may change, and some only when it succeeded;
- the fake is asked what the service holds before and after (leases,
  tokens, assets, access and unlock requests): only what the row may do,
  each effect of a failed command told;
- the next command runs with no limit and must succeed.
Per-row expectations live in the table ROWS.

    /usr/bin/python3 tests/e2e/alloc_sweep.py [--stride K|--points P] [--jobs J] [--setting S]... [--text|--json-only] [ROW...]

prints per row and setting the points and how each ended (the outcome
classes); ALLOC_SWEEP_FINDINGS=FILE appends every fault to FILE."""
import argparse
import atexit
import base64
import collections
import concurrent.futures
import functools
import json
import os
import pwd
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fake"))

from conftest import QVL_BIN, sanitized  # noqa: E402
import named_host  # noqa: E402

SHIM = os.path.join(os.path.dirname(os.path.abspath(QVL_BIN)), "alloc_refuse.so")
MODES = ("from", "once")
# Seconds after which a point is hung: its process group is killed. Every point ends in a second or two (the
# browser approvals poll once a second), also on a loaded machine.
HANG = float(os.environ.get("ALLOC_SWEEP_HANG", "30"))
SECRET = "hunter2-sweep"
PASSPHRASE = "sweep passphrase"
ATTACHMENT = b"hello"
# The recovery guide links an internationalised host; the website is one.
GUIDE = "# Restore\n\nRun the script; see [the runbook](https://b\u00fccher.example/restore).\n"
WEBSITE = "https://m\u00fcnchen.example"
SUCCESSOR = {"role": "successor", "canView": False, "isRecipient": False}
PASSES = ("ok", "memory")
# The tag of the measured run; a point's is "Zq" + f or o + its n: words that no output holds otherwise.
REFERENCE_TAG = "Zqref"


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


# ---- where a point runs: the setting ---------------------------------------------------------------------

class Setting:
    """The service's origin ("ip": https://127.0.0.1:PORT; "name": https://service.quorvel.test:PORT; "proxy":
    the IP literal through https_proxy=http://proxy.quorvel.test:PORT) and the environment ("home": HOME set;
    "config-dir": only QVL_CONFIG_DIR; "bare": neither, so the account's home directory, which a mount
    namespace puts at the worker's)."""

    def __init__(self, origin, home):
        self.origin, self.home = origin, home
        self.name = "%s/%s" % (origin, home)

    def namespaced(self):
        return self.origin != "ip" or self.home == "bare"

    def server(self, fake):
        return named_host.origin(fake.url) if self.origin == "name" else fake.url

    def env(self, w):
        # The system's trust store, as the fake's CA stands in it: OpenSSL's default file.
        env = dict(w.fake.trust_env())
        if self.home == "home":
            env.update(HOME=w.home, PATH=os.environ.get("PATH", "/usr/bin:/bin"))
        elif self.home == "config-dir":
            env["QVL_CONFIG_DIR"] = w.config
        if self.origin == "proxy":
            env["https_proxy"] = "http://%s:%d" % (named_host.PROXY_NAME, w.fake.proxy_port)
        return env

    def argv(self, w, argv, preload):
        """The command line of a point: qvl, in a mount namespace of its own when the setting needs one
        (the preload's variables then set by env(1) inside, so that only qvl loads the library)."""
        if not self.namespaced():
            return argv, preload
        binds = []
        if self.origin != "ip":
            binds.append((w.hosts, "/etc/hosts"))
        if self.home == "bare":
            binds.append((w.home, pwd.getpwuid(os.getuid()).pw_dir))
        script = " && ".join('mount --bind "$%d" "$%d"' % (2 * i, 2 * i + 1) for i in range(len(binds)))
        places = [p for pair in binds for p in pair]
        inner = ["env"] + ["%s=%s" % kv for kv in preload.items()] + argv
        return ["unshare", "-m", "--", "sh", "-c", script + ' && shift %d && exec "$@"' % (len(places) - 1),
                *places, *inner], {}


SETTINGS = collections.OrderedDict((s.name, s) for s in [
    Setting("ip", "home"), Setting("name", "home"), Setting("proxy", "home"), Setting("ip", "config-dir"),
    Setting("ip", "bare")])


def setting_unavailable(setting):
    if setting.namespaced() and not named_host.available():
        return "a private /etc/hosts or home directory needs root and mount namespaces"
    return None


# ---- the worker: a fake service and what a point starts from ------------------------------------------------

class At:
    """The fake as the service at `url`, for the lease helpers: the worker's user, token, team and identity."""

    def __init__(self, fake, url, signed, identity):
        self.fake, self.url, self.signed, self.identity = fake, url, signed, identity

    def __getattr__(self, name):
        return getattr(self.fake, name)

    def signed_in(self, scope="read"):
        return self.signed

    def add_identity(self, user_id, **extra):
        return self.identity


class Worker:
    """One fake service holding a signed-in user (write scope) with a passphrase identity, a team vault key,
    an asset of theirs with a secret, an attachment and a guide that links an internationalised host, and
    two assets of another user of which they are a Successor (one with a pending DNS request, verified); a
    home directory whose configuration directory holds that profile, unlocked, for each origin; a working
    directory. Every point starts from the same: the files are put back and the fake rolls back."""

    def __init__(self, base):
        from fake_client import FakeService
        from lease_setup import api_post, sign_in, store_lease
        self.base = base
        self.fake = FakeService(tls=True)
        self.home = os.path.join(base, "home")
        self.config = os.path.join(self.home, ".config", "quorvelia")
        self.cwd = os.path.join(base, "cwd")
        os.makedirs(self.cwd)
        self.hosts = named_host.hosts_file(base)
        fake = self.fake
        fake.settings(device_interval=0, unlock_interval=0)  # qvl polls once a second at most
        self.user, self.token, self.team = signed = fake.signed_in(scope="write")
        identity = fake.add_identity(self.user["id"], passphrase=PASSPHRASE, workFactor=10)
        self.keyring = fake.add_keyring(self.team["id"], "Break glass")
        seal = fake.seal([identity["publicKey"]], SECRET, [{"name": "notes.txt", "type": "text/plain",
                                                            "base64": base64.b64encode(ATTACHMENT).decode()}])
        self.asset = fake.add_asset(self.team["id"], self.user["id"], "Prod DB", website=WEBSITE, instructions=GUIDE,
                                    **seal)
        bob = fake.add_user(email="bob@example.com", name="Bob")
        self.vendor = fake.add_asset(self.team["id"], bob["id"], "Vendor key",
                                     viewerAccess={self.user["id"]: SUCCESSOR})
        self.backup = fake.add_asset(self.team["id"], bob["id"], "Backup key",
                                     viewerAccess={self.user["id"]: SUCCESSOR})
        self.dns = api_post(fake, self.token, "teams/%s/assets/%s/access-requests" % (self.team["id"],
                                                                                     self.vendor["id"]),
                            {"requestType": "dns_verification", "dnsDomain": "example.com"})["accessRequest"]
        fake.set_dns_result(self.dns["id"], {"success": True})
        self.snapshots, self.leases = {}, {}
        for server in (fake.url, named_host.origin(fake.url)):
            at = At(fake, server, signed, identity)
            holder = type("Holder", (), {"config_dir": self.config})()
            shutil.rmtree(self.config, ignore_errors=True)
            sign_in(at, holder, scope="write")
            # As long as the service grants: a row's points may take longer than the default 10 min.
            self.leases[server] = store_lease(at, holder, self.user, self.token, ttl=28800)["leaseId"]
            self.snapshots[server] = os.path.join(base, "snapshot-%d" % len(self.snapshots))
            shutil.copytree(self.config, self.snapshots[server])
        fake.checkpoint()

    def restore(self, setting):
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.copytree(self.snapshots[setting.server(self.fake)], self.config)
        for n in os.listdir(self.cwd):
            p = os.path.join(self.cwd, n)
            shutil.rmtree(p) if os.path.isdir(p) and not os.path.islink(p) else os.unlink(p)
        self.fake.rollback()
        self.fake.clear_log()

    def ctx(self, setting, tag):
        """What the rows and the judge need to know of this worker and point."""
        server = setting.server(self.fake)
        return {"asset": self.asset["id"], "vendor": self.vendor["id"], "backup": self.backup["id"],
                "team": self.team["id"], "user": self.user["id"], "dns": self.dns["id"], "tag": tag,
                "lease": self.leases[server], "server": server, "keyring": self.keyring["id"],
                "literals": [os.path.dirname(self.base), pwd.getpwuid(os.getuid()).pw_dir]}

    def stop(self):
        self.fake.stop()


_pool = []
_pool_lock = threading.Lock()


def workers(jobs):
    """`jobs` workers, made once for the process and stopped at its exit."""
    with _pool_lock:
        if not _pool:
            atexit.register(lambda: [w.stop() for w in _pool] and shutil.rmtree(_base[0], ignore_errors=True))
            _base.append(tempfile.mkdtemp(prefix="alloc-sweep-"))
        while len(_pool) < jobs:
            _pool.append(Worker(os.path.join(_base[0], "w%d" % len(_pool))))
        return _pool[:jobs]


_base = []


# ---- running qvl ---------------------------------------------------------------------------------------------

class Run:
    """A run's exit code (None: hung), output, and the library's figures: allocations counted, refused, host
    names looked up, the count when the first look-up began and when the first thread's creation began."""

    def __init__(self, rc, out, err, count=0, refused=0, lookups=0, lookup_at=0, thread_at=0):
        self.rc, self.out, self.err, self.count, self.refused = rc, out, err, count, refused
        self.lookups, self.lookup_at, self.thread_at = lookups, lookup_at, thread_at


def approve(w, text, done):
    """What the user does in the web app while qvl waits: approves the sign-in whose code, or the unlock
    whose link, qvl printed."""
    for code in re.findall(r"/cli/device\?code=([A-Z0-9-]+)", text):
        if code not in done:
            done.add(code)
            w.fake.approve_device(w.user["id"], user_code=code, scope="write")
    for rid, key in re.findall(r"/cli/unlock/([A-Za-z0-9]{22})#key=(age1[a-z0-9]+)", text):
        if rid not in done:
            done.add(rid)
            w.fake.approve_unlock(key, request_id=rid)


def run_qvl(w, setting, argv, stdin=None, refuse=None, preload=True):
    """qvl ARGV at the setting, in the working directory, with the library preloaded (refusing `refuse`,
    (mode, n), or nothing); what the user approves is approved as it is printed. rc is None for a hang."""
    fd, count_file = tempfile.mkstemp(prefix="alloc-count-")
    os.close(fd)
    extra = {}
    if preload:
        extra = {"LD_PRELOAD": SHIM, "ALLOC_COUNT_FILE": count_file}
        if refuse:
            extra["ALLOC_REFUSE"] = "%s:%d" % refuse
    cmd, env_extra = setting.argv(w, [QVL_BIN, *argv], extra)
    env = dict(setting.env(w), **env_extra)
    try:
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=w.cwd,
                                start_new_session=True)
        out, err, done = [], [], set()

        def read(pipe, into, watch):
            for chunk in iter(lambda: os.read(pipe.fileno(), 65536), b""):
                into.append(chunk)
                if watch:
                    try:
                        approve(w, b"".join(into).decode("utf-8", "replace"), done)
                    except Exception:  # noqa: BLE001 - a refused qvl may print a link the fake no longer knows
                        pass

        readers = [threading.Thread(target=read, args=(proc.stdout, out, False), daemon=True),
                   threading.Thread(target=read, args=(proc.stderr, err, True), daemon=True)]
        for t in readers:
            t.start()
        if stdin is not None:
            try:
                proc.stdin.write(stdin)
                proc.stdin.close()
            except BrokenPipeError:
                pass  # qvl ended before it read its input: judged as it ended
        try:
            rc = proc.wait(timeout=HANG)
        except subprocess.TimeoutExpired:
            rc = None
        # The whole group: what qvl started goes with it, and holds no pipe open.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if rc is None:
            proc.wait()
        for t in readers:
            t.join(timeout=10)
        proc.stdout.close()
        proc.stderr.close()
        with open(count_file, "rb") as f:
            data = f.read()
        figures = struct.unpack("<QQQQQ", data[:40]) if len(data) >= 40 else (0, 0, 0, 0, 0)
    finally:
        os.unlink(count_file)
    return Run(rc, b"".join(out).decode("utf-8", "replace"), b"".join(err).decode("utf-8", "replace"), *figures)


def files_under(root):
    """{relative path: (mode, bytes)} of every file below root, and {path: (mode, None)} of its directories."""
    found = {}
    for d, dirs, names in os.walk(root):
        for n in dirs:
            p = os.path.join(d, n)
            found[os.path.relpath(p, root) + "/"] = (os.lstat(p).st_mode, None)
        for n in names:
            p = os.path.join(d, n)
            st = os.lstat(p)
            if os.path.islink(p):
                found[os.path.relpath(p, root)] = (st.st_mode, os.readlink(p).encode())
                continue
            with open(p, "rb") as f:
                found[os.path.relpath(p, root)] = (st.st_mode, f.read())
    return found


# ---- what a point left: the record the judge reads ----------------------------------------------------------

class Outcome:
    """Everything the judge reads of a point. `refuse` is (mode, n) or None (the measured run); `files` maps
    "config" and "cwd" to (before, after) of files_under; `service` is (before, after) of the fake's state;
    `next` is the Run of the next command; `reference` the measured run's (out, err); `ctx` the worker's ids
    and the point's tag."""

    def __init__(self, row, json_mode, refuse, run, files, service, next_run, reference, ctx):
        self.row, self.json, self.refuse = row, json_mode, refuse
        self.rc, self.out, self.err = run.rc, run.out, run.err
        self.count, self.refused, self.lookups, self.lookup_at = run.count, run.refused, run.lookups, run.lookup_at
        self.files, self.service, self.next, self.reference, self.ctx = files, service, next_run, reference, ctx

    @staticmethod
    def of_text(o, out):
        """An outcome like o whose stdout is `out` (for reading the reference's answers alike)."""
        other = Outcome.__new__(Outcome)
        other.__dict__.update(o.__dict__, out=out)
        return other

    def doc(self):
        """stdout as one JSON document, or None."""
        try:
            return json.loads(self.out)
        except ValueError:
            return None

    def after(self, area, path):
        """The bytes of a file after the point, or None."""
        v = self.files[area][1].get(path)
        return v[1] if v else None

    def before(self, area, path):
        v = self.files[area][0].get(path)
        return v[1] if v else None

    def told(self):
        """Everything the point said."""
        return self.out + "\n" + self.err


# ---- the texts -------------------------------------------------------------------------------------------

# The program's words for a shortage: an error's message, whole (a truth or a hint may follow it).
SHORTAGE = re.compile(r"(Out of memory: (?P<what>[^.]+(\.[^ .][^.]*)*) needed more memory than the system would "
                      r"give\.|Cannot start a thread: [^.;()]+(\([^()]*\))?\.?|Cannot watch for interrupts: [^.;]+\.?"
                      r"|Cannot start the async runtime: [^.;]+\.?"
                      # A transfer's own words, as the cause of a failed step: "(out of memory: ...)", or a
                      # write's answer, applied, that memory left unread.
                      r"|out of memory: [^()]+(?=\))"
                      r"|the server answered (HTTP \d+ )?but its response could not be read: out of memory(?=\))"
                      # A revocation's cause, when memory ran out before or in it: "(out of memory)".
                      r"|(?<=\()out of memory(?=\)))")
# What a shortage is never told as, nor what needed the memory named as (the first that matches is the class).
MISNAMED = [("CA", re.compile(r"certificate|\bCA\b|\bSSL\b|x509|verify failed", re.I)),
            ("timeout", re.compile(r"timed out|time ?limit|timeout", re.I)),
            ("network", re.compile(r"Cannot reach|unreachable|could not connect|connection (refused|reset|failed)|transfer "
                                   r"failed|request failed|could not resolve|no route", re.I)),
            ("login", re.compile(r"qvl login|log ?in again|not logged in|sign(ed)?[ -]in (again|required)"
                                 r"|token (is )?(invalid|expired)", re.I)),
            ("lease", re.compile(r"unlock again|qvl unlock|lease (has )?expired|lease was revoked|expired or was "
                                 r"revoked|does not match|different (user|lease|identity)", re.I)),
            ("lock", re.compile(r"\bis locked|vault is locked|already locked", re.I)),
            ("cryptography", re.compile(r"cryptography failure|decrypt(ion)? failed|integrity|commitment|could not "
                                        r"be decrypted|wrong passphrase|passphrase (is )?(wrong|incorrect)", re.I)),
            ("access", re.compile(r"not found|no asset|access denied|forbidden|denied|permission|cannot view", re.I)),
            ("server", re.compile(r"server (error|returned|answered)|HTTP \d|invalid (answer|response|JSON)", re.I)),
            ("usage", re.compile(r"\busage\b|unknown option|invalid value|is required\b", re.I)),
            # A cause left unnamed is never a shortage told.
            ("unnamed", re.compile(r"unknown error|internal error(?!: not enough memory)", re.I))]
# What a failed command may add to its shortage: an effect on the service, told as it stands. Each is checked
# against what the service holds by the row's service rule.
TRUTHS = [re.compile(p, re.I) for p in [
    # Whose effect: a lease, key lease or token not revoked (its cause, in parentheses, is judged apart).
    r"\b(the|a) (new |previous |approved )?(lease|keyring lease|team vault key lease|CLI token)\b( \(id [^()]*\))?[^.;()]*?"
    r"\b(could not be revoked|may not have been revoked|could not revoke it)\b( on the server)?",
    r"\bthe previous CLI token of this profile \(id [^()]*\) could not be revoked\b",
    r"\bthe server could not revoke (the lease|it)\b",
    r"\b(a|the) lease this (lock|unlock) (deleted locally|replaced) may not have been revoked on the server\b",
    r"\bthe lease was deleted locally but\b",
    r"\bno local copy of it exists, and it expires at \S+",
    r"\bThe unlock was saved locally before memory ran out: the lease \S+ stays valid until \S+( Run `qvl lock` to "
    r"end it\.)?",
    r"\bThe login was saved locally before memory ran out: the new CLI token \S+ stays valid until \S+",
    r"\bA new CLI token may have been issued before memory ran out\b",
    r"\bThe new CLI token was revoked; the login was not saved\.",
    # How long it stays valid, and what the user may do about it.
    r"\b(it )?(stays|remains?|may remain|may still be) valid\b( (on the server|there))?( until (it expires|\S+))?"
    r"(, and that they can revoke the CLI token in Account Security)?\.?",
    r"\btell the user\b",
    r"\ba lease it made\b",
    r"\bIf this device may be compromised, revoke the CLI token in Account Security\.",
    r"\b[Rr]evoke it (in|under) Account Security[^.]*\.",
    # A write that may have landed.
    r"\bthe (server|service) may (or may not )?have applied it\.?",
    r"\b(the lease request )?may have reached the server before memory ran out\b",
    r"\b(The asset was created|The change was applied) on the server before memory ran out\b",
    r"\blist the team's assets before creating it again\b[^.]*\.",
    r"\bshow the asset before editing it again\.",
    r"\bThe access request (was|may have been) made on the server( before memory ran out)?\b",
    r"\b(see it with|call) (`qvl access list`|list_access_requests) before requesting again\.",
]]
# A failed command that tells its effect was kept: a lease saved, which stays valid.
SAVED = re.compile(r"The (unlock|login) was saved locally before memory ran out: the (lease|new CLI token) (\S+) "
                   r"stays valid")
STAYS_VALID = re.compile(r"stays valid|remains? valid|could not be revoked|may not have been revoked", re.I)
# A failed command that tells its write landed: the service must hold it.
LANDED = re.compile(r"(was created|was applied|was made) on the server before memory ran out", re.I)
MAY_HAVE = re.compile(r"may (or may not )?have|" + LANDED.pattern, re.I)
ISO = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z")


def misnamed(text):
    return next((name for name, pattern in MISNAMED if pattern.search(text)), None)


def without_truths(text):
    for t in TRUTHS:
        text = t.sub(" ", text)
    return text


def shortage_fault(message):
    """Why an error message does not tell a shortage in the program's words, or None: it names memory (or a
    thread) as its cause, what needed the memory is named without blaming anything else, and the rest is
    only truths about the service."""
    m = SHORTAGE.search(message)
    if not m:
        kind = misnamed(message)
        return "%s text" % kind if kind else "memory not named"
    before, what, rest = message[:m.start()], m.group("what") or "", message[m.end():]
    kind = misnamed(without_truths(before))
    if kind:
        return "memory under a %s text" % kind
    if before.rstrip().endswith("("):
        if not rest.startswith(")"):
            return "memory under another text"
        rest = rest[1:]
    # A later step's own shortage, told the same way beside its truth ("... could not be revoked (Out of memory:
    # ...); it stays valid ..."), is one more.
    rest = re.sub(r"\((?:%s)\)" % SHORTAGE.pattern, " ", rest)
    kind = misnamed(what) or misnamed(without_truths(rest))
    if kind:
        return "memory under a %s text" % kind
    if without_truths(rest).strip(" .;:,\""):
        return "more than memory: %r" % rest.strip()[:80]
    return None


def masked(text, ctx):
    """A text without what differs from run to run and worker to worker: paths of the worker, the point's tag,
    times, ids, keys and numbers."""
    for literal in sorted(ctx.get("literals", []), key=len, reverse=True):
        text = text.replace(literal, "<dir>")
    if ctx.get("tag"):
        text = text.replace(ctx["tag"], "<tag>")
    text = ISO.sub("<time>", text)
    text = re.sub(r"\b[A-Z0-9]{4}-[A-Z0-9]{4}\b", "<code>", text)
    text = re.sub(r"\b[a-z]+_[0-9a-f]{16}\b", "<id>", text)
    text = re.sub(r"[A-Za-z0-9_+/=-]{22,}", "<key>", text)
    text = re.sub(r"[0-9a-f]{16}", "<hex>", text)
    return re.sub(r"\d+", "#", text)


def leaves(value, ctx):
    """The strings of a JSON value (keys with their values), masked; a tool result's text content, which
    repeats its structured content, is left out."""
    if isinstance(value, dict) and "structuredContent" in value:
        value = {k: v for k, v in value.items() if k != "content"}
    if isinstance(value, dict):
        return [x for k, v in value.items() for x in ([k + ": " + masked(json.dumps(v), ctx)]
                                                       if not isinstance(v, (dict, list)) else leaves(v, ctx))]
    if isinstance(value, list):
        return [x for v in value for x in leaves(v, ctx)]
    return [masked(json.dumps(value), ctx)]


def lines(text):
    return [t for t in text.splitlines() if t.strip()]


# ---- the service --------------------------------------------------------------------------------------------

TABLES = ("leases", "ringLeases", "tokens", "assets", "accessRequests", "unlockRequests", "devices")


def service_changes(before, after, ignore=("reveals",)):
    """{table: {"new": [ids], "gone": [ids], "changed": [ids]}} of the tables that changed; a record's fields
    in `ignore` are not compared (an asset's audited reads)."""
    out = {}
    for table in TABLES:
        b, a = before.get(table, {}), after.get(table, {})
        strip = lambda r: {k: v for k, v in r.items() if k not in ignore} if isinstance(r, dict) else r  # noqa
        d = {"new": sorted(set(a) - set(b)), "gone": sorted(set(b) - set(a)),
             "changed": sorted(k for k in set(a) & set(b) if strip(a[k]) != strip(b[k]))}
        if any(d.values()):
            out[table] = d
    return out


def live(record):
    return not record.get("revoked")


def new_live(o, table):
    before, after = o.service
    return [k for k, r in after.get(table, {}).items() if k not in before.get(table, {}) and live(r)]


def assets_named(o, name, when=1):
    return [a for a in o.service[when].get("assets", {}).values() if a.get("name") == name]


# ---- the rows ---------------------------------------------------------------------------------------------

class Row:
    """A command with its options, or an MCP session. argv(ctx) is its command line (without --json); stdin its
    input; put: files to put in the working directory ("cwd/NAME") or configuration directory ("config/NAME")
    before it, None to remove one. must(o): what exit 0 must print or have done (None or a fault). files:
    (area, path pattern, "ok" | "any") that it may change, new or missing (only when it succeeded, or
    whatever the end). service(o, changes): what it may do at the service (None or a fault); by default
    nothing but audited reads when `reveals`. next: the next command's argv(ctx) and its check(o, run)
    (None or a fault); by default the row again, which must print what it printed. mcp: the session's calls.
    partial: lines a failure may print beside the unrefused run's (what it did before the shortage);
    json_failure(doc): the messages of a --json document other than an error's that tells a failure (each
    judged as an error's), or None when it must not."""

    def __init__(self, name, argv, stdin=None, put=None, must=None, files=(), service=None, reveals=False,
                 next=None, json=True, mcp=None, partial=(), json_failure=None):
        self.name, self._argv, self.stdin, self.put = name, argv, stdin, put or {}
        self.partial, self.json_failure = [re.compile(p) for p in partial], json_failure
        self._must, self.files, self._service, self.reveals = must, list(files), service, reveals
        self._next, self.json, self.mcp = next, json, mcp

    def argv(self, ctx, json_mode=False):
        return (["--json"] if json_mode else []) + self._argv(ctx)

    def must(self, o):
        return self._must(o) if self._must else None

    def service(self, o, changes):
        if self._service:
            return self._service(o, changes)
        if changes:
            return "the service changed: %s" % ", ".join("%s %s" % (t, ",".join(k for k, v in d.items() if v))
                                                           for t, d in sorted(changes.items()))
        return None

    def next_argv(self, ctx, json_mode):
        if self._next:
            return self._next[0](ctx)
        return self.argv(dict(ctx, tag=ctx["tag"] + "n"), json_mode)

    def next_check(self, o):
        n = o.next
        if n is None:
            return None
        if n.rc != 0:
            return "exit %s: %s" % (n.rc, (lines(n.err) or lines(n.out) or [""])[-1][:160])
        if self._next:
            return self._next[1](o, n)
        ctx = dict(o.ctx, tag=o.ctx["tag"] + "n")
        ref = dict(o.ctx, tag=o.ctx.get("reference_tag", o.ctx["tag"]))
        if masked(n.out, ctx) != masked(o.reference[0], ref):
            return "printed %r" % n.out[-160:]
        return None


def _doc_or_text(o, text_check, doc_check):
    """A must for text and --json alike."""
    if o.json:
        d = o.doc()
        return doc_check(d) if d is not None else "stdout is not one JSON document"
    return text_check(o.out)


def says(pattern, key_check=None):
    """A must: stdout matches `pattern` (text), or the document satisfies key_check (--json)."""
    rx = re.compile(pattern, re.S)

    def must(o):
        def doc_check(d):
            try:
                return None if key_check is None or key_check(d, o.ctx) else "the document says otherwise"
            except (KeyError, TypeError, IndexError):
                return "the document lacks what it must hold"
        return _doc_or_text(o, lambda out: None if rx.search(out) else "does not say %r" % pattern, doc_check)
    return must


def cwd_file(name, content, also=None):
    """A must: the working directory holds `name` with `content`; `also` a further must."""
    def must(o):
        got = o.after("cwd", name)
        if got != content:
            return "%s holds %r" % (name, got[:40] if got else got)
        return also(o) if also else None
    return must


def both(*musts):
    def must(o):
        return next((f for f in (m(o) for m in musts) if f), None)
    return must


def kept_or_told(o):
    """A file rule: changed when the command succeeded, or when its failure tells that what it saved stays."""
    return o.rc == 0 or bool(SAVED.search(o.told()))


def report_errors(doc):
    """The errors of an incomplete lock or logout report (its --json document, which tells a failure with exit
    1): every "...Error" member, or None when it names none."""
    found = [v for k, v in doc.items() if k.endswith("Error") and isinstance(v, str)]
    found += [v for sub in doc.values() if isinstance(sub, dict)
              for k, v in sub.items() if k.endswith("Error") and isinstance(v, str)]
    return found if found and doc.get("complete") is False else None


def lease_file(o):
    try:
        return json.loads(o.after("config", "lease-work.json") or b"null")
    except ValueError:
        return None


# The service rules of the rows whose effect lives on the service.

# A new lease told as not revoked, by its id.
NOT_REVOKED = re.compile(r"\bThe new (?:keyring )?lease (\S+) could not be revoked\b")


def unlock_service(table, kept):
    """A new live lease (of `table`) is the one the profile keeps when unlock succeeded, and is told when it
    failed (the lease file kept the old state: the file rule); one told as not revoked is a lease the point
    made, live on the service."""
    def rule(o, changes):
        made = new_live(o, table)
        for told in NOT_REVOKED.findall(o.told()):
            if told not in made:
                rec = o.service[1].get(table, {}).get(told)
                return "the new lease %s told not revoked, %s" % (
                    told, "not one it made" if rec is None or told in o.service[0].get(table, {}) else "revoked")
        if o.rc == 0:
            held = kept(o)
            if len(made) != 1 or held not in made:
                return "unlocked with %d new live leases, %s kept" % (len(made), held)
        elif made and not STAYS_VALID.search(o.told()) and not MAY_HAVE.search(o.told()):
            return "a new live lease, untold"
        return unexpected(changes, {"leases": ("new", "changed"), "ringLeases": ("new", "changed"),
                                    "unlockRequests": ("new", "changed")})
    return rule


def unexpected(changes, allowed):
    """A fault naming the changes not in allowed ({table: kinds}), or None."""
    extra = ["%s %s" % (t, kind) for t, d in sorted(changes.items()) for kind, ids in d.items()
             if ids and kind not in allowed.get(t, ())]
    return "the service changed: " + ", ".join(extra) if extra else None


def lock_service(o, changes):
    lease = o.ctx["lease"]
    rec = o.service[1].get("leases", {}).get(lease)
    if o.rc == 0 and rec and live(rec):
        return "told locked, the lease still live"
    if o.rc != 0 and rec and live(rec) and o.after("config", "lease-work.json") is None \
            and not STAYS_VALID.search(o.told()) and not (o.json and (o.doc() or {}).get("serverRevoked") is False):
        return "the lease deleted locally, live on the service, untold"
    return unexpected(changes, {"leases": ("changed",), "ringLeases": ("changed",)})


def token_of(o, when=0):
    return next((t for t in o.service[when].get("tokens", {}).values() if t.get("id") and t.get("name") == "test"),
                None)


def logout_service(o, changes):
    tok = token_of(o, 1)
    if o.rc == 0 and tok and live(tok):
        return "told logged out, the token still live"
    if o.rc != 0 and tok and live(tok) and b'"token"' not in (o.after("config", "config.json") or b"") \
            and not STAYS_VALID.search(o.told()) and not (o.json and (o.doc() or {}).get("tokenRevoked") is False):
        return "the token forgotten locally, live on the service, untold"
    return unexpected(changes, {"tokens": ("changed",), "leases": ("changed",), "ringLeases": ("changed",)})


def login_service(o, changes):
    made = new_live(o, "tokens")
    if o.rc == 0 and len(made) != 1:
        return "logged in with %d new live tokens" % len(made)
    if o.rc != 0 and made and not STAYS_VALID.search(o.told()) and not MAY_HAVE.search(o.told()):
        return "a new live token, untold"
    # Signing in again revokes the token it replaces and the lease made with it.
    return unexpected(changes, {"tokens": ("new", "changed"), "devices": ("new", "changed"), "leases": ("changed",)})


def write_service(name_of, allowed=None):
    """A create (or an access request): what it made is one when it succeeded, none or one (told) when it
    failed, never two; one when told made before memory ran out."""
    def rule(o, changes):
        made = name_of(o)
        if o.rc == 0 and len(made) != 1:
            return "told done, %d made at the service" % len(made)
        if o.rc != 0 and LANDED.search(o.told()) and len(made) != 1:
            return "told made before memory ran out, %d made at the service" % len(made)
        if o.rc != 0 and made and not MAY_HAVE.search(o.told()):
            return "made at the service, untold"
        if len(made) > 1:
            return "made %d times" % len(made)
        return unexpected(changes, allowed or {"assets": ("new",)})
    return rule


# An access request is made, and the asset's viewer access shows it pending.
ACCESS_CHANGES = {"accessRequests": ("new",), "assets": ("changed",)}


def edit_service(field, value_of):
    def rule(o, changes):
        before = o.service[0]["assets"][o.ctx["asset"]]
        after = o.service[1]["assets"][o.ctx["asset"]]
        applied = after.get(field) == value_of(o.ctx) if field else after != before
        if o.rc == 0 and not applied:
            return "told saved, not at the service"
        if o.rc != 0 and after.get("version") != before.get("version") and not MAY_HAVE.search(o.told()):
            return "saved at the service, untold"
        return unexpected(changes, {"assets": ("changed",)})
    return rule


def new_requests(asset_key):
    return lambda o: [k for k in new_live(o, "accessRequests")
                      if o.service[1]["accessRequests"][k].get("assetId") == o.ctx[asset_key]]


# An export's directory and its record come before it, by design, and go with the lease (empty); the content
# only with a success.
EXPORTS = [("config", r"export-dirs/(.*)?", "any"), ("config", r"exports/(lease_\w+/)?", "any"),
           ("config", r"exports/lease_\w+/[^/]+", "ok")]

ROWS_LIST = [
    Row("version", lambda c: ["--version"], must=says(r"^qvl \d+\.\d+"), json=False),
    # The server's line lacks its API version when the version check ran short before the end.
    Row("status", lambda c: ["status"], partial=[r"Server: \S+"],
        must=says(r"Vault: unlocked", lambda d, c: d["lease"]["state"] == "unlocked" and d["tokenValid"] is True)),
    Row("status --profile", lambda c: ["--profile", "work", "status"], must=says(r"profile: work")),
    Row("teams", lambda c: ["teams"], must=says(r"Team One  slug=team-one", lambda d, c: d[0]["id"] == c["team"])),
    Row("list", lambda c: ["list"], must=says(r"Team One/Prod DB.*Vendor key.*Backup key",
                                              lambda d, c: len(d) == 3)),
    Row("list --team --search", lambda c: ["list", "--team", "team-one", "--search", "runbook"],
        must=says(r"Team One/Prod DB", lambda d, c: [a["id"] for a in d] == [c["asset"]])),
    Row("show", lambda c: ["show", c["asset"]], must=says("b\u00fccher\\.example/restore",
                                                          lambda d, c: "b\u00fccher.example" in json.dumps(
                                                              d, ensure_ascii=False))),
    Row("verify", lambda c: ["verify", "team-one/Prod DB"], reveals=True,
        must=says(r"^Content commitment verified; no plaintext was printed\.\n$", lambda d, c: d["verified"] is True)),
    Row("secret --raw", lambda c: ["secret", "--raw", c["asset"]], reveals=True,
        must=says("^%s$" % SECRET, lambda d, c: d["secret"] == SECRET)),
    Row("secret -o", lambda c: ["secret", "-o", "secret.txt", c["asset"]], reveals=True,
        must=cwd_file("secret.txt", SECRET.encode()), files=[("cwd", r"secret\.txt", "ok")],
        next=(lambda c: ["secret", "-o", "secret.txt", "--force", c["asset"]],
              lambda o, n: None)),
    Row("secret -o --force", lambda c: ["secret", "-o", "secret.txt", "--force", c["asset"]], reveals=True,
        put={"cwd/secret.txt": b"old"}, must=cwd_file("secret.txt", SECRET.encode()),
        files=[("cwd", r"secret\.txt", "ok")]),
    Row("secret --export", lambda c: ["secret", "--export", c["asset"]], reveals=True,
        must=says(r"^Saved .* \(verified\)\n$"),
        files=EXPORTS),
    Row("attachment list", lambda c: ["attachment", "list", c["asset"]],
        must=says(r"1\. notes\.txt", lambda d, c: d[0]["name"] == "notes.txt")),
    Row("attachment get", lambda c: ["attachment", "get", c["asset"], "notes.txt"], reveals=True,
        must=cwd_file("notes.txt", ATTACHMENT), files=[("cwd", r"notes\.txt", "ok")],
        next=(lambda c: ["attachment", "get", c["asset"], "notes.txt", "--force"], lambda o, n: None)),
    Row("attachment get -o - ", lambda c: ["attachment", "get", c["asset"], "1", "-o", "-"], reveals=True,
        must=lambda o: None if o.out.encode() == ATTACHMENT or o.json else "printed %r" % o.out[:40], json=False),
    Row("attachment get --force", lambda c: ["attachment", "get", c["asset"], "notes.txt", "-o", "got.txt",
                                             "--force"],
        put={"cwd/got.txt": b"old"}, reveals=True, must=cwd_file("got.txt", ATTACHMENT),
        files=[("cwd", r"got\.txt", "ok")]),
    Row("attachment get --export", lambda c: ["attachment", "get", c["asset"], "notes.txt", "--export"],
        reveals=True, files=EXPORTS),
    Row("access list", lambda c: ["access", "list"], must=says(r"Vendor key", lambda d, c: d[0]["id"] == c["dns"])),
    Row("access list --status", lambda c: ["access", "list", "--status", "pending"],
        must=says(r"Vendor key", lambda d, c: d[0]["id"] == c["dns"])),
    Row("access verify-dns", lambda c: ["access", "verify-dns", "team-one/Vendor key"],
        must=says(r"^DNS verified\n$", lambda d, c: d["verified"] is True)),
    Row("access request", lambda c: ["access", "request", c["backup"]], must=says(r"Backup key"),
        service=write_service(new_requests("backup"), ACCESS_CHANGES),
        next=(lambda c: ["access", "request", c["backup"]], lambda o, n: None)),
    Row("access request --type time-delay", lambda c: ["access", "request", c["backup"], "--type", "time-delay",
                                                       "--business-hours"],
        must=says(r"Backup key"), service=write_service(new_requests("backup"), ACCESS_CHANGES),
        next=(lambda c: ["access", "request", c["backup"]], lambda o, n: None)),
    Row("access request --type dns", lambda c: ["access", "request", c["backup"], "--type", "dns", "--domain",
                                                "example.org"],
        must=says(r"Backup key"), service=write_service(new_requests("backup"), ACCESS_CHANGES),
        next=(lambda c: ["access", "request", c["backup"]], lambda o, n: None)),
    Row("doctor", lambda c: ["doctor"],
        must=says(r"^(OK [a-zA-Z]+\n)+$", lambda d, c: d["checksPassed"] is True)),
    Row("doctor --team --write", lambda c: ["doctor", "--team", "team-one", "--write"],
        must=says(r"^(OK [a-zA-Z]+\n)+$", lambda d, c: d["checksPassed"] is True)),
    Row("runbook", lambda c: ["runbook"], must=says(r"^# SERVICE recovery runbook")),
    Row("runbook -o", lambda c: ["runbook", "-o", "runbook.md"], files=[("cwd", r"runbook\.md", "ok")],
        must=lambda o: None if (o.after("cwd", "runbook.md") or b"").startswith(b"# SERVICE recovery runbook")
        else "runbook.md not written",
        next=(lambda c: ["runbook", "-o", "runbook-next.md"], lambda o, n: None)),
    Row("run --env", lambda c: ["run", "--env", "T=" + c["asset"], "--", "/bin/sh", "-c", 'printf "%s" "$T"'],
        reveals=True, must=says("^%s$" % SECRET), json=False),
    Row("run --file --inherit-env", lambda c: ["run", "--file", "F=" + c["asset"], "--inherit-env", "--",
                                               "/bin/sh", "-c", 'cat "$F"'],
        # The credential file's directory and its record stay, empty, until the lease ends.
        reveals=True, must=says("^%s$" % SECRET), json=False,
        files=EXPORTS[:2]),
    Row("unlock --passphrase-stdin", lambda c: ["unlock", "--passphrase-stdin"], stdin=PASSPHRASE.encode() + b"\n",
        put={"config/lease-work.json": None}, must=says(r"^Unlocked until "),
        files=[("config", r"lease-work\.json", kept_or_told)],
        service=unlock_service("leases", lambda o: (lease_file(o) or {}).get("leaseId"))),
    Row("unlock --passphrase-file --ttl", lambda c: ["unlock", "--passphrase-file", "pp.txt", "--ttl", "2h"],
        put={"cwd/pp.txt": PASSPHRASE.encode() + b"\n"},
        must=says(r"^Unlocked until .*\(120 min\)", lambda d, c: d["expiresInSeconds"] > 7000),
        files=[("config", r"lease-work\.json", kept_or_told)],
        service=unlock_service("leases", lambda o: (lease_file(o) or {}).get("leaseId"))),
    Row("unlock --raw", lambda c: ["unlock", "--raw", "--passphrase-stdin"], stdin=PASSPHRASE.encode() + b"\n",
        put={"config/lease-work.json": None},
        must=lambda o: None if (lease_file(o) or {}).get("leaseId") and "localKey" not in (lease_file(o) or {})
        else "no raw lease kept",
        files=[("config", r"lease-work\.json", kept_or_told)], json=False,
        service=unlock_service("leases", lambda o: (lease_file(o) or {}).get("leaseId"))),
    Row("unlock --browser", lambda c: ["unlock", "--browser", "--no-browser"], put={"config/lease-work.json": None},
        must=says(r"^Unlocked until "), files=[("config", r"lease-work\.json", kept_or_told)],
        service=unlock_service("leases", lambda o: (lease_file(o) or {}).get("leaseId"))),
    Row("unlock --keyring --team", lambda c: ["unlock", "--keyring", "Break glass", "--team", "team-one",
                                              "--no-browser"],
        must=says(r'^Unlocked the team vault key "Break glass"'),
        files=[("config", r"ring-leases(/.*)?", "ok")],
        service=unlock_service("ringLeases", lambda o: next(
            (json.loads(v[1]).get("leaseId") for p, v in o.files["config"][1].items()
             if p.startswith("ring-leases/") and v[1]), None))),
    Row("lock", lambda c: ["lock"], must=says(r"^Locked\. ", lambda d, c: d["serverRevoked"] is True),
        partial=[r"Locked locally: the lease file and its exports were deleted\."],
        json_failure=report_errors,
        files=[("config", r"lease-work\.json", "any"), ("config", r"lock-epoch-work", "any")],
        service=lock_service, next=(lambda c: ["lock"], lambda o, n: None)),
    Row("logout", lambda c: ["logout"], must=says(r"^Logged out; "), partial=[r"Logout is incomplete \(see below\)\."],
        json_failure=report_errors,
        files=[("config", r".*", "any")], service=logout_service, next=(lambda c: ["logout"], lambda o, n: None)),
    Row("login", lambda c: ["login", "--server", c["server"], "--no-browser", "--scope", "write", "--name", "sweep"],
        must=says(r"^Logged in to "), service=login_service,
        files=[("config", r"config\.json|token\.key|lock-epoch-work|lease-work\.json", kept_or_told)],
        next=(lambda c: ["login", "--server", c["server"], "--no-browser"], lambda o, n: None)),
    Row("create --secret-stdin", lambda c: ["create", "--team", "team-one", "--name", "Sweep " + c["tag"],
                                            "--secret-stdin"],
        stdin=b"s3cret\n", must=says(r"^Created Sweep "),
        service=write_service(lambda o: assets_named(o, "Sweep " + o.ctx["tag"]))),
    Row("create --website --instructions-file --secret-file --attach",
        lambda c: ["create", "--team", "team-one", "--name", "Full " + c["tag"], "--website", WEBSITE,
                   "--instructions-file", "guide.md", "--secret-file", "s.txt", "--attach", "extra.txt"],
        put={"cwd/guide.md": GUIDE.encode(), "cwd/s.txt": b"s3cret", "cwd/extra.txt": b"extra"},
        must=says(r"^Created Full "), service=write_service(lambda o: assets_named(o, "Full " + o.ctx["tag"]))),
    Row("edit --name", lambda c: ["edit", c["asset"], "--name", "Edited " + c["tag"]], must=says(r"."),
        service=edit_service("name", lambda c: "Edited " + c["tag"])),
    Row("edit --secret-stdin --attach --remove-attachment", lambda c: [
        "edit", c["asset"], "--website", "https://xn--mnchen-3ya.example", "--instructions-file", "guide.md",
        "--secret-stdin", "--attach", "extra.txt", "--remove-attachment", "notes.txt"],
        stdin=b"n3w\n", put={"cwd/guide.md": GUIDE.encode(), "cwd/extra.txt": b"extra"}, must=says(r"."),
        service=edit_service(None, None), next=(lambda c: ["show", c["asset"]], lambda o, n: None)),
    Row("edit --secret-file --expected-updated-at", lambda c: [
        "edit", c["asset"], "--secret-file", "s.txt", "--expected-updated-at", c["updatedAt"]],
        put={"cwd/s.txt": b"n3w"}, must=says(r"."), service=edit_service(None, None),
        next=(lambda c: ["edit", c["asset"], "--secret-file", "s.txt"], lambda o, n: None)),
    Row("edit --clear-secret", lambda c: ["edit", c["asset"], "--clear-secret"], must=says(r"."),
        service=edit_service(None, None), next=(lambda c: ["show", c["asset"]], lambda o, n: None)),
]


# ---- MCP sessions ------------------------------------------------------------------------------------------

class Call:
    """One request of a session: its id, method and params; must(result, o) judges a result that is not an
    error (None or a fault); `error` is the tool error code it must get instead (a switch that is off);
    `cancel`: a cancellation follows it at once (then it has at most one answer)."""

    def __init__(self, id, name, args=None, must=None, error=None, cancel=False, method="tools/call"):
        self.id, self.name, self.args, self._must = id, name, args, must
        self.error, self.cancel, self.method = error, cancel, method

    def params(self, ctx):
        if self.method != "tools/call":
            return {}
        return {"name": self.name, "arguments": self.args(ctx) if callable(self.args) else (self.args or {})}

    def must(self, result, o):
        return self._must(result, o) if self._must else None


def content(result):
    return result.get("structuredContent") or {}


def holds(*texts):
    """A must: the result's text holds each text (ctx keys in braces are filled in)."""
    def must(result, o):
        dump = json.dumps(result, ensure_ascii=False)
        missing = [t for t in texts if t.format(**o.ctx) not in dump]
        return "result lacks %s" % missing if missing else None
    return must


def tool_names(*names):
    def must(result, o):
        got = sorted(t["name"] for t in result.get("tools", []))
        return None if got == sorted(names) else "tools %s" % got
    return must


READ_TOOLS = ["qvl_status", "list_teams", "search_assets", "get_asset", "read_secret", "export_attachment",
              "request_access", "list_access_requests", "verify_dns", "lock"]
INIT = {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "sweep", "version": "1"}}
META = {"io.modelcontextprotocol/protocolVersion": "2026-07-28", "io.modelcontextprotocol/clientCapabilities": {}}


def mcp_input(calls, ctx, modern):
    """The session's lines: the handshake (or, modern, every request carrying its version), the requests, and
    each cancellation right after its request; stdin then closes."""
    out = []
    if not modern:
        out.append({"jsonrpc": "2.0", "id": "init", "method": "initialize", "params": INIT})
        out.append({"jsonrpc": "2.0", "method": "notifications/initialized"})
    for c in calls:
        params = c.params(ctx)
        if modern:
            params = dict(params, _meta=META)
        out.append({"jsonrpc": "2.0", "id": c.id, "method": c.method, "params": params})
        if c.cancel:
            note = {"requestId": c.id}
            out.append({"jsonrpc": "2.0", "method": "notifications/cancelled",
                        "params": dict(note, _meta=META) if modern else note})
    return b"".join(json.dumps(m).encode() + b"\n" for m in out)


def answers_of(o):
    """{id: [answers]} and the lines that are not JSON-RPC answers."""
    by_id, bad = collections.defaultdict(list), []
    for text in lines(o.out):
        try:
            a = json.loads(text)
            by_id[a["id"]].append(a)
        except (ValueError, KeyError, TypeError):
            bad.append(text)
    return by_id, bad


def answered_ok(o, id):
    got = answers_of(o)[0].get(id) or []
    return len(got) == 1 and "result" in got[0] and not got[0]["result"].get("isError")


def answer_text(o, id):
    return json.dumps(answers_of(o)[0].get(id) or [], ensure_ascii=False)


def mcp_service(o, changes):
    """Each write of the session: done at the service when answered as done, not done or told when not."""
    faults = []
    ids = {c.id: c for c in o.row.mcp}
    if "create" in ids:
        made = assets_named(o, "Mcp " + o.ctx["tag"])
        if answered_ok(o, "create") and len(made) != 1 or len(made) > 1:
            faults.append("create_asset: %d made" % len(made))
        elif made and not answered_ok(o, "create") and not MAY_HAVE.search(answer_text(o, "create")):
            faults.append("create_asset made at the service, untold")
    if "update" in ids:
        before, after = (s["assets"][o.ctx["asset"]] for s in o.service)
        applied = after.get("name") == "Renamed " + o.ctx["tag"]
        if answered_ok(o, "update") and not applied:
            faults.append("update_asset told saved, not at the service")
        elif applied and not answered_ok(o, "update") and not MAY_HAVE.search(answer_text(o, "update")):
            faults.append("update_asset saved at the service, untold")
    if "request" in ids:
        made = new_requests("backup")(o)
        told = answer_text(o, "request")
        if (answered_ok(o, "request") or LANDED.search(told)) and len(made) != 1 or len(made) > 1:
            faults.append("request_access: %d made" % len(made))
        elif made and not answered_ok(o, "request") and not MAY_HAVE.search(told):
            faults.append("request_access made at the service, untold")
    if "lock" in ids:
        rec = o.service[1]["leases"].get(o.ctx["lease"])
        if answered_ok(o, "lock") and live(rec) and '"serverRevoked": false' not in answer_text(o, "lock"):
            faults.append("lock told locked, the lease still live")
        if live(rec) and o.after("config", "lease-work.json") is None and not answered_ok(o, "lock") \
                and not STAYS_VALID.search(answer_text(o, "lock")):
            faults.append("lock: the lease deleted locally, live on the service, untold")
    extra = unexpected(changes, dict(ACCESS_CHANGES, assets=("new", "changed"), leases=("changed",)))
    return "; ".join(faults + ([extra] if extra else [])) or None


def status_after(o, n):
    """The next command after a session or a lock: status, which tells the lease as the point left it."""
    try:
        state = json.loads(n.out)["lease"]["state"]
    except (ValueError, KeyError, TypeError):
        return "status printed %r" % n.out[:120]
    gone = o.after("config", "lease-work.json") is None
    if gone != (state != "unlocked"):
        return "status says %s, the lease file %s" % (state, "gone" if gone else "there")
    return None


MCP_ROWS = [
    Row("mcp", lambda c: ["mcp"], json=False, service=mcp_service, reveals=False,
        next=(lambda c: ["--json", "status"], status_after), mcp=[
            Call("list", None, method="tools/list", must=tool_names(*READ_TOOLS)),
            Call("status", "qvl_status", must=lambda r, o: None if content(r).get("lease") == "unlocked"
                 else "qvl_status: %s" % json.dumps(content(r))[:200]),
            Call("teams", "list_teams", must=holds("{team}")),
            Call("search", "search_assets", {"query": "runbook"}, must=holds("{asset}")),
            Call("get", "get_asset", lambda c: {"assetId": c["asset"]}, must=holds("b\u00fccher.example/restore")),
            Call("read", "read_secret", lambda c: {"assetId": c["asset"]}, error="reveal_disabled"),
            Call("export", "export_attachment", lambda c: {"assetId": c["asset"], "attachment": 1},
                 error="reveal_disabled"),
            Call("request", "request_access", lambda c: {"assetId": c["backup"], "type": "standard"},
                 must=holds("{backup}")),
            Call("requests", "list_access_requests", must=holds("{dns}")),
            Call("dns", "verify_dns", lambda c: {"requestId": c["dns"]}, must=holds('"verified": true')),
            Call("gone", "search_assets", {"query": "Prod"}, must=holds("{asset}"), cancel=True),
        ]),
    Row("mcp --allow-reveal --allow-write --export-dir --attach-root",
        lambda c: ["mcp", "--allow-reveal", "--allow-write", "--export-dir", os.path.join(c["cwd"], "mcp-exports"),
                   "--attach-root", os.path.join(c["cwd"], "attach")],
        put={"cwd/attach/extra.txt": b"extra"}, json=False, service=mcp_service, reveals=True,
        files=[("cwd", r"mcp-exports/(.*)?", "any"), ("config", r"export-dirs/(.*)?", "any")],
        next=(lambda c: ["--json", "status"], status_after), mcp=[
            Call("list", None, method="tools/list", must=tool_names(*READ_TOOLS, "create_asset", "update_asset")),
            Call("read", "read_secret", lambda c: {"assetId": c["asset"]}, must=holds(SECRET)),
            Call("export", "export_attachment", lambda c: {"assetId": c["asset"], "attachment": "notes.txt"},
                 must=lambda r, o: None if any(v[1] == ATTACHMENT for p, v in o.files["cwd"][1].items()
                                               if p.startswith("mcp-exports/"))
                 else "export_attachment: no file holds the attachment"),
            Call("create", "create_asset", lambda c: {
                "teamId": c["team"], "name": "Mcp " + c["tag"], "secret": "s3cret", "website": WEBSITE,
                "instructionsMarkdown": GUIDE, "attachFiles": [os.path.join(c["cwd"], "attach", "extra.txt")]},
                 must=lambda r, o: None if o.service[1]["assets"].get(content(r).get("assetId"), {}).get("name")
                 == "Mcp " + o.ctx["tag"] else "create_asset: %s is not the asset made" % content(r).get("assetId")),
            Call("update", "update_asset", lambda c: {"assetId": c["asset"], "name": "Renamed " + c["tag"],
                                                      "expectedUpdatedAt": c["updatedAt"]},
                 must=holds('"assetId": "{asset}"')),
            Call("gone", "read_secret", lambda c: {"assetId": c["asset"]}, must=holds(SECRET), cancel=True),
        ]),
    Row("mcp lock", lambda c: ["mcp"], json=False, service=mcp_service,
        files=[("config", r"lease-work\.json", "any"), ("config", r"lock-epoch-work", "any")],
        next=(lambda c: ["--json", "status"], status_after), mcp=[
            Call("lock", "lock", must=holds("lease")),
        ]),
]
# The modern revision (no handshake) for the second session; the others use the handshake.
MODERN = {"mcp --allow-reveal --allow-write --export-dir --attach-root"}

ROWS = collections.OrderedDict((r.name, r) for r in ROWS_LIST + MCP_ROWS)


# ---- the judge --------------------------------------------------------------------------------------------

def judge(o):
    """The class of a point: "ok", "memory", "unreached", or its faults joined by "; "."""
    faults = []
    if o.rc is None:
        faults.append("hang")
    elif o.rc < 0:
        faults.append("signal %s" % signal.Signals(-o.rc).name)
    elif o.row.mcp:
        faults += mcp_faults(o)
    else:
        faults += output_faults(o)
    faults += file_faults(o)
    changes = service_changes(*o.service, ignore=("reveals",) if o.row.reveals else ())
    state = o.row.service(o, changes)
    if state:
        faults.append("service: " + state)
    after = o.row.next_check(o)
    if after:
        faults.append("next command: " + after)
    if faults:
        return "; ".join(faults)
    if o.refuse and not o.refused:
        return "unreached"
    return "ok" if o.rc == 0 else "memory"


def _known(text, reference, o, swap=False):
    """Whether a line is one of the unrefused run's lines (times, ids, numbers aside); swap: a line of the
    unrefused run among the point's."""
    ctx, rctx = o.ctx, dict(o.ctx, tag=o.ctx.get("reference_tag", o.ctx.get("tag")))
    if swap:
        ctx, rctx = rctx, ctx
    return masked(text, ctx) in {masked(t, rctx) for t in lines(reference)}


def changed_fault(new, gone, said):
    """What a success printed other than the unrefused run (new lines, lines gone) and said beside it: a success
    may tell less only naming the shortage that cost it, and blame nothing else."""
    faults = ["%s text: %r" % (misnamed(without_truths(t)), t[:160]) for t in new + said
              if misnamed(without_truths(t))]
    if (new or gone or said) and not any(SHORTAGE.search(t) for t in new + said):
        faults.append("other than unrefused, naming no shortage: %r" % ((new + said + gone)[0][:160]))
    return faults


def _partial(o, text):
    return any(p.fullmatch(text) for p in o.row.partial)


def told_line_fault(text):
    """A line of stderr that is neither an error nor the unrefused run's: a hint, which blames nothing, or a
    warning, which tells a shortage (with truths about the service) or truths alone."""
    if text.startswith("hint: "):
        kind = misnamed(without_truths(text[len("hint: "):]))
        return "%s text" % kind if kind else None
    body = re.sub(r"^(warning|qvl mcp): ", "", text)
    if SHORTAGE.search(body):
        return shortage_fault(body)
    kind = misnamed(without_truths(body))
    if kind:
        return "%s text" % kind
    return "a line that names no shortage" if without_truths(body).strip(" .;:,") else None


def output_faults(o):
    ref_out, ref_err = o.reference
    faults = []
    if o.rc == 0:
        new = [t for t in lines(o.out) if not _known(t, ref_out, o)]
        gone = [t for t in lines(ref_out) if not _known(t, o.out, o, swap=True)]
        faults += ["exit 0, " + f for f in changed_fault(new, gone, [t for t in lines(o.err)
                                                                    if not _known(t, ref_err, o)])]
        must = o.row.must(o)
        if must:
            faults.append("exit 0, %s" % must)
        return faults
    if o.rc != 1:
        faults.append("exit %d" % o.rc)
    errors = []
    if o.json:
        doc = o.doc()
        error = doc.get("error") if isinstance(doc, dict) else None
        told = o.row.json_failure(doc) if o.row.json_failure and isinstance(doc, dict) and not error else None
        if told is not None:
            errors += told
        elif not isinstance(error, dict):
            faults.append("stdout is not an error document: %r" % o.out[:160])
        else:
            errors.append(str(error.get("message")))
            if error.get("exitCode") != o.rc:
                faults.append("the document's exitCode %s" % error.get("exitCode"))
            if error.get("hint") and told_line_fault("hint: %s" % error.get("hint")):
                faults.append("hint: " + told_line_fault("hint: %s" % error.get("hint")))
    else:
        faults += ["stdout %r" % t[:160] for t in lines(o.out) if not _known(t, ref_out, o) and not _partial(o, t)
                   and not (SHORTAGE.search(t) and shortage_fault(t) is None)]
    for text in lines(o.err):
        if text.startswith("error: "):
            errors.append(text[len("error: "):])
        elif not _known(text, ref_err, o) and not _partial(o, text) and told_line_fault(text):
            faults.append("stderr %s: %r" % (told_line_fault(text), text[:160]))
    if not errors:
        shown = next((t for t in lines(o.told()) if misnamed(t)), None)
        faults.append("exit %d, no error%s" % (o.rc, ", %s text: %r" % (misnamed(shown), shown[:120]) if shown else ""))
    for message in errors:
        f = shortage_fault(message)
        if f:
            faults.append("exit %d, %s: %r" % (o.rc, f, message[:160]))
    return faults


def mcp_faults(o):
    """Every line an answer to a request sent, once; every result right, every error the shortage (or the
    error the call must get); every request answered unless the session ended naming memory."""
    faults = []
    by_id, bad = answers_of(o)
    reference = answers_of(Outcome.of_text(o, o.reference[0]))[0]
    rctx = dict(o.ctx, tag=o.ctx.get("reference_tag", o.ctx.get("tag")))
    faults += ["a line that is not an answer: %r" % t[:120] for t in bad]
    calls = {c.id: c for c in o.row.mcp}
    sent = set(calls) | ({"init"} if o.row.name not in MODERN else set())
    for id, got in by_id.items():
        if id not in sent:
            faults.append("an answer to %r, never asked" % id)
            continue
        if len(got) > 1:
            faults.append("%s answered %d times" % (id, len(got)))
        a = got[0]
        call = calls.get(id)
        if "error" in a:
            message = str(a["error"].get("message"))
            if a["error"].get("code") != -32603 or not re.search(r"memory|\bthread\b", message):
                faults.append("%s: error %s %r" % (id, a["error"].get("code"), message[:120]))
        elif a.get("result", {}).get("isError"):
            sc = content(a["result"])
            if call is not None and call.error and sc.get("code") == call.error:
                continue
            f = shortage_fault(str(sc.get("message")))
            if f:
                faults.append("%s: tool error, %s: %r" % (id, f, str(sc.get("message"))[:160]))
            if sc.get("hint") and told_line_fault("hint: %s" % sc.get("hint")):
                faults.append("%s: hint, %s" % (id, told_line_fault("hint: %s" % sc.get("hint"))))
        elif call is not None:
            if call.error:
                faults.append("%s: answered, not %s" % (id, call.error))
                continue
            ref = (reference.get(id) or [{}])[0].get("result", {})
            new = [t for t in leaves(a["result"], o.ctx) if t not in leaves(ref, rctx)]
            gone = [t for t in leaves(ref, rctx) if t not in leaves(a["result"], o.ctx)]
            faults += ["%s: %s" % (id, f) for f in changed_fault(new, gone, [])]
            f = call.must(a["result"], o)
            if f:
                faults.append("%s: %s" % (id, f))
    unanswered = sorted(i for i in sent if i not in by_id and not (i in calls and calls[i].cancel))
    ended = lines(o.err)[-1] if lines(o.err) else ""
    short_end = o.rc == 1 and shortage_fault(ended.split("error: ", 1)[-1]) is None
    if unanswered and not short_end:
        faults.append("unanswered: %s" % unanswered)
    if o.rc not in (0, 1) or o.rc == 1 and not short_end:
        faults.append("exit %d: %r" % (o.rc, ended[:160]))
    ref_err = o.reference[1]
    for text in lines(o.err):
        if _known(text, ref_err, o) or text == ended and short_end:
            continue
        # A failed call's line names the tool and its code: a shortage is a general error.
        m = re.fullmatch(r"qvl mcp: ([a-z_]+) failed: ([a-z_]+)", text)
        if m and (m.group(1), m.group(2)) in {(c.name, code) for c in calls.values()
                                              for code in ("error", "outcome_unknown")} | {
                (c.name, "interrupted") for c in calls.values() if c.cancel}:
            continue
        f = told_line_fault(text)
        if f:
            faults.append("stderr %s: %r" % (f, text[:160]))
    return faults


def file_faults(o):
    """Every file of the configuration and working directories: changed, missing or new only where the row
    may, and some only when it succeeded."""
    faults = []
    for area in ("config", "cwd"):
        before, after = o.files[area]
        for path in sorted(set(before) | set(after)):
            b, a = before.get(path), after.get(path)
            if b == a:
                continue
            # Lock files stay by design (empty; a lock is held on them, not by them).
            if area == "config" and b is None and a[1] == b"" and path.endswith(".lock"):
                continue
            rule = next((when for where, pattern, when in o.row.files
                         if where == area and re.fullmatch(pattern, path)), None)
            if rule == "any" or rule == "ok" and o.rc == 0 or callable(rule) and rule(o):
                continue
            what = "new" if b is None else "missing" if a is None else "changed"
            faults.append("%s file %s: %s" % (area, what, path))
    return faults


# ---- the sweep ---------------------------------------------------------------------------------------------

class Variant:
    """A row at a setting, in text or with --json."""

    def __init__(self, row, setting, json_mode):
        self.row, self.setting, self.json = row, setting, json_mode
        self.name = "%s%s @%s" % (row.name, " --json" if json_mode else "", setting.name)


def variants(rows=None, settings=("ip/home",), json_modes=(False, True)):
    return [Variant(ROWS[r], SETTINGS[s], j) for s in settings for r in (rows or ROWS) for j in json_modes
            if not j or ROWS[r].json]


def start(w, v):
    """Puts worker w where a point of the variant starts: restored, with the row's files put."""
    w.restore(v.setting)
    for where, data in v.row.put.items():
        area, name = where.split("/", 1)
        path = os.path.join(w.config if area == "config" else w.cwd, name)
        if data is None:
            os.unlink(path)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)


def point(w, v, refuse, reference, tag):
    """Runs one point on worker w; gives its Outcome. reference: the measured run's (out, err, tag), or None for
    the measured run itself."""
    row = v.row
    start(w, v)
    ctx = w.ctx(v.setting, tag)
    ctx["reference_tag"] = reference[2] if reference else tag
    ctx["updatedAt"] = w.asset["updatedAt"]
    ctx["cwd"] = w.cwd
    before = {"config": files_under(w.config), "cwd": files_under(w.cwd)}
    service_before = w.fake.state()
    if row.mcp:
        argv, stdin = row.argv(ctx), mcp_input(row.mcp, ctx, row.name in MODERN)
    else:
        argv, stdin = row.argv(ctx, v.json), row.stdin
    run = run_qvl(w, v.setting, argv, stdin, refuse)
    files = {"config": (before["config"], files_under(w.config)), "cwd": (before["cwd"], files_under(w.cwd))}
    service = (service_before, w.fake.state())
    next_run = run_qvl(w, v.setting, row.next_argv(ctx, v.json), None if row._next else row.stdin, preload=False)
    o = Outcome(row, v.json, refuse, run, files, service, next_run,
                (run.out, run.err) if reference is None else reference[:2], ctx)
    return o, judge(o)


def every_n(stride=1):
    """The whole sweep's sample: every `stride`th n of the count."""
    return lambda measured, mode, key: range(1, measured.count + 1, stride)


LOOKUP_LEAD = 24  # allocations before the first look-up where the sample begins


def sampled(points, window=0):
    """The test command's sample: `points` n spread over the count (see spread), and where the measured run
    looked a host name up, every third n from the caller's last steps before that look-up (reading the
    proxy, about 21 allocations before it) to `window` such n after it (the resolver's thread starts there);
    each mode its own."""
    def sample(measured, mode, key):
        ns = set(spread(measured.count, points, key + mode))
        if window and measured.lookups:
            start = max(1, measured.lookup_at - LOOKUP_LEAD + MODES.index(mode))
            ns |= set(range(start, min(measured.count, measured.lookup_at + 3 * window), 3))
        return sorted(ns)
    return sample


def spread(count, points, key):
    """`points` n spread over 1..count less its last 2% (a run's count varies by that much at most), shifted by
    the key so that rows sample different residues, and one n of the start's first 300 allocations, where the
    set-up of every command lies."""
    limit = max(1, count - max(200, count // 50))
    shift = zlib.crc32(key.encode())
    step = limit / points
    ns = {1 + int(step * (i + (shift % 997) / 997)) for i in range(points)}
    ns.add(1 + shift % min(300, limit))
    return sorted(n for n in ns if n <= limit)


def sweep(v, sample, jobs=4, findings=os.environ.get("ALLOC_SWEEP_FINDINGS")):
    """Measures the variant, then runs sample(measured, mode, name) of both modes over `jobs` workers; gives
    ({mode: Counter of outcome classes}, [faults], the count, the measured run's host name look-ups).
    Each fault is appended to the file `findings` names."""
    pool = workers(jobs)
    measured, outcome = point(pool[0], v, None, None, REFERENCE_TAG)
    if outcome != "ok":
        raise AssertionError("%s without a refusal: %s rc=%s %r %r" % (v.name, outcome, measured.rc,
                                                                         measured.out[-400:], measured.err[-400:]))
    reference = (measured.out, measured.err, REFERENCE_TAG)
    todo = [(mode, n) for mode in MODES for n in sample(measured, mode, v.name)]
    figures = {m: collections.Counter() for m in MODES}
    faults = []
    free, lock = list(pool), threading.Lock()

    def one(mode, n):
        with lock:
            w = free.pop()
        try:
            return point(w, v, (mode, n), reference, "Zq%s%d" % (mode[0], n))
        finally:
            with lock:
                free.append(w)

    with concurrent.futures.ThreadPoolExecutor(len(pool)) as ex:
        for (mode, n), (o, outcome) in zip(todo, ex.map(lambda p: one(*p), todo)):
            figures[mode][outcome_class(outcome)] += 1
            if outcome not in PASSES + ("unreached",):
                first = (lines(o.err) or [""])[0][:200]
                faults.append((v.name, n, mode, o.rc, first, outcome))
                if findings:
                    with open(findings, "a") as f_out:
                        f_out.write("| %s | %d | %s | %s | %s | %s |\n" % (
                            v.name, n, mode, o.rc, first.replace("|", "\\|"), outcome.replace("|", "\\|")))
    return figures, faults, measured.count, measured.lookups


def stage_starts(v, count, stage, stages, jobs):
    """Where each stage of a command begins, as n grows with every allocation from the nth on refused:
    stage(w, v, n) is how far the point got (0, or one of `stages`, reached in their order); gives {stage: its
    first n} (count + 1 for one never reached). Each round probes the intervals still open, the workers spread
    over them."""
    pool = workers(jobs)
    # Refusing every allocation reaches none; refusing none (count + 1) reaches each.
    below, start = {s: 1 for s in stages}, {s: count + 1 for s in stages}
    with concurrent.futures.ThreadPoolExecutor(jobs) as ex:
        while any(start[s] - below[s] > 1 for s in start):
            spans = sorted({(below[s], start[s]) for s in start if start[s] - below[s] > 1})
            share = jobs // len(spans)
            ns = sorted({lo + (hi - lo) * (i + 1) // (share + 1) for lo, hi in spans for i in range(share)} -
                        {lo for lo, _ in spans})
            for n, reached in zip(ns, ex.map(lambda p: stage(pool[p[0]], v, p[1]), enumerate(ns))):
                for s in start:
                    if reached >= s:
                        start[s] = min(start[s], n)
                    else:
                        below[s] = max(below[s], n)
    return start


def outcome_class(outcome):
    """The outcome without its particulars (file names, answers): what the figures count."""
    if outcome in PASSES + ("unreached",):
        return outcome
    first = re.sub(r"(: ).*", "", outcome.split("; ")[0])
    return "FAULT " + first


def summary(v, count, figures):
    parts = []
    for mode in MODES:
        total = sum(figures[mode].values())
        parts.append("%s %d: %s" % (mode, total, ", ".join("%s %d" % kv for kv in sorted(figures[mode].items()))))
    return "%-60s count %6d | %s" % (v.name, count, " | ".join(parts))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--stride", type=int, default=1, help="every Kth n (1: every n)")
    ap.add_argument("--points", type=int, default=0,
                    help="instead, P n spread over each row's count per mode, and the host name look-up's window")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--setting", action="append", choices=list(SETTINGS),
                    help="repeatable; default: every setting")
    ap.add_argument("--text", action="store_true", help="text rows only, no --json")
    ap.add_argument("--json-only", action="store_true", help="--json rows only")
    ap.add_argument("rows", nargs="*", help="default: every row (%s)" % ", ".join(ROWS))
    args = ap.parse_args()
    why = available()
    if why:
        print("alloc sweep skipped: " + why)
        return 0
    json_modes = (False,) if args.text else (True,) if args.json_only else (False, True)
    total_faults = 0
    for s in args.setting or list(SETTINGS):
        why = setting_unavailable(SETTINGS[s])
        if why:
            print("%s skipped: %s" % (s, why))
            continue
        for v in variants(args.rows or None, [s], json_modes):
            started = time.time()
            sample = sampled(args.points, window=args.points // 4) if args.points else every_n(args.stride)
            figures, faults, count, lookups = sweep(v, sample, jobs=args.jobs)
            total_faults += len(faults)
            print(summary(v, count, figures) + "  (%d look-ups, %.0f s)" % (lookups, time.time() - started),
                  flush=True)
    return 1 if total_faults else 0


if __name__ == "__main__":
    sys.exit(main())
