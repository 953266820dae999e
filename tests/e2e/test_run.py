# ctest shards: 4
"""`qvl run` end to end: bindings checked before anything else, credentials
reaching the program byte for byte as variables or private files, the
program's exit status passed on, and the program stopped when its lease ends
locally or on the service, when the service stops confirming access, or on
Ctrl-C, Ctrl-\\, a hangup or a supervisor's signal, together with everything
it started and nothing else, in bounded time. No credential file is left
behind."""
import base64
import fcntl
import hashlib
import os
import resource
import secrets
import signal
import subprocess
import time

import pytest

from conftest import QVL_BIN, Qvl, sanitized, wait_for, written_pids
from lease_setup import finish, store_lease, wait_for_request, wait_listening, wait_locked
from other_user import as_user, other_user, setuid_helper  # noqa: F401 (a fixture)
from reveal_setup import Vault, mode
from terminal_job import process_state, read_until, start_job, start_session
from test_mcp_reveal import pieces, process_memory_holds

LEASE_ENDED = "An unlock lease ended while the program was running."
INTERRUPTED = "Program interrupted."
REVOKED = "Credential access expired or was revoked; the program was stopped."
# Short supervision for tests: 200 ms pause, 1 s cycle, 3 s unconfirmed limit.
FAST = {"QVL_TEST_RUN_TIMING": "200,1000,3000"}


@pytest.fixture
def vault(fake, qvl):
    return Vault(fake, qvl)


def exported_files(vault):
    found = []
    for d, _, files in os.walk(vault.path("exports")):
        found += [os.path.join(d, f) for f in files]
    return found


def sh(script):
    return ["--", "/bin/sh", "-c", script]


def start(vault, *args, env=None):
    """qvl run in its own process group, as a shell starts a foreground job."""
    return subprocess.Popen([QVL_BIN, "run", *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=vault.qvl.environ(env), start_new_session=True)


def wait_ready(proc):
    """Until the program has written its first line."""
    line = proc.stdout.readline()
    assert line == b"ready\n", line


def lease_path(vault):
    return "/api/cli/leases/%s" % vault.lease["leaseId"]


def status_path(vault):
    return lease_path(vault) + "/status"


def test_bindings_are_refused_before_any_session_or_request(fake, qvl):
    # No configuration at all: a bad binding is still a usage error.
    cases = [
        (["--env", "TOKEN"], "Use NAME=ASSET for credential bindings."),
        (["--env", "qvl_token=x"], "Credential bindings need an environment variable name (not QVL_*) "
                                   "and an asset reference."),
        (["--env", "A=x", "--file", "a=y"], "Duplicate credential variable name."),
        ([], "Supply at least one --env NAME=ASSET or --file NAME=ASSET."),
    ]
    for args, message in cases:
        r = qvl.run("run", *args, "--", "true")
        assert (r.rc, r.out) == (2, ""), r
        assert message in r.err, r
    r = qvl.run("--json", "run", "--env", "A=x", "--", "true")
    assert r.rc == 2 and "qvl run does not support --json" in r.out + r.err, r
    assert fake.requests() == []


def test_env_and_file_credentials_reach_the_program_exactly(vault):
    secret = "  spaced\nline\t\x01\u00e9 \r\n"
    env_asset = vault.asset("Env", secret=secret)
    file_asset = vault.asset("File", secret="bin\x00ary\n")
    script = ('printf "%s" "$TOKEN"; printf "|%s|" "$KEYFILE"; cat "$KEYFILE"; '
              'stat -c "|%a" "$KEYFILE"; printf "%s|%s|%s|" "$QVL_CONFIG_DIR" "$QVL" "$HTTPS_PROXY"; '
              # Tested by the shell itself: a pipeline's own pipes would show.
              'fd=0; while [ $fd -lt 1024 ]; do [ -e /proc/$$/fd/$fd ] && printf "%s " $fd; fd=$((fd + 1)); done')
    r = vault.run("run", "--env", "TOKEN=" + env_asset["id"], "--file", "KEYFILE=" + file_asset["id"], *sh(script),
                  env={"QVL": "plain", "HTTPS_PROXY": "http://proxy.invalid"})
    assert (r.rc, r.err) == (0, ""), r
    out = r.out_bytes
    assert out.startswith(secret.encode() + b"|")
    path = out.split(b"|")[1].decode()
    assert os.path.dirname(path) == vault.path("exports", vault.lease["leaseId"])
    # No QVL_* variable, no proxy, and only the three standard descriptors.
    assert out[len(secret.encode()) + len(path) + 2:] == b"bin\x00ary\n|600\n|||0 1 2 "
    assert not os.path.exists(path) and exported_files(vault) == []

    # --inherit-env passes the rest of the environment, never QVL_*.
    r = vault.run("run", "--inherit-env", "--env", "TOKEN=" + env_asset["id"],
                  *sh('printf "%s|%s|%s" "$QVL_CONFIG_DIR" "$QVL" "$HTTPS_PROXY"'),
                  env={"QVL": "plain", "HTTPS_PROXY": "http://proxy.invalid"})
    assert (r.rc, r.out) == (0, "|plain|http://proxy.invalid"), r


def test_the_program_gets_the_usual_dump_settings(vault):
    """qvl keeps itself out of core dumps; the program it starts is dumpable
    again and keeps the user's core limit."""
    asset = vault.asset(secret="s")
    probe = ("import ctypes, resource; "
             "print(ctypes.CDLL(None).prctl(3, 0, 0, 0, 0), resource.getrlimit(resource.RLIMIT_CORE)[0])")
    limit = 12345 * 1024
    # The address sanitiser lowers the core limit itself unless told not to.
    env = vault.qvl.environ({"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":disable_coredump=0"})
    proc = subprocess.run([QVL_BIN, "run", "--env", "T=" + asset["id"], "--", "/usr/bin/python3", "-c", probe],
                          stdin=subprocess.DEVNULL, capture_output=True, env=env,
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (limit, limit)))
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"1 %d\n" % limit, b""), proc


def test_nul_is_refused_in_a_variable(vault):
    asset = vault.asset(secret="a\x00b")
    r = vault.run("run", "--env", "T=" + asset["id"], *sh("touch started"))
    assert r.rc == 2 and "An environment credential contains NUL; use --file instead." in r.err, r
    assert not os.path.exists("started")


def test_exit_status_is_passed_on_and_files_are_deleted(vault):
    """Also when qvl was started with SIGCHLD ignored, as some supervisors do."""
    asset = vault.asset(secret="s")
    cases = [("exit 0", 0), ("exit 3", 3), ("kill -TERM $$", 128 + signal.SIGTERM)]
    for sigchld in (signal.SIG_DFL, signal.SIG_IGN):
        for script, code in cases:
            r = subprocess.run([QVL_BIN, "run", "--file", "F=" + asset["id"], *sh(script)],
                               stdin=subprocess.DEVNULL, capture_output=True, env=vault.qvl.environ(), timeout=60,
                               preexec_fn=lambda: signal.signal(signal.SIGCHLD, sigchld))
            assert (r.returncode, r.stdout, r.stderr) == (code, b"", b""), (sigchld, script, r)
            assert exported_files(vault) == []


def test_missing_program_cannot_start_and_leaves_no_file(vault):
    asset = vault.asset(secret="s")
    for program in ("/nonexistent/prog", "no-such-program-anywhere"):
        r = vault.run("run", "--file", "F=" + asset["id"], "--", program)
        assert r.rc == 1 and "Cannot start the requested program." in r.err, r
        assert exported_files(vault) == []


def test_a_credential_file_that_cannot_be_deleted_fails_the_run(vault):
    # The program puts a directory where its credential file was: the
    # deletion fails, the warning comes first, the program's status is lost.
    asset = vault.asset(secret="s")
    r = vault.run("run", "--file", "F=" + asset["id"], *sh('echo "$F"; rm "$F" && mkdir -m 700 "$F" && exit 3'))
    assert r.rc == 1, r
    assert r.err.splitlines() == [
        "Temporary credential cleanup is incomplete; run qvl lock and check the export directory.",
        "error: Some temporary credential files could not be deleted. Run qvl lock and check the export directory.",
    ], r
    os.rmdir(r.out.strip())


def test_unverified_credentials_are_refused(vault):
    asset = vault.asset(secret="s", integrity=False)
    for kind in ("--env", "--file"):
        r = vault.run("run", kind, "X=" + asset["id"], *sh("true"))
        assert r.rc == 1 and "Cannot run with an unverified credential; repair the asset first." in r.err, r


def test_no_secret_is_told_before_the_vault_is_opened(vault):
    """The listing's hasSecret is checked first: an asset without a secret
    fails as such even when the vault is locked or its content unverified,
    and no audited read of its content is made."""
    bare = vault.asset("Bare", attachments=[("a.txt", "", b"A")])
    unverified = vault.asset("Unverified", integrity=False)
    with_secret = vault.asset("Secret", secret="s")
    vault.fake.clear_log()
    r = vault.run("run", "--env", "X=" + unverified["id"], *sh("touch started"))
    assert (r.rc, r.err) == (1, "error: A credential asset has no secret.\n"), r
    assert vault.run("lock").rc == 0
    r = vault.run("run", "--env", "X=" + bare["id"], *sh("touch started"))
    assert (r.rc, r.err) == (1, "error: A credential asset has no secret.\n"), r
    assert vault.secret_requests() == [] and not os.path.exists("started")
    r = vault.run("run", "--env", "X=" + with_secret["id"], *sh("touch started"))
    assert r.rc == 4, r  # the locked vault, once there is a secret to decrypt


def test_lock_in_another_process_stops_the_program(vault):
    asset = vault.asset(secret="s")
    proc = start(vault, "--file", "F=" + asset["id"], *sh('echo ready; exec sleep 30'))
    wait_ready(proc)
    assert len(exported_files(vault)) == 1
    assert vault.run("lock").rc == 0
    began = time.time()
    rc, out, err = finish(proc)
    assert rc == 4 and LEASE_ENDED in err, (rc, err)
    assert time.time() - began < 5
    assert exported_files(vault) == []


def hold_lease_answer(vault):
    """qvl's next fetch of the lease waits for `answer_expiring`, so the
    expiry it is told counts from then, not from qvl's own start."""
    vault.fake.force(path=lease_path(vault), method="GET", hold="lease-answer", passthrough=True)


def answer_expiring(vault, seconds):
    """Answers the held fetch with an expiry `seconds` away. The service
    keeps the lease live: only qvl's own clock ends it. Returns the expiry
    (time.time()), at most as late as the one told."""
    wait_for_request(vault.fake, "GET", lease_path(vault))
    due = time.time() + seconds
    vault.fake.control("lease", {"id": vault.lease["leaseId"], "answeredExpiresIn": seconds})
    vault.fake.release("lease-answer")
    return due


# How late a stop may come past its due time: the local check's 1 s tick
# and the program's 500 ms to end by itself make up to 1.5 s; then the stop
# and qvl's end. Measured in the default build on 8 CPUs, 3 runs quiet and 6
# beside 16 busy loops: past an expiry 0.64-0.69 s, past the unconfirmed
# limit 0.50-0.52 s, busy or quiet alike. The margin is the 1.5 s and 3 s
# for a machine far busier, doubled for the sanitised build.
STOP_MARGIN = (1.5 + 3) * (2 if sanitized() else 1)


def test_expiry_stops_the_program(vault):
    asset = vault.asset(secret="s")
    hold_lease_answer(vault)
    proc = start(vault, "--env", "T=" + asset["id"], *sh("exec sleep 300"))
    try:
        due = answer_expiring(vault, 5)
        rc, _, err = finish(proc, timeout=120)
        late = time.time() - due
        assert rc == 4 and LEASE_ENDED in err, (rc, err)
        assert late < STOP_MARGIN, late
    finally:
        kill_with(proc, [])


@pytest.mark.parametrize("status", [410, 401, 403])
def test_service_ending_the_lease_stops_the_program(vault, status):
    asset = vault.asset(secret="s")
    vault.fake.force(path=status_path(vault), status=status, body={"error": "lease_expired", "message": "gone"})
    r = vault.run("run", "--file", "F=" + asset["id"], *sh("exec sleep 30"), env=FAST, timeout=15)
    assert r.rc == 4 and REVOKED in r.err, r
    assert exported_files(vault) == []


@pytest.mark.parametrize("rule", [{"status": 503, "body": {"error": "down"}}, {"close": True}, {"hold": "status"}])
def test_unconfirmed_access_stops_the_program(vault, rule):
    asset = vault.asset(secret="s")
    vault.fake.force(path=status_path(vault), times=1000, **rule)
    began = time.time()
    proc = start(vault, "--env", "T=" + asset["id"], *sh("echo ready; exec sleep 300"), env=FAST)
    try:
        wait_ready(proc)
        # The watch began before the program started: its limit is due by now + 3 s.
        due = time.time() + 3
        rc, _, err = finish(proc, timeout=120)
        ended = time.time()
    finally:
        kill_with(proc, [])
        vault.fake.release("status")
    # Stopped by qvl (the program would have ended with 0), never before the limit.
    assert rc == 4, (rc, err)
    assert "The server has not confirmed credential access for 3 seconds; the program was stopped." in err
    assert ended - began > 2.5 and ended - due < STOP_MARGIN, (ended - began, ended - due)


def holders(secret):
    """The processes whose environment holds `secret`."""
    found = []
    for pid in [int(name) for name in os.listdir("/proc") if name.isdigit()]:
        try:
            with open("/proc/%d/environ" % pid, "rb") as f:
                if secret.encode() in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def kill_with(proc, pids):
    """What a failed test may leave running: `pids`, then qvl."""
    kill_all(pids)
    if proc.poll() is None:
        proc.kill()
        proc.communicate()


# Programs whose work goes on in processes of their own, and how many
# processes hold the program's environment once all of them run.
TREES = {
    "plain-child": ("sleep 120; echo done", 2),
    "background-child": ("sleep 120 & wait", 2),
    "double-forked-orphan": ("(sleep 120 &); sleep 120", 3),
    "new-session": ("setsid sleep 120 & wait", 2),
}


# How access ends: the exit code and message qvl ends with.
ENDS = {"revoked": (4, REVOKED), "expired": (4, LEASE_ENDED), "SIGUSR1": (128 + signal.SIGUSR1, INTERRUPTED)}


@pytest.mark.parametrize("end", ENDS)
@pytest.mark.parametrize("tree", TREES)
def test_the_end_of_access_stops_everything_the_program_started(vault, tree, end):
    script, count = TREES[tree]
    secret = "tree-" + secrets.token_hex(16)
    asset = vault.asset(secret=secret)
    lease = vault.lease["leaseId"]
    if end == "expired":
        hold_lease_answer(vault)
    # Nothing of the tree holds qvl's pipes: qvl's own end closes them.
    proc = start(vault, "--env", "DBPASS=" + asset["id"], "--file", "F=" + asset["id"],
                 *sh("exec >/dev/null 2>&1; " + script), env=FAST)
    try:
        if end == "expired":
            answer_expiring(vault, 5)
        # An expiry may come before the whole tree is up: it is stopped all the same.
        wait_for(lambda: len(holders(secret)) == count or (end == "expired" and proc.poll() is not None),
                 what="the program's tree", proc=None if end == "expired" else proc)
        if end == "revoked":
            vault.fake.control("lease", {"id": lease, "revoked": True})
        elif end == "SIGUSR1":
            proc.send_signal(signal.SIGUSR1)
        rc, _, err = finish(proc)
        assert (rc, ENDS[end][1] in err) == (ENDS[end][0], True), (rc, err)
        assert holders(secret) == [] and exported_files(vault) == []
    finally:
        kill_with(proc, holders(secret))


def test_a_program_that_ends_by_itself_keeps_its_background_children(vault):
    secret = "tree-" + secrets.token_hex(16)
    asset = vault.asset(secret=secret)
    # A qvl that waited for the child would run into the time limit.
    r = vault.run("run", "--env", "DBPASS=" + asset["id"], *sh("sleep 120 >/dev/null 2>&1 & echo $!"), timeout=20)
    try:
        assert (r.rc, r.err) == (0, ""), r
        assert holders(secret) == [int(r.out)]
    finally:
        kill_all(holders(secret))


@pytest.mark.parametrize("end,code,message", [("SIGTERM", 130, INTERRUPTED), ("revoked", 4, REVOKED)])
def test_a_job_started_before_qvl_is_not_the_programs(vault, tmp_path, end, code, message):
    """A wrapper that starts jobs and then becomes qvl (`job & exec qvl
    run ...`) leaves them as qvl's own children: they are never stopped, and
    neither is a process a job leaves behind when it ends while the program
    runs (it goes to init, as it would without qvl)."""
    asset = vault.asset(secret="s")
    job_pid, orphan_pid, go = tmp_path / "job", tmp_path / "orphan", tmp_path / "go"
    os.mkfifo(go)
    wrapper = ('sleep 120 >/dev/null 2>&1 & echo $! > %s; '
               '(sleep 120 >/dev/null 2>&1 & echo $! > %s; read line < %s) & exec "$0" "$@"'
               % (job_pid, orphan_pid, go))
    proc = subprocess.Popen(["/bin/sh", "-c", wrapper, QVL_BIN, "run", "--file", "F=" + asset["id"],
                             *sh("echo ready; exec sleep 30")],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=vault.qvl.environ(FAST), start_new_session=True)
    jobs = []
    try:
        wait_ready(proc)
        jobs.append(int(job_pid.read_text()))
        with open(go, "w") as f:  # the second job ends, leaving its child
            f.write("go\n")
        orphan, = written_pids(orphan_pid, proc, "the orphan's pid")
        jobs.append(orphan)
        wait_for(lambda: parent(orphan) not in children(proc.pid), what="the orphan to leave the job", proc=proc)
        if end == "SIGTERM":
            proc.send_signal(signal.SIGTERM)
        else:
            vault.fake.control("lease", {"id": vault.lease["leaseId"], "revoked": True})
        rc, _, err = finish(proc)
        assert (rc, message in err) == (code, True), (rc, err)
        assert [running(p) for p in jobs] == [True, True] and exported_files(vault) == [], err
    finally:
        kill_with(proc, jobs)


def parent(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


@pytest.mark.parametrize("mode", ["", "drop"])
def test_a_process_qvl_may_not_signal_is_named_and_not_waited_for(fake, other_user, mode):
    """Run as an ordinary user, the program starts a setuid-root helper that
    qvl gets EPERM on: qvl stops the rest, below the helper too (a process
    back at the user's own ids, with the credential in its environment),
    names the helper alone, deletes the credential file and ends about a
    second later, while the helper runs on."""
    helper_bin = setuid_helper(other_user)
    vault = Vault(fake, Qvl(os.path.join(other_user.home, "config")))
    other_user.own(vault.qvl.config_dir)
    asset = vault.asset(secret="s")
    pid_file = os.path.join(other_user.home, "helper.pid")
    env = dict(FAST, HOME=other_user.home, ASAN_OPTIONS="detect_leaks=0")
    script = "%s %s >%s 2>/dev/null & echo ready; echo $$; wait" % (helper_bin, mode, pid_file)
    proc = subprocess.Popen([other_user.qvl, "run", "--file", "F=" + asset["id"], *sh(script)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=vault.qvl.environ(env), start_new_session=True, preexec_fn=other_user.preexec())
    pids = []
    try:
        wait_ready(proc)
        program = int(proc.stdout.readline())
        pids = written_pids(pid_file, proc, "the helper")
        helper, below = pids[0], pids[1:]
        uids = [[line.split()[1:] for line in open("/proc/%d/status" % p) if line.startswith("Uid:")] for p in pids]
        assert uids == [[["0"] * 4]] + [[[str(other_user.uid)] * 4]] * len(below)
        assert len(exported_files(vault)) == 1
        vault.fake.control("lease", {"id": vault.lease["leaseId"], "revoked": True})
        revoked = time.time()
        # The program goes in the stop's first round, after its grace.
        stopped = wait_for(lambda: not running(program) and time.time(), timeout=30, what="the program's end")
        rc, _, err = finish(proc)
        took = (time.time() - stopped, time.time() - revoked)
        assert took[0] < 2 and took[1] < 10, (took, err)
        assert rc == 4 and REVOKED in err, (rc, err)
        assert ("warning: 1 process of the program could not be stopped and still runs: %d." % helper) in err, err
        assert not running(program) and running(helper)
        assert [p for p in below if running(p)] == []
        assert exported_files(vault) == []
    finally:
        kill_with(proc, pids)


def test_the_setuid_helper_serves_its_user_alone(other_user):
    """The fixture that runs as root writes nowhere its caller names, and no
    one but root and the test's user can run it."""
    helper = setuid_helper(other_user)
    st = os.stat(helper)
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (0, other_user.uid, 0o4750)
    assert os.stat(other_user.home).st_mode & 0o777 == 0o700
    target = os.path.join(other_user.home, "target")
    refused = subprocess.run([helper, target], preexec_fn=other_user.preexec(), capture_output=True, timeout=30)
    assert refused.returncode == 2 and not os.path.exists(target)
    stranger = other_user.uid + 1
    with pytest.raises(PermissionError):
        subprocess.run([helper], preexec_fn=as_user(stranger), capture_output=True, timeout=30)


def children(pid):
    found = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as f:
            found += [int(c) for c in f.read().split()]
    return sorted(found)


def test_orphans_that_end_while_the_program_runs_are_reaped(vault):
    """They come back to the program's keeper, qvl's one child, and must not
    stay there as zombies."""
    asset = vault.asset(secret="s")
    proc = start(vault, "--env", "T=" + asset["id"],
                 *sh("for i in 1 2 3; do (true &); done; echo ready; echo $$; exec sleep 30"))
    try:
        wait_ready(proc)
        program = int(proc.stdout.readline())
        [keeper] = children(proc.pid)
        wait_for(lambda: children(keeper) == [program], what="the ended orphans to be reaped")
    finally:
        proc.send_signal(signal.SIGTERM)
        finish(proc)


@pytest.mark.parametrize("source", ["config", "QVL_TOKEN", "QVL_SESSION"])
def test_the_keeper_holds_no_copy_of_the_token(fake, qvl, source):
    """It is forked before qvl reads its session, its copy of qvl's memory is
    all it has of qvl, and it wipes the values of QVL_TOKEN and QVL_SESSION
    in its copy of the environment: it holds neither the CLI token nor the
    lease's session string, wherever they came from."""
    if sanitized() and source != "config":
        pytest.skip("the sanitisers' runtime keeps its own copy of the environment it was started with")
    vault = Vault(fake, qvl, unlocked=False)
    env, needles = {}, [vault.token.encode()]
    if source == "QVL_TOKEN":
        env = {"QVL_TOKEN": vault.token, "QVL_SERVER": fake.url}
        profile = "~env-" + hashlib.sha256((fake.url + "\n" + vault.token).encode()).hexdigest()[:16]
        vault.lease = store_lease(fake, qvl, vault.user, vault.token, profile=profile)
    elif source == "QVL_SESSION":
        local = os.urandom(32)
        vault.lease = store_lease(fake, qvl, vault.user, vault.token, raw=True, local=local)
        env = {"QVL_SESSION": vault.lease["leaseId"] + "." + base64.urlsafe_b64encode(local).rstrip(b"=").decode()}
        needles.append(env["QVL_SESSION"].encode())
    else:
        vault.lease = store_lease(fake, qvl, vault.user, vault.token)
    vault.recipient = vault.lease["publicKey"]
    asset = vault.asset(secret="s")
    proc = start(vault, "--env", "T=" + asset["id"], *sh("echo ready; exec sleep 30"), env=env)
    try:
        wait_ready(proc)
        [keeper] = children(proc.pid)
        assert process_memory_holds(keeper, [p for n in needles for p in pieces(n)]) == set()
    finally:
        proc.send_signal(signal.SIGTERM)
        finish(proc)


def test_confirmed_access_keeps_the_program_running(vault):
    asset = vault.asset(secret="s")
    r = vault.run("run", "--env", "T=" + asset["id"], *sh("sleep 4; exit 0"), env=FAST, timeout=20)
    assert (r.rc, r.err) == (0, ""), r
    assert len([q for q in vault.fake.requests() if q["path"] == status_path(vault)]) >= 3


def test_ctrl_c_reaches_the_program(vault):
    asset = vault.asset(secret="s")
    # A program that dies of the interrupt: the shell's 130 either way.
    proc = start(vault, "--env", "T=" + asset["id"], *sh('echo ready; exec sleep 30'))
    wait_ready(proc)
    os.killpg(proc.pid, signal.SIGINT)
    rc, _, err = finish(proc)
    # When the program's end wins, an interrupt still on its way may end qvl
    # itself once its clean-up is done: the shell sees 130 either way.
    assert rc in (130, -signal.SIGINT), err

    # A program that ignores it is stopped shortly after.
    proc = start(vault, "--file", "F=" + asset["id"], *sh("trap '' INT; echo ready; while :; do sleep 0.1; done"))
    wait_ready(proc)
    began = time.time()
    os.killpg(proc.pid, signal.SIGINT)
    rc, _, err = finish(proc)
    assert rc == 130 and "Program interrupted." in err, err
    assert time.time() - began < 3
    assert exported_files(vault) == []


def test_the_program_is_the_terminals_job_and_its_keeper_is_not(vault, tmp_path):
    """The program is in qvl's process group: it reads the terminal, and
    Ctrl-Z, fg and Ctrl-C reach it with qvl. The keeper, in a session of its
    own, is never stopped with them."""
    asset = vault.asset(secret="s")
    leader, master, pid = start_job(tmp_path, [QVL_BIN, "run", "--env", "T=" + asset["id"], *sh(
        'echo ready; read line; echo "got $line"; read line')], vault.qvl.environ())
    try:
        seen = read_until(master, rb"ready")
        [keeper] = children(pid)
        [program] = children(keeper)
        assert (os.getsid(program), os.getpgid(program)) == (os.getsid(pid), pid)
        assert os.getsid(keeper) == keeper != os.getsid(pid)
        os.write(master, b"\x1a")
        wait_for(lambda: process_state(pid) == process_state(program) == "T", what="the job to stop")
        # Not stopped, whatever else it is doing: the job's stop never reached it.
        assert process_state(keeper) not in ("T", "t")
        os.killpg(pid, signal.SIGCONT)  # as fg does
        os.write(master, b"one\r")
        seen = read_until(master, rb"got one", seen)
        os.write(master, b"\x03")
        assert leader.wait(timeout=30) == 130, seen
    finally:
        if leader.poll() is None:
            leader.kill()
        os.close(master)


def test_ctrl_z_where_no_shell_has_job_control_leaves_the_run_going(vault):
    """qvl leads the terminal's session (`ssh -t host qvl run ...`): nothing
    anchors its process group, so Ctrl-Z is dropped as it is for the program
    alone, and Ctrl-C still interrupts the run."""
    asset = vault.asset(secret="s")
    proc, master = start_session([QVL_BIN, "run", "--file", "F=" + asset["id"], *sh(
        "trap '' INT; echo ready; read line; echo \"got $line\"; while :; do sleep 0.1; done")],
        vault.qvl.environ())
    try:
        seen = read_until(master, rb"ready")
        # The stop comes first: were it taken, the line would never be read.
        os.write(master, b"\x1aone\r")
        seen = read_until(master, rb"got one", seen)
        os.write(master, b"\x03")
        seen = read_until(master, INTERRUPTED.encode(), seen)
        assert proc.wait(timeout=30) == 130, seen
        assert exported_files(vault) == []
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(master)


@pytest.mark.parametrize("sig,code", [(signal.SIGHUP, 128 + signal.SIGHUP), (signal.SIGQUIT, 130),
                                      (signal.SIGINT, 130), (signal.SIGTERM, 130)] +
                         [(s, 128 + s) for s in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM)])
def test_ending_signals_stop_the_program_and_delete_the_files(vault, sig, code):
    """The terminal closed (SIGHUP), Ctrl-\\ (SIGQUIT, reported as Ctrl-C), or
    a signal that `timeout -s` or a supervisor sends: the exit code it would
    have ended qvl with."""
    asset = vault.asset(secret="s")
    # Only qvl gets the signal: the program must be stopped by qvl itself.
    proc = start(vault, "--file", "F=" + asset["id"], *sh("echo ready; echo $$; exec sleep 30"))
    wait_ready(proc)
    child = int(proc.stdout.readline())
    assert len(exported_files(vault)) == 1
    proc.send_signal(sig)
    rc, _, err = finish(proc)
    assert rc == code and "Program interrupted." in err, (rc, err)
    assert exported_files(vault) == []
    with pytest.raises(ProcessLookupError):
        os.kill(child, 0)

    # One that qvl was started to ignore (nohup) stays ignored: the program
    # waits for a line sent only once the signal was (an ignored signal is
    # dropped as it is sent).
    proc = subprocess.Popen([QVL_BIN, "run", "--file", "F=" + asset["id"], *sh("echo ready; read line; echo $line")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=vault.qvl.environ(), start_new_session=True,
                            preexec_fn=lambda: signal.signal(sig, signal.SIG_IGN))
    wait_ready(proc)
    proc.send_signal(sig)
    out, err = proc.communicate(input=b"go\n", timeout=30)
    assert (proc.returncode, out, exported_files(vault)) == (0, b"go\n", []), err


@pytest.mark.parametrize("ignored", [(), (signal.SIGHUP,), (signal.SIGINT, signal.SIGQUIT), (signal.SIGPIPE,)],
                         ids=["none", "nohup", "background-job", "sigpipe"])
def test_the_program_keeps_the_signals_ignored_when_qvl_started(vault, ignored):
    """As if qvl had not stood between: what qvl handles or ignores for
    itself (SIGPIPE among them) is at its default for the program."""
    asset = vault.asset(secret="s")

    def ignore():
        for sig in ignored:
            signal.signal(sig, signal.SIG_IGN)

    proc = subprocess.run([QVL_BIN, "run", "--env", "T=" + asset["id"], "--", "/bin/grep", "^SigIgn:",
                           "/proc/self/status"], stdin=subprocess.DEVNULL, capture_output=True,
                          env=vault.qvl.environ(), preexec_fn=ignore, timeout=60)
    assert proc.returncode == 0, proc
    mask = int(proc.stdout.split()[1], 16)
    assert {s for s in range(1, 65) if mask >> (s - 1) & 1} == set(ignored), proc.stdout


def test_a_nohup_run_keeps_its_program_at_hangup(vault):
    """The hangup reaches the whole job, the program too."""
    asset = vault.asset(secret="s")
    proc = subprocess.Popen([QVL_BIN, "run", "--env", "T=" + asset["id"],
                             *sh("echo ready; read line; echo survived")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=vault.qvl.environ(), start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    wait_ready(proc)
    os.killpg(proc.pid, signal.SIGHUP)
    # A fatal signal takes hold as it is sent: a program it would end is
    # gone before the line below reaches it.
    out, err = proc.communicate(input=b"go\n", timeout=30)
    assert (proc.returncode, out) == (0, b"survived\n"), err


def running(pid):
    """True while the process runs (a zombie no one reaped has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone before or while it was read
        return False


def test_a_qvl_killed_outright_takes_its_program_along(vault):
    asset = vault.asset(secret="s")
    # Sleeps far beyond the wait below, so only the stop can end it in time;
    # the wait itself is generous, since a loaded machine may be slow to
    # schedule the keeper.
    proc = start(vault, "--env", "V=" + asset["id"], *sh("echo ready; echo $$; exec sleep 600"))
    wait_ready(proc)
    child = int(proc.stdout.readline())
    assert running(child)
    proc.kill()
    proc.wait()  # not communicate: the program holds the pipes open while it runs
    try:
        wait_for(lambda: not running(child), timeout=60, what="the program to end with qvl")
    finally:
        kill_all([child])
        proc.communicate()


def test_interrupts_after_the_program_ended_find_no_credential_file(vault):
    # The program leaves behind a loop that keeps interrupting qvl (its
    # keeper's parent) until qvl is gone: whenever one ends qvl, the
    # credential files are already deleted.
    asset = vault.asset(secret="s")
    # Many files make the clean-up long enough for an interrupt to land in it.
    bindings = [a for i in range(10) for a in ("--file", "F%d=%s" % (i, asset["id"]))]
    proc = start(vault, *bindings,
                 *sh('echo ready; read -r _ _ _ qvl _ < /proc/$PPID/stat; '
                     '(while kill -INT $qvl; do :; done) >/dev/null 2>&1 & exit 0'))
    wait_ready(proc)
    rc, _, err = finish(proc)
    assert rc in (0, 130, -signal.SIGINT), (rc, err)
    assert exported_files(vault) == []


def test_ctrl_c_during_preparation(vault, tmp_path):
    first = vault.asset("First", secret="a")
    second = vault.asset("Second", secret="b")
    vault.fake.force(path="/api/teams/%s/posts/%s/secret" % (vault.team["id"], second["id"]), hold="secret",
                     passthrough=True)
    marker = tmp_path / "started"
    proc = start(vault, "--file", "A=" + first["id"], "--env", "B=" + second["id"], *sh("touch " + str(marker)))
    wait_for(lambda: any(r["path"].endswith(second["id"] + "/secret") for r in vault.fake.requests()),
             what="the second secret request")
    wait_listening(proc)
    proc.send_signal(signal.SIGINT)
    rc, _, err = finish(proc)
    vault.fake.release("secret")
    assert rc == 130 and "Credential preparation interrupted." in err, err
    assert not marker.exists() and exported_files(vault) == []


def test_ctrl_c_while_another_process_holds_the_gate(vault, tmp_path):
    asset = vault.asset(secret="s")
    marker = tmp_path / "started"
    # A reveal elsewhere holds the lease file shared: run's exclusive hold waits.
    fd = os.open(vault.path("lease-work.lock"), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_SH)
        proc = start(vault, "--file", "F=" + asset["id"], *sh("touch " + str(marker)))
        # Holding the intent file, run's gate waits for the lease file.
        wait_locked(proc, vault.path("lease-work.intent.lock"))
        proc.send_signal(signal.SIGINT)
        rc, _, err = finish(proc)
    finally:
        os.close(fd)
    assert rc == 130 and "Program launch interrupted." in err, err
    assert not marker.exists() and exported_files(vault) == []


PROCESS_ONE = ("warning: qvl is process 1 of its pid namespace: if it is killed outright, the credential files stay on "
               "disk; start it under an init (docker run --init).\n")
AS_PROCESS_ONE = ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc"]


@pytest.mark.parametrize("binding, warned", [("--file", True), ("--env", False)])
def test_as_process_one_it_warns_before_a_credential_file(vault, binding, warned):
    """Killed outright as process 1, qvl takes its keeper with it: it says so
    before a file exists that would stay behind."""
    probe = subprocess.run([*AS_PROCESS_ONE, "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("no pid namespace of its own for this user here: " + probe.stderr.decode().strip())
    asset = vault.asset(secret="s")
    r = subprocess.run([*AS_PROCESS_ONE, QVL_BIN, "run", binding, "C=" + asset["id"], *sh('echo "$$ $C"')],
                       stdin=subprocess.DEVNULL, capture_output=True, env=vault.qvl.environ(), timeout=60)
    assert (r.returncode, r.stderr.decode()) == (0, PROCESS_ONE if warned else ""), r
    pid, value = r.stdout.decode().split()
    # The program runs in the namespace, with its credential as asked.
    assert int(pid) > 1 and (value.startswith("/") if warned else value == "s"), r
    assert exported_files(vault) == []
