"""qvl run as another user than the suite's: for the limits that bind only
users other than root, and for what a user may not signal.

The checkout may lie where no other user can enter (root's home, or what
`mktemp -d` makes, is 0700), so each such test gets a home of its own: a new
directory that only the user and root can enter, holding a copy of the
binary, removed when the test ends. Anything built there to run with more
power than its caller is usable by that user alone and writes nowhere the
caller names."""
import os
import resource
import shutil
import subprocess
import tempfile

import pytest

from conftest import QVL_BIN


def unused_uid():
    """A user id that no process runs as: thread limits count every thread of a user."""
    taken = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/status" % pid) as status:
                taken.update(int(v) for line in status if line.startswith("Uid:") for v in line.split()[1:])
        except OSError:
            pass
    uid = 2000000 + os.getpid() % 1000000
    while uid in taken:
        uid += 1
    return uid


def limits(**values):
    """A preexec_fn setting resource limits (RLIMIT_<name>=bytes or count) in the child."""
    def apply():
        for name, value in values.items():
            resource.setrlimit(getattr(resource, "RLIMIT_" + name), (value, value))
    return apply


def as_user(uid, **values):
    """A preexec_fn that drops to uid (and a group of the same number) under the limits."""
    def apply():
        os.setgroups([])
        os.setgid(uid)
        limits(**values)()
        os.setuid(uid)
    return apply


class OtherUser:
    """An unused uid with a private home that holds its own copy of qvl."""

    def __init__(self, home, uid):
        self.home = home
        self.uid = uid
        self.qvl = os.path.join(home, "bin", "qvl")

    def own(self, path):
        """Hands `path` and everything below it to the user."""
        for d, dirs, files in os.walk(path):
            for name in [d] + [os.path.join(d, n) for n in dirs + files]:
                os.lchown(name, self.uid, self.uid)

    def preexec(self, **values):
        return as_user(self.uid, **values)


@pytest.fixture
def other_user(request):
    if os.geteuid() != 0:
        pytest.skip("switching to another user needs root")
    uid = unused_uid()
    home = tempfile.mkdtemp(prefix="qvl-user-")
    request.addfinalizer(lambda: shutil.rmtree(home, ignore_errors=True))
    os.makedirs(os.path.join(home, "bin"))
    shutil.copy(QVL_BIN, os.path.join(home, "bin", "qvl"))
    user = OtherUser(home, uid)
    user.own(home)
    os.chmod(home, 0o700)
    return user


# Every id root, as sudo does, so the user who started it may not signal it;
# with "drop", also a child back at the user's own ids below it, as a helper
# that hands back to its caller. It writes only its pids, to its stdout, and
# refuses to run for anyone but the test's user.
SETUID_HELPER = r"""
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const uid_t user = getuid();
    const int drop = argc == 2 && strcmp(argv[1], "drop") == 0;
    if (user != %(uid)d || argc > 2 || (argc == 2 && !drop)) return 2;
    if (setgid(0) != 0 || setuid(0) != 0) return 3;
    pid_t child = 0;
    if (drop) {
        int ready[2];
        if (pipe(ready) != 0) return 4;
        child = fork();
        if (child < 0) return 4;
        if (child == 0) {
            close(ready[0]);
            if (setgid(%(uid)d) != 0 || setuid(user) != 0) _exit(5);
            /* Back at the user's ids before the parent names this process. */
            if (write(ready[1], "r", 1) != 1) _exit(5);
            close(ready[1]);
            sleep(300);
            _exit(0);
        }
        close(ready[1]);
        char dropped = 0;
        if (read(ready[0], &dropped, 1) != 1) return 5;
        close(ready[0]);
    }
    if (drop)
        printf("%%d %%d\n", (int)getpid(), (int)child);
    else
        printf("%%d\n", (int)getpid());
    if (fflush(stdout) != 0) return 6;
    sleep(300);
    return 0;
}
"""


def setuid_helper(user):
    """A setuid-root helper in the user's home (`helper` or `helper drop`),
    which only root and that user's group may run (mode 4750)."""
    source = os.path.join(user.home, "helper.c")
    helper = os.path.join(user.home, "helper")
    with open(source, "w") as f:
        f.write(SETUID_HELPER % {"uid": user.uid})
    try:
        subprocess.run(["cc", "-o", helper, source], check=True, capture_output=True, timeout=60)
    except (OSError, subprocess.CalledProcessError) as e:
        pytest.skip("cannot build the setuid helper: %s" % e)
    os.chown(helper, 0, user.uid)
    os.chmod(helper, 0o4750)
    return helper
