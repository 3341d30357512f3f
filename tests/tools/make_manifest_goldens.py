#!/usr/bin/env python3
"""Makes the golden files of the pack-manifest tests under tests/data/manifest/.

An independent signer: its own canonical formatter (Python's json reader, Python's shortest
float repr) and the openssl command line for Ed25519, so the C++ tests compare the launcher's
output against bytes that the launcher's own code did not produce.

Run from anywhere:  python3 tests/tools/make_manifest_goldens.py
The signing key is a fixed test key derived from a label, so a rerun reproduces the files byte
for byte; it signs nothing but these test files.
"""

import hashlib
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT_DIR = os.path.normpath(os.path.join(HERE, "..", "data", "manifest"))

sys.path.insert(0, HERE)
from manifest_signer import (  # noqa: E402
    Signer,
    b64,
    canon,
    canonical_message,
    le32,
    read_value,
    stored_copy,
)

L = 2**252 + 27742317777372353535851937790883648493
IDENTITY = bytes([1]) + bytes(31)  # encoding of the neutral point, a point of small order


# ---------------------------------------------------------------- the manifest bodies

SHA_A = "3f2b" * 16
SHA_B = "9A0C" * 16
SHA_C = "00ff" * 16
SHA_FORGE = "5e8a" * 16

BASE_BODY = r"""{
  "version": "1.4.2",
  "server": "survival",
  "files": [
    {"sha256": "%(a)s", "path": "mods/jei.jar", "size": 1234567,
     "url": "https:\/\/cdn.example\/packs\/survival\/mods\/jei.jar", "side": "client", "optional": true},
    {"path": "mods/core.jar", "sha256": "%(b)s", "size": 42, "url": "https://cdn.example/core.jar",
     "side": "both"},
    {"path": "config/\u0441\u0435\u0440\u0432\u0435\u0440.toml", "sha256": "%(c)s", "size": 0,
     "url": "https://cdn.example/c.toml", "side": "Server", "optional": false,
     "notes": {"signature": "a nested signature stays signed", "t": "tab\there \"q\" \\ \u007f"}},
    {"path": "server/only.jar", "sha256": "%(a)s", "size": 18446744073709551615,
     "url": "https://cdn.example/only.jar", "side": "server"}
  ],
  "mc": "1.20.1",
  "loader": "forge-1.20.1-47.2.0",
  "java": {"major": 17, "vendor": "any"},
  "forge_installer_sha256": "%(forge)s",
  "extra": {"B": 1, "a": [1.5, -0, 1e16, 0.00001, 100, 1E2, true, null, {}, []], "ab": "x",
            "z": -12, "\u0451\u0436": 2, "": "empty key"}%(signature)s
}
"""


def body(signature_member=""):
    return BASE_BODY % {
        "a": SHA_A,
        "b": SHA_B,
        "c": SHA_C,
        "forge": SHA_FORGE,
        "signature": signature_member,
    }


def with_raw(template, **raw):
    """Fills @name@ slots of a template with raw JSON text."""
    for k, val in raw.items():
        template = template.replace("@" + k + "@", val)
    return template


SMALL = (
    '{"server":"s","version":"1","mc":"1.20.1","loader":"forge-47.2.0","java":{"major":@major@},'
    '"files":[{"path":"mods/a.jar","sha256":"' + SHA_A + '","size":@size@,"url":"https://h/a",'
    '"side":"client"@optional@}]@forge@}'
)


def small(major="17", size="5", optional="", forge=""):
    return with_raw(SMALL, major=major, size=size, optional=optional, forge=forge)


def signature_cases(signer, other, third):
    key = b64(signer.public)
    cases = []

    def add(name, body_text, release, expect, key_text=key):
        case = {
            "name": name,
            "body": body_text,
            "release_signature": release,
            "key": key_text,
            "expect": expect,
        }
        if expect == "ok":
            case["canonical"] = canonical_message(body_text)
            case["stored"] = stored_copy(body_text)
        cases.append(case)

    def sign_body(body_text, by=signer):
        return by.sign(canonical_message(body_text).encode("utf-8"))

    plain = body()
    sig = sign_body(plain)
    sig_text = b64(sig)
    assert "+" in sig_text or "/" in sig_text, "pick another label: no +/ to swap"

    add("release_signature_no_embedded", plain, sig_text, "ok")
    add("release_signature_wins_over_garbage_embedded",
        body(',\n  "signature": "not base64 at all!"'), sig_text, "ok")
    add("embedded_signature_when_release_empty", body(',\n  "signature": "%s"' % sig_text), "", "ok")
    other_sig = b64(sign_body(small()))
    add("wrong_release_signature_beats_valid_embedded",
        body(',\n  "signature": "%s"' % sig_text), other_sig, "Signature")
    add("no_signature_anywhere", plain, "", "Signature")
    add("number_signature_removed_and_not_used", body(',\n  "signature": 12345'), sig_text, "ok")
    add("number_signature_is_no_signature", body(',\n  "signature": 12345'), "", "Signature")
    add("null_signature_is_no_signature", body(',\n  "signature": null'), "", "Signature")
    add("object_signature_removed", body(',\n  "signature": {"sig": "%s"}' % sig_text), sig_text,
        "ok")
    add("tampered_digest", plain.replace(SHA_C, "00fe" + SHA_C[4:]), sig_text, "Signature")
    add("tampered_number_form", plain.replace('"size": 42', '"size": 42.0'), sig_text, "Signature")
    add("tampered_nested_signature",
        plain.replace("a nested signature stays signed", "a nested signature changed"), sig_text,
        "Signature")
    add("canonical_text_itself_verifies", canonical_message(plain), sig_text, "ok")
    escaped = plain.replace('"mc": "1.20.1"', '"m\\u0063": "1.20.1"').replace(
        '"loader"', '\r\n\t"\\u006coader"')
    assert canonical_message(escaped) == canonical_message(plain)
    add("escapes_and_whitespace_verify_alike", escaped, sig_text, "ok")
    dup = plain.replace('"version": "1.4.2",', '"version": "0.0.1", "version": "1.4.2",')
    add("duplicate_key_later_value_counts", dup, sig_text, "ok")
    dup_first = plain.replace('"version": "1.4.2",', '"version": "1.4.2", "version": "0.0.1",')
    add("duplicate_key_earlier_value_ignored", dup_first, sig_text, "Signature")

    add("other_key", plain, sig_text, "Signature", b64(other.public))

    # Lax Ed25519 checks accept each of these; the launcher's must not.
    m = canonical_message(plain).encode("utf-8")
    k = int.from_bytes(hashlib.sha512(IDENTITY + signer.public + m).digest(), "little") % L
    small_r = IDENTITY + le32((k * signer.scalar) % L)
    signer.check(m, small_r)  # the equation holds: only the small-order rule refuses it
    add("small_order_r", plain, b64(small_r), "Signature")
    small_key_sig = third.public + le32(third.scalar % L)
    signer.check(m, small_key_sig, IDENTITY)
    add("small_order_key", plain, b64(small_key_sig), "Signature", b64(IDENTITY))
    s = int.from_bytes(sig[32:], "little")
    assert s + L < 2**253
    add("s_plus_order", plain, b64(sig[:32] + le32(s + L)), "Signature")
    top = bytearray(sig)
    top[63] |= 0x80
    add("s_top_bit_set", plain, b64(bytes(top)), "Signature")

    # Base64 that is not canonical standard base64 with padding.
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    last = sig_text[85]
    spare = alphabet[alphabet.index(last) | 1]
    assert spare != last
    add("base64_spare_bits_set", plain, sig_text[:85] + spare + "==", "Signature")
    add("base64_url_safe", plain, sig_text.replace("+", "-").replace("/", "_"), "Signature")
    add("base64_no_padding", plain, sig_text.rstrip("="), "Signature")
    add("base64_wrapped", plain, sig_text[:44] + "\n" + sig_text[44:], "Signature")
    add("base64_leading_space", plain, " " + sig_text, "Signature")
    add("base64_trailing_newline", plain, sig_text + "\n", "Signature")
    add("base64_extra_padding", plain, sig_text + "=", "Signature")
    add("base64_trailing_garbage", plain, sig_text + "AAAA", "Signature")
    add("signature_63_bytes", plain, b64(sig[:63]), "Signature")
    add("signature_65_bytes", plain, b64(sig + b"\0"), "Signature")
    add("key_31_bytes", plain, sig_text, "Signature", b64(signer.public[:31]))
    add("key_unpadded", plain, sig_text, "Signature", key.rstrip("="))
    add("key_empty", plain, sig_text, "Signature", "")

    # Not JSON: fails before any signature work, whatever the signature.
    add("not_json", '{"server": "s",', sig_text, "Json")
    add("trailing_data", plain + "x", sig_text, "Json")
    add("two_values", "{} {}", sig_text, "Json")
    add("empty_body", "", sig_text, "Json")
    add("nan_constant", '{"a": NaN}', sig_text, "Json")
    add("single_quotes", "{'a': 1}", sig_text, "Json")

    # Correctly signed, but not a Manifest.
    def signed(name, text, expect):
        add(name, text, b64(sign_body(text)), expect)

    signed("major_max_u32", small(major="4294967295"), "ok")
    signed("major_above_u32", small(major="4294967296"), "Json")
    signed("major_negative", small(major="-1"), "Json")
    signed("major_with_fraction", small(major="17.0"), "Json")
    signed("size_max_u64", small(size="18446744073709551615"), "ok")
    signed("size_negative", small(size="-1"), "Json")
    signed("size_minus_zero", small(size="-0"), "Json")
    signed("size_with_exponent", small(size="5e0"), "Json")
    signed("size_above_u64", small(size="18446744073709551616"), "Json")
    signed("size_string", small(size='"5"'), "Json")
    signed("optional_null", small(optional=',"optional":null'), "Json")
    signed("optional_string", small(optional=',"optional":"true"'), "Json")
    signed("optional_true", small(optional=',"optional":true'), "ok")
    signed("forge_null", small(forge=',"forge_installer_sha256":null'), "ok")
    signed("forge_text", small(forge=',"forge_installer_sha256":"' + SHA_FORGE + '"'), "ok")
    signed("forge_number", small(forge=',"forge_installer_sha256":5'), "Json")
    signed("missing_mc", small().replace('"mc":"1.20.1",', ""), "Json")
    signed("server_null", small().replace('"server":"s"', '"server":null'), "Json")
    signed("files_not_array", small().replace('"files":[', '"files":{"x":').replace("}]", "}}"),
           "Json")
    signed("empty_files", '{"server":"s","version":"1","mc":"m","loader":"l",'
                          '"java":{"major":8},"files":[]}', "ok")
    signed("array_body", '["s","1","m","l",{"major":8},[]]', "Json")
    signed("string_body", '"signature"', "Json")
    return cases


# ---------------------------------------------------------------- canonical table

CANONICAL_INPUTS = [
    ("zero", "0"),
    ("minus_zero_integer", "-0"),
    ("minus_zero_float", "-0.0"),
    ("minus_zero_exponent", "-0e5"),
    ("positive_integer", "42"),
    ("negative_integer", "-42"),
    ("u64_max", "18446744073709551615"),
    ("above_u64_is_float", "18446744073709551616"),
    ("i64_min", "-9223372036854775808"),
    ("below_i64_is_float", "-9223372036854775809"),
    ("big_integer_exact_in_u64", "9007199254740993"),
    ("one_point_zero", "1.0"),
    ("hundred_exponent", "1E2"),
    ("hundred_fraction", "100.000"),
    ("tenth", "0.1"),
    ("tenth_plus_fifth", "0.30000000000000004"),
    ("one_hundred_thousandth", "0.00001"),
    ("one_millionth", "0.000001"),
    ("ten_to_15", "1e15"),
    ("ten_to_16", "1e16"),
    ("just_below_ten_to_16", "9999999999999998.0"),
    ("one_and_half_e_minus_7", "1.5e-7"),
    ("negative_small", "-2.5e-5"),
    ("negative_tiny", "-2.5e-6"),
    ("many_digits", "123.456"),
    ("pi", "3.141592653589793238462643"),
    ("smallest_subnormal", "5e-324"),
    ("largest_double", "1.7976931348623157e308"),
    ("two_point_five_e15", "2.5e15"),
    ("rounds_to_shortest", "0.1000000000000000055511151231257827"),
    ("exponent_plus_sign", "1.25e+3"),
    ("keys_sorted_by_bytes",
     '{"b":1,"B":2,"a":3,"ab":4,"z":5,"\\u044f":6,"\\u00e9":7,"":8,"aa":9,"A":10}'),
    ("keys_supplementary_after_bmp", '{"\\ud83d\\ude00":1,"\\uffff":2,"\\u0400":3}'),
    ("duplicate_key_later_wins", '{"a":1,"b":2,"a":3}'),
    ("escapes_decoded", '"\\u0041\\/\\"\\\\\\b\\f\\n\\r\\t"'),
    ("control_characters", '"\\u0000\\u0001\\u000b\\u001f\\u007f\\u0080"'),
    ("non_ascii_raw", '"\\u00e9\\u2028\\ud83d\\ude00 \u0451"'),
    ("escaped_key", '{"\\n":"\\u0009"}'),
    ("literals", "[true,false,null]"),
    ("empty_containers", '{"o":{},"a":[],"n":[[],[{}]]}'),
    ("whitespace_everywhere", ' \t\r\n{ "a" : [ 1 , 2.50 , { "c" : null } ] , "b" : "x y" } \n'),
    ("nested_signature_kept", '{"x":{"signature":"s"},"y":[{"signature":1}]}'),
]


def canonical_cases():
    out = []
    for name, text in CANONICAL_INPUTS:
        out.append({"name": name, "input": text, "canonical": canon(read_value(text))})
    return out


# ---------------------------------------------------------------- install record goldens


def installed_bytes(record):
    files = dict(sorted(record["files"].items(), key=lambda kv: kv[0].encode("utf-8")))
    obj = {
        "version": record["version"],
        "manifest_sha256": record["manifest_sha256"],
        "forge": record["forge"],
        "files": files,
    }
    return json.dumps(obj, indent=2, ensure_ascii=False)


INSTALLED_RECORDS = [
    ("typical", {
        "version": "1.4.2",
        "manifest_sha256": "ABCDEF" + "0123456789" * 5 + "abcdef12",
        "forge": "47.2.0",
        "files": {
            "mods/jei.jar": SHA_A,
            "mods/Zeta.jar": SHA_B,
            "mods/alpha.jar": SHA_C,
            "config/\u0441\u0435\u0440\u0432\u0435\u0440.toml": SHA_A,
            "config/caf\u00e9 \U0001F600.txt": SHA_B,
            "odd/quote\"back\\slash\ttab\x01\x7f": "x",
        },
    }),
    ("empty_files", {"version": "2", "manifest_sha256": SHA_A, "forge": "", "files": {}}),
    ("empty_record", {"version": "", "manifest_sha256": "", "forge": "", "files": {}}),
    ("control_texts", {"version": "a\nb\r\x08\x0c\x1f", "manifest_sha256": "\"",
                       "forge": "\\", "files": {"/": "\u2028"}}),
]


def installed_cases():
    return [{"name": n, "record": r, "bytes": installed_bytes(r)} for n, r in INSTALLED_RECORDS]


# ---------------------------------------------------------------- main


def write(name, value):
    path = os.path.join(OUT_DIR, name)
    with open(path, "w", encoding="ascii") as f:
        f.write(json.dumps(value, ensure_ascii=True, indent=1))
        f.write("\n")
    print("wrote", os.path.relpath(path))


def main():
    os.makedirs(OUT_DIR, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        signer = Signer("zern test pack signer A", work)
        other = Signer("zern test pack signer 2", work)
        third = Signer("zern test pack signer 3", work)
        write("signature_cases.json", {"pack_key": b64(signer.public),
                                       "cases": signature_cases(signer, other, third)})
    write("canonical_cases.json", canonical_cases())
    write("installed_cases.json", installed_cases())
    return 0


if __name__ == "__main__":
    sys.exit(main())
