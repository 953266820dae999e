"""A signed-in, unlocked profile with assets whose content the fake service
seals as the web app does (see fake_client.FakeService.seal)."""
import base64
import os
import stat

from lease_setup import sign_in, store_lease


def attachment(name, mtype, data):
    """An attachment for the fake's seal: name, media type, bytes."""
    return {"name": name, "type": mtype, "base64": base64.b64encode(data).decode()}


class Vault:
    """A signed-in profile "work" with a stored unlock lease."""

    def __init__(self, fake, qvl, unlocked=True):
        self.fake, self.qvl = fake, qvl
        self.user, self.token, self.team = sign_in(fake, qvl)
        self.lease = store_lease(fake, qvl, self.user, self.token) if unlocked else None
        self.recipient = self.lease["publicKey"] if self.lease else None

    def seal(self, secret=None, attachments=(), **extra):
        """Content sealed to this profile's identity; attachments are (name, type, bytes)."""
        return self.fake.seal([self.recipient], secret, [attachment(*a) for a in attachments], **extra)

    def asset(self, name="Prod DB", secret=None, attachments=(), integrity=True, **extra):
        content = self.seal(secret, attachments, integrity=integrity)
        content.update(extra)
        return self.fake.add_asset(self.team["id"], self.user["id"], name, **content)

    def run(self, *args, **kw):
        return self.qvl.run(*args, **kw)

    def secret_requests(self):
        return [r for r in self.fake.requests() if r["path"].endswith("/secret")]

    def path(self, *parts):
        return os.path.join(self.qvl.config_dir, *parts)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)
