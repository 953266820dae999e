"""qvl mcp's memory against the README's bound: 64 MiB beside the longest
line read and the strings of the requests it holds, each held once. The
peak resident memory of the server (VmHWM) is read once it holds the
requests of a shape at a known point (calls held by the fake service at
their first service request, a refusal read back), so the figure does not
depend on timing."""
import json

import pytest

from conftest import wait_for
from lease_setup import sign_in
from mcp_support import META, unread_server
from conftest import sanitized

MiB = 1 << 20
SLACK = 64 * MiB  # the README's: what the server takes beside the texts
LINE_LIMIT = 342 * MiB
# The sanitised build runs the same shapes a quarter of the size (its
# instrumented reading of hundreds of MiB takes minutes) and is held to
# the bound over what it had before the shape: its own runtime takes more
# than the slack.
SCALE = 4 if sanitized() else 1
CHUNK = b"x" * MiB


def write_line(stdin, *pieces):
    """One line of bytes and runs ((byte, count): written a MiB at a time),
    then its line feed; gives its length without the line feed."""
    length = 0
    for piece in pieces:
        if isinstance(piece, tuple):
            byte, count = piece
            chunk = CHUNK.replace(b"x", byte)
            for at in range(0, count, MiB):
                stdin.write(chunk[:min(MiB, count - at)])
        else:
            stdin.write(piece)
            count = len(piece)
        length += count
    stdin.write(b"\n")
    stdin.flush()
    return length


def call_pieces(id, tool, arguments=None, meta=None, **runs):
    """A tools/call as pieces for write_line: each value "@NAME" in its
    arguments or _meta becomes a string of the run runs[NAME] ((byte,
    count)), "#NAME" a number; in the order of the text."""
    params = {"name": tool, "_meta": dict(META, **(meta or {}))}
    if arguments is not None:
        params["arguments"] = arguments
    pieces = [json.dumps({"jsonrpc": "2.0", "id": id, "method": "tools/call", "params": params}).encode()]
    for name, run in runs.items():
        for mark, quote in ((b'"@%s"' % name.encode(), b'"'), (b'"#%s"' % name.encode(), b"")):
            if mark in pieces[-1]:
                before, after = pieces[-1].split(mark)
                pieces[-1:] = [before + quote, run, quote + after]
    return pieces


def status_with(id, byte, count, quoted=True):
    """A qvl_status call whose _meta carries `count` bytes of `byte`, as a
    string or (quoted=False) a number."""
    return call_pieces(id, "qvl_status", meta={"pad": ("@" if quoted else "#") + "pad"}, pad=(byte, count))


def length_of(pieces):
    return sum(p[1] if isinstance(p, tuple) else len(p) for p in pieces)


def one_string(stdin, size):
    return [write_line(stdin, *status_with(1, b"x", size))], size


def line_at_the_limit(stdin, size):
    count = size - length_of(status_with(1, b"x", 0))
    return [write_line(stdin, *status_with(1, b"x", count))], count


def long_number(stdin, size):
    return [write_line(stdin, *status_with(1, b"7", size, quoted=False))], 0


def many_strings(stdin, size):
    return [write_line(stdin, *status_with(i, b"x", size)) for i in range(64)], 64 * size


def status_with_id(number, size):
    """A qvl_status call whose id is a string of `size` bytes, its number first."""
    call = json.dumps({"jsonrpc": "2.0", "method": "tools/call", "params": {"name": "qvl_status", "_meta": META}})
    return [b'{"id":"%d-' % number, (b"i", size - len(b"%d-" % number)), b'",' + call[1:].encode()]


def held_ids(count):
    """`count` calls held, each with an id of the shape's size."""
    return lambda stdin, size: ([write_line(stdin, *status_with_id(i, size)) for i in range(count)], count * size)


def writes_at_the_gate(stdin, size):
    instructions = size // 7  # 8 MiB beside a 48 MiB secret
    lengths = [write_line(stdin, *call_pieces(i, "create_asset", {"teamId": "t", "name": "n",
                                                                    "instructionsMarkdown": "@i", "secret": "@s"},
                                              i=(b"i", instructions), s=(b"s", size - instructions)))
               for i in range(8)]
    return lengths, 8 * size


# Issue shapes: the name, the size of its texts at full scale, the writer of
# its lines (gives their lengths and the bytes of strings the requests hold),
# the calls the fake holds (none: the line is refused), and whether they
# need writing switched on.
SHAPES = [
    ("one held call with a 300 MiB string", 300 * MiB, one_string, 1, False),
    ("a valid line of exactly 342 MiB", LINE_LIMIT, line_at_the_limit, 1, False),
    ("a number of 300 MiB of digits", 300 * MiB, long_number, 0, False),
    ("64 held calls, each with a 2 MiB string", 2 * MiB, many_strings, 64, False),
    ("64 held calls, each with a 4 MiB id", 4 * MiB, held_ids(64), 64, False),
    ("4 held calls, each with a 64 MiB id", 64 * MiB, held_ids(4), 4, False),
    ("8 create_asset at the write gate, each a 48 MiB secret and 8 MiB of instructions", 56 * MiB,
     writes_at_the_gate, 8, True),
]


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        return next(int(v.split()[1]) for v in status if v.startswith("VmHWM:"))


@pytest.mark.parametrize("name,size,write,held,writes", SHAPES, ids=[s[0] for s in SHAPES])
def test_peak_memory_within_the_readme_bound(fake, qvl, name, size, write, held, writes):
    sign_in(fake, qvl, scope="write" if writes else "read")
    fake.force("/api/cli/whoami", method="GET", hold="held", passthrough=True, times=max(held, 1))
    whoami = lambda: [r for r in fake.requests() if r["path"] == "/api/cli/whoami"]  # noqa: E731
    with unread_server(qvl, *(["--allow-write"] if writes else [])) as proc:
        # Served once before: what the runtime takes beside any shape.
        proc.stdin.write(b'{"jsonrpc":"2.0","id":"warm","method":"tools/list","params":{"_meta":%s}}\n'
                         % json.dumps(META).encode())
        proc.stdin.flush()
        assert json.loads(proc.stdout.readline())["id"] == "warm"
        before = peak_kib(proc.pid) * 1024
        lengths, strings = write(proc.stdin, size // SCALE)
        answer = None
        if held:
            wait_for(lambda: len(whoami()) == held, timeout=300, what="the held calls", proc=proc)
        else:
            answer = json.loads(proc.stdout.readline())
        peak = peak_kib(proc.pid) * 1024
        texts = max(lengths) + strings
        figures = "%s: peak %.0f MiB, %.0f MiB before it, bound %.0f MiB" % (
            name, peak / MiB, before / MiB, (SLACK + texts) / MiB)
        print(figures)
        assert held or (answer["id"] == 1 and answer["error"]["code"] == -32600), answer
        assert peak - (before if sanitized() else 0) <= SLACK + texts, figures
