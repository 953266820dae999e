"""Program entry: the final error report, exit codes and the runner preamble."""
import json
import os
import subprocess

from conftest import QVL_BIN

UNBUILT = "qvl teams is not available in this build yet."


def test_failure_as_text(qvl):
    r = qvl.run("teams")
    assert (r.rc, r.out, r.err) == (1, "", f"error: {UNBUILT}\n")


def test_failure_as_json_document(qvl):
    r = qvl.run("teams", "--json")
    assert r.rc == 1 and r.err == "", r
    assert r.out == (
        "{\n"
        '  "error": {\n'
        '    "code": "error",\n'
        '    "details": null,\n'
        '    "exitCode": 1,\n'
        '    "hint": null,\n'
        f'    "message": "{UNBUILT}",\n'
        '    "status": null\n'
        "  }\n"
        "}\n"
    )
    assert json.loads(r.out)["error"]["exitCode"] == r.rc


def test_preamble_creates_nothing_and_survives_no_home(qvl, tmp_path):
    r = qvl.run("teams")
    assert r.rc == 1
    assert not os.path.exists(qvl.config_dir)
    # No way to find a configuration directory: the preamble stays silent and
    # the command itself runs (and fails for its own reason).
    no_home = {"QVL_CONFIG_DIR": None, "APPDATA": None, "XDG_CONFIG_HOME": None, "HOME": None}
    r = qvl.run("teams", env=no_home)
    assert (r.rc, r.err) == (1, f"error: {UNBUILT}\n")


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
        p = _run_with_stdout(setup, "--json", "teams")
        assert (p.returncode, p.stderr) == (1, b""), (setup.__name__, p)
