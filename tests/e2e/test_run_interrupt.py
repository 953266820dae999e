# ctest shards: 3
"""A signal to the whole job of `qvl run` (Ctrl-C, `timeout`, `kill %1`, the
terminal closed) reaches qvl and the program together. However the program's
death of it and qvl's own handling are ordered, the run is an interrupt: the
whole tree is stopped, the credential files are deleted, "Program
interrupted." is said and the exit code is the signal's. One that the
program or a process it started sends to its group (`trap 'kill 0' EXIT`)
reaches qvl too, and is the program's own doing: the run ends as the
program does."""
import fcntl
import os
import pty
import resource
import secrets
import signal
import subprocess
import termios

import pytest

from conftest import QVL_BIN, wait_for
from lease_setup import finish
from reveal_setup import Vault
from terminal_job import read_until, start_job
from test_run import INTERRUPTED, exported_files, holders, kill_all, kill_with

# A shell starts a `&` job with SIGINT ignored: a Ctrl-C ends the shell
# alone, and its job goes on unless qvl stops it. One in a session of its own
# gets no signal of the terminal or the job at all.
SHAPES = {
    "background": "sleep 300 & wait",
    "own-session": "setsid sleep 300 & wait",
}
REPEATS = 3


@pytest.fixture
def vault(fake, qvl):
    return Vault(fake, qvl)


def run_args(vault, secret, shape):
    asset = vault.asset(secret=secret)
    return [QVL_BIN, "run", "--env", "SECRET=" + asset["id"], "--file", "F=" + asset["id"], "--",
            "/bin/sh", "-c", "exec </dev/null >/dev/null 2>&1; " + SHAPES[shape]]


def command(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


def tree_up(secret, proc=None):
    """Until the program and what it started both run, the latter as sleep:
    its signals and session are set as the shape says."""
    wait_for(lambda: sorted(command(p) for p in holders(secret)) == ["sh", "sleep"], what="the program's tree",
             proc=proc)


def no_core_files():
    """A program that dies of SIGSYS or SIGXCPU leaves no core file behind."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))


def job(vault, secret, shape, sig, tmp_path):
    """The signal to qvl's process group, as `kill -SIG %1` sends it."""
    proc = subprocess.Popen(run_args(vault, secret, shape), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=vault.qvl.environ(), start_new_session=True,
                            preexec_fn=no_core_files)
    try:
        tree_up(secret, proc)
        os.killpg(proc.pid, sig)
        rc, _, err = finish(proc)
        return rc, err
    finally:
        kill_with(proc, [])


def timeout_expires(vault, secret, shape, tmp_path):
    """`timeout -s INT`: the signal to qvl, then to its whole group. Its
    timer's SIGALRM is sent by hand once the tree runs."""
    proc = subprocess.Popen(["timeout", "--preserve-status", "-s", "INT", "300", *run_args(vault, secret, shape)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=vault.qvl.environ(), start_new_session=True)
    try:
        tree_up(secret, proc)
        os.kill(proc.pid, signal.SIGALRM)
        rc, _, err = finish(proc)
        return rc, err
    finally:
        kill_with(proc, [])


def ctrl_c(vault, secret, shape, tmp_path):
    """Ctrl-C typed at the terminal whose foreground job qvl is."""
    leader, master, _ = start_job(tmp_path, run_args(vault, secret, shape), vault.qvl.environ())
    try:
        tree_up(secret)
        os.write(master, b"\x03")
        seen = read_until(master, INTERRUPTED.encode().replace(b".", rb"\."))
        return leader.wait(timeout=30), seen.decode("utf-8", "replace")
    finally:
        if leader.poll() is None:
            leader.kill()
            leader.wait()
        os.close(master)


# Runs its command with SIGHUP caught (so the command gets it at its default)
# and survives the hangup to write the command's exit code and stderr.
RECORDER = r"""
import signal, subprocess, sys
signal.signal(signal.SIGHUP, lambda *_: None)
with open(sys.argv[1] + ".err", "wb") as err:
    rc = subprocess.call(sys.argv[2:], stderr=err)
with open(sys.argv[1] + ".new", "w") as f:
    f.write(str(128 - rc if rc < 0 else rc))
import os; os.rename(sys.argv[1] + ".new", sys.argv[1])
"""


def terminal_closed(vault, secret, shape, tmp_path):
    """qvl as the foreground job of an interactive bash whose terminal closes:
    bash passes the hangup on to its jobs."""
    master, slave = pty.openpty()
    result = tmp_path / "rc"
    for stale in (result, tmp_path / "rc.err"):
        if stale.exists():
            stale.unlink()
    env = dict(vault.qvl.environ(), PS1="$ ", HISTFILE="/dev/null")
    shell = subprocess.Popen(["/bin/bash", "--norc", "--noprofile", "-i"], stdin=slave, stdout=slave, stderr=slave,
                             env=env, start_new_session=True,
                             preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    os.close(slave)
    try:
        words = ["/usr/bin/python3", "-c", RECORDER, str(result), *run_args(vault, secret, shape)]
        os.write(master, (" ".join("'%s'" % w.replace("'", "'\\''") for w in words) + "\n").encode())
        tree_up(secret)
        os.close(master)
        master = None
        rc = int(wait_for(lambda: result.exists() and result.read_text(), timeout=30, what="qvl's end"))
        return rc, (tmp_path / "rc.err").read_text()
    finally:
        if master is not None:
            os.close(master)
        if shell.poll() is None:
            shell.kill()
        shell.wait()


TRIGGERS = {
    "ctrl-c": (ctrl_c, 130),
    "timeout": (timeout_expires, 130),
    "job-SIGINT": (lambda *a: job(*a[:3], signal.SIGINT, a[3]), 130),
    "job-SIGTERM": (lambda *a: job(*a[:3], signal.SIGTERM, a[3]), 130),
    "job-SIGHUP": (lambda *a: job(*a[:3], signal.SIGHUP, a[3]), 128 + signal.SIGHUP),
    "terminal-closed": (terminal_closed, 128 + signal.SIGHUP),
}


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("trigger", TRIGGERS)
def test_a_signal_to_the_whole_job_interrupts_the_run(vault, tmp_path, trigger, shape):
    how, code = TRIGGERS[trigger]
    for attempt in range(REPEATS):
        secret = "job-%s-" % attempt + secrets.token_hex(16)
        try:
            rc, err = how(vault, secret, shape, tmp_path)
            # Nothing may outlive qvl with the secret, nor a credential file.
            assert (holders(secret), exported_files(vault)) == ([], []), (attempt, err)
            assert rc == code and INTERRUPTED in err, (attempt, rc, err)
        finally:
            kill_all(holders(secret))


def stopped(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rpartition(")")[2].split()[0] == "T"


@pytest.mark.parametrize("sig, code", [(signal.SIGHUP, 128 + signal.SIGHUP), (signal.SIGTERM, 130)])
def test_the_same_signal_again_after_the_interrupt_was_taken_is_part_of_it(vault, tmp_path, sig, code):
    """A closed terminal's hang-up and then the shell's, or `timeout`'s signal
    to qvl and then to its group: the second may come once the run has ended
    as the interrupt, before it is said. qvl, held there, gets it then."""
    secret = "again-" + secrets.token_hex(16)
    proc = subprocess.Popen(run_args(vault, secret, "background"), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=dict(vault.qvl.environ(), QVL_TEST_PAUSE_INTERRUPTED="1"), start_new_session=True)
    try:
        tree_up(secret, proc)
        os.killpg(proc.pid, sig)
        wait_for(lambda: stopped(proc.pid), what="the interrupt taken", proc=proc)
        os.kill(proc.pid, sig)
        os.kill(proc.pid, signal.SIGCONT)
        rc, _, err = finish(proc)
        assert (rc, INTERRUPTED in err) == (code, True), err
        assert (holders(secret), exported_files(vault)) == ([], [])
    finally:
        kill_with(proc, [])
        kill_all(holders(secret))


# Senders inside the program's tree. The program sends the signal to its
# group itself and ends by it or by its trap, or, ignoring it, as it exits 0;
# or a process it started sends it and stays alive (as sleep, its pid in a
# file) until the test ends it.
OWN_SENDERS = {
    "program": "trap 'exit 0' {sig}; kill -s {sig} 0; exit 0",
    "program-dies-of-it": "kill -s {sig} 0; exit 0",
    "program-at-its-exit": "trap '' {sig}; trap 'kill -s {sig} 0' EXIT; exit 0",
    "started": "trap '' {sig}; exec 3< <(kill -s {sig} 0; echo $BASHPID; exec sleep 300 >/dev/null 2>&1); "
               "read -r pid <&3; echo $pid > {pids}; exit 0",
}
# Of each kind of ending signal: those every scope catches, the terminal's
# hang-up, and those that only end a process by default (real-time ones
# included); SIGSYS counts as sent, not as a fault of qvl's.
SIGNALS = ("INT", "TERM", "HUP", "VTALRM", "XCPU", "IO", "PWR", "SYS", "STKFLT", "RTMIN+3")


def signal_number(name):
    base, _, offset = name.partition("+")
    return getattr(signal, "SIG" + base) + int(offset or 0)


def told_as(name):
    """The exit code of an interrupt by the signal."""
    return 130 if name in ("INT", "TERM") else 128 + signal_number(name)


OTHER_SENDERS = {
    "terminal": {"INT": ctrl_c, "HUP": terminal_closed},  # Ctrl-C, the terminal closed
    "outside": {name: (lambda sig: lambda *a: job(*a[:3], sig, a[3]))(signal_number(name))
                for name in SIGNALS},  # `kill -SIG %1`
}


def own_sender(vault, secret, script, tmp_path, quiet=True):
    """The program of `script` (its output dropped when `quiet`), run to its
    end: (exit code, stderr, the pids its started sender left)."""
    pids = tmp_path / "sender"
    asset = vault.asset(secret=secret)
    proc = subprocess.Popen([QVL_BIN, "run", "--env", "SECRET=" + asset["id"], "--file", "F=" + asset["id"], "--",
                             "/bin/bash", "-c", ("exec </dev/null >/dev/null 2>&1; " if quiet else "") + script.replace(
                                 "{pids}", str(pids))],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=vault.qvl.environ(), start_new_session=True, preexec_fn=no_core_files)
    try:
        rc, _, err = finish(proc)
        return rc, err, [int(p) for p in pids.read_text().split()] if pids.exists() else []
    finally:
        kill_with(proc, [])
        if pids.exists():
            pids.unlink()


@pytest.mark.parametrize("sig", SIGNALS)
@pytest.mark.parametrize("sender", [*OWN_SENDERS, *OTHER_SENDERS])
def test_a_signal_from_the_programs_own_tree_is_no_interrupt(vault, tmp_path, sender, sig):
    """Senders x signals: from the program's tree the run ends as the program
    did, with its status; from the terminal or outside the tree it is the
    interrupt it always was."""
    signo = signal_number(sig)
    if sender in OWN_SENDERS:
        # The others take the path SIGHUP takes.
        for attempt in range(REPEATS if sig in ("INT", "TERM", "HUP") else 1):
            secret = "own-%s-" % attempt + secrets.token_hex(16)
            try:
                rc, err, left = own_sender(vault, secret, OWN_SENDERS[sender].replace("{sig}", sig), tmp_path)
                # The sender that qvl had to tell apart was alive until now.
                assert len(left) == (sender == "started"), (attempt, rc, err)
                kill_all(left)
                expected = 128 + signo if sender == "program-dies-of-it" else 0
                assert (rc, err, exported_files(vault)) == (expected, "", []), attempt
            finally:
                kill_all(holders(secret))
        return
    how = OTHER_SENDERS[sender].get(sig)
    if how is None:
        pytest.skip("no terminal key sends SIG" + sig)
    secret = "other-" + secrets.token_hex(16)
    try:
        rc, err = how(vault, secret, "background", tmp_path)
        assert (holders(secret), exported_files(vault)) == ([], []), err
        assert rc == told_as(sig) and INTERRUPTED in err, (rc, err)
    finally:
        kill_all(holders(secret))


# The two shapes scripts use to take their background jobs with them.
GROUP_KILLS = [
    """trap "exit 0" TERM; trap "kill 0" EXIT; sleep 0.2; exit 0""",
    """trap "exit 0" TERM; kill -TERM 0; exit 0""",
]


@pytest.mark.parametrize("script", GROUP_KILLS)
def test_a_script_that_kills_its_own_group_ends_as_it_does(vault, tmp_path, script):
    for attempt in range(6):
        secret = "group-%s-" % attempt + secrets.token_hex(16)
        try:
            rc, err, _ = own_sender(vault, secret, script, tmp_path, quiet=False)
            assert (rc, err, exported_files(vault)) == (0, "", []), attempt
        finally:
            kill_all(holders(secret))


@pytest.mark.parametrize("status", [0, 3])
def test_a_signal_from_what_the_program_left_after_its_end_changes_nothing(vault, tmp_path, status):
    """The program ends and leaves a process in qvl's group that signals the
    group once qvl has forgotten the program's tree and ended the run's
    scope (qvl held there): the run was the program's, and so is the exit
    code. The user's signal there (`kill %1`) changes nothing either."""
    go, sent = tmp_path / "go", tmp_path / "sent"
    sigs = " ".join(SIGNALS[1:])
    left = ("trap '' {sigs}; while [ ! -e {go} ]; do sleep 0.01; done; for s in {sigs}; do kill -s $s 0; done; "
            "touch {sent}").format(sigs=sigs, go=go, sent=sent)
    secret = "left-" + secrets.token_hex(16)
    asset = vault.asset(secret=secret)
    proc = subprocess.Popen([QVL_BIN, "run", "--env", "S=" + asset["id"], "--file", "F=" + asset["id"], "--",
                             "/bin/bash", "-c", "( %s ) </dev/null >/dev/null 2>&1 & exit %d" % (left, status)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=dict(vault.qvl.environ(), QVL_TEST_PAUSE_SETTLED="1"), start_new_session=True)
    try:
        wait_for(lambda: stopped(proc.pid), what="the run settled", proc=proc)
        go.touch()
        wait_for(sent.exists, what="the left process's signals")
        os.killpg(proc.pid, signal.SIGINT)
        os.kill(proc.pid, signal.SIGCONT)
        rc, _, err = finish(proc)
        assert (rc, err, exported_files(vault)) == (status, "", [])
    finally:
        kill_with(proc, [])
        kill_all(holders(secret))


def test_a_write_of_qvls_own_past_the_file_size_limit_is_an_error(vault, tmp_path):
    """The kernel answers it with a SIGXFSZ that seems sent by qvl itself:
    never the user's, so neither an interrupt nor an end by that signal."""
    secret = "fsize-" + secrets.token_hex(16)
    asset = vault.asset(secret=secret)

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (16, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    proc = subprocess.run([QVL_BIN, "run", "--file", "F=" + asset["id"], "--", "/bin/true"],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, env=vault.qvl.environ(),
                          preexec_fn=limited, timeout=60)
    assert proc.returncode == 1 and "I/O error: File too large" in proc.stderr, (proc.returncode, proc.stderr)
    assert (holders(secret), exported_files(vault)) == ([], [])
