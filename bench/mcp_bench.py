"""Benchmark of `qvl mcp` against the fake service: the time of one tool call,
of 50 concurrent ones (goal: within 1.5x of one), the server's idle
resident memory (goal: 20 MB or less) and address space, idle and at its
peak through those calls, 1,000,000 pings from a client
that reads no answer until the server stops taking its lines (goal: peak
resident memory under 64 MiB, every ping answered once when it reads), and
the worst shapes of line for memory, none read: 64 calls held at the
service and a full backlog, each on a line of as many values as a line may
hold, and 4 MiB lines of empty strings between them (goal: the peak within
the README's 64 MiB).

    /usr/bin/python3 bench/mcp_bench.py [QVL_BIN] [TOOL]

QVL_BIN defaults to build-bench/qvl (bench/mcp_bench.sh builds it optimised
and unsanitised); TOOL is qvl_status (default) or search_assets. The fake
service answers each request after a fixed delay, as a remote service would.
"""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fake"))

from fake_client import FakeService  # noqa: E402

DELAY = 0.2  # seconds the fake takes for each service request
CALLS = 50
PINGS = 1000000
WINDOW = 64  # requests in flight at most
META = {"io.modelcontextprotocol/protocolVersion": "2026-07-28", "io.modelcontextprotocol/clientCapabilities": {}}


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def write_until_held(writer, sent):
    """Runs writer in a thread until sent[0], the lines it has written, has
    stood still for two seconds: the server holds its input. Gives the thread."""
    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    while True:
        before = sent[0]
        time.sleep(2)
        if sent[0] == before:
            return thread


def flood(qvl_bin, env):
    """PINGS pings written as fast as the server takes them, no answer read
    until the writer has stood still for two seconds (the server holds its
    input); then every answer is read, the input closed once all are sent.
    Gives (pings taken while held, resident KiB then, peak resident KiB, pings
    answered exactly once). The server runs under spawn_peak, which prints its
    peak on the same stdout once it has ended."""
    spawn_peak = os.path.join(os.path.dirname(qvl_bin), "spawn_peak")
    proc = subprocess.Popen([spawn_peak, qvl_bin, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env)
    proc.stdin.write(b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",'
                     b'"capabilities":{},"clientInfo":{"name":"b","version":"1"}}}\n')
    proc.stdin.flush()
    proc.stdout.readline()
    proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
    sent = [0]

    def writer():
        for start in range(1, PINGS + 1, 1000):
            proc.stdin.write(b"".join(b'{"jsonrpc":"2.0","id":%d,"method":"ping"}\n' % i
                                      for i in range(start, min(start + 1000, PINGS + 1))))
            sent[0] = min(start + 999, PINGS)
        proc.stdin.close()

    thread = write_until_held(writer, sent)
    with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
        server = int(f.read().split()[0])
    held = (sent[0], rss_kib(server))
    answers = bytearray(PINGS + 1)
    peak = 0
    for line in proc.stdout:
        if line.startswith(b"{"):
            answers[json.loads(line)["id"]] += 1
        else:
            peak = int(line.split()[1])  # spawn_peak's "seconds KiB"
    thread.join()
    proc.wait(timeout=30)
    return held[0], held[1], peak, answers.count(1)


def signed_in_config(fake):
    """A configuration directory signed in to the fake; gives (directory, user, team)."""
    config = tempfile.mkdtemp()
    user, token, team = fake.signed_in()
    entry = {"server": fake.url, "userId": user["id"], "email": user["email"], "tokenId": "tok_1",
             "scope": "read", "teamIds": [team["id"]], "token": token, "expiresAt": "2099-01-01T00:00:00Z"}
    with open(os.path.join(config, "config.json"), "w") as f:
        json.dump({"version": 1, "currentProfile": "bench", "profiles": {"bench": entry}}, f)
    return config, user, team


def worst_shapes(qvl_bin, env):
    """WINDOW qvl_status calls held at the service, then 4 MiB lines of empty
    strings (refused as they are read), then calls that wait in the backlog
    until it is full, every call on a line of 1,000 one-letter strings in its
    _meta (as many values as a line may hold); no answer read. Gives (lines
    taken, peak resident KiB) once the server holds its input."""
    with FakeService() as fake:
        config, _, _ = signed_in_config(fake)
        env = dict(env, QVL_CONFIG_DIR=config)
        fake.force("/api/cli/whoami", method="GET", hold="held", passthrough=True, times=10 * WINDOW)
        proc = subprocess.Popen([qvl_bin, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=env)
        meta = dict(META, pad=["x"] * 1000)
        call = lambda i: (json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",  # noqa: E731
                                      "params": {"name": "qvl_status", "_meta": meta}}) + "\n").encode()
        proc.stdin.write(b"".join(call(i) for i in range(WINDOW)))
        proc.stdin.flush()
        while len([r for r in fake.requests() if r["path"] == "/api/cli/whoami"]) < WINDOW:
            time.sleep(0.05)
        empties = b"[" + b",".join([b'""'] * (2 << 20)) + b"]\n"  # 4 MiB
        sent = [0]

        def writer():
            try:
                for _ in range(20):
                    proc.stdin.write(empties)
                    sent[0] += 1
                for i in range(WINDOW, WINDOW + 1024):
                    proc.stdin.write(call(i))
                    sent[0] += 1
                proc.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass

        write_until_held(writer, sent)
        peak = status_kib(proc.pid, "VmHWM")
        proc.kill()
        proc.wait()
        fake.release("held")
    return sent[0], peak


def main():
    qvl_bin = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build-bench", "qvl"))
    tool = sys.argv[2] if len(sys.argv) > 2 else "qvl_status"
    with FakeService() as fake:
        config, user, team = signed_in_config(fake)
        for i in range(40):
            fake.add_asset(team["id"], user["id"], "Asset %d" % i, website="https://example.com/%d" % i,
                           instructions="<p>Step %d: open the console and rotate the key.</p>" % i)
        # Every service request of the tool takes DELAY seconds.
        paths = ["/api/cli/meta", "/api/cli/whoami"] if tool == "qvl_status" else \
            ["/api/teams", "/api/teams/%s/posts" % team["id"]]
        for p in paths:
            fake.force(p, method="GET", delay=DELAY, passthrough=True, times=10 * CALLS + 10)

        env = {k: v for k, v in os.environ.items() if not k.startswith("QVL_")}
        env["QVL_CONFIG_DIR"] = config
        proc = subprocess.Popen([qvl_bin, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=env)

        def send(msg):
            proc.stdin.write((json.dumps(msg) + "\n").encode())
            proc.stdin.flush()

        def recv():
            return json.loads(proc.stdout.readline())

        send({"jsonrpc": "2.0", "id": 0, "method": "initialize",
              "params": {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "b", "version": "1"}}})
        recv()
        send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        time.sleep(1.0)
        idle = rss_kib(proc.pid)
        idle_space = status_kib(proc.pid, "VmSize")

        def calls(n):
            start = time.monotonic()
            for i in range(n):
                send({"jsonrpc": "2.0", "id": i + 1, "method": "tools/call", "params": {"name": tool}})
            for _ in range(n):
                answer = recv()
                assert answer["result"]["isError"] is False, answer
            return time.monotonic() - start

        calls(1)  # warm-up
        one = min(calls(1) for _ in range(3))
        many = calls(CALLS)
        peak = rss_kib(proc.pid)
        peak_space = status_kib(proc.pid, "VmPeak")
        proc.stdin.close()
        proc.wait(timeout=10)

    print("tool: %s (service delay %.0f ms per request)" % (tool, DELAY * 1000))
    print("one call: %.0f ms" % (one * 1000))
    print("%d concurrent calls: %.0f ms (%.2fx one call; goal 1.5x or less)" % (CALLS, many * 1000, many / one))
    print("idle resident memory: %.1f MB (goal 20 MB or less); after the burst: %.1f MB" % (idle / 1024, peak / 1024))
    print("address space: idle %.0f MiB; peak through the %d concurrent calls %.0f MiB" %
          (idle_space / 1024, CALLS, peak_space / 1024))
    taken, held_rss, flood_peak, once = flood(qvl_bin, env)
    print("%d pings, none read: the server held its input after %d; resident memory then %.1f MiB" %
          (PINGS, taken, held_rss / 1024))
    print("peak resident memory: %.1f MiB (goal under 64 MiB); answered exactly once when read: %d of %d" %
          (flood_peak / 1024, once, PINGS))
    lines, worst_peak = worst_shapes(qvl_bin, env)
    print("worst line shapes, none read (%d calls held on lines of 1,000 values, 4 MiB lines of empty strings, "
          "a full backlog): the server held its input after %d more lines; peak resident memory %.1f MiB "
          "(goal: 64 MiB)" % (WINDOW, lines, worst_peak / 1024))


if __name__ == "__main__":
    main()
