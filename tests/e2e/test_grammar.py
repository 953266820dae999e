"""The command line as the real binary answers it: streams and exit codes of
help, version and usage errors. The records themselves are covered by the
unit tests of the grammar."""
import pytest


@pytest.mark.parametrize("args, want", [
    (["--help"], "Usage: qvl [OPTIONS] <COMMAND>"),
    (["help", "attachment", "get"], "Usage: qvl attachment get [OPTIONS] <REFERENCE> <ATTACHMENT>"),
    (["unlock", "-h"], "--ttl <TTL> [default: 30m]"),
    (["help", "help"], "Usage: qvl help [OPTIONS] [<COMMAND>...]"),
    (["help", "--help"], "Print this message or the help of the given subcommand(s)"),
    (["--version"], "qvl 0.5.1\n"),
    (["-V"], "qvl 0.5.1\n"),
])
def test_help_and_version_on_stdout(qvl, args, want):
    r = qvl.run(*args)
    assert r.rc == 0, r
    assert want in r.out
    assert r.err == ""


@pytest.mark.parametrize("args, want", [
    ([], "Usage: qvl [OPTIONS] <COMMAND>"),
    (["attachment"], "Usage: qvl attachment [OPTIONS] <COMMAND>"),
    (["access"], "Usage: qvl access [OPTIONS] <COMMAND>"),
    (["--json"], "a subcommand is required but one was not provided"),
    (["--json", "secret"], "the following required argument was not provided: <REFERENCE>"),
    (["bogus"], "the subcommand 'bogus' wasn't recognized"),
    (["login", "--version"], "unexpected argument '--version'"),
    (["secret", "ID", "--raw", "-o", "out"], "cannot be used with"),
    (["run", "prog"], "the program and its arguments go after '--'"),
])
def test_usage_errors_on_stderr_with_exit_2(qvl, args, want):
    r = qvl.run(*args)
    assert r.rc == 2, r
    assert want in r.err
    # Never the JSON error document, even with --json: parsing comes first.
    assert r.out == ""


def test_arguments_that_are_not_utf8(qvl):
    # Text is refused; the message shows no raw bytes.
    r = qvl.run(b"show", b"id\xff")
    assert r.rc == 2, r
    assert "invalid UTF-8" in r.err
    assert b"\xff" not in r.err_bytes
