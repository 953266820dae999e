"""qvl logout: lock, revoke the token, remove the profile, report every problem."""
import json
import os
import signal

from lease_setup import finish, login_again, sign_in, store_lease, wait_for_request


def config(qvl):
    with open(os.path.join(qvl.config_dir, "config.json")) as f:
        return json.load(f)


def test_not_logged_in_and_nothing_on_disk(qvl):
    r = qvl.run("logout")
    assert (r.rc, r.out) == (0, "Not logged in; no local lease or exports are left.\n")
    doc = json.loads(qvl.run("--json", "logout").out)
    assert doc["complete"] is True and doc["loggedOut"] is True and doc["profileRemoved"] is True
    assert doc["tokenRevoked"] is False and "tokenError" not in doc


def test_logout_locks_revokes_and_removes_the_profile(qvl, fake):
    user, token, _ = sign_in(fake, qvl)
    lease = store_lease(fake, qvl, user, token)
    r = qvl.run("logout")
    assert r.rc == 0, r
    assert r.out == "Logged out; the CLI token was revoked, and local lease files and exports were deleted.\n"
    state = fake.state()
    assert state["leases"][lease["leaseId"]]["revoked"] is True
    assert state["tokens"][token]["revoked"] is True
    assert config(qvl)["profiles"] == {} and config(qvl)["currentProfile"] is None
    assert not os.path.exists(os.path.join(qvl.config_dir, "lease-work.json"))


def test_a_token_already_revoked_completes(qvl, fake):
    sign_in(fake, qvl)
    fake.force(path="/api/cli/token", method="DELETE", status=401, body={"statusCode": 401})
    r = qvl.run("--json", "logout")
    assert r.rc == 0, r
    doc = json.loads(r.out)
    assert doc["tokenRevoked"] is True and doc["complete"] is True and doc["tokenId"] == "tok_1"
    assert list(doc["lock"]) == sorted(doc["lock"])


def test_unreachable_service_reports_the_token(qvl, fake):
    user, token, _ = sign_in(fake, qvl)
    store_lease(fake, qvl, user, token)
    fake.force(path="/api/cli/token", method="DELETE", close=True)
    r = qvl.run("logout")
    assert r.rc == 1
    assert r.out == "Logout is incomplete (see below).\n"
    assert r.err.startswith("error: The CLI token (id tok_1) could not be revoked (")
    assert r.err.endswith("); it stays valid until it expires. Revoke it under Account Security → CLI access.\n")
    assert config(qvl)["profiles"] == {}
    assert not os.path.exists(os.path.join(qvl.config_dir, "lease-work.json"))
    r = qvl.run("--json", "logout")
    assert r.rc == 0 and r.err == ""


def test_with_qvl_token_config_is_untouched(qvl, fake):
    user, token, _ = sign_in(fake, qvl)
    before = config(qvl)
    r = qvl.run("logout", env={"QVL_TOKEN": token, "QVL_SERVER": fake.url})
    assert r.rc == 0, r
    assert r.out == ("The QVL_TOKEN token was revoked, and local lease files and exports were deleted. "
                     "Unset QVL_TOKEN.\n")
    assert config(qvl) == before
    assert json.loads(qvl.run("--json", "logout", env={"QVL_TOKEN": token, "QVL_SERVER": fake.url}).out)[
        "profileRemoved"] is False


def test_a_newer_login_during_the_logout_is_kept(qvl, fake):
    user, token, _ = sign_in(fake, qvl)
    # The logout waits on its token revocation while the profile logs in again.
    fake.force(path="/api/cli/token", method="DELETE", hold="revoke", passthrough=True)
    proc = qvl.start("logout")
    wait_for_request(fake, "DELETE", "/api/cli/token")
    rc, _, err = login_again(fake, qvl, user)
    assert rc == 0, err
    newer = config(qvl)["profiles"]["work"]
    fake.release("revoke")
    rc, out, err = finish(proc)
    assert rc == 1
    assert out == "Logout is incomplete (see below).\n"
    assert err == ("error: The profile was not removed from the configuration: The profile was logged in again by "
                   "another qvl process while logging out; that newer login was kept.\n")
    assert config(qvl)["profiles"] == {"work": newer} and config(qvl)["currentProfile"] == "work"
    assert json.loads(qvl.run("--json", "status").out)["tokenValid"] is True


def test_interrupt_during_token_revocation_keeps_the_profile(qvl, fake):
    user, token, _ = sign_in(fake, qvl)
    lease = store_lease(fake, qvl, user, token)
    fake.force(path="/api/cli/token", method="DELETE", hold="revoke")
    proc = qvl.start("logout")
    wait_for_request(fake, "DELETE", "/api/cli/token")
    proc.send_signal(signal.SIGINT)
    rc, out, err = finish(proc)
    assert rc == 130
    assert out == "Logout is incomplete (see below).\n"
    assert err == ("The CLI token (id tok_1) could not be revoked (the revocation was interrupted); it stays valid "
                   "until it expires. Revoke it under Account Security → CLI access. The profile was not removed "
                   "from the configuration: the logout was interrupted; run `qvl logout` again to finish\n")
    assert fake.state()["leases"][lease["leaseId"]]["revoked"] is True
    assert not os.path.exists(os.path.join(qvl.config_dir, "lease-work.json"))
    assert list(config(qvl)["profiles"]) == ["work"]
    # Running it again finishes the job.
    fake.release("revoke")
    r = qvl.run("logout")
    assert r.rc == 0, r
    assert config(qvl)["profiles"] == {} and fake.state()["tokens"][token]["revoked"] is True
