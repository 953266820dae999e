"""`qvl run` and the program's tree: stopping the program stops all it
started, whatever the tree's shape, at once, and only that; a start whose
exec hangs holds nothing up; a qvl killed outright leaves no process with
the secret and no credential file behind; a signal qvl was started to
ignore stays ignored."""
import fcntl
import os
import secrets
import select
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import QVL_BIN, Qvl, sanitized, wait_for, written_pids
from lease_setup import finish
from other_user import other_user, setuid_helper  # noqa: F401 (a fixture)
from reveal_setup import Vault
from stalled_mount import StalledMount
from terminal_job import process_state
from test_run import (FAST, children, INTERRUPTED, LEASE_ENDED, REVOKED, exported_files, holders, kill_all, kill_with,
                      running, sh, start, status_path)

CHAIN = """#!/bin/sh
n=$1
if [ "$n" -gt 1 ]; then "$0" $((n - 1)) & wait; else exec sleep 120; fi
"""


@pytest.fixture
def vault(fake, qvl):
    return Vault(fake, qvl)


def gone_after(proc, secret, vault, keeper=None, limit=2.0):
    """qvl's exit code and stderr, once no process holds `secret`, no
    credential file is left and the keeper has ended, at most `limit` seconds
    after qvl ended."""
    proc.wait(timeout=30)  # not communicate: its keeper may hold the pipes a little longer
    wait_for(lambda: holders(secret) == [] and exported_files(vault) == [] and not (keeper and running(keeper)),
             timeout=limit, what="the tree's end within %.1f s of qvl's" % limit)
    rc, _, err = finish(proc)
    return rc, err


def keeper_of(proc):
    """qvl's one child."""
    return wait_for(lambda: children(proc.pid), what="the keeper", proc=proc)[0]


def test_a_long_chain_goes_at_once(vault, tmp_path):
    """Every level of a 1,000-process chain in one stop, none left behind."""
    secret = "chain-" + secrets.token_hex(16)
    asset = vault.asset(secret=secret)
    chain = tmp_path / "chain"
    chain.write_text(CHAIN)
    chain.chmod(0o755)
    proc = start(vault, "--env", "DBPASS=" + asset["id"], "--", str(chain), "1000")
    try:
        wait_for(lambda: len(holders(secret)) == 1000, timeout=60, what="the chain", proc=proc)
        proc.send_signal(signal.SIGTERM)
        rc, err = gone_after(proc, secret, vault)
        assert rc == 130 and INTERRUPTED in err and "warning" not in err, (rc, err)
    finally:
        kill_with(proc, holders(secret))


# Every process forks on and on; at the limit each keeps trying.
BOMB = r"""
#include <unistd.h>
int main(void) {
    for (;;)
        if (fork() < 0) usleep(10000);
}
"""


def test_a_fork_bomb_bounded_by_its_user_limit_goes(fake, other_user):
    bomb = build_c(other_user.home, "bomb", BOMB)
    secret = "bomb-" + secrets.token_hex(16)
    vault = Vault(fake, Qvl(os.path.join(other_user.home, "config")))
    other_user.own(vault.qvl.config_dir)
    asset = vault.asset(secret=secret)
    env = dict(FAST, HOME=other_user.home, ASAN_OPTIONS="detect_leaks=0")
    # qvl's own threads count against the limit too.
    proc = subprocess.Popen([other_user.qvl, "run", "--env", "DBPASS=" + asset["id"], "--", bomb],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=vault.qvl.environ(env), start_new_session=True,
                            preexec_fn=other_user.preexec(NPROC=300))
    try:
        wait_for(lambda: len(holders(secret)) >= 200, timeout=60, what="the bomb", proc=proc)
        proc.send_signal(signal.SIGTERM)
        rc, err = gone_after(proc, secret, vault)
        assert rc == 130 and INTERRUPTED in err and "warning" not in err, (rc, err)
    finally:
        kill_with(proc, holders(secret))


def test_a_qvl_killed_outright_leaves_nothing_behind(vault):
    """Its keeper stops the whole tree and deletes the credential files."""
    secret = "killed-" + secrets.token_hex(16)
    asset = vault.asset(secret=secret)
    proc = start(vault, "--env", "DBPASS=" + asset["id"], "--file", "F=" + asset["id"],
                 *sh("exec >/dev/null 2>&1; (sleep 120 &); setsid sleep 120 & sleep 120 & wait"))
    try:
        wait_for(lambda: len(holders(secret)) == 4, what="the program's tree", proc=proc)
        assert len(exported_files(vault)) == 1
        keeper = keeper_of(proc)
        proc.kill()
        proc.wait()
        rc, err = gone_after(proc, secret, vault, keeper)
        assert rc == -signal.SIGKILL, (rc, err)
    finally:
        kill_with(proc, holders(secret))


# A child subreaper leading a session, which starts its command in that
# session and reaps all that comes back to it, as a container's init or a
# service manager does.
SUBREAPER = r"""
import ctypes, os, sys
PR_SET_CHILD_SUBREAPER = 36
if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
    sys.exit("prctl: %s" % os.strerror(ctypes.get_errno()))
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
with open(sys.argv[1] + ".new", "w") as f:
    f.write("%d\n" % pid)
os.rename(sys.argv[1] + ".new", sys.argv[1])
while True:
    try:
        os.wait()
    except ChildProcessError:
        break
"""


def test_a_stopped_keeper_cleans_up_once_qvl_is_killed(vault, tmp_path):
    """Its parent's end resumes it, also where it passes to a subreaper of
    qvl's session, which a stop of qvl's group does not concern."""
    secret = "resumed-" + secrets.token_hex(16)
    asset = vault.asset(secret=secret)
    pid_file = tmp_path / "qvl"
    parent = subprocess.Popen(["/usr/bin/python3", "-c", SUBREAPER, str(pid_file), QVL_BIN, "run",
                               "--env", "DBPASS=" + asset["id"], "--file", "F=" + asset["id"],
                               *sh("exec >/dev/null 2>&1; sleep 120 & sleep 120 & wait")],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              env=vault.qvl.environ(), start_new_session=True)
    try:
        qvl, = written_pids(pid_file, parent, "qvl")
        wait_for(lambda: len(holders(secret)) == 3, what="the program's tree", proc=parent)
        assert len(exported_files(vault)) == 1
        [keeper] = children(qvl)
        os.kill(keeper, signal.SIGSTOP)
        wait_for(lambda: process_state(keeper) == "T", what="the keeper to stop")
        os.kill(qvl, signal.SIGKILL)
        wait_for(lambda: holders(secret) == [] and exported_files(vault) == [] and not running(keeper),
                 timeout=60, what="the tree's end")
        assert parent.wait(timeout=30) == 0
    finally:
        kill_all(holders(secret))
        if parent.poll() is None:
            parent.kill()
        parent.communicate()


def stalled(proc):
    """The program below qvl's keeper that stopped itself before its exec."""
    def find():
        for keeper in children(proc.pid):
            for pid in children(keeper):
                with open("/proc/%d/stat" % pid) as s:
                    if s.read().rsplit(")", 1)[1].split()[0] == "T":
                        return pid
        return None
    return wait_for(find, what="the stalled exec", proc=proc)


@pytest.fixture
def stalled_mount(request):
    if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
        pytest.skip("a FUSE mount needs root and /dev/fuse")
    d = tempfile.mkdtemp()
    try:
        mount = StalledMount(d)
    except OSError as e:
        os.rmdir(d)
        pytest.skip("cannot mount the FUSE file system: %s" % e)

    def close():
        mount.close()
        os.rmdir(d)
    request.addfinalizer(close)
    return mount


@pytest.mark.parametrize("end", ["SIGTERM", "lock"])
@pytest.mark.parametrize("how", ["paused", "fuse"])
def test_an_exec_that_hangs_holds_nothing_up(vault, tmp_path, request, how, end):
    """The lease gate is released once the keeper is forked, so `lock`
    elsewhere goes through, and the supervision runs from the fork on."""
    asset = vault.asset(secret="s")
    marker = tmp_path / "started"
    if how == "fuse":
        mount = request.getfixturevalue("stalled_mount")
        proc = start(vault, "--file", "F=" + asset["id"], "--", mount.program)
        assert mount.read_asked.wait(20), "the exec never read the program"
    else:
        proc = start(vault, "--file", "F=" + asset["id"], *sh("touch " + str(marker)),
                     env={"QVL_TEST_PAUSE_EXEC": "1"})
        stalled(proc)
    try:
        assert len(exported_files(vault)) == 1
        began = time.time()
        if end == "SIGTERM":
            proc.send_signal(signal.SIGTERM)
            code, message = 130, "Program launch interrupted."
        else:
            r = vault.run("lock", timeout=20)
            assert r.rc == 0, r
            code, message = 4, LEASE_ENDED
        rc, _, err = finish(proc)
        assert (rc, message in err, "warning" in err) == (code, True, False), (rc, err)
        assert time.time() - began < 10  # the start itself hangs until the test ends
        assert exported_files(vault) == [] and not marker.exists()
    finally:
        kill_with(proc, [])


def test_a_background_run_of_a_script_ignores_its_ctrl_c(vault, tmp_path):
    """A script's background job has SIGINT ignored: a Ctrl-C meant for the
    script's foreground reaches neither qvl nor its program."""
    asset = vault.asset(secret="s")
    fifo = tmp_path / "go"
    os.mkfifo(fifo)
    script = ('"$0" run --env T=%s -- /bin/sh -c \'echo ready; read line < %s; echo "got $line"; exec sleep 30\' & '
              'trap "" INT; wait $!; echo "qvl $?"' % (asset["id"], fifo))
    proc = subprocess.Popen(["/bin/sh", "-c", script, QVL_BIN], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=vault.qvl.environ(), start_new_session=True)
    qvl = None
    try:
        assert proc.stdout.readline() == b"ready\n"
        qvl = int(open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)).read())
        os.killpg(proc.pid, signal.SIGINT)

        def reader():
            # A fatal signal takes hold as it is sent: a program it ended
            # never opens the other end.
            try:
                return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                return None
        fd = wait_for(reader, what="the program to read", proc=proc)
        os.write(fd, b"go\n")
        os.close(fd)
        assert proc.stdout.readline() == b"got go\n"
        # Signals reach qvl's handlers in the order sent: a SIGINT it had
        # caught would decide the outcome before this one.
        os.kill(qvl, signal.SIGUSR1)
        rc, out, err = finish(proc)
        assert (rc, out, INTERRUPTED in err) == (0, "qvl %d\n" % (128 + signal.SIGUSR1), True), (rc, out, err)
    finally:
        kill_with(proc, [qvl] if qvl else [])


def test_the_files_are_deleted_before_the_warning_is_written(fake, other_user):
    """With stderr a full pipe that nobody reads, the warning about a process
    qvl could not stop blocks qvl: the credential file is gone before it."""
    helper = setuid_helper(other_user)
    vault = Vault(fake, Qvl(os.path.join(other_user.home, "config")))
    other_user.own(vault.qvl.config_dir)
    asset = vault.asset(secret="s")
    env = dict(FAST, HOME=other_user.home, ASAN_OPTIONS="detect_leaks=0")
    pid_file = os.path.join(other_user.home, "helper.pid")
    proc = subprocess.Popen([other_user.qvl, "run", "--file", "F=" + asset["id"],
                             *sh("%s >%s 2>/dev/null & head -c 1048576 /dev/zero >&2 & echo ready; wait" % (helper, pid_file))],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=vault.qvl.environ(env), start_new_session=True, preexec_fn=other_user.preexec())
    helper_pid = None
    try:
        assert proc.stdout.readline() == b"ready\n"
        helper_pid, = written_pids(pid_file, proc, "the helper")
        size = fcntl.fcntl(proc.stderr, 1032)  # F_GETPIPE_SZ
        wait_for(lambda: int.from_bytes(fcntl.ioctl(proc.stderr, 0x541B, b"\0" * 4), "little") == size,
                 what="stderr to fill", proc=proc)  # FIONREAD
        assert len(exported_files(vault)) == 1
        vault.fake.control("lease", {"id": vault.lease["leaseId"], "revoked": True})
        wait_for(lambda: exported_files(vault) == [], timeout=10, what="the file's deletion", proc=proc)
        rc, _, err = finish(proc)
        assert rc == 4 and REVOKED in err, (rc, err[-500:])
        warning = "warning: 1 process of the program could not be stopped and still runs: %d." % helper_pid
        assert warning in err.replace("\0", "").splitlines(), err[-500:]
    finally:
        kill_with(proc, [helper_pid] if helper_pid else [])


KEEPER_ENDED = "The program's keeper ended unexpectedly; processes the program started may still run."


def sweep_process_limits(fake, user):
    """RLIMIT_NPROC from 1 up, as a user of its own (the limit counts all of
    a user's threads), until the program starts: every limit gives a clean
    failure or a clean start, ends within seconds and leaves nothing."""
    secret = "limited-" + secrets.token_hex(16)
    vault = Vault(fake, Qvl(os.path.join(user.home, "config")))
    user.own(vault.qvl.config_dir)
    asset = vault.asset(secret=secret)
    env = vault.qvl.environ(dict(FAST, HOME=user.home, ASAN_OPTIONS="detect_leaks=0"))
    seen = []

    def asked():
        return len([r for r in fake.requests() if r["path"] == status_path(vault)])
    for limit in range(1, 200):
        before = asked()
        proc = subprocess.Popen([user.qvl, "run", "--env", "DBPASS=" + asset["id"], "--file", "F=" + asset["id"],
                                 *sh("echo ready; exec sleep 120")],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                start_new_session=True, preexec_fn=user.preexec(NPROC=limit))
        try:
            assert select.select([proc.stdout], [], [], 30)[0], "limit %d: neither a start nor an end" % limit
            started = proc.stdout.readline() == b"ready\n"
            if started:
                # A watch that runs asks the service; one that cannot ends qvl at once.
                wait_for(lambda: asked() > before or proc.poll() is not None, what="the service's watch")
                proc.send_signal(signal.SIGTERM)
            rc, err = gone_after(proc, secret, vault)
        finally:
            kill_with(proc, holders(secret))
        seen.append((limit, rc, err))
        lines = err.splitlines()
        # The service answers: a cause given as its silence would be a wrong one.
        assert lines and "warning" not in err and "not confirmed" not in err and (
            (rc, lines[0]) == (130, INTERRUPTED) or (rc > 0 and lines[0].startswith("error: "))), seen
        if started and (rc, lines[0]) == (130, INTERRUPTED):
            return
    raise AssertionError("the program never started: %r" % seen)


@pytest.mark.parametrize("disturbance", ["qvl's group killed", "qvl killed at the gate", "keeper stopped, then revoked",
                                         "keeper killed", "process limits"])
def test_a_disturbed_run_leaves_nothing_behind(vault, tmp_path, request, disturbance):
    """However qvl or its keeper is killed or stopped, and under any process
    limit: 2 s after qvl's end no process holds the secret, no credential
    file is left and the keeper has ended; what qvl says tells what it knows."""
    if disturbance == "process limits":
        return sweep_process_limits(vault.fake, request.getfixturevalue("other_user"))
    secret = "disturbed-" + secrets.token_hex(16)
    asset = vault.asset(secret=secret)
    pid_file = tmp_path / "program"
    # What the program starts when its keeper is killed goes to the system's
    # reaper, where nothing tells it from other processes: that program starts nothing.
    tree = "exec sleep 120" if disturbance == "keeper killed" else "setsid sleep 120 & sleep 120 & wait"
    gate = os.open(vault.path("lease-work.lock"), os.O_RDWR | os.O_CREAT, 0o600)
    if disturbance == "qvl killed at the gate":
        fcntl.flock(gate, fcntl.LOCK_SH)  # as a reveal elsewhere holds it
    proc = start(vault, "--env", "DBPASS=" + asset["id"], "--file", "F=" + asset["id"],
                 *sh("exec >/dev/null 2>&1; echo $$ > %s; %s" % (pid_file, tree)), env=FAST)
    try:
        keeper = keeper_of(proc)
        code, message = -signal.SIGKILL, ""
        if disturbance == "qvl killed at the gate":
            wait_for(lambda: exported_files(vault), what="the credential file", proc=proc)
            proc.kill()
        else:
            program, = written_pids(pid_file, proc, "the program")
            wait_for(lambda: len(holders(secret)) == (1 if disturbance == "keeper killed" else 3),
                     what="the program's tree", proc=proc)
            if disturbance == "qvl's group killed":
                # The program is in qvl's job, the keeper is not.
                assert (os.getpgid(program), os.getpgid(keeper)) == (proc.pid, keeper)
                os.killpg(proc.pid, signal.SIGKILL)
            elif disturbance == "keeper stopped, then revoked":
                os.kill(keeper, signal.SIGSTOP)
                wait_for(lambda: process_state(keeper) == "T", what="the keeper to stop")
                vault.fake.control("lease", {"id": vault.lease["leaseId"], "revoked": True})
                code, message = 4, "error: " + REVOKED
            else:
                os.kill(keeper, signal.SIGKILL)
                code, message = 1, "error: " + KEEPER_ENDED
        rc, err = gone_after(proc, secret, vault, keeper)
        assert (rc, err.splitlines()[:1]) == (code, [message] if message else []), err
    finally:
        os.close(gate)
        kill_with(proc, holders(secret))


def build_c(directory, name, source):
    """A small C program built for a test in `directory`, or the test skipped."""
    path = os.path.join(directory, name)
    with open(path + ".c", "w") as f:
        f.write(source)
    try:
        subprocess.run(["cc", "-o", path, path + ".c", "-pthread"], check=True, capture_output=True, timeout=60)
    except (OSError, subprocess.CalledProcessError) as e:
        pytest.skip("cannot build %s: %s" % (name, e))
    return path


def holding(secret):
    """The processes whose environment holds `secret`, read through another
    thread where the main one has ended (its own read then shows nothing)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            tasks = [pid] + os.listdir("/proc/%s/task" % pid)
        except OSError:
            continue
        for i, task in enumerate(tasks):
            try:
                with open("/proc/%s/environ" % pid if i == 0 else "/proc/%s/task/%s/environ" % (pid, task), "rb") as f:
                    env = f.read()
            except OSError:
                continue
            if secret.encode() in env:
                found.append(int(pid))
            if env:
                break
    return found


def ns_pids(pid):
    """The pids of a process from this namespace down to its own (NSpid)."""
    with open("/proc/%d/status" % pid) as f:
        return [int(v) for line in f if line.startswith("NSpid:") for v in line.split()[1:]]


# Its main thread ends while another runs on: /proc shows it as a zombie.
MAIN_THREAD_ENDS = r"""
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

static void* wait_forever(void* arg) {
    (void)arg;
    for (;;) pause();
    return NULL;
}

int main(void) {
    pthread_t t;
    if (pthread_create(&t, NULL, wait_forever, NULL) != 0) return 1;
    printf("%d\n", (int)getpid());
    fflush(stdout);
    pthread_exit(NULL);
}
"""

# `pidat PID [PID2]`: a process at PID of this pid namespace, with a child at
# PID2 if given, both waiting; "ready" once they run. Each waits for its
# child, so all are reaped once the last one is killed.
PID_AT = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static pid_t fork_at(pid_t pid) {
    struct clone_args args;
    memset(&args, 0, sizeof args);
    args.exit_signal = SIGCHLD;
    args.set_tid = (uint64_t)(uintptr_t)&pid;
    args.set_tid_size = 1;
    return (pid_t)syscall(SYS_clone3, &args, sizeof args);
}

int main(int argc, char** argv) {
    int ends[2];
    int err = 0;
    if (argc < 2 || argc > 3 || pipe(ends) != 0) return 2;
    pid_t first = fork_at(atoi(argv[1]));
    if (first == 0) {
        pid_t second = 0;
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        if (argc == 3) {
            second = fork_at(atoi(argv[2]));
            if (second == 0)
                for (;;) pause();
            if (second < 0) err = errno;
        }
        write(ends[1], &err, sizeof err);
        if (err) _exit(1);
        if (second > 0) _exit(waitpid(second, NULL, 0) == second ? 0 : 1);
        for (;;) pause();
    }
    if (first < 0 || read(ends[0], &err, sizeof err) != sizeof err || err) {
        fprintf(stderr, "clone3: %s\n", strerror(first < 0 ? errno : err));
        return 1;
    }
    puts("ready");
    fflush(stdout);
    return waitpid(first, NULL, 0) == first ? 0 : 1;
}
"""

# The first process of a new pid namespace: a process outside qvl's tree at
# ns pid $VICTIM, then qvl from ns pid $FIRST on; it stays, so the namespace
# (and whatever of it qvl left running) outlives qvl.
NS_INIT = r"""
"$PIDAT" "$VICTIM" > victim &
echo $(($FIRST - 1)) > /proc/sys/kernel/ns_last_pid || exit 1
"$QVL" run "$@" > /dev/null 2> err &
wait $!
echo $? > rc
exec sleep 600
"""


def has_cap_sys_admin():
    with open("/proc/self/status") as f:
        return any(int(line.split()[1], 16) >> 21 & 1 for line in f if line.startswith("CapEff:"))


def quiet_pids(width):
    """A run of `width` pids, then one more, none in use, where new pids come
    last: just behind the last one handed out."""
    taken = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            taken.update(int(t) for t in os.listdir("/proc/%s/task" % pid))
        except OSError:
            pass
    last = int(open("/proc/sys/kernel/ns_last_pid").read())
    top = int(open("/proc/sys/kernel/pid_max").read())
    run = []
    for pid in list(range(last - 1, 1000, -1)) + list(range(top - 1, last, -1)):
        if pid in taken:
            run = []
        elif run and pid != run[-1] - 1:
            run = [pid]
        else:
            run.append(pid)
        if len(run) == width + 1:
            return run[-1], run[0]  # the first of the run, the one above it
    pytest.skip("no %d pids free in a row" % (width + 1))


class Run:
    """One qvl run for the table below: how it ends, and what must outlive
    it; what it leaves is killed when the test ends."""

    def __init__(self, request, secret, vault, proc, qvl_pid=None, result=None):
        self.secret, self.vault, self.proc, self.qvl_pid = secret, vault, proc, qvl_pid
        self.result = result or (lambda: qvl_result(proc))
        self.outsiders = []  # pidfds of processes outside the tree, children before parents
        self.leftovers = []
        self.helpers = []  # processes of the test's own, reaped when their children are killed
        request.addfinalizer(self.close)

    def close(self):
        kill_all(holding(self.secret))
        for fd in self.outsiders:
            try:
                signal.pidfd_send_signal(fd, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.close(fd)
        for helper in self.helpers:
            helper.wait(timeout=30)
        kill_with(self.proc, self.leftovers)


def qvl_result(proc):
    proc.wait(timeout=30)
    return proc.returncode, proc.stderr.read().decode(errors="replace")


def main_thread_ended(request, fake, qvl, tmp_path, secret):
    """A child whose main thread has ended while another runs."""
    program = build_c(str(tmp_path), "main-thread-ends", MAIN_THREAD_ENDS)
    vault = Vault(fake, qvl)
    asset = vault.asset(secret=secret)
    pid_file = tmp_path / "pid"
    proc = start(vault, "--env", "DBPASS=" + asset["id"], "--file", "F=" + asset["id"],
                 *sh("exec >/dev/null 2>&1; %s > %s & wait" % (program, pid_file)))
    run = Run(request, secret, vault, proc, proc.pid)
    child, = written_pids(str(pid_file), proc, "the child's pid")
    wait_for(lambda: not running(child) and len(os.listdir("/proc/%d/task" % child)) == 2,
             what="the child's main thread to end", proc=proc)
    return run


def pid_namespace(request, fake, qvl, tmp_path, secret, own_proc):
    """qvl in a pid namespace of its own beside a process outside its tree,
    with the namespace's own /proc or the host's; under the host's, the
    keeper's pid in its namespace is also, in the host's, the pid of a
    process whose child has the outsider's pid in the namespace."""
    if not has_cap_sys_admin() or not shutil.which("unshare"):
        pytest.skip("a pid namespace and chosen pids need CAP_SYS_ADMIN and unshare")
    pidat = build_c(str(tmp_path), "pidat", PID_AT)
    vault = Vault(fake, qvl)
    asset = vault.asset(secret=secret)
    first, victim = quiet_pids(200)
    env = {"PIDAT": pidat, "VICTIM": str(victim), "FIRST": str(first), "QVL": os.path.abspath(QVL_BIN)}
    proc = subprocess.Popen(["unshare", "--pid", "--fork", *(["--mount-proc"] if own_proc else []),
                             "/bin/sh", "-c", NS_INIT, "init", "--env", "DBPASS=" + asset["id"],
                             "--file", "F=" + asset["id"],
                             *sh("exec >/dev/null 2>&1; sleep 120 & setsid sleep 120 & wait")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            cwd=str(tmp_path), env=vault.qvl.environ(env), start_new_session=True)
    run = Run(request, secret, vault, proc)
    init, = wait_for(lambda: children(proc.pid), what="the namespace", proc=proc)
    run.leftovers = [init]  # ends the whole namespace
    ready = tmp_path / "victim"
    wait_for(lambda: ready.exists() and ready.read_text() == "ready\n", what="the process outside the tree", proc=proc)
    wait_for(lambda: len(holding(secret)) == 3, what="the program's tree", proc=proc)
    outsider, = [c for p in children(init) for c in children(p) if ns_pids(c)[-1] == victim]
    run.outsiders = [os.pidfd_open(outsider)]
    run.qvl_pid, = [p for p in children(init) if ns_pids(p)[-1] == first]
    if not own_proc:
        keeper = ns_pids(children(run.qvl_pid)[0])[-1]
        assert first < keeper < first + 200, keeper
        decoy = subprocess.Popen([pidat, str(keeper), str(victim)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        run.helpers.append(decoy)
        assert decoy.stdout.readline() == b"ready\n", decoy.stderr.read()
        run.outsiders += [os.pidfd_open(victim), os.pidfd_open(keeper)]

    def result():
        rc = tmp_path / "rc"
        wait_for(lambda: rc.exists() and rc.read_text().endswith("\n"), what="qvl's end in the namespace", proc=proc)
        return int(rc.read_text()), (tmp_path / "err").read_text()
    run.result = result
    return run


# A fork bomb whose every process takes a freed place at once.
EAGER_BOMB = r"""
#include <unistd.h>
int main(void) {
    for (;;) fork();
}
"""


def fork_bomb_with_few_descriptors(request, fake, qvl, tmp_path, secret):
    """A fork bomb bounded by `ulimit -u 100`, under `ulimit -n 13`."""
    if sanitized():
        # qvl itself runs with one descriptor to spare there, and UBSan's
        # check of the memory it reports on takes two (a pipe): it would
        # report a fault of its own.
        pytest.skip("the sanitisers' runtime needs descriptors of its own")
    user = request.getfixturevalue("other_user")
    bomb = build_c(user.home, "bomb", EAGER_BOMB)
    vault = Vault(fake, Qvl(os.path.join(user.home, "config")))
    user.own(vault.qvl.config_dir)
    asset = vault.asset(secret=secret)
    env = {"HOME": user.home, "ASAN_OPTIONS": "detect_leaks=0"}
    proc = subprocess.Popen([user.qvl, "run", "--env", "DBPASS=" + asset["id"], "--file", "F=" + asset["id"],
                             *sh("exec %s >/dev/null 2>&1" % bomb)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=vault.qvl.environ(env), start_new_session=True,
                            preexec_fn=user.preexec(NPROC=100, NOFILE=13))
    run = Run(request, secret, vault, proc, proc.pid)
    wait_for(lambda: len(holding(secret)) >= 60, timeout=60, what="the bomb", proc=proc)
    return run


DISTURBANCES = {
    "main-thread-ended": main_thread_ended,
    "pid-namespace-with-the-hosts-proc": lambda *a: pid_namespace(*a, own_proc=False),
    "pid-namespace-with-its-own-proc": lambda *a: pid_namespace(*a, own_proc=True),
    "fork-bomb-with-13-descriptors": fork_bomb_with_few_descriptors,
}


@pytest.mark.parametrize("case", DISTURBANCES)
def test_the_stop_reaches_every_process_and_only_those(request, fake, qvl, tmp_path, case):
    """SIGTERM to qvl: 2 s after it ends, no process holds the secret and no
    credential file is left, qvl said why it ended and warned of nothing, and
    every process outside the tree still runs."""
    secret = "stop-" + secrets.token_hex(16)
    run = DISTURBANCES[case](request, fake, qvl, tmp_path, secret)
    os.kill(run.qvl_pid, signal.SIGTERM)
    rc, err = run.result()
    wait_for(lambda: holding(secret) == [] and exported_files(run.vault) == [], timeout=2,
             what="the tree's end within 2 s of qvl's")
    assert (rc, INTERRUPTED in err, "warning" in err) == (130, True, False), (rc, err)
    assert [fd for fd in run.outsiders if select.select([fd], [], [], 0)[0]] == []
