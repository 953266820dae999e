"""qvl runbook: the fixed starter, printed exactly, as JSON, or saved to a new private file."""
import hashlib
import json
import os
import stat

TEMPLATE_SHA256 = "44878ba9401c08d9aa87cc9514b8c3e2468e4ab9e4ccb81ee6fc130d4872cc7f"
TEMPLATE_SIZE = 1544


def test_stdout_holds_the_template_bytes_and_one_line_feed(qvl):
    # No profile, no sign-in and no service are needed.
    r = qvl.run("runbook", env={"QVL_SERVER": "https://127.0.0.1:9"})
    assert r.rc == 0, r
    body = r.out_bytes[:-1]
    assert r.out_bytes.endswith(b"\r\n\n")
    assert (len(body), hashlib.sha256(body).hexdigest()) == (TEMPLATE_SIZE, TEMPLATE_SHA256)
    assert body.count(b"\r\n") == 34 and body.startswith(b"# SERVICE recovery runbook\r\n")


def test_json_holds_the_template_as_markdown(qvl):
    r = qvl.run("--json", "runbook")
    assert r.rc == 0, r
    doc = json.loads(r.out)
    assert list(doc) == ["markdown"]
    assert hashlib.sha256(doc["markdown"].encode()).hexdigest() == TEMPLATE_SHA256


def test_output_file_is_new_private_and_never_replaced(qvl, tmp_path):
    path = tmp_path / "runbook.md"
    r = qvl.run("runbook", "-o", str(path))
    assert (r.rc, r.out) == (0, f"Saved runbook starter to {path}\n"), r
    assert hashlib.sha256(path.read_bytes()).hexdigest() == TEMPLATE_SHA256
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600

    path.write_bytes(b"my own notes")
    r = qvl.run("runbook", "--output", str(path))
    assert r.rc == 2 and r.out == "" and r.err.startswith(f"error: Cannot create {path}: "), r
    assert path.read_bytes() == b"my own notes"


def test_json_output_names_the_path_as_given(qvl, tmp_path):
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        r = qvl.run("--json", "runbook", "--output", "runbook.md")
    finally:
        os.chdir(cwd)
    assert r.rc == 0, r
    assert json.loads(r.out) == {"path": "runbook.md"}
    assert (tmp_path / "runbook.md").stat().st_size == TEMPLATE_SIZE


def test_links_and_directories_are_refused_untouched(qvl, tmp_path):
    target = tmp_path / "target.txt"
    target.write_bytes(b"keep")
    link = tmp_path / "link.md"
    os.symlink(target, link)
    for path in (link, tmp_path):
        r = qvl.run("runbook", "-o", str(path))
        assert r.rc == 2 and "Cannot create" in r.err, r
    assert target.read_bytes() == b"keep" and os.path.islink(link)
