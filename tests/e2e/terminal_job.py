"""Commands run on a pseudo-terminal of their own: as a job under a session
leader that acts as a shell with job control would, or as the session's
leader itself, with no shell at all."""
import contextlib
import os
import pty
import re
import select
import subprocess
import termios
import time

from conftest import read_pty, wait_for

# A session leader that stays the parent of qvl, which runs as a job in a
# process group of its own: the group is not orphaned, so a stop signal
# really stops it, as under a shell with job control. A "bg" job starts in
# the background while the terminal is set as a shell's line editor sets it
# to wait for the next command (line mode and echo off), and is brought to
# the foreground when it first stops, as `fg` does: the shell's own settings
# back, then the terminal handed to the job.
JOB_LEADER = r"""
import errno, fcntl, os, signal, sys, termios
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
background = sys.argv[2] == "bg"
cooked = termios.tcgetattr(0)
if background:
    editing = termios.tcgetattr(0)
    editing[3] &= ~(termios.ICANON | termios.ECHO)
    termios.tcsetattr(0, termios.TCSANOW, editing)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    if not background:
        os.tcsetpgrp(0, os.getpgrp())
    # Python ignores SIGPIPE and SIGXFSZ for itself; a shell's job starts
    # with them at their default.
    for sig in (signal.SIGTTOU, signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(sig, signal.SIG_DFL)
    os.execv(sys.argv[3], sys.argv[3:])
# Both sides set the group, so the job is in it whichever runs first; a
# child that has exec'd already did it itself and refuses ours (EACCES),
# which shells ignore too.
try:
    os.setpgid(pid, pid)
except PermissionError as e:
    if e.errno != errno.EACCES:
        raise
with open(sys.argv[1] + ".new", "w") as f:
    f.write(str(pid))
os.rename(sys.argv[1] + ".new", sys.argv[1])
while True:
    _, status = os.waitpid(pid, os.WUNTRACED)
    if not os.WIFSTOPPED(status):
        code = os.waitstatus_to_exitcode(status)
        os._exit(code if code >= 0 else 128 - code)
    if background:
        background = False
        termios.tcsetattr(0, termios.TCSANOW, cooked)
        os.tcsetpgrp(0, pid)
        os.kill(pid, signal.SIGCONT)
"""


def start_job(tmp_path, argv, env, job="fg"):
    """argv as a job on a new pseudo-terminal: (leader, master side, qvl's pid)."""
    master, slave = pty.openpty()
    pid_file = tmp_path / "pid"
    leader = subprocess.Popen(["/usr/bin/python3", "-c", JOB_LEADER, str(pid_file), job, *argv],
                              stdin=slave, stdout=slave, stderr=slave, start_new_session=True, env=env)
    leader.tty = os.ttyname(slave)
    os.close(slave)

    def started():
        ended = leader.poll() is not None
        if pid_file.exists():  # renamed into place whole
            return pid_file.read_text()
        if ended:
            # The leader's own failure, as its terminal shows it, instead of a wait for nothing.
            seen = read_pty(master, timeout=1)
            os.close(master)
            raise AssertionError("the job leader ended (%d) before it started the job:\n%s"
                                 % (leader.returncode, seen.decode("utf-8", "replace")))
        return None
    return leader, master, int(wait_for(started, what="the job leader's pid file"))


@contextlib.contextmanager
def running_job(tmp_path, argv, env, job="fg"):
    """start_job's (leader, master side, qvl's pid); the job killed and the
    terminal closed on the way out."""
    leader, master, pid = start_job(tmp_path, argv, env, job)
    try:
        yield leader, master, pid
    finally:
        if leader.poll() is None:
            leader.kill()
        os.close(master)


# The command leads a session of its own, the terminal its controlling one,
# as under `ssh -t host cmd`, `script -c cmd` or `docker run -it`: nothing
# outside its process group anchors that group, so no job control.
SESSION_LEADER = r"""
import fcntl, os, sys, termios
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
os.execv(sys.argv[1], sys.argv[1:])
"""


def start_session(argv, env):
    """argv as the leader of a new session on a new pseudo-terminal: (its
    Popen, the master side)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(["/usr/bin/python3", "-c", SESSION_LEADER, *argv], stdin=slave, stdout=slave,
                            stderr=slave, start_new_session=True, env=env)
    os.close(slave)
    return proc, master


def wait_until_taken(leader):
    """Until what was typed no longer waits on the job's terminal: the job
    has read it (a line, or each byte without line mode). Asking the terminal
    first hands it all that was typed, so input still on its way counts as
    waiting."""
    fd = os.open(leader.tty, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        wait_for(lambda: not select.select([fd], [], [], 0)[0], what="the job to read what was typed")
    finally:
        os.close(fd)


def process_state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def read_until(master, pattern, seen=b"", timeout=20):
    deadline = time.time() + timeout
    while not re.search(pattern, seen) and time.time() < deadline:
        r, _, _ = select.select([master], [], [], 0.1)
        if r:
            try:
                seen += os.read(master, 4096)
            except OSError:  # EIO once the terminal's last user is gone
                break
    assert re.search(pattern, seen), seen
    return seen


def echo_state(master):
    """(ECHO, ICANON, ISIG) of the terminal's local modes."""
    lflag = termios.tcgetattr(master)[3]
    return tuple(bool(lflag & f) for f in (termios.ECHO, termios.ICANON, termios.ISIG))
