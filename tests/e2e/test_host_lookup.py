"""The service and a proxy at host names, as users reach them: qvl looks each name up itself, through the
system resolver (a private /etc/hosts, named_host.py), on a thread of its own ("qvl-resolve") that a
deadline or an interrupt abandons, and hands libcurl the addresses. A refusal on that thread is told as
memory, never as a name that does not resolve; glibc's name services are set up at start, where a refusal
ends the start naming memory instead of crashing glibc."""
import concurrent.futures
import json
import os
import signal
import socket
import struct
import subprocess
import tempfile
import time

import pytest

import named_host
from alloc_sweep import SHIM, intercepted
from conftest import QVL_BIN, Qvl, wait_for
from lease_setup import sign_in, store_lease
from mcp_support import line
from memory_limits import HANDSHAKE

pytestmark = pytest.mark.https

NO_SHIM = "the sanitisers intercept malloc themselves: the refusal library cannot be preloaded"
RESOLVING_THREAD = "qvl-resolve"
NOT_FOUND = "nowhere.quorvel.test"
# What a shortage ends with: its error line, last on stderr.
SHORTAGE = "error: Out of memory: "


class World:
    """A private /etc/hosts naming the fake, and the other system files a test puts in place."""

    def __init__(self, directory):
        self.directory = str(directory)
        os.makedirs(self.directory, exist_ok=True)
        self.binds = [(named_host.hosts_file(self.directory), "/etc/hosts")]

    def put(self, path, text):
        """`text` in place of the system file `path` (/etc/passwd, /etc/nsswitch.conf)."""
        mine = os.path.join(self.directory, os.path.basename(path))
        with open(mine, "w") as f:
            f.write(text)
        os.chmod(mine, 0o644)
        self.binds.append((mine, path))

    def argv(self, args, env):
        """qvl `args` with exactly `env` (env -i), where the files are in place."""
        script = 'while [ "$1" != -- ]; do mount --bind "$1" "$2" || exit 125; shift 2; done; shift; exec env -i "$@"'
        return ["unshare", "-m", "--", "sh", "-c", script, "sh", *[p for b in self.binds for p in b], "--",
                *["%s=%s" % kv for kv in env.items()], QVL_BIN, *args]

    def run(self, args, env, refuse=None, thread=None, input=None):
        """(exit code, stdout, stderr, allocations counted, refused); with `refuse` ("once"/"from", n) the
        refusal library counts and refuses, on the threads named `thread` alone when given, and
        self.lookup_at is then the count when the first host name look-up began (0: none)."""
        env = dict(env)
        count_file = None
        if refuse or thread:
            fd, count_file = tempfile.mkstemp(prefix="lookup-count-")
            os.close(fd)
            env.update(LD_PRELOAD=" ".join(p for p in (SHIM, env.get("LD_PRELOAD")) if p), ALLOC_COUNT_FILE=count_file)
            if refuse:
                env["ALLOC_REFUSE"] = "%s:%d" % refuse
            if thread:
                env["ALLOC_REFUSE_THREAD"] = thread
        try:
            proc = subprocess.run(self.argv(args, env), capture_output=True, timeout=60, input=input,
                                  stdin=None if input is not None else subprocess.DEVNULL,
                                  env={"PATH": os.environ["PATH"]})
            count = refused = self.lookup_at = 0
            if count_file:
                with open(count_file, "rb") as f:
                    data = f.read()
                if len(data) >= 32:
                    count, refused, _, self.lookup_at = struct.unpack("<QQQQ", data[:32])
        finally:
            if count_file:
                os.unlink(count_file)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode(), count, refused

    def start(self, args, env):
        return subprocess.Popen(self.argv(args, env), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env={"PATH": os.environ["PATH"]})


@pytest.fixture
def world(tmp_path, fake):
    """The fake named service.quorvel.test: everything signed in or stored after this names it."""
    named_host.require()
    fake.url = named_host.origin(fake.url)
    return World(tmp_path / "world")


def environment(qvl, **extra):
    """What qvl is run with: its configuration, the trust of the fake's CA, `extra`."""
    keep = ("PATH", "HOME", "QVL_CONFIG_DIR", "SSL_CERT_FILE", "LD_PRELOAD", "EMULATED_CPUS")
    env = {k: v for k, v in qvl.environ().items() if k in keep}
    env.update(extra)
    return env


def named_proxy(fake):
    return "http://%s:%d" % (named_host.PROXY_NAME, fake.proxy_port)


def connect_line(fake):
    return "CONNECT %s HTTP/1.1" % fake.url[len("https://"):]


@pytest.mark.parametrize("setting", ["direct", "proxy", "no_proxy"])
def test_the_service_and_its_proxy_are_reached_by_name(world, fake, qvl, setting):
    """The names are looked up through the system resolver: the origin without a proxy, the proxy's own
    name with one, the origin again where no_proxy exempts it."""
    _, _, team = sign_in(fake, qvl)
    extra = {} if setting == "direct" else {"https_proxy": named_proxy(fake)}
    if setting == "no_proxy":
        extra["no_proxy"] = "example.com, .QUORVEL.test"
    rc, out, err, _, _ = world.run(["teams"], environment(qvl, **extra))
    assert (rc, out) == (0, "%s  Team One  slug=team-one  role=owner\n" % team["id"]), err
    assert fake.proxy_requests() == ([connect_line(fake)] if setting == "proxy" else [])


# A loopback address where no name server listens: a query sent there is refused at once (port unreachable).
REFUSING_NAME_SERVER = "127.83.0.1"


@pytest.fixture
def refusing_name_server():
    """The resolver's configuration naming REFUSING_NAME_SERVER, as on a machine whose DNS cannot be reached:
    glibc then tells a name the hosts file did not answer as a temporary failure (EAI_AGAIN, errno EAGAIN),
    whatever the cause, also a refusal in the files module (this machine's DNS, answering NXDOMAIN, left
    errno ENOMEM there, and the lookup's retry went untested)."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.bind((REFUSING_NAME_SERVER, 53))
    except OSError as e:
        pytest.skip("%s port 53 is taken here: %s" % (REFUSING_NAME_SERVER, e))
    finally:
        probe.close()
    return "nameserver %s\n" % REFUSING_NAME_SERVER


@pytest.mark.parametrize("named", ["host", "proxy"])
@pytest.mark.parametrize("dns", [False, True])
def test_a_name_that_does_not_resolve_is_told_as_libcurl_told_it(world, fake, qvl, named, dns, request):
    if dns:
        # Not found in the hosts file, and the name server refuses: a temporary failure, still not memory.
        world.put("/etc/resolv.conf", request.getfixturevalue("refusing_name_server"))
    else:
        # Hosts from /etc/hosts alone: no DNS server is asked.
        world.put("/etc/nsswitch.conf", "passwd: files\ngroup: files\nhosts: files\n")
    if named == "host":
        fake.url = fake.url.replace(named_host.NAME, NOT_FOUND)
    sign_in(fake, qvl)
    env = environment(qvl, **({"https_proxy": "http://%s:3128" % NOT_FOUND} if named == "proxy" else {}))
    rc, _, err, _, _ = world.run(["teams"], env)
    assert (rc, err) == (1, "error: Cannot reach %s: connection failed: Could not resolve %s: %s\n" % (
        fake.url, named, NOT_FOUND))


def revoked(fake, lease):
    return fake.state()["leases"][lease["leaseId"]].get("revoked") is True


class Status:
    args = ["status"]
    input = None

    def __init__(self, fake, qvl, via_proxy):
        self.fake, self.qvl = fake, qvl
        self.user, _, _ = sign_in(fake, qvl)
        self.env = environment(qvl, **({"https_proxy": named_proxy(fake)} if via_proxy else {}))
        self.whole = None  # what the first run judged, unrefused, printed

    def prepare(self):
        return None

    def judge(self, rc, out, err, ctx):
        """Whether a shortage was told: a check that memory was refused for ends status as the shortage.
        Otherwise status prints what it printed unrefused, the service's API version too: status passes over
        a version check that failed (an older or unreachable service), so a lookup told as a name that does
        not resolve showed only there."""
        told = rc == 1 and err.startswith("error: Out of memory: ")
        if not told:
            assert rc == 0 and "User: %s\n" % self.user["email"] in out, (rc, out, err)
            self.whole = self.whole or out
            assert out == self.whole, (out, self.whole)
        assert "resolve" not in out + err, out
        return told


class Lock:
    """lock's revocation refused memory in its lookup: the lease stays live on the service, and says so."""
    args = ["lock"]
    input = None

    def __init__(self, fake, qvl, via_proxy):
        self.fake, self.qvl = fake, qvl
        self.user, self.token, _ = sign_in(fake, qvl)
        self.env = environment(qvl)

    def prepare(self):
        return store_lease(self.fake, self.qvl, self.user, self.token)

    def judge(self, rc, out, err, lease):
        assert not os.path.exists(os.path.join(self.qvl.config_dir, "lease-work.json"))
        if rc == 0:
            assert out.startswith("Locked.") and revoked(self.fake, lease), (out, err)
            return False
        told = err.splitlines()[-1]
        assert rc == 1 and told.startswith("error: The server could not revoke the lease (Out of memory: "), err
        assert "it stays valid on the server until %s" % lease["expiresAt"] in told, err
        assert not revoked(self.fake, lease)
        assert "resolve" not in err, err
        return True


class Logout(Lock):
    """logout likewise, unless the token, revoked, takes the lease with it."""
    args = ["logout"]

    def prepare(self):
        self.user, self.token, _ = sign_in(self.fake, self.qvl)
        return store_lease(self.fake, self.qvl, self.user, self.token)

    def judge(self, rc, out, err, lease):
        assert not os.path.exists(os.path.join(self.qvl.config_dir, "lease-work.json"))
        token_live = not self.fake.state()["tokens"][self.token].get("revoked")
        if rc == 0:
            assert out.startswith("Logged out;") and not token_live, (out, err)
            return False
        told = err.splitlines()[-1]
        assert rc == 1 and "(Out of memory: " in told, err
        if token_live and not revoked(self.fake, lease):
            assert "it stays valid on the server until %s" % lease["expiresAt"] in told, err
        assert "resolve" not in err, err
        return True


class McpLock(Lock):
    """The MCP lock tool likewise, in its answer."""
    args = ["mcp"]
    input = b"".join(HANDSHAKE) + line({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                                        "params": {"name": "lock", "arguments": {}}})

    def judge(self, rc, out, err, lease):
        assert rc == 0, err
        got = json.loads(out.splitlines()[-1])["result"]["structuredContent"]
        assert got["serverRevoked"] == revoked(self.fake, lease), got
        if got["serverRevoked"]:
            return False
        assert got["serverError"].startswith("Out of memory: ") and "stays valid on the server" in got["warning"], got
        return True


class Unlock:
    """unlock: a lease it made and could not keep is revoked or told as still valid."""
    args = ["unlock", "--passphrase-stdin"]
    input = b"lookup passphrase\n"

    def __init__(self, fake, qvl, via_proxy):
        self.fake, self.qvl = fake, qvl
        user, _, _ = sign_in(fake, qvl)
        fake.add_identity(user["id"], passphrase="lookup passphrase", workFactor=10)
        self.env = environment(qvl)

    def prepare(self):
        path = os.path.join(self.qvl.config_dir, "lease-work.json")
        if os.path.exists(path):
            os.unlink(path)
        return set(self.fake.state()["leases"])

    def judge(self, rc, out, err, before):
        made = [i for i, rec in self.fake.state()["leases"].items() if i not in before and not rec.get("revoked")]
        path = os.path.join(self.qvl.config_dir, "lease-work.json")
        kept = json.load(open(path))["leaseId"] if os.path.exists(path) else None
        if rc == 0:
            assert out.startswith("Unlocked until ") and made == [kept], (out, err)
            return False
        assert rc == 1 and "Out of memory: " in err and "resolve" not in err, err
        for lease in made:
            assert lease == kept or "stays valid on the server" in err, err
        return True


@pytest.mark.skipif(intercepted(), reason=NO_SHIM)
@pytest.mark.parametrize("command,via_proxy,dns", [(Status, False, False), (Status, True, False), (Status, False, True),
                                                   (Status, True, True), (Lock, False, False), (Logout, False, False),
                                                   (McpLock, False, False), (Unlock, False, False)])
def test_every_refusal_on_the_resolving_thread_is_told_as_memory(world, fake, qvl, command, via_proxy, dns, request):
    """Each allocation of the resolving thread refused, alone and from it on: the command runs whole or
    ends naming memory (lock, logout, the MCP lock tool and unlock with each lease they could not revoke
    told as still valid on the server), never a name that does not resolve nor a server out of reach. With
    a name server that refuses, the hosts file's opening refused is told as a temporary failure with errno
    EAGAIN: the lookup asked once more answers."""
    if dns:
        world.put("/etc/resolv.conf", request.getfixturevalue("refusing_name_server"))
    c = command(fake, qvl, via_proxy)
    ctx = c.prepare()
    rc, out, err, count, _ = world.run(c.args, c.env, thread=RESOLVING_THREAD, input=c.input)
    c.judge(rc, out, err, ctx)
    assert rc == 0 and count > 0, "no allocation of the resolving thread was counted: %r" % err
    told = 0
    for mode in ("once", "from"):
        for n in range(1, count + 1):
            ctx = c.prepare()
            rc, out, err, _, refused = world.run(c.args, c.env, refuse=(mode, n), thread=RESOLVING_THREAD,
                                                 input=c.input)
            assert refused >= 1, (mode, n, err)
            told += c.judge(rc, out, err, ctx)
    # From the first on, at least, the lookup has nothing: told as memory.
    assert told > 0


# Allocations before the first look-up that the caller makes for it: reading the route (the proxy through
# libcurl's URL parser), the client's shared handles, the look-up's record and thread.
BEFORE_LOOKUP = 64


@pytest.mark.skipif(intercepted(), reason=NO_SHIM)
@pytest.mark.parametrize("via_proxy", [False, True])
def test_every_refusal_of_the_caller_before_the_lookup_is_told_as_memory(world, fake, qvl, via_proxy):
    """The caller's part, which the resolving thread's count leaves out: each of the allocations just before
    the first look-up refused alone. libcurl's URL parser tells a proxy's host it had no memory to decode as
    one it cannot decode, and the proxy, read as one libcurl refuses, got no name looked up: status said
    "Token: could not be verified (HTTP client error: libcurl was to look up a name the client had not
    resolved)" and exit 0."""
    c = Status(fake, qvl, via_proxy)
    rc, out, err, _, _ = world.run(c.args, c.env, refuse=("from", 1 << 40))
    c.judge(rc, out, err, None)
    lookup_at = world.lookup_at
    assert rc == 0 and lookup_at > BEFORE_LOOKUP, "no look-up was counted: %r" % err
    told = 0
    for n in range(lookup_at - BEFORE_LOOKUP, lookup_at):
        rc, out, err, _, refused = world.run(c.args, c.env, refuse=("once", n))
        assert refused == 1, (n, err)
        told += c.judge(rc, out, err, None)
    assert told > 0


def resolving(proc):
    """Whether qvl's resolving thread runs (the lookup has begun)."""
    task = "/proc/%d/task" % proc.pid
    for tid in os.listdir(task):
        try:
            with open(os.path.join(task, tid, "comm")) as f:
                if f.read().strip() == RESOLVING_THREAD:
                    return True
        except OSError:
            pass
    return False


@pytest.mark.parametrize("args,sig,code", [(["status"], signal.SIGINT, 130), (["lock"], signal.SIGINT, 130),
                                           (["logout"], signal.SIGTERM, 143)])
def test_an_interrupt_ends_a_lookup_that_never_returns(world, fake, qvl, args, sig, code):
    """The resolving thread waits for ever (QVL_TEST_PAUSE_RESOLVE, as one stuck on a lock glibc left held
    would): the signal ends the command at once, and lock and logout say that the lease stays valid."""
    user, token, _ = sign_in(fake, qvl)
    lease = store_lease(fake, qvl, user, token)
    proc = world.start(args, environment(qvl, QVL_TEST_PAUSE_RESOLVE="1"))
    try:
        wait_for(lambda: resolving(proc), what="the lookup", proc=proc)
        sent = time.monotonic()
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=10)
        took = time.monotonic() - sent
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == code, err
    assert took < 5, took
    assert "resolve" not in err.decode(), err
    if args != ["status"]:
        assert "it stays valid on the server until %s" % lease["expiresAt"] in err.decode(), err
        assert not revoked(fake, lease)


# ---- the set-up at start -----------------------------------------------------------------------------------

def phase_of(err):
    """Where a start refused every allocation from some point on ended: 0 before the name services' set-up,
    1 in it, 2 after it."""
    last = err.strip().splitlines()[-1] if err.strip() else ""
    if "loading the unwinder" in last:
        return 0
    if "name services" in last or "user database" in last or "the command needed" in last:
        return 1
    return 2


def first(low, high, pred):
    """The least n in [low, high] with pred(n), pred being monotone and pred(high) true."""
    while low < high:
        mid = (low + high) // 2
        if pred(mid):
            high = mid
        else:
            low = mid + 1
    return low


@pytest.mark.skipif(intercepted(), reason=NO_SHIM)
@pytest.mark.parametrize("home", ["config_dir", "passwd"])
@pytest.mark.parametrize("command", ["runbook", "status"])
def test_a_refusal_in_the_name_services_set_up_ends_the_start_naming_memory(world, fake, tmp_path, home, command):
    """Under env -i, with QVL_CONFIG_DIR or with neither it nor HOME (the home from the passwd database, a
    private one here): every allocation of the start's set-up of glibc's name services refused, alone and
    from it on. The start ends naming memory, and nothing else, or the command runs whole; never a signal
    (glibc reads a null state or fails an assertion when its first allocations are refused), the
    assertion's text, nor a hang (its resolver's lock left held)."""
    base = {"PATH": "/usr/bin:/bin"}
    if home == "config_dir":
        qvl = Qvl(tmp_path / "config")
        base["QVL_CONFIG_DIR"] = qvl.config_dir
    else:
        root_home = str(tmp_path / "root-home")
        world.put("/etc/passwd", "root:x:0:0:root:%s:/bin/sh\n" % root_home)
        qvl = Qvl(os.path.join(root_home, ".config", "quorvelia"))
    if command == "status":
        sign_in(fake, qvl)
        base.update(fake.trust_env())
    rc, whole, err, count, _ = world.run([command], base, refuse=("from", 1 << 40))
    assert rc == 0 and count > 0, err
    phase = lambda n: phase_of(world.run([command], base, refuse=("from", n))[2])
    start = first(1, count, lambda n: phase(n) >= 1)
    # What follows the set-up ends as memory in other words, and later steps again as "the command": the end
    # is found walking from the start, then bisected.
    walked = start
    while phase(walked) < 2 and walked < count:
        walked = min(count, walked + 64)
    end = first(max(start, walked - 64), walked, lambda n: phase(n) >= 2)
    assert phase(start) == 1 and end > start, "no set-up of the name services at start"

    def point(refuse):
        got, out, err, _, _ = world.run([command], base, refuse=refuse)
        if got == 0 and out == whole:
            return None
        # The shortage alone: glibc's own words of a failed assertion are not the user's to read.
        if got == 1 and len(err.strip().splitlines()) == 1 and err.startswith(SHORTAGE):
            return None
        return refuse, got, err

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        faults = [f for f in pool.map(point, [(m, n) for m in ("once", "from") for n in range(start, end)]) if f]
    assert faults == []
