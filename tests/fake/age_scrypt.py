"""age v1 passphrase (scrypt) encryption with a chosen work factor, written
from the format's description with python3-cryptography, for test data: the
reference age command only encrypts at its own work factor, and only from a
terminal. Output is ASCII-armored."""
import base64
import os

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.kdf.scrypt import Scrypt

CHUNK = 64 * 1024


def _b64(data):
    return base64.b64encode(data).rstrip(b"=").decode()


def _hkdf(ikm, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt or None, info=info).derive(ikm)


def armor(data):
    text = base64.b64encode(data).decode()
    lines = [text[i:i + 64] for i in range(0, len(text), 64)] or [""]
    return "-----BEGIN AGE ENCRYPTED FILE-----\n" + "\n".join(lines) + "\n-----END AGE ENCRYPTED FILE-----\n"


def encrypt_passphrase(plaintext, passphrase, work_factor=10):
    if isinstance(plaintext, str):
        plaintext = plaintext.encode()
    file_key = os.urandom(16)
    salt = os.urandom(16)
    kek = Scrypt(salt=b"age-encryption.org/v1/scrypt" + salt, length=32, n=1 << work_factor, r=8, p=1).derive(
        passphrase.encode())
    body = ChaCha20Poly1305(kek).encrypt(b"\x00" * 12, file_key, None)
    header = "age-encryption.org/v1\n-> scrypt %s %d\n%s\n---" % (_b64(salt), work_factor, _b64(body))
    mac = hmac.HMAC(_hkdf(file_key, b"", b"header"), hashes.SHA256())
    mac.update(header.encode())
    out = (header + " " + _b64(mac.finalize()) + "\n").encode()
    nonce = os.urandom(16)
    aead = ChaCha20Poly1305(_hkdf(file_key, nonce, b"payload"))
    out += nonce
    chunks = [plaintext[i:i + CHUNK] for i in range(0, len(plaintext), CHUNK)] or [b""]
    for n, chunk in enumerate(chunks):
        last = 1 if n == len(chunks) - 1 else 0
        out += aead.encrypt(n.to_bytes(11, "big") + bytes([last]), chunk, None)
    return armor(out)
