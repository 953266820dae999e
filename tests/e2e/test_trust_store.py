"""TLS is verified against OpenSSL's default trust store, which SSL_CERT_FILE
and SSL_CERT_DIR name as the operating system's store is on Linux: a server
whose chain leads to a trusted CA and whose certificate names the host is
reached; an untrusted chain or another host's certificate is refused."""
import json
import os
import re
import subprocess

import pytest

CERT_REFUSED = re.compile(r"^error: Cannot reach https://[^:]+:\d+: connection failed: .*certificate", re.M)


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    """`openssl s_server -www` with a certificate for localhost alone, signed by
    a CA of its own; each GET gets an HTML page (not the API, which is not
    needed: what is checked is whether the connection was taken)."""
    d = tmp_path_factory.mktemp("tls")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
            "-subj", "/CN=qvl test CA", "-keyout", "ca.key", "-out", "ca.pem", cwd=d)
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
            "/CN=localhost", "-keyout", "srv.key", "-out", "srv.csr", cwd=d)
    (d / "ext").write_text("subjectAltName=DNS:localhost\n")
    openssl("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
            "-extfile", "ext", "-out", "srv.pem", cwd=d)
    (d / "certs").mkdir()
    (d / "certs" / "ca.pem").write_bytes((d / "ca.pem").read_bytes())
    openssl("rehash", "certs", cwd=d)
    (d / "empty").mkdir()
    proc = subprocess.Popen(["openssl", "s_server", "-www", "-accept", "127.0.0.1:0", "-cert", "srv.pem", "-key",
                             "srv.key"], cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    try:
        port = None
        for line in proc.stdout:
            m = re.match(rb"ACCEPT 127\.0\.0\.1:(\d+)", line)
            if m:
                port = int(m.group(1))
                break
        assert port, "s_server did not start"
        yield d, port
    finally:
        proc.kill()
        proc.wait()


def signed_in(qvl, origin):
    os.makedirs(qvl.config_dir, exist_ok=True)
    entry = {"server": origin, "userId": "u1", "email": "a@example.com", "tokenId": "tok_1", "scope": "read",
             "teamIds": ["t1"], "token": "qvl_token", "expiresAt": "2099-01-01T00:00:00Z"}
    with open(os.path.join(qvl.config_dir, "config.json"), "w") as f:
        json.dump({"version": 1, "currentProfile": "work", "profiles": {"work": entry}}, f)


@pytest.mark.parametrize("host,trust,reached", [
    ("localhost", "file", True),
    ("localhost", "dir", True),
    ("localhost", "none", False),
    # The CA is trusted, but the certificate does not name the address.
    ("127.0.0.1", "file", False),
])
def test_the_default_trust_store_decides(qvl, server, host, trust, reached):
    d, port = server
    env = {"SSL_CERT_FILE": str(d / "ca.pem") if trust == "file" else str(d / "nothing.pem"),
           "SSL_CERT_DIR": str(d / "certs") if trust == "dir" else str(d / "empty")}
    signed_in(qvl, "https://%s:%d" % (host, port))
    r = qvl.run("list", env=env)
    assert r.rc == 1, r
    if reached:
        # The page is not the API's answer: the request went through.
        assert "Cannot reach" not in r.err and "Unexpected response from the server" in r.err, r
    else:
        assert CERT_REFUSED.search(r.err), r


def unusable_setting(d, variable, kind):
    """A value of SSL_CERT_DIR or SSL_CERT_FILE that OpenSSL will not take, made under `d`."""
    if kind == "empty value":
        return ""
    path = d / ("%s-%s" % (variable, kind.replace(" ", "-")))
    if kind == "missing":
        pass
    elif kind == "loop of links":  # unreadable to anyone, root too
        if not os.path.lexists(path):
            os.symlink(path.name, path)
    elif kind == "empty file":
        path.write_bytes(b"")
    elif kind == "a file":
        path.write_bytes(b"not a directory\n")
    elif kind == "garbage":
        if variable == "SSL_CERT_FILE":
            path.write_bytes(b"-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\nnoise\n")
        else:  # the CA's hashed name, holding no certificate
            path.mkdir(exist_ok=True)
            for name in os.listdir(d / "certs"):
                if name.endswith(".0"):
                    (path / name).write_bytes(b"garbage\n")
    return str(path)


@pytest.mark.parametrize("variable,kind", [
    ("SSL_CERT_DIR", "empty value"),
    ("SSL_CERT_DIR", "loop of links"),
    ("SSL_CERT_DIR", "a file"),
    ("SSL_CERT_DIR", "garbage"),
    ("SSL_CERT_FILE", "empty value"),
    ("SSL_CERT_FILE", "missing"),
    ("SSL_CERT_FILE", "empty file"),
    ("SSL_CERT_FILE", "garbage"),
])
@pytest.mark.parametrize("other_trusted", [True, False], ids=["other trusted", "neither trusted"])
def test_a_setting_openssl_will_not_take_holds_no_certificate(qvl, server, variable, kind, other_trusted):
    """As for OpenSSL, such a setting holds no certificate, never a shortage: the other location still
    counts, and without it the certificate is refused as untrusted."""
    d, port = server
    other = {"SSL_CERT_DIR": ("SSL_CERT_FILE", d / "ca.pem", d / "nothing.pem"),
             "SSL_CERT_FILE": ("SSL_CERT_DIR", d / "certs", d / "empty")}[variable]
    env = {variable: unusable_setting(d, variable, kind), other[0]: str(other[1] if other_trusted else other[2])}
    signed_in(qvl, "https://localhost:%d" % port)
    r = qvl.run("list", env=env)
    assert r.rc == 1 and "Out of memory" not in r.err, r
    if other_trusted:
        assert "Cannot reach" not in r.err and "Unexpected response from the server" in r.err, r
    else:
        assert CERT_REFUSED.search(r.err), r
