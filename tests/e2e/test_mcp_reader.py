"""qvl mcp's reader never waits on its own writing or parsing: refusals go
out as answers do, through the window and backlog; a client that leaves is
seen whatever the reader is doing; a line of more values than any request
holds is refused as it is read."""
import json
import threading

from conftest import wait_for
from mcp_support import RawServer, cancel, line, modern, unread_server
from reveal_setup import Vault

HELD = 5
GARBAGE = 3000
PARSE_ERROR = {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}}
LINE_LIMIT = 342 << 20


def held_reads(fake, qvl):
    """A vault with one asset whose listing the fake holds for HELD reads; gives (vault, listings, read)."""
    vault = Vault(fake, qvl)
    asset = vault.asset(secret="hunter2")
    fake.force("/api/teams", method="GET", hold="listing", passthrough=True, times=HELD)
    fake.clear_log()
    listings = lambda: [r for r in fake.requests() if r["path"] == "/api/teams"]  # noqa: E731
    read = modern(0, "tools/call", {"name": "read_secret", "arguments": {"assetId": asset["id"]}})
    return vault, listings, read


def test_unread_refusals_do_not_stop_cancellations(fake, qvl):
    """5 reads held at the listing, 3,000 unparsable lines and the 5
    cancellations, stdout unread: the refusals fill the pipe and wait as
    answers do, so the reader goes on, reads the cancellations and the held
    reads are aborted; once stdout is read, every refusal is there and no
    cancelled id is answered."""
    vault, listings, read = held_reads(fake, qvl)
    with unread_server(qvl, "--allow-reveal") as proc:
        proc.stdin.write(b"".join(line(dict(read, id=i)) for i in range(HELD)))
        proc.stdin.flush()
        wait_for(lambda: len(listings()) == HELD, what="the held reads", proc=proc)
        proc.stdin.write(b"{not json\n" * GARBAGE + b"".join(line(cancel(i)) for i in range(HELD)))
        proc.stdin.flush()
        wait_for(lambda: all(r.get("aborted") for r in listings()), what="the held reads aborted", proc=proc)
        fake.release("listing")
        proc.stdin.close()
        out = proc.stdout.read()
        assert proc.wait(timeout=30) == 0
        answers = [json.loads(a) for a in out.splitlines()]
        assert answers == [PARSE_ERROR] * GARBAGE
        assert vault.secret_requests() == []


def test_end_of_input_with_unread_refusals(fake, qvl):
    """A read and a status call held at the service, 3,000 unparsable lines,
    and as the input's last line, without a line feed (so it is read only
    once the input has ended), the status call's cancellation; stdout
    unread. The cancellation shows the end of input was read; the session
    still goes on: the read, released then, fetches its secret, whose
    answer cannot be written. Since nothing ends any more, qvl ends once the
    grace has passed, with exit 0, nothing answered but the refusals that
    fit in the pipe."""
    vault, listings, read = held_reads(fake, qvl)
    fake.force("/api/cli/whoami", method="GET", hold="whoami", passthrough=True)
    whoami = lambda: [r for r in fake.requests() if r["path"] == "/api/cli/whoami"]  # noqa: E731
    with unread_server(qvl, "--allow-reveal") as proc:
        proc.stdin.write(line(read) + line(modern(1, "tools/call", {"name": "qvl_status"})))
        proc.stdin.flush()
        wait_for(lambda: listings() and whoami(), what="the held calls", proc=proc)
        proc.stdin.write(b"{not json\n" * GARBAGE + line(cancel(1)).rstrip(b"\n"))
        proc.stdin.close()
        wait_for(lambda: whoami()[0].get("aborted"), what="the status call aborted", proc=proc)
        fake.release("listing")
        wait_for(vault.secret_requests, what="the read's secret fetched after the end of input", proc=proc)
        assert proc.wait(timeout=30) == 0
        # A write the pipe could not take whole when qvl ended leaves its line unfinished.
        answers = [json.loads(a) for a in proc.stdout.read().split(b"\n")[:-1]]
        assert answers and all(a == PARSE_ERROR for a in answers)
        assert "aborted" not in listings()[0]
        # Neither call failed: the read was never cut short, the status call's answer was dropped.
        assert proc.stderr.read().decode() == "qvl mcp 0.5.1 ready (reveal enabled, write disabled)\n"


def test_leave_during_a_long_line_aborts_the_held_reads(fake, qvl):
    """5 reads held, then a 40 MiB line, and the client leaves before it is
    parsed: the reads are aborted while the reader still has the line, so no
    content is fetched once the listing is freed."""
    vault, listings, read = held_reads(fake, qvl)
    with unread_server(qvl, "--allow-reveal") as proc:
        proc.stdin.write(b"".join(line(dict(read, id=i)) for i in range(HELD)))
        proc.stdin.flush()
        wait_for(lambda: len(listings()) == HELD, what="the held reads", proc=proc)
        big = line(modern(9, "tools/call", {"name": "read_secret", "arguments": {"assetId": "x" * (40 << 20)}}))

        def write_big():
            try:
                proc.stdin.write(big)
                proc.stdin.flush()
            except BrokenPipeError:
                pass  # the server has ended

        writer = threading.Thread(target=write_big, daemon=True)
        writer.start()
        proc.stdout.close()
        wait_for(lambda: all(r.get("aborted") for r in listings()), what="the held reads aborted")
        fake.release("listing")
        assert proc.wait(timeout=30) == 0
        writer.join(timeout=30)
        assert vault.secret_requests() == []
        assert proc.stderr.read().decode() == "qvl mcp 0.5.1 ready (reveal enabled, write disabled)\n" + \
            "qvl mcp: read_secret failed: interrupted\n" * HELD


def peak_resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        return next(int(v.split()[1]) for v in status if v.startswith("VmHWM:"))


def test_line_of_a_million_values_is_refused_as_it_is_read(qvl):
    """A line no request could be (a million empty strings, 3 MiB) is refused
    without its tree being built: the peak resident memory grows by the line
    and little more, and the server goes on. The answers come in either
    order."""
    with unread_server(qvl) as proc:
        proc.stdin.write(line(modern(1, "tools/list")))
        proc.stdin.flush()
        assert json.loads(proc.stdout.readline())["id"] == 1
        before = peak_resident_kib(proc.pid)
        values = b"[" + b",".join([b'""'] * 1000000) + b"]"
        proc.stdin.write(values + b"\n" + line(modern(2, "tools/list")))
        proc.stdin.flush()
        answers = {a["id"]: a for a in (json.loads(proc.stdout.readline()) for _ in range(2))}
        assert sorted(answers, key=str) == [2, None]
        assert answers[None] == {  # JSON, but no request: no id to give
            "jsonrpc": "2.0", "id": None,
            "error": {"code": -32600, "message": "Invalid request: the line holds more than 1024 JSON values"}}
        assert answers[2]["result"]["tools"]
        grown = peak_resident_kib(proc.pid) - before
        # The reader's buffer holds the line (grown to 4 MiB for it); its tree would be 100 MiB.
        assert grown <= (len(values) >> 10) + 8192, "grew by %d KiB" % grown
        proc.stdin.close()
        assert proc.wait(timeout=30) == 0


def over_the_limit(head, tail):
    """A line of `head`, a string of x's and `tail` whose string ends on the
    limit's last byte: what follows it lies past the limit."""
    pad = LINE_LIMIT - len(head) - 1
    return [head, (b"x", pad - 2048), b"x" * 2048 + tail]


NESTED = "[" * 300 + "]" * 300
# Lines refused for a limit: (line, or pieces of one; code; id; what the message says).
LIMITED = [
    ('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"qvl_status","arguments":{"n":1e999}}}',
     -32600, 1, "Invalid request: the line holds a number out of range"),
    ('{"jsonrpc":"2.0","method":"ping","params":{"n":-1e999},"id":"neg"}',
     -32600, "neg", "Invalid request: the line holds a number out of range"),
    ('{"jsonrpc":"2.0","id":3,"method":"ping","params":{"a":%s}}' % NESTED,
     -32600, 3, "Invalid request: the line nests deeper than 256 levels"),
    ('{"jsonrpc":"2.0","id":4,"method":"ping","params":{"a":%s}' % NESTED, -32700, None, "Parse error"),
    (over_the_limit(b'{"jsonrpc":"2.0","method":"ping","params":{"pad":"', b'"},"id":"after"}'),
     -32700, None, "Parse error: the line exceeds the 342.0 MiB limit"),
    (over_the_limit(b'{"jsonrpc":"2.0","id":"before","method":"ping","params":{"pad":"', b'"}}'),
     -32600, "before", "Invalid request: the line exceeds the 342.0 MiB limit"),
]


def test_lines_past_a_limit_keep_the_id_read_within_it(qvl):
    """A line that is JSON but past a limit of the reader (a number beyond a
    double, nesting deeper than it reads) is refused as a request, with its
    id, so the client's call fails at once rather than at its timeout; a
    line a few bytes past the length limit names the id that stands before
    the limit, and never one read after it. Serving goes on after each."""
    s = RawServer(qvl)
    s.initialize()
    for n, (text, code, id, message) in enumerate(LIMITED):
        if isinstance(text, str):
            s.send(text)
        else:
            head, (byte, count), last = text
            s.proc.stdin.write(head)
            chunk = byte * (1 << 20)
            for at in range(0, count, len(chunk)):
                s.proc.stdin.write(chunk[:count - at])
            s.proc.stdin.flush()
            # The limit's last bytes and what follows in one write: the reader may take them at once.
            s.proc.stdin.write(last + b"\n")
            s.proc.stdin.flush()
        assert s.recv(timeout=120) == {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}, n
        assert s.request(10 + n, "ping") == {"jsonrpc": "2.0", "id": 10 + n, "result": {}}
    assert s.finish()[0] == 0
