"""The service at a host name, as users reach it: a name that the system
resolver looks up (an address or localhost never is: libcurl answers for
those itself). qvl runs in a mount namespace of its own whose /etc/hosts
maps the names below to 127.0.0.1; the fake's certificate names them."""
import functools
import os
import subprocess

import pytest

NAME = "service.quorvel.test"        # the service's origin host
PROXY_NAME = "proxy.quorvel.test"    # a proxy named by host name


@functools.lru_cache(maxsize=None)
def available():
    """Whether a private /etc/hosts can be had here (root, and mount namespaces)."""
    if os.geteuid() != 0:
        return False
    probe = subprocess.run(["unshare", "-m", "--", "true"], capture_output=True)
    return probe.returncode == 0


def require():
    if not available():
        pytest.skip("a private /etc/hosts needs root and mount namespaces")


def hosts_file(directory):
    """Writes the hosts file into `directory` and returns its path."""
    path = os.path.join(str(directory), "hosts")
    with open(path, "w") as f:
        f.write("127.0.0.1 localhost\n127.0.0.1 %s %s\n" % (NAME, PROXY_NAME))
    os.chmod(path, 0o644)
    return path


def wrap(argv, hosts):
    """`argv` run where /etc/hosts is `hosts`; the exit status and signals are argv's own."""
    return ["unshare", "-m", "--", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', hosts, *argv]


def origin(url):
    """The fake's origin `url` (http://127.0.0.1:PORT or https://...) with its host named."""
    return url.replace("127.0.0.1", NAME, 1)
