"""qvl doctor: the checks in order, their next steps, and the first failure's exit code."""
import json

from lease_setup import sign_in, store_lease, store_ring_lease

SIGN_IN_STEP = "Run qvl login in your own terminal; check connectivity if the token could not be verified."
UNLOCK_STEP = "Run qvl unlock --browser in your own terminal; metadata remains readable while locked."
ALL = ["version", "signIn", "teamAccess", "identity", "scope", "unlock"]


def checks(r):
    return [(c["check"], c["ok"]) for c in json.loads(r.out)["checks"]]


def test_not_signed_in_prints_one_action_line(qvl):
    r = qvl.run("doctor")
    assert (r.rc, r.out, r.err) == (3, "ACTION signIn: " + SIGN_IN_STEP + "\n", ""), r
    r = qvl.run("--json", "doctor")
    doc = json.loads(r.out)
    assert r.rc == 3 and r.err == "", r
    assert list(doc) == ["checks", "checksPassed", "cliVersion", "leaseValidation", "profile", "server"]
    assert doc["checks"] == [{"check": "signIn", "nextStep": SIGN_IN_STEP, "ok": False}]
    assert (doc["checksPassed"], doc["server"], doc["leaseValidation"]) == (False, None, "localMetadata")


def test_all_checks_pass_with_an_unlocked_vault(qvl, fake):
    user, token, _ = sign_in(fake, qvl)
    store_lease(fake, qvl, user, token)
    r = qvl.run("doctor")
    assert (r.rc, r.out) == (0, "".join("OK %s\n" % c for c in ALL)), r
    doc = json.loads(qvl.run("--json", "doctor").out)
    assert doc["checksPassed"] is True and all(c["nextStep"] is None for c in doc["checks"])
    assert doc["server"] == fake.url and doc["profile"] == "work"


def test_first_failure_decides_the_exit_code(qvl, fake):
    user, _, _ = sign_in(fake, qvl)
    fake.add_identity(user["id"])
    r = qvl.run("doctor")  # locked
    assert r.rc == 4 and r.out.splitlines()[-1] == "ACTION unlock: " + UNLOCK_STEP and r.err == "", r
    r = qvl.run("--json", "doctor", "--write")  # read token: scope fails first, unlock too
    assert r.rc == 5, r
    assert checks(r) == [("version", True), ("signIn", True), ("teamAccess", True), ("identity", True),
                         ("scope", False), ("unlock", False)]


def test_missing_identity_and_old_cli_keep_running_the_checks(qvl, fake):
    sign_in(fake, qvl)
    r = qvl.run("--json", "doctor")
    assert r.rc == 1 and ("identity", False) in checks(r), r
    fake.settings(meta={"apiVersion": 1, "minCliVersion": "99.0.0"})
    r = qvl.run("doctor")
    assert r.rc == 1 and r.out.splitlines()[0].startswith("ACTION version: "), r
    assert [l.split()[1].rstrip(":") for l in r.out.splitlines()] == ALL


def test_keyring_lease_counts_only_for_the_token_teams(qvl, fake):
    user, token, team = sign_in(fake, qvl)
    fake.add_identity(user["id"])
    store_ring_lease(qvl, "kr_other", "rl_1", token, team_name="Other")  # no team of this token
    r = qvl.run("--json", "doctor")
    assert r.rc == 4 and checks(r)[-1] == ("unlock", False), r
    store_ring_lease(qvl, "kr_mine", "rl_2", token, team_id=team["id"])
    r = qvl.run("--json", "doctor")
    assert r.rc == 0 and checks(r)[-1] == ("unlock", True), r


def test_team_option(qvl, fake):
    user, token, team = sign_in(fake, qvl)
    store_lease(fake, qvl, user, token)
    assert qvl.run("doctor", "--team", "TEAM-ONE").rc == 0
    r = qvl.run("doctor", "--team", "nope")
    assert r.rc == 2 and r.out == "" and "No team matches" in r.err, r
    # An unverified token never looks the team up.
    fake.force(path="/api/cli/whoami", status=401, body={"statusCode": 401}, times=5)
    r = qvl.run("doctor", "--team", "nope")
    assert r.rc == 3 and [l.split()[1].rstrip(":") for l in r.out.splitlines()] == ["version", "signIn"], r
