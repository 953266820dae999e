#!/usr/bin/python3
"""The break-glass path end to end, against the project's fake service on
127.0.0.1 in a temporary configuration directory: sign-in, doctor, unlock,
creating an asset, reading it back, run, the user's own access requests
(none here), an MCP session and lock. Every command is printed as a user would
type it, then its output; where qvl would read a passphrase or a secret from
the terminal, the demo feeds its own. Nothing here talks to a real service.

    /usr/bin/python3 scripts/demo.py [BUILD_DIR]

BUILD_DIR defaults to QVL_BUILD_DIR, else build/.
"""
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "fake"))
from fake_client import FakeService  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                        os.path.join(ROOT, os.environ.get("QVL_BUILD_DIR") or "build"))
QVL = os.path.join(BUILD, "qvl")
# A passphrase for the demo's own vault identity, which only the fake service holds.
PASSPHRASE = "correct horse battery staple"


class DemoFailed(Exception):
    pass


class Demo:
    def __init__(self, fake, home):
        self.fake = fake
        self.home = home
        self.work = os.path.join(home, "work")
        os.makedirs(self.work)
        # Only what qvl needs: no QVL_* of the caller, no proxy, no browser.
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "LANG": "C.UTF-8",
                    "QVL_CONFIG_DIR": os.path.join(home, "config"), "NO_COLOR": "1"}

    def show(self, argv):
        print("\n$ qvl " + " ".join(shlex.quote(a) for a in argv), flush=True)

    def qvl(self, *argv, input=None, expect=0, typed=None):
        """Runs qvl ARGV; `typed` is the command shown instead, when a person would type another one."""
        self.show(typed or argv)
        r = subprocess.run([QVL, *argv], input=input, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           env=self.env, cwd=self.work, timeout=120)
        out = r.stdout.decode(errors="replace")
        sys.stdout.write(out if out.endswith("\n") or not out else out + "\n")
        sys.stdout.flush()
        if r.returncode != expect:
            raise DemoFailed("qvl %s ended with exit code %d, expected %d" % (argv[0], r.returncode, expect))
        if expect != 0:
            print("(exit code %d, as expected)" % expect)
        return r

    def login(self, user):
        argv = ["login", "--server", self.fake.url, "--scope", "write", "--no-browser"]
        self.show(argv)
        proc = subprocess.Popen([QVL, *argv], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env,
                                cwd=self.work)
        # The fake approves the device code as the user would in the browser.
        deadline = time.monotonic() + 30
        while True:
            try:
                self.fake.approve_device(user["id"], scope="write")
                break
            except Exception:
                if time.monotonic() > deadline:
                    proc.kill()
                    raise DemoFailed("qvl login never asked for a device code")
                time.sleep(0.2)
        out, _ = proc.communicate(timeout=60)
        sys.stdout.write(out.decode(errors="replace"))
        if proc.returncode != 0:
            raise DemoFailed("qvl login ended with exit code %d" % proc.returncode)

    def mcp_session(self):
        modules = os.path.join(BUILD, "mcp-client", "node_modules")
        if not shutil.which("node") or not os.path.isdir(modules):
            print("\n(the MCP part needs Node and the client library of scripts/install_mcp_client.sh; skipped)")
            return
        print("\n$ qvl mcp    # driven by an MCP client: tools/list, then qvl_status", flush=True)
        job = {"command": QVL, "args": ["mcp"], "env": self.env, "timeoutMs": 30000,
               "steps": [{"op": "listTools"}, {"op": "callTool", "name": "qvl_status"}]}
        r = subprocess.run(["node", os.path.join(ROOT, "tests", "mcp_client", "client.cjs")],
                           input=json.dumps(job).encode(), capture_output=True, timeout=120,
                           env=dict(os.environ, QVL_MCP_CLIENT_MODULES=modules))
        if r.returncode != 0:
            raise DemoFailed("the MCP client failed: " + r.stderr.decode(errors="replace"))
        report = json.loads(r.stdout.decode())
        tools, status = report["steps"][0], report["steps"][1]
        if "ok" not in tools or "ok" not in status:
            raise DemoFailed("the MCP session failed: " + json.dumps(report))
        print("server: %s %s" % (report["serverInfo"]["name"], report["serverInfo"]["version"]))
        print("tools: " + ", ".join(t["name"] for t in tools["ok"]["tools"]))
        print("qvl_status: " + status["ok"]["content"][0]["text"])

    def run(self):
        fake = self.fake
        user = fake.add_user(email="alice@example.com", name="Alice")
        fake.add_team("Operations", {user["id"]: "owner"}, slug="ops")
        fake.add_identity(user["id"], passphrase=PASSPHRASE)

        self.login(user)
        # Before the unlock, doctor's last check asks for one: exit 4, "locked".
        self.qvl("doctor", expect=4)
        # A person types `qvl unlock` and answers its prompt; the demo pipes its own passphrase instead.
        self.qvl("unlock", "--passphrase-stdin", input=(PASSPHRASE + "\n").encode(), typed=["unlock"])

        howto = os.path.join(self.work, "howto.md")
        with open(howto, "w") as f:
            f.write("# Restore the database\n\n1. Stop the app servers.\n2. Restore last night's dump.\n"
                    "3. Rotate the admin password afterwards.\n")
        dump_key = os.path.join(self.work, "restore-key.txt")
        with open(dump_key, "w") as f:
            f.write("backup-decryption-key: 7f3a-demo\n")
        self.qvl("create", "--team", "ops", "--name", "Prod DB", "--website", "https://db.example.com",
                 "--instructions-file", "howto.md", "--secret-stdin", "--attach", "restore-key.txt",
                 input=b"hunter2-demo\n")
        self.qvl("list")
        self.qvl("show", "ops/Prod DB")
        self.qvl("secret", "--raw", "ops/Prod DB")
        self.qvl("attachment", "get", "ops/Prod DB", "restore-key.txt", "-o", "restored-key.txt")
        with open(os.path.join(self.work, "restored-key.txt")) as f:
            sys.stdout.write("(restored-key.txt holds: %s)\n" % f.read().strip())
        self.qvl("run", "--env", "DB_PASSWORD=ops/Prod DB", "--", "sh", "-c",
                 'echo "the program got a password of ${#DB_PASSWORD} characters"')
        self.qvl("access", "list")
        self.mcp_session()
        self.qvl("lock")
        self.qvl("secret", "--raw", "ops/Prod DB", expect=4)


def main():
    if not os.access(QVL, os.X_OK):
        sys.exit("demo: %s is not built; run scripts/setup.sh first" % QVL)
    home = tempfile.mkdtemp(prefix="qvl-demo-")
    fake = None
    # Ctrl-C and SIGTERM end the demo through the same clean-up.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    try:
        fake = FakeService()
        print("Demo: qvl against a fake Quorvel service on %s (configuration in %s)" % (fake.url, home))
        print("Where qvl asks for a passphrase or reads a secret from the terminal, the demo gives its own.")
        Demo(fake, home).run()
        print("\nDone. With a real account, run `qvl login --server https://your-quorvel-service` "
              "(or without --server for the default service) instead of the fake service's address.")
        return 0
    except DemoFailed as e:
        print("\ndemo failed: %s" % e, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("\ndemo interrupted", file=sys.stderr)
        return 130
    finally:
        if fake is not None:
            fake.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
