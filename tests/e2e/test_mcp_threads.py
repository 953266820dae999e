"""qvl mcp's threads: a request never waits behind the lease watcher, the
threads in use follow the requests in flight, and with no thread to spare
the reader still only reads, so a cancelled read never reveals."""
import json
import os
import resource
import subprocess
import sys
import threading

import pytest

from conftest import QVL_BIN, RUNTIME_WORKERS, Qvl, emulated_cpus, sanitized, wait_for
from mcp_support import RawServer, cancel, line, modern, unread_server
from other_user import other_user  # noqa: F401 (a fixture)
from reveal_setup import Vault
from test_mcp_server import INIT, NO_AS_LIMIT, READY

# A process that holds its main thread and two more until its stdin ends.
HOLDER = ("import sys, threading\n"
          "done = threading.Event()\n"
          "for _ in range(2): threading.Thread(target=done.wait, daemon=True).start()\n"
          "print('holding', flush=True)\n"
          "sys.stdin.read()\n")
HELD = 3
WINDOW = 64  # requests in flight at most


def test_request_is_not_left_behind_the_waiting_lease_watcher(qvl, other_user, request):
    """Started with no thread left for the lease watcher, which then waits in
    the pool's queue; once a process of the same user ends, each request is
    answered at once and in order, the watcher taking the thread a request
    leaves. Thread limits bind only users other than root."""
    home = other_user.home
    env = {"QVL_CONFIG_DIR": os.path.join(home, "config"), "HOME": home, "ASAN_OPTIONS": "detect_leaks=0"}
    holder = subprocess.Popen([sys.executable, "-c", HOLDER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              preexec_fn=other_user.preexec())
    request.addfinalizer(holder.kill)
    assert holder.stdout.readline() == b"holding\n"
    # The runtime's worker, the main thread, the input reader, the session's thread for requests, and what the
    # holder has.
    s = RawServer(qvl, env=env, preexec_fn=other_user.preexec(NPROC=RUNTIME_WORKERS + 3 + HELD),
                  binary=other_user.qvl)
    s.initialize()
    assert s.request(1, "ping") == {"jsonrpc": "2.0", "id": 1, "result": {}}  # in the session's thread
    holder.stdin.close()
    assert holder.wait(timeout=20) == 0
    s.send({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})
    answer = s.recv(timeout=10)
    assert answer["id"] == 2 and answer["result"]["tools"], answer
    for i in range(3, 9):
        assert s.request(i, "ping") == {"jsonrpc": "2.0", "id": i, "result": {}}
    rc, err = s.finish()
    assert rc == 0, err
    assert err == READY.format("disabled", "disabled") + \
        "qvl mcp: the lease watcher waits for a thread: Cannot start a thread: Resource temporarily unavailable\n"


def threads_of(pid):
    with open("/proc/%d/status" % pid) as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))


def test_threads_follow_the_requests_in_flight(qvl):
    """10,000 pings from a client that reads as it goes: at most WINDOW are in
    flight, and the server never has more threads than one for each of those
    beside what it had after the handshake (the main thread, the runtime's,
    the reader, the session's thread for requests and the watcher), give or
    take two. An idle pool thread
    lingers for seconds, so the samples miss none that ran."""
    proc = subprocess.Popen([QVL_BIN, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=qvl.environ())
    proc.stdin.write(json.dumps(INIT).encode() + b"\n")
    proc.stdin.flush()
    assert json.loads(proc.stdout.readline())["id"] == 0
    base = threads_of(proc.pid)  # the main thread, the runtime's, the reader, the session's and the watcher
    count = 10000

    def write_pings():
        for i in range(1, count + 1):
            proc.stdin.write(b'{"jsonrpc":"2.0","id":%d,"method":"ping"}\n' % i)
        proc.stdin.flush()

    writer = threading.Thread(target=write_pings, daemon=True)
    writer.start()
    ids, peak = set(), base
    for line in proc.stdout:
        ids.add(json.loads(line)["id"])
        if len(ids) % 100 == 0:
            peak = max(peak, threads_of(proc.pid))
        if len(ids) == count:
            break
    peak = max(peak, len(os.listdir("/proc/%d/task" % proc.pid)))
    writer.join(timeout=60)
    proc.stdin.close()
    assert proc.wait(timeout=60) == 0
    assert ids == set(range(1, count + 1))
    assert peak <= base + WINDOW + 2, "%d threads after the handshake, %d at the peak" % (base, peak)


def test_threads_and_address_space_do_not_follow_the_processors(qvl):
    """An idle session told it runs on 1 processor and one told 64 (a
    preload answers every way of asking for the count) have as many threads
    and as much address space, give or take a pool thread that has not yet
    left: a command's work, not the machine, sets them. One allocator heap
    and 8 MiB stacks, so the address space tells threads alone."""
    stack = 8 << 20
    seen = {}
    for cpus in (1, 64):
        with unread_server(qvl, env=emulated_cpus(cpus, MALLOC_ARENA_MAX="1"),
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_STACK, (stack, stack))) as proc:
            proc.stdin.write(line(INIT))
            proc.stdin.flush()
            assert json.loads(proc.stdout.readline())["id"] == 0
            seen[cpus] = status_of(proc.pid, "Threads"), status_of(proc.pid, "VmSize") * 1024
    (few, few_size), (many, many_size) = seen[1], seen[64]
    assert many <= few + 1 and many_size <= few_size + stack, \
        "threads and address space at 1 processor: %d, %d MiB; at 64: %d, %d MiB" % (
            few, few_size >> 20, many, many_size >> 20)


GARBAGE = 3000
PARSE_ERROR = {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}}
WATCHER_WAITS = "qvl mcp: the lease watcher waits for a thread: Cannot start a thread: {}Resource temporarily " \
    "unavailable{}\n"
STACK = 256 << 20  # each thread's stack under the address-space case: ulimit -s sets it


def status_of(pid, field):
    with open("/proc/%d/status" % pid) as status:
        return next(int(v.split()[1]) for v in status if v.startswith(field + ":"))


def address_space_beside_stacks(qvl, env, other_user):
    """What a started server's address space takes beside its threads'
    stacks, each STACK bytes: measured on one that answered a request."""
    with unread_server(qvl, env=env, preexec_fn=other_user.preexec(STACK=STACK), binary=other_user.qvl) as proc:
        proc.stdin.write(line(modern(1, "tools/list")))
        proc.stdin.flush()
        assert json.loads(proc.stdout.readline())["id"] == 1
        return status_of(proc.pid, "VmSize") * 1024 - (status_of(proc.pid, "Threads") - 1) * STACK


@pytest.mark.parametrize("limit", ["threads: one for requests", "threads: one each for requests and the watcher",
                                   "address space: one stack for requests"])
def test_no_thread_to_spare_still_reads_cancellations(fake, qvl, other_user, limit):
    """With no thread to spare beside the one the session takes for requests
    (a thread limit, or an address space without room for another thread's
    stack): a read held at the listing, 3,000 unparsable lines whose
    refusals nobody reads, then the read's cancellation. The reader only
    reads: the held read is aborted, its secret never fetched and its id
    never answered. Thread limits bind only users other than root."""
    if limit.startswith("address") and sanitized():
        pytest.skip(NO_AS_LIMIT)
    home = other_user.home
    vault = Vault(fake, Qvl(os.path.join(home, "config")))
    asset = vault.asset(secret="hunter2")
    other_user.own(home)
    env = {"QVL_CONFIG_DIR": os.path.join(home, "config"), "HOME": home, "ASAN_OPTIONS": "detect_leaks=0",
           "MALLOC_ARENA_MAX": "1"}  # one heap: an address space whose size the test can tell
    # The runtime's worker, the main thread, the input reader and the session's thread for requests.
    needed = RUNTIME_WORKERS + 3
    watcher_waits = limit != "threads: one each for requests and the watcher"
    if limit.startswith("address"):
        # Room for the stacks of all threads but the main one's, and half a stack more.
        room = address_space_beside_stacks(qvl, env, other_user) + (needed - 1) * STACK + STACK // 2
        preexec = other_user.preexec(STACK=STACK, AS=room)
    else:
        preexec = other_user.preexec(NPROC=needed + (0 if watcher_waits else 1))
    fake.force("/api/teams", method="GET", hold="listing", passthrough=True)
    fake.clear_log()
    listings = lambda: [r for r in fake.requests() if r["path"] == "/api/teams"]  # noqa: E731
    with unread_server(qvl, "--allow-reveal", env=env, preexec_fn=preexec, binary=other_user.qvl) as proc:
        proc.stdin.write(line(modern(0, "tools/call", {"name": "read_secret", "arguments": {"assetId": asset["id"]}})))
        proc.stdin.flush()
        wait_for(listings, what="the held read", proc=proc)
        proc.stdin.write(b"{not json\n" * GARBAGE + line(cancel(0)))
        proc.stdin.flush()
        wait_for(lambda: listings()[0].get("aborted"), what="the held read aborted", proc=proc)
        fake.release("listing")
        proc.stdin.close()
        out = proc.stdout.read()
        assert proc.wait(timeout=30) == 0
        assert [json.loads(a) for a in out.splitlines()] == [PARSE_ERROR] * GARBAGE
        assert vault.secret_requests() == []
        assert proc.stderr.read().decode() == READY.format("enabled", "disabled") + \
            (WATCHER_WAITS.format(*(("not enough memory for a thread's stack (", ")") if limit.startswith("address")
                                    else ("", ""))) if watcher_waits else "") + \
            "qvl mcp: read_secret failed: interrupted\n"
