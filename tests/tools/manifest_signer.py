"""The independent canonical formatter and Ed25519 signer of make_manifest_goldens.py: Python's
json reader, Python's shortest float repr and the openssl command line, none of it the
launcher's own code."""

import base64
import hashlib
import json
import math
import os
import subprocess
from decimal import Decimal

# ---------------------------------------------------------------- reading the JSON value model


class Float(float):
    """A number the reader holds as a 64-bit float."""


def parse_int(text):
    n = int(text)
    if text.startswith("-"):
        if n == 0:
            return Float(-0.0)
        return n if n >= -(2**63) else Float(float(text))
    return n if n < 2**64 else Float(float(text))


def parse_float(text):
    x = float(text)
    if math.isinf(x):
        raise ValueError("number out of range: " + text)
    return Float(x)


def no_constants(name):
    raise ValueError("not JSON: " + name)


def read_value(text):
    return json.loads(
        text,
        parse_int=parse_int,
        parse_float=parse_float,
        parse_constant=no_constants,
        object_pairs_hook=dict,  # a repeated key keeps its later value
    )


# ---------------------------------------------------------------- canonical text


def canon_string(s):
    out = ['"']
    for ch in s:
        c = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif c == 0x08:
            out.append("\\b")
        elif c == 0x09:
            out.append("\\t")
        elif c == 0x0A:
            out.append("\\n")
        elif c == 0x0C:
            out.append("\\f")
        elif c == 0x0D:
            out.append("\\r")
        elif c < 0x20:
            out.append("\\u%04x" % c)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def canon_float(x):
    if x == 0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    sign = "-" if x < 0 else ""
    # repr gives the shortest digits that read back to the same double.
    t = Decimal(repr(abs(float(x)))).normalize().as_tuple()
    digits = "".join(str(d) for d in t.digits)
    exp = t.exponent + len(digits) - 1
    if -5 <= exp <= 15:
        if exp >= 0:
            whole = digits[: exp + 1].ljust(exp + 1, "0")
            frac = digits[exp + 1 :] or "0"
            return sign + whole + "." + frac
        return sign + "0." + "0" * (-exp - 1) + digits
    mant = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return sign + mant + "e" + ("-" if exp < 0 else "+") + str(abs(exp))


def canon(v):
    if isinstance(v, dict):
        items = sorted(v.items(), key=lambda kv: kv[0].encode("utf-8"))
        return "{" + ",".join(canon_string(k) + ":" + canon(x) for k, x in items) + "}"
    if isinstance(v, list):
        return "[" + ",".join(canon(x) for x in v) + "]"
    if isinstance(v, str):
        return canon_string(v)
    if v is True:
        return "true"
    if v is False:
        return "false"
    if v is None:
        return "null"
    if isinstance(v, Float):
        return canon_float(v)
    if isinstance(v, int):
        return str(v)
    raise TypeError(type(v))


def canonical_message(body_text):
    v = read_value(body_text)
    if isinstance(v, dict):
        v.pop("signature", None)
    return canon(v)


# ---------------------------------------------------------------- the stored copy


def stored_copy(body_text):
    v = read_value(body_text)
    parts = [
        '"server":' + canon_string(v["server"]),
        '"version":' + canon_string(v["version"]),
        '"mc":' + canon_string(v["mc"]),
        '"loader":' + canon_string(v["loader"]),
        '"java":{"major":' + str(v["java"]["major"]) + "}",
    ]
    files = []
    for f in v["files"]:
        files.append(
            "{"
            + ",".join(
                [
                    '"path":' + canon_string(f["path"]),
                    '"sha256":' + canon_string(f["sha256"]),
                    '"size":' + str(f["size"]),
                    '"url":' + canon_string(f["url"]),
                    '"side":' + canon_string(f["side"]),
                    '"optional":' + ("true" if f.get("optional", False) else "false"),
                ]
            )
            + "}"
        )
    parts.append('"files":[' + ",".join(files) + "]")
    forge = v.get("forge_installer_sha256")
    parts.append('"forge_installer_sha256":' + ("null" if forge is None else canon_string(forge)))
    return "{" + ",".join(parts) + "}"


# ---------------------------------------------------------------- Ed25519 through openssl


class Signer:
    def __init__(self, label, workdir):
        self.seed = hashlib.sha256(label.encode()).digest()
        der = bytes.fromhex("302e020100300506032b657004220420") + self.seed
        self.pem = os.path.join(workdir, hashlib.sha1(label.encode()).hexdigest() + ".pem")
        with open(self.pem, "w") as f:
            f.write("-----BEGIN PRIVATE KEY-----\n")
            f.write(base64.b64encode(der).decode() + "\n")
            f.write("-----END PRIVATE KEY-----\n")
        os.chmod(self.pem, 0o600)
        pub_der = subprocess.run(
            ["openssl", "pkey", "-in", self.pem, "-pubout", "-outform", "DER"],
            check=True,
            capture_output=True,
        ).stdout
        self.public = pub_der[-32:]
        self.workdir = workdir
        h = hashlib.sha512(self.seed).digest()
        a = int.from_bytes(h[:32], "little")
        a &= (1 << 254) - 8
        a |= 1 << 254
        self.scalar = a  # the secret scalar: public = [scalar]B

    def sign(self, message: bytes) -> bytes:
        msg = os.path.join(self.workdir, "msg.bin")
        sig = os.path.join(self.workdir, "sig.bin")
        with open(msg, "wb") as f:
            f.write(message)
        subprocess.run(
            ["openssl", "pkeyutl", "-sign", "-inkey", self.pem, "-rawin", "-in", msg, "-out", sig],
            check=True,
        )
        with open(sig, "rb") as f:
            out = f.read()
        assert len(out) == 64
        self.check(message, out)
        return out

    def check(self, message: bytes, signature: bytes, public=None):
        """openssl's check, which leaves out the small-order tests; raises when it fails."""
        pub_pem = os.path.join(self.workdir, "pub.pem")
        der = bytes.fromhex("302a300506032b6570032100") + (public or self.public)
        with open(pub_pem, "w") as f:
            f.write("-----BEGIN PUBLIC KEY-----\n" + base64.b64encode(der).decode() + "\n")
            f.write("-----END PUBLIC KEY-----\n")
        msg = os.path.join(self.workdir, "msg.bin")
        sig = os.path.join(self.workdir, "sig.bin")
        with open(msg, "wb") as f:
            f.write(message)
        with open(sig, "wb") as f:
            f.write(signature)
        subprocess.run(
            ["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub_pem, "-rawin", "-in", msg,
             "-sigfile", sig],
            check=True,
            capture_output=True,
        )


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def le32(n: int) -> bytes:
    return n.to_bytes(32, "little")
