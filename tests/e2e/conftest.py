"""Shared fixtures of the end-to-end tests: they run the real qvl binary."""
import functools
import os
import select
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fake"))

import state_audit  # noqa: E402

QVL_BIN = os.environ.get("QVL_BIN") or os.path.join(os.path.dirname(__file__), "..", "..",
                                                   os.environ.get("QVL_BUILD_DIR") or "build", "qvl")
# The threads of qvl's runtime beside its main thread, whatever the machine's processors.
RUNTIME_WORKERS = 1
# Built beside qvl for the tests (tests/tools/cpu_count.c): preloaded with EMULATED_CPUS=N, a process sees N
# processors however it asks. So is the whole suite run at another count.
CPU_COUNT_PRELOAD = os.path.join(os.path.dirname(QVL_BIN), "qvl_test_cpus.so")


def emulated_cpus(count, **env):
    """Environment variables under which a process sees `count` processors, and `env`."""
    assert os.path.exists(CPU_COUNT_PRELOAD), "build the qvl_test_cpus target: " + CPU_COUNT_PRELOAD
    preload = " ".join(p for p in [CPU_COUNT_PRELOAD, os.environ.get("LD_PRELOAD", "")] if p)
    extra = {"ASAN_OPTIONS": "detect_leaks=0:verify_asan_link_order=0"} if sanitized() else {}
    return dict(extra, LD_PRELOAD=preload, EMULATED_CPUS=str(count), **env)


class Result:
    def __init__(self, proc):
        self.rc = proc.returncode
        self.out = proc.stdout.decode("utf-8", "replace")
        self.err = proc.stderr.decode("utf-8", "replace")
        self.out_bytes = proc.stdout
        self.err_bytes = proc.stderr

    def __repr__(self):
        return f"Result(rc={self.rc}, out={self.out!r}, err={self.err!r})"


class Qvl:
    """Runs qvl with a private configuration directory and a clean QVL_ environment."""

    def __init__(self, config_dir):
        self.config_dir = str(config_dir)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("QVL_") or k == "QVL_BIN"}
        for k in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
            self.env.pop(k, None)
        self.env["QVL_CONFIG_DIR"] = self.config_dir

    def environ(self, env=None):
        """The environment of a run: ours, with `env` on top (None removes a variable)."""
        e = dict(self.env)
        for k, v in (env or {}).items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
        return e

    def run(self, *args, input=None, env=None, timeout=60):
        before = state_audit.stamp(self.config_dir)
        proc = subprocess.run([QVL_BIN, *args], input=input, capture_output=True, env=self.environ(env),
                              timeout=timeout, stdin=None if input is not None else subprocess.DEVNULL)
        # Whatever the command did, its files stay private; a lock leaves no plaintext.
        state_audit.audit(self.config_dir, before, locked=proc.returncode == 0 and "lock" in args)
        return Result(proc)

    def start(self, *args, env=None):
        """qvl in the background, for interrupts and interleavings."""
        return subprocess.Popen([QVL_BIN, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.environ(env))


@functools.lru_cache(maxsize=None)
def sanitized():
    """Whether the binary carries the sanitisers, whose runtime needs room of
    its own: shadow memory (no `ulimit -v`), and descriptors (UBSan opens a
    pipe to check that memory it reports on is readable)."""
    with open(QVL_BIN, "rb") as binary:
        return b"__asan_init" in binary.read()


def wait_for(cond, timeout=20, what="condition", proc=None):
    """Polls cond until it gives a true value, which is returned. With `proc`,
    the process whose work cond waits for: its end first fails at once, with
    its exit code and stderr, instead of a wait for nothing."""
    end = time.time() + timeout
    while time.time() < end:
        v = cond()
        if v:
            return v
        if proc is not None and proc.poll() is not None:
            err = proc.stderr.read() if proc.stderr else b""
            raise AssertionError("%s ended (exit code %d) before %s: %r" % (proc.args, proc.returncode, what, err))
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def written_pids(path, proc, what="the pids"):
    """The pids that a process of the test writes to `path` on one line, once
    the line is whole."""
    def read():
        try:
            with open(path) as f:
                text = f.read()
        except FileNotFoundError:
            return None
        return [int(p) for p in text.split()] if text.endswith("\n") else None
    return wait_for(read, what=what, proc=proc)


def read_pty(master, timeout=10):
    """What a pseudo-terminal's master side gets until its last writer closes
    it (or nothing comes for `timeout` seconds)."""
    seen = b""
    while True:
        ready, _, _ = select.select([master], [], [], timeout)
        if not ready:
            break
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO once the slave side is closed
            break
        if not chunk:
            break
        seen += chunk
    return seen


@pytest.fixture
def qvl(tmp_path):
    return Qvl(tmp_path / "config")


def pytest_collection_modifyitems(config, items):
    """Under QVL_TEST_SHARD=I/N (a file split into N ctest tests), only every
    Nth case from the Ith runs."""
    shard = os.environ.get("QVL_TEST_SHARD", "1/1")
    index, count = (int(v) for v in shard.split("/"))
    if count <= 1:
        return
    kept = [item for k, item in enumerate(items) if k % count == index - 1]
    config.hook.pytest_deselected(items=[item for item in items if item not in kept])
    items[:] = kept


def pytest_configure(config):
    config.addinivalue_line("markers", "https: the test's qvl reaches the fake service over HTTPS")


@pytest.fixture
def fake(request):
    """A fresh fake Quorvel service on 127.0.0.1 (see tests/fake/fake_client.py).
    Over HTTPS for a test marked `https` or given the parameter "https"
    (indirect): its `url` is then the HTTPS origin, and the test's qvl
    trusts the service's CA as it trusts the system's store."""
    from fake_client import FakeService
    tls = getattr(request, "param", None) == "https" or request.node.get_closest_marker("https") is not None
    service = FakeService(tls=tls)
    if tls and "qvl" in request.fixturenames:
        request.getfixturevalue("qvl").env.update(service.trust_env())
    try:
        yield service
    finally:
        service.stop()
