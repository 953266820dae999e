"""Program entry: the final error report, exit codes and the runner preamble."""
import json
import os
import subprocess

from conftest import QVL_BIN

# Fails without a sign-in whether or not its body has landed.
FAILING = ["teams"]


def test_failure_as_text(qvl):
    r = qvl.run(*FAILING)
    assert r.rc not in (0, 2) and r.out == "", r
    lines = r.err.split("\n")
    assert lines[0].startswith("error: ") and lines[-1] == "", r
    assert len(lines) == 2 or (len(lines) == 3 and lines[1].startswith("hint: ")), r


def test_failure_as_json_document(qvl):
    r = qvl.run(*FAILING, "--json")
    text = qvl.run(*FAILING)
    assert r.err == "" and r.rc == text.rc, r
    doc = json.loads(r.out)
    assert set(doc) == {"error"}
    assert set(doc["error"]) == {"code", "details", "exitCode", "hint", "message", "status"}
    assert doc["error"]["exitCode"] == r.rc
    assert text.err.startswith("error: " + doc["error"]["message"])
    # Pretty-printed, keys sorted, one line feed at the end.
    assert r.out == json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False) + "\n"


def test_preamble_creates_nothing(qvl):
    qvl.run(*FAILING)
    assert not os.path.exists(qvl.config_dir)


def _run_with_stdout(setup, *args):
    """Runs qvl with stdout prepared by setup() in the child (closed, broken pipe)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("QVL_")}
    env["QVL_CONFIG_DIR"] = "/nonexistent/qvl-test"
    return subprocess.run([QVL_BIN, *args], stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          preexec_fn=setup, env=env, timeout=60)


def test_closed_or_broken_stdout_keeps_the_exit_code():
    def close_stdout():
        os.close(1)

    def broken_pipe():
        r, w = os.pipe()
        os.close(r)
        os.dup2(w, 1)
        os.close(w)

    for setup in (close_stdout, broken_pipe):
        p = _run_with_stdout(setup, "--json", *FAILING)
        assert p.returncode not in (0, 2) and p.stderr == b"", (setup.__name__, p)
