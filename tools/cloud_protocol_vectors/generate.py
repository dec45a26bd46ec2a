#!/usr/bin/env python3
"""Fixed vectors for the cloud transfer protocol and its records: the domain labels, the strict
base64url and UUID rules, cloud links, the key schedule, commitment chains, segment geometry,
sealed descriptors and final manifests, segment frames, the receiver's prefix chains, upload
staging records, and the checkpoint bindings, secrets, journals and clean-up destination
records.

Written from the format rules alone with Python's standard library, without the client's code:
AES-256 (FIPS 197) and GCM (SP 800-38D) are computed here and check themselves against the
published 256-bit test cases at start; XChaCha20-Poly1305 and base64url come from
tools/relay_link_vectors, which computes them independently too. Later generators can load this
file the same way (see load_module). Run from the repository root:

    python3 tools/cloud_protocol_vectors/generate.py

and commit tests/lib/native_relay/cloud/cloud_protocol_vectors.json,
cloud_checkpoint_vectors.json and cloud_coordinator_vectors.json.
"""

import base64
import hashlib
import hmac
import importlib.util
import json
import os
import re
import struct
import unicodedata
from urllib.parse import unquote, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
OUT_DIR = os.path.join("tests", "lib", "native_relay", "cloud")
PROTOCOL_OUT = os.path.join(OUT_DIR, "cloud_protocol_vectors.json")
CHECKPOINT_OUT = os.path.join(OUT_DIR, "cloud_checkpoint_vectors.json")
COORDINATOR_OUT = os.path.join(OUT_DIR, "cloud_coordinator_vectors.json")


def load_module(name, path):
    # Every generator is called generate.py; load by path under a name of our own.
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


links = load_module("relay_link_vectors", os.path.join(HERE, "..", "relay_link_vectors", "generate.py"))
b64url = links.b64url
strict_b64 = links.strict_decode
xchacha_seal = links.xchacha_seal

LABELS = {
    "segment_key": b"vorlenfile.cloud.segment-frame-key.v1\0",
    "recipient": b"vorlenfile.cloud.recipient-proof.v1\0",
    "commitment": b"vorlenfile.cloud.commitment-chain.v1\0",
    "descriptor_key": b"vorlenfile.cloud.descriptor.aead-key.v01",
    "descriptor_aad": b"vorlenfile.cloud.descriptor.bound.v1\0",
    "final_manifest_key": b"vorlenfile.cloud.final-manifest.aead-key.v01",
    "final_manifest_aad": b"vorlenfile.cloud.final-manifest.bound.v1\0",
    "staging_binding": b"vorlenfile.cstage.v1",
}
LABEL_LENGTHS = {"segment_key": 38, "recipient": 36, "commitment": 37, "descriptor_key": 40,
                 "descriptor_aad": 37, "final_manifest_key": 44, "final_manifest_aad": 41,
                 "staging_binding": 20}
for _name, _length in LABEL_LENGTHS.items():
    assert len(LABELS[_name]) == _length, _name
assert len(set(LABELS.values())) == len(LABELS)

FRAME = 1 << 20
MAX_FILE = 1 << 52
MAX_COUNTER = (1 << 53) - 1
FRAMES_PER_SEGMENT = (1, 4, 8, 16, 32)


def compact(obj):
    # The platform writer's compact form: sorted keys, no white space, UTF-8 as is.
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


# ---------------------------------------------------------------------------------------------
# AES-256 (FIPS 197), encryption only, and GCM (SP 800-38D).

def _xtime(a):
    a <<= 1
    return (a ^ 0x11B) if a & 0x100 else a


def _gmul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a = _xtime(a)
        b >>= 1
    return r


def _sbox():
    box = [0] * 256
    for x in range(256):
        inv = 0 if x == 0 else next(y for y in range(1, 256) if _gmul(x, y) == 1)
        s = inv
        for shift in range(1, 5):
            s ^= ((inv << shift) | (inv >> (8 - shift))) & 0xFF
        box[x] = s ^ 0x63
    return box


SBOX = _sbox()
T0 = [0] * 256
for _x in range(256):
    _s = SBOX[_x]
    T0[_x] = (_gmul(_s, 2) << 24) | (_s << 16) | (_s << 8) | _gmul(_s, 3)
T1 = [((t >> 8) | (t << 24)) & 0xFFFFFFFF for t in T0]
T2 = [((t >> 16) | (t << 16)) & 0xFFFFFFFF for t in T0]
T3 = [((t >> 24) | (t << 8)) & 0xFFFFFFFF for t in T0]


def aes256_key_schedule(key):
    assert len(key) == 32
    words = list(struct.unpack(">8I", key))
    rcon = 1
    for i in range(8, 60):
        t = words[i - 1]
        if i % 8 == 0:
            t = ((t << 8) | (t >> 24)) & 0xFFFFFFFF
            t = (SBOX[t >> 24] << 24) | (SBOX[(t >> 16) & 0xFF] << 16) | (SBOX[(t >> 8) & 0xFF] << 8) | SBOX[t & 0xFF]
            t ^= rcon << 24
            rcon = _xtime(rcon)
        elif i % 8 == 4:
            t = (SBOX[t >> 24] << 24) | (SBOX[(t >> 16) & 0xFF] << 16) | (SBOX[(t >> 8) & 0xFF] << 8) | SBOX[t & 0xFF]
        words.append(words[i - 8] ^ t)
    return words


def aes256_encrypt_block(w, block):
    s0, s1, s2, s3 = struct.unpack(">4I", block)
    s0 ^= w[0]; s1 ^= w[1]; s2 ^= w[2]; s3 ^= w[3]
    for r in range(1, 14):
        k = 4 * r
        t0 = T0[s0 >> 24] ^ T1[(s1 >> 16) & 0xFF] ^ T2[(s2 >> 8) & 0xFF] ^ T3[s3 & 0xFF] ^ w[k]
        t1 = T0[s1 >> 24] ^ T1[(s2 >> 16) & 0xFF] ^ T2[(s3 >> 8) & 0xFF] ^ T3[s0 & 0xFF] ^ w[k + 1]
        t2 = T0[s2 >> 24] ^ T1[(s3 >> 16) & 0xFF] ^ T2[(s0 >> 8) & 0xFF] ^ T3[s1 & 0xFF] ^ w[k + 2]
        t3 = T0[s3 >> 24] ^ T1[(s0 >> 16) & 0xFF] ^ T2[(s1 >> 8) & 0xFF] ^ T3[s2 & 0xFF] ^ w[k + 3]
        s0, s1, s2, s3 = t0, t1, t2, t3
    S = SBOX
    out = []
    for a, b, c, d, k in ((s0, s1, s2, s3, w[56]), (s1, s2, s3, s0, w[57]),
                          (s2, s3, s0, s1, w[58]), (s3, s0, s1, s2, w[59])):
        out.append(((S[a >> 24] << 24) | (S[(b >> 16) & 0xFF] << 16) | (S[(c >> 8) & 0xFF] << 8) | S[d & 0xFF]) ^ k)
    return struct.pack(">4I", *out)


_R = 0xE1 << 120


def _ghash_tables(h):
    # Shoup's byte tables: table[i][b] is (byte b at position i) times H in GF(2^128).
    powers = []
    v = h
    for _ in range(128):
        powers.append(v)
        v = (v >> 1) ^ _R if v & 1 else v >> 1
    tables = []
    for i in range(16):
        table = [0] * 256
        for b in range(1, 256):
            low = b & -b
            bit = 7 - (low.bit_length() - 1)
            table[b] = table[b ^ low] ^ powers[8 * i + bit]
        tables.append(table)
    return tables


def _ghash(tables, data):
    y = 0
    for i in range(0, len(data), 16):
        y ^= int.from_bytes(data[i:i + 16].ljust(16, b"\0"), "big")
        z = 0
        for j in range(16):
            z ^= tables[j][(y >> (120 - 8 * j)) & 0xFF]
        y = z
    return y


def aes256_gcm_seal(key, iv12, aad, plain):
    assert len(iv12) == 12
    w = aes256_key_schedule(key)
    tables = _ghash_tables(int.from_bytes(aes256_encrypt_block(w, bytes(16)), "big"))
    prefix = iv12
    out = bytearray()
    for i in range(0, len(plain), 16):
        stream = aes256_encrypt_block(w, prefix + struct.pack(">I", i // 16 + 2))
        chunk = plain[i:i + 16]
        out += bytes(a ^ b for a, b in zip(chunk, stream))
    cipher = bytes(out)
    data = (aad + b"\0" * (-len(aad) % 16) + cipher + b"\0" * (-len(cipher) % 16)
            + struct.pack(">QQ", len(aad) * 8, len(cipher) * 8))
    s = _ghash(tables, data)
    tag = (s ^ int.from_bytes(aes256_encrypt_block(w, prefix + struct.pack(">I", 1)), "big")).to_bytes(16, "big")
    return cipher, tag


def aes_self_check():
    w = aes256_key_schedule(bytes(range(32)))
    assert aes256_encrypt_block(w, bytes.fromhex("00112233445566778899aabbccddeeff")).hex() == "8ea2b7ca516745bfeafc49904b496089"
    # The GCM specification's test cases 13 to 16 (256-bit keys).
    c, t = aes256_gcm_seal(bytes(32), bytes(12), b"", b"")
    assert t.hex() == "530f8afbc74536b9a963b4f1c4cb738b", t.hex()
    c, t = aes256_gcm_seal(bytes(32), bytes(12), b"", bytes(16))
    assert c.hex() == "cea7403d4d606b6e074ec5d3baf39d18" and t.hex() == "d0d1c8a799996bf0265b98b5d48ab919"
    key = bytes.fromhex("feffe9928665731c6d6a8f9467308308" * 2)
    iv = bytes.fromhex("cafebabefacedbaddecaf888")
    plain = bytes.fromhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                          "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255")
    c, t = aes256_gcm_seal(key, iv, b"", plain)
    assert c.hex() == ("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"), c.hex()
    assert t.hex() == "b094dac5d93471bdec1a502270e3cc6c", t.hex()
    c, t = aes256_gcm_seal(key, iv, bytes.fromhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"), plain[:60])
    assert t.hex() == "76fc6ece0f4e1768cddf8853bb2d551b", t.hex()


# ---------------------------------------------------------------------------------------------
# Link, key schedule, commitment chain, geometry.

UUID_RE = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


def uuid_ok(text):
    return isinstance(text, str) and UUID_RE.fullmatch(text) is not None


def hkdf(ikm, info):
    if len(ikm) != 32:
        return None
    return links.hkdf32(ikm, info)


def decimal(n):
    return str(n).encode("ascii")


def segment_key(job_key, transfer_id, file_id, generation, segment, attempt):
    if not (uuid_ok(transfer_id) and uuid_ok(file_id) and 1 <= generation <= MAX_COUNTER
            and 0 <= segment <= MAX_COUNTER and 1 <= attempt <= MAX_COUNTER):
        return None
    info = (LABELS["segment_key"] + transfer_id.encode() + b"\0" + file_id.encode() + b"\0"
            + decimal(generation) + b"\0" + decimal(segment) + b"\0" + decimal(attempt))
    return hkdf(job_key, info)


def recipient_capability(job_key, transfer_id):
    if not uuid_ok(transfer_id):
        return None
    return hkdf(job_key, LABELS["recipient"] + transfer_id.encode())


def commitment_step(key, previous, ordinal, index, digest_hex):
    if len(key) != 32 or re.fullmatch(rb"[0-9a-f]{128}", digest_hex) is None:
        return None
    previous = previous if previous else bytes(32)
    if len(previous) != 32:
        return None
    message = (LABELS["commitment"] + decimal(ordinal) + b"\0" + decimal(index) + b"\0"
               + digest_hex + b"\0" + previous.hex().encode())
    return hmac.new(key, message, hashlib.sha256).digest()


def geometry(size, fps):
    if fps not in FRAMES_PER_SEGMENT:
        return None
    if size == 0:
        return (0, 0, fps)
    if size - 1 >= MAX_FILE:
        return None
    last = (size - 1) // FRAME
    return (last + 1, last // fps + 1, fps)


def layout(size, fps, index):
    if fps not in FRAMES_PER_SEGMENT or not 1 <= size <= MAX_FILE:
        return None
    last = (size - 1) // FRAME
    if index > last // fps:
        return None
    first = index * fps
    count = min(last - first + 1, fps)
    offset = first * FRAME
    plain = min(size - offset, count * FRAME)
    return (first, count, offset, plain, plain + 28 * count)


def host_of(parts):
    return parts.hostname or ""


def port_of(parts):
    default = 80 if parts.scheme == "http" else 443
    return parts.port if parts.port is not None else default


def parse_link(link, base, highest, loopback):
    u, b = urlsplit(link), urlsplit(base)
    https = u.scheme == "https"
    local = loopback and u.scheme == "http" and host_of(u) in ("127.0.0.1", "::1")
    if not (https or local):
        return None
    if u.username or u.password or u.query:
        return None
    if (u.scheme != b.scheme or host_of(u) != host_of(b) or port_of(u) != port_of(b)
            or unquote(u.path) != unquote(b.path)):
        return None
    items = [item.split("=", 1) if "=" in item else [item, ""] for item in u.fragment.split("&") if item]
    items = [(unquote(k), unquote(v)) for k, v in items]
    names = [k for k, _ in items]
    if len(items) != 3 or names.count("cloud") != 1 or names.count("j") != 1 or names.count("k") != 1:
        return None
    values = dict(items)
    if not (values["cloud"] == "v1" or (values["cloud"] == "v2" and highest >= 2)):
        return None
    key = strict_b64(values["k"])
    locator = strict_b64(values["j"])
    if len(values["j"]) != 22 or locator is None or len(locator) != 16 or key is None or len(key) != 32:
        return None
    return {"version": 2 if values["cloud"] == "v2" else 1, "locator": values["j"], "job_key": key.hex()}


JOB_KEY = bytes(range(0x40, 0x60))
OTHER_KEY = bytes(range(0x41, 0x61))
LOCATOR_BYTES = bytes(range(0xA0, 0xB0))
LOCATOR = b64url(LOCATOR_BYTES)
assert len(LOCATOR) == 22
TRANSFER_ID = "5b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8"
FILE_IDS = ["0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0", "1a2b3c4d-5e6f-4a7b-9c8d-0e1f2a3b4c5d",
            "2b3c4d5e-6f70-4182-a394-b5c6d7e8f901"]
DIRECTORY_IDS = ["3c4d5e6f-7081-4293-84a5-b6c7d8e9fa0b", "4d5e6f70-8192-43a4-95b6-c7d8e9fa0b1c"]
BASE = "https://cloud.example.test/dl"


def spare_bits(text):
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
    last = alphabet[alphabet.index(text[-1]) | 1]
    assert last != text[-1]
    return text[:-1] + last


def b64_cases():
    texts = ["AAEC", "AAE", "AAF", "AA", "AB", "A", "AAEC=", "AA==", "AA+/", "AA-_", " AAEC",
             "AAE\n", "", "____", "-w", "-x", LOCATOR, spare_bits(LOCATOR), LOCATOR + "=",
             b64url(JOB_KEY), b64url(b"\xfb\xff\xbf" * 3), b64url(b"\xfb\xff\xbf" * 3).replace("-", "+").replace("_", "/")]
    out = []
    for t in texts:
        data = strict_b64(t)
        out.append({"text": t, "bytes": data.hex() if data is not None else None})
    return out


def uuid_cases():
    texts = [TRANSFER_ID, TRANSFER_ID.upper(), "{" + TRANSFER_ID + "}", "00000000-0000-0000-0000-000000000000",
             "5b1c2d3e-4f50-0a61-8b72-93a4b5c6d7e8", "5b1c2d3e-4f50-6a61-8b72-93a4b5c6d7e8",
             "5b1c2d3e-4f50-1a61-8b72-93a4b5c6d7e8", "5b1c2d3e-4f50-5a61-bb72-93a4b5c6d7e8",
             "5b1c2d3e-4f50-4a61-7b72-93a4b5c6d7e8", "5b1c2d3e-4f50-4a61-cb72-93a4b5c6d7e8",
             "5b1c2d3e4f504a618b7293a4b5c6d7e8", TRANSFER_ID + "\n", TRANSFER_ID[:-1], ""]
    return [{"text": t, "valid": uuid_ok(t)} for t in texts]


def link_cases():
    k = b64url(JOB_KEY)
    j = LOCATOR
    frag = "#cloud=v1&j=%s&k=%s" % (j, k)
    frag2 = "#cloud=v2&j=%s&k=%s" % (j, k)
    local = "http://127.0.0.1:8080/dl"
    cases = [
        ("v1", BASE + frag, BASE, 2, False),
        ("v2", BASE + frag2, BASE, 2, False),
        ("v2 above highest 1", BASE + frag2, BASE, 1, False),
        ("items in another order", BASE + "#k=%s&cloud=v1&j=%s" % (k, j), BASE, 2, False),
        ("explicit port 443", "https://cloud.example.test:443/dl" + frag, BASE, 2, False),
        ("base with port 443", BASE + frag, "https://cloud.example.test:443/dl", 2, False),
        ("http", "http://cloud.example.test/dl" + frag, BASE, 2, False),
        ("http with the flag on a host name", "http://cloud.example.test/dl" + frag, "http://cloud.example.test/dl", 2, True),
        ("another host", "https://other.example.test/dl" + frag, BASE, 2, False),
        ("port 8443 against none", "https://cloud.example.test:8443/dl" + frag, BASE, 2, False),
        ("trailing slash", BASE + "/" + frag, BASE, 2, False),
        ("user name", "https://user@cloud.example.test/dl" + frag, BASE, 2, False),
        ("user and password", "https://user:pw@cloud.example.test/dl" + frag, BASE, 2, False),
        ("query", BASE + "?x=1" + frag, BASE, 2, False),
        ("fourth item", BASE + frag + "&x=1", BASE, 2, False),
        ("repeated j", BASE + "#cloud=v1&j=%s&j=%s&k=%s" % (j, j, k), BASE, 2, False),
        ("repeated j, no k", BASE + "#cloud=v1&j=%s&j=%s" % (j, j), BASE, 2, False),
        ("capital version", BASE + "#cloud=V2&j=%s&k=%s" % (j, k), BASE, 2, False),
        ("no k", BASE + "#cloud=v1&j=%s" % j, BASE, 2, False),
        ("no fragment", BASE, BASE, 2, False),
        ("j with fill", BASE + "#cloud=v1&j=%s=&k=%s" % (j, k), BASE, 2, False),
        ("j with plus", BASE + "#cloud=v1&j=%s&k=%s" % ("+" + j[1:], k), BASE, 2, False),
        ("j with slash", BASE + "#cloud=v1&j=%s&k=%s" % ("/" + j[1:], k), BASE, 2, False),
        ("j with spare bits", BASE + "#cloud=v1&j=%s&k=%s" % (spare_bits(j), k), BASE, 2, False),
        ("j of 21 characters", BASE + "#cloud=v1&j=%s&k=%s" % (j[:21], k), BASE, 2, False),
        ("k with fill", BASE + "#cloud=v1&j=%s&k=%s=" % (j, k), BASE, 2, False),
        ("k of 31 bytes", BASE + "#cloud=v1&j=%s&k=%s" % (j, b64url(JOB_KEY[:31])), BASE, 2, False),
        ("k of 33 bytes", BASE + "#cloud=v1&j=%s&k=%s" % (j, b64url(JOB_KEY + b"\0")), BASE, 2, False),
        ("wrong path", "https://cloud.example.test/dlx" + frag, BASE, 2, False),
        ("loopback without the flag", local + frag, local, 2, False),
        ("loopback with the flag", local + frag, local, 2, True),
        ("loopback v2 with the flag", local + frag2, local, 2, True),
        ("IPv6 loopback with the flag", "http://[::1]:9000/dl" + frag, "http://[::1]:9000/dl", 2, True),
        ("IPv6 loopback without the flag", "http://[::1]:9000/dl" + frag, "http://[::1]:9000/dl", 2, False),
        ("localhost with the flag", "http://localhost:8080/dl" + frag, "http://localhost:8080/dl", 2, True),
        ("127.0.0.2 with the flag", "http://127.0.0.2:8080/dl" + frag, "http://127.0.0.2:8080/dl", 2, True),
        ("loopback on another port", local + frag, "http://127.0.0.1:8081/dl", 2, True),
        ("loopback port 80 against none", "http://127.0.0.1:80/dl" + frag, "http://127.0.0.1/dl", 2, True),
        ("http link against an https base", local + frag, "https://127.0.0.1:8080/dl", 2, True),
        ("https link with the flag", BASE + frag, BASE, 2, True),
    ]
    out = []
    for name, link, base, highest, loopback in cases:
        parsed = parse_link(link, base, highest, loopback)
        out.append({"name": name, "link": link, "base": base, "highest": highest,
                    "loopback": loopback, "valid": parsed is not None,
                    "version": parsed["version"] if parsed else 1,
                    "locator": parsed["locator"] if parsed else "",
                    "job_key": parsed["job_key"] if parsed else ""})
    return out


def hkdf_cases():
    out = []
    for name, label in sorted(LABELS.items()):
        out.append({"key": JOB_KEY.hex(), "info": label.hex(), "okm": hkdf(JOB_KEY, label).hex()})
    out.append({"key": JOB_KEY.hex(), "info": "", "okm": hkdf(JOB_KEY, b"").hex()})
    out.append({"key": JOB_KEY[:31].hex(), "info": LABELS["descriptor_key"].hex(), "okm": None})
    out.append({"key": (JOB_KEY + b"\0").hex(), "info": LABELS["descriptor_key"].hex(), "okm": None})
    return out


def segment_key_cases():
    base = dict(transfer_id=TRANSFER_ID, file_id=FILE_IDS[0], generation=1, segment=0, attempt=1)
    variants = [base, dict(base, attempt=2), dict(base, attempt=3), dict(base, segment=1),
                dict(base, segment=MAX_COUNTER), dict(base, generation=7), dict(base, generation=MAX_COUNTER),
                dict(base, file_id=FILE_IDS[1]), dict(base, attempt=MAX_COUNTER),
                dict(base, generation=0), dict(base, attempt=0), dict(base, segment=MAX_COUNTER + 1),
                dict(base, generation=MAX_COUNTER + 1), dict(base, file_id="not-a-uuid"),
                dict(base, file_id=FILE_IDS[0].upper())]
    out = []
    for job_key in (JOB_KEY, OTHER_KEY, JOB_KEY[:31]):
        for v in variants if job_key is JOB_KEY else variants[:2]:
            key = segment_key(job_key, v["transfer_id"], v["file_id"], v["generation"], v["segment"], v["attempt"])
            out.append(dict(v, job_key=job_key.hex(), key=key.hex() if key else None))
    return out


def capability_cases():
    out = []
    for job_key, transfer in ((JOB_KEY, TRANSFER_ID), (OTHER_KEY, TRANSFER_ID), (JOB_KEY, FILE_IDS[0]),
                              (JOB_KEY, TRANSFER_ID.upper()), (JOB_KEY[:31], TRANSFER_ID), (JOB_KEY, "")):
        cap = recipient_capability(job_key, transfer)
        out.append({"job_key": job_key.hex(), "transfer_id": transfer, "capability": cap.hex() if cap else None})
    return out


def digest_hex(label):
    return hashlib.sha512(label.encode()).hexdigest().encode()


def commitment_cases():
    d = digest_hex("segment")
    cases = [
        (JOB_KEY, b"", 0, 0, d), (JOB_KEY, bytes(32), 0, 0, d), (JOB_KEY, bytes(range(32)), 3, 17, d),
        (JOB_KEY, b"", MAX_COUNTER, MAX_COUNTER, d), (OTHER_KEY, b"", 0, 0, d),
        (JOB_KEY, b"", 0, 0, d.upper()), (JOB_KEY, b"", 0, 0, d[:127]), (JOB_KEY, b"", 0, 0, d + b"0"),
        (JOB_KEY[:31], b"", 0, 0, d), (JOB_KEY, bytes(16), 0, 0, d), (JOB_KEY, bytes(33), 0, 0, d),
    ]
    out = []
    for key, previous, ordinal, index, digest in cases:
        step = commitment_step(key, previous, ordinal, index, digest)
        out.append({"key": key.hex(), "previous": previous.hex(), "ordinal": ordinal, "index": index,
                    "digest": digest.decode(), "commitment": step.hex() if step else None})
    return out


def chain(job_key, ordinal, digests):
    value = "0" * 64
    for index, digest in enumerate(digests):
        value = commitment_step(job_key, bytes.fromhex(value), ordinal, index, digest).hex()
    return value


THREE_FILES = [
    {"ordinal": 0, "digests": [digest_hex("file 0 segment %d" % i) for i in range(3)]},
    {"ordinal": 1, "digests": []},
    {"ordinal": 2, "digests": [digest_hex("file 2 segment 0")]},
]


def chain_cases():
    return [{"ordinal": f["ordinal"], "digests": [d.decode() for d in f["digests"]],
             "chain": chain(JOB_KEY, f["ordinal"], f["digests"])} for f in THREE_FILES]


def geometry_cases():
    sizes = [0, 1, FRAME - 1, FRAME, FRAME + 1, 8 * FRAME, 8 * FRAME + 1, 32 * FRAME, 32 * FRAME + 1,
             MAX_FILE - 1, MAX_FILE, MAX_FILE + 1, (1 << 64) - 1]
    out = []
    for fps in (0, 1, 2, 3, 4, 8, 16, 32, 64):
        for size in sizes:
            g = geometry(size, fps)
            out.append({"size": str(size), "frames_per_segment": fps,
                        "geometry": None if g is None else {"frame_count": str(g[0]), "segment_count": str(g[1])}})
    return out


def layout_cases():
    out = []
    for size in (0, 1, FRAME, FRAME + 1, 3 * FRAME + 5, 8 * FRAME + 1, MAX_FILE, MAX_FILE + 1):
        for fps in (1, 4, 8, 32, 2):
            for index in (0, 1, 2, 3, 4, (1 << 27) - 1, 1 << 27, 1 << 32):
                l = layout(size, fps, index)
                out.append({"size": str(size), "frames_per_segment": fps, "index": str(index),
                            "layout": None if l is None else dict(zip(
                                ("first_frame", "frame_count", "plaintext_offset", "plaintext_size", "ciphertext_size"),
                                (str(x) for x in l)))})
    return out


# ---------------------------------------------------------------------------------------------
# Descriptors and final manifests.

RESERVED = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}


def safe_flat_name(name):
    n = unicodedata.normalize("NFC", name)
    if not n or n.strip(" \t\n\r\x0b\x0c") != n or n in (".", "..") or n.endswith(".") or n.endswith(" "):
        return None
    if any(ord(c) <= 0x1F or ord(c) == 0x7F or c in '/\\<>:|?*"' for c in n):
        return None
    stem = n.split(".")[0].strip().upper()
    if stem in RESERVED or (len(stem) == 4 and stem[:3] in ("COM", "LPT") and stem[3] in "123456789\u00b9\u00b2\u00b3"):
        return None
    if len(n.encode("utf-8")) > 255:
        return None
    return n


def canonical_descriptor(d):
    # Only the well-formed inputs the vectors use; the refusals are tested against the client.
    version = int(d["version"])
    files = []
    for f in d["files"]:
        entry = {"file_id": f["file_id"], "size": f["size"],
                 "name": safe_flat_name(f["name"]) if version == 1 else f["name"]}
        assert entry["name"] is not None and uuid_ok(f["file_id"])
        if version == 2 and "parent_id" in f:
            entry["parent_id"] = f["parent_id"]
        files.append(entry)
    out = {"files": files, "frames_per_segment": int(d["frames_per_segment"]), "generation": int(d["generation"]),
           "transfer_id": d["transfer_id"], "transport": "cloud_backed", "version": version}
    if version == 2:
        out["directories"] = [{"directory_id": x["directory_id"], "parent_id": x["parent_id"], "name": x["name"]}
                              for x in d["directories"]]
    return out


def manifest_for(canonical, commitments):
    fps = canonical["frames_per_segment"]
    files = []
    for f, commitment in zip(canonical["files"], commitments):
        files.append({"file_id": f["file_id"], "segment_count": str(geometry(int(f["size"]), fps)[1]),
                      "commitment": commitment})
    m = {"files": files, "generation": canonical["generation"], "transfer_id": canonical["transfer_id"],
         "transport": "cloud_backed", "version": canonical["version"]}
    if canonical["version"] == 2:
        m["directories"] = canonical["directories"]
    return m


def seal_document(key_label, aad_label, obj, job_key, locator, nonce):
    plain = compact(obj).encode("utf-8")
    key = hkdf(job_key, key_label)
    return nonce + xchacha_seal(key, nonce, aad_label + locator.encode(), plain)


DESCRIPTORS = [
    {"name": "v1 one file", "input": {
        "version": 1, "transport": "cloud_backed", "transfer_id": TRANSFER_ID, "generation": 1,
        "frames_per_segment": 32, "files": [{"file_id": FILE_IDS[0], "name": "report.pdf", "size": "1048577"}]}},
    {"name": "v1 decomposed name and extra keys", "input": {
        "version": 1.0, "transport": "cloud_backed", "transfer_id": TRANSFER_ID, "generation": 9007199254740991,
        "frames_per_segment": 4.0, "note": "dropped",
        "files": [{"file_id": FILE_IDS[0], "name": "Cafe\u0301 cre\u0300me.txt", "size": "0", "extra": 1},
                  {"file_id": FILE_IDS[1], "name": "\u00e9t\u00e9 \u2603.bin", "size": "3145733"},
                  {"file_id": FILE_IDS[2], "name": "big", "size": "4503599627370496"}]}},
    {"name": "v2 folder tree", "input": {
        "version": 2, "transport": "cloud_backed", "transfer_id": TRANSFER_ID, "generation": 3,
        "frames_per_segment": 8,
        "directories": [{"directory_id": DIRECTORY_IDS[0], "parent_id": "", "name": "Photos", "x": 1},
                        {"directory_id": DIRECTORY_IDS[1], "parent_id": DIRECTORY_IDS[0], "name": "2024"}],
        "files": [{"file_id": FILE_IDS[0], "name": "a.jpg", "size": "8388609", "parent_id": DIRECTORY_IDS[1]},
                  {"file_id": FILE_IDS[1], "name": "top level:name", "size": "5", "parent_id": ""}]}},
    {"name": "v2 empty folder only", "input": {
        "version": 2, "transport": "cloud_backed", "transfer_id": TRANSFER_ID, "generation": 1,
        "frames_per_segment": 1, "files": [],
        "directories": [{"directory_id": DIRECTORY_IDS[0], "parent_id": "", "name": "Empty"}]}},
]


def descriptor_cases():
    out = []
    for i, case in enumerate(DESCRIPTORS):
        canonical = canonical_descriptor(case["input"])
        nonce = bytes([0x10 + i] * 24)
        sealed = seal_document(LABELS["descriptor_key"], LABELS["descriptor_aad"], canonical, JOB_KEY, LOCATOR, nonce)
        out.append({"name": case["name"], "input": case["input"], "canonical": canonical,
                    "canonical_text": compact(canonical), "nonce": nonce.hex(), "sealed": sealed.hex()})
    return out


def manifest_cases():
    out = []
    for i, case in enumerate(DESCRIPTORS):
        canonical = canonical_descriptor(case["input"])
        commitments = []
        for ordinal, f in enumerate(canonical["files"]):
            count = geometry(int(f["size"]), canonical["frames_per_segment"])[1]
            digests = [digest_hex("%d/%d/%d" % (i, ordinal, s)) for s in range(min(count, 3))]
            # A file of many segments still gets a chain; only its first three steps are taken.
            commitments.append(chain(JOB_KEY, ordinal, digests))
        manifest = manifest_for(canonical, commitments)
        nonce = bytes([0x30 + i] * 24)
        sealed = seal_document(LABELS["final_manifest_key"], LABELS["final_manifest_aad"], manifest, JOB_KEY, LOCATOR, nonce)
        out.append({"descriptor": case["name"], "manifest": manifest, "manifest_text": compact(manifest),
                    "nonce": nonce.hex(), "sealed": sealed.hex()})
    return out


# ---------------------------------------------------------------------------------------------
# Segment frames.

def plaintext(offset, length):
    return bytes((o * 131 + 7) % 251 for o in range(offset, offset + length))


def frame_header(size, frame):
    remaining = size - frame * FRAME
    length = min(remaining, FRAME)
    flags = 1 if remaining == length else 0
    return b"VF" + bytes([2, flags]) + struct.pack(">II", frame, length), length


RELAY_FRAME_AAD = b"vorlenfile.relay.frame.v2"


def encrypt_frames(key, size, first_frame, count):
    frames = []
    for f in range(first_frame, first_frame + count):
        header, length = frame_header(size, f)
        iv = bytes(8) + struct.pack(">I", f)
        cipher, tag = aes256_gcm_seal(key, iv, RELAY_FRAME_AAD + header, plaintext(f * FRAME, length))
        frames.append(header + cipher + tag)
    return frames


SEGMENT_FILES = [(1, 1), (FRAME, 1), (FRAME + 1, 1), (3 * FRAME + 5, 1), (3 * FRAME + 5, 4)]


def segment_run_cases():
    out = []
    for size, fps in SEGMENT_FILES:
        g = geometry(size, fps)
        for attempt in (1, 2) if (size, fps) == (3 * FRAME + 5, 4) else (1,):
            for index in range(g[1]):
                key = segment_key(JOB_KEY, TRANSFER_ID, FILE_IDS[0], 1, index, attempt)
                first, count = layout(size, fps, index)[:2]
                frames = encrypt_frames(key, size, first, count)
                runs = [(0, count)]
                if count > 2:
                    runs.append((1, count - 2))
                for run_first, run_count in runs:
                    run = frames[run_first:run_first + run_count]
                    out.append({
                        "size": size, "frames_per_segment": fps, "segment_index": index, "attempt": attempt,
                        "generation": 1, "transfer_id": TRANSFER_ID, "file_id": FILE_IDS[0],
                        "job_key": JOB_KEY.hex(), "first_frame": run_first, "frame_count": run_count,
                        "plaintext_offset": (first + run_first) * FRAME,
                        "plaintext_size": sum(len(x) - 28 for x in run),
                        "headers": [x[:12].hex() for x in run], "tags": [x[-16:].hex() for x in run],
                        "sha256": hashlib.sha256(b"".join(run)).hexdigest()})
    return out


# ---------------------------------------------------------------------------------------------
# The receiver's prefix chain over written plaintext.

PREFIX_FILES = [(0, 1), (1, 1), (FRAME, 1), (FRAME + 1, 1), (3 * FRAME + 5, 1), (3 * FRAME + 5, 4),
                (9 * FRAME + 7, 8)]


def prefix_chain_cases():
    # Starts at 64 zero bytes; each segment, in order, replaces the value with
    # SHA-512(value || SHA-512(segment plaintext)). The file's bytes are plaintext(0, size).
    out = []
    for size, fps in PREFIX_FILES:
        g = geometry(size, fps)
        value = bytes(64)
        steps = []
        for index in range(g[1]):
            _, _, offset, plain, _ = layout(size, fps, index)
            segment = hashlib.sha512(plaintext(offset, plain)).digest()
            value = hashlib.sha512(value + segment).digest()
            steps.append(value.hex())
        out.append({"size": size, "frames_per_segment": fps, "segment_count": g[1],
                    "steps": steps, "recipient_prefix_sha512": value.hex()})
    return out


# ---------------------------------------------------------------------------------------------
# Upload staging records.

STAGING_KEY = bytes(range(0x70, 0x90))
STAGING_IDENTITY = {"transfer_id": TRANSFER_ID, "file_id": FILE_IDS[0], "owner_identity": "account:42",
                    "source_identity": '{"dev":"2049","ino":"77","name":"caf\u00e9.bin"}', "generation": 2,
                    "attempt": 1, "frames_per_segment": 4, "file_ordinal": 3, "logical_size": 9 * FRAME + 1}


def identity_json(identity):
    return {k: (str(v) if not isinstance(v, str) else v) for k, v in identity.items()}


def staging_binding(identity, kind, index):
    return LABELS["staging_binding"] + compact({"identity": identity_json(identity), "kind": kind,
                                                "index": str(index)}).encode("utf-8")


def protect(record, key, binding, nonce):
    plain = compact(record).encode("utf-8")
    return "vf-cloud-staging-v1:" + b64url(nonce + xchacha_seal(key, nonce, binding, plain))


def staging_cases():
    segment_digest = hashlib.sha512(b"staged segment 1").hexdigest()
    progress_chain = chain(JOB_KEY, 3, [digest_hex("staged %d" % i) for i in range(2)])
    records = [
        ("segment", 0, {"sha512": hashlib.sha512(b"staged segment 0").hexdigest()}),
        ("segment", 1, {"sha512": segment_digest}),
        ("segment", 2, {"sha512": hashlib.sha512(b"staged segment 2").hexdigest()}),
        ("progress", 0, {"next_staged_segment": "0", "commitment_chain": "0" * 64}),
        ("progress", 0, {"next_staged_segment": "2", "commitment_chain": progress_chain}),
        ("progress", 0, {"next_staged_segment": "3", "commitment_chain": progress_chain}),
    ]
    out = []
    for i, (kind, index, record) in enumerate(records):
        binding = staging_binding(STAGING_IDENTITY, kind, index)
        nonce = bytes([0x50 + i] * 24)
        out.append({"kind": kind, "index": index, "record": record, "binding": binding.hex(),
                    "nonce": nonce.hex(), "text": protect(record, STAGING_KEY, binding, nonce)})
    # Authenticates but breaks the rules: refused with an empty error.
    for i, (kind, record) in enumerate([
            ("progress", {"next_staged_segment": 2, "commitment_chain": progress_chain}),
            ("progress", {"next_staged_segment": "4", "commitment_chain": progress_chain}),
            ("progress", {"next_staged_segment": "0", "commitment_chain": progress_chain}),
            ("progress", {"next_staged_segment": "01", "commitment_chain": progress_chain}),
            ("progress", {"next_staged_segment": "1", "commitment_chain": progress_chain.upper()}),
            ("segment", {"sha512": segment_digest.upper()}),
            ("segment", {"sha512": 5})]):
        index = 1 if kind == "segment" else 0
        binding = staging_binding(STAGING_IDENTITY, kind, index)
        nonce = bytes([0x60 + i] * 24)
        out.append({"kind": kind, "index": index, "record": record, "binding": binding.hex(),
                    "nonce": nonce.hex(), "text": protect(record, STAGING_KEY, binding, nonce), "refused": True})
    return {"key": STAGING_KEY.hex(), "identity": STAGING_IDENTITY, "records": out}


# ---------------------------------------------------------------------------------------------
# Checkpoints, secrets, journals, clean-up destinations.

SEND_CHECKPOINT = {
    "checkpoint_version": 5, "direction": "send", "transfer_id": TRANSFER_ID, "file_id": FILE_IDS[0],
    "owner_identity": "account:42", "source_identity": '{"dev":"2049","ino":"77"}', "partial_path": "",
    "output_path": "", "secret_ref": "cloud-context:send:%s:%s" % (TRANSFER_ID, FILE_IDS[0]),
    "recipient_destination_identity": "", "generation": 2, "attempt": 1, "frames_per_segment": 32,
    "file_ordinal": 0, "next_committed_segment": 1, "logical_size": 40 * FRAME,
    "server_availability_cursor": 1, "commitment_chain": chain(JOB_KEY, 0, [digest_hex("send 0")]),
    "recipient_prefix_sha512": "", "api_origin": "https://api.cloud.example.test",
    "edge_origin": "https://edge.cloud.example.test:8443/"}
RECEIVE_CHECKPOINT = {
    "checkpoint_version": 5, "direction": "receive", "transfer_id": TRANSFER_ID, "file_id": FILE_IDS[1],
    "owner_identity": "recipient:\u00e9t\u00e9", "source_identity": "",
    "partial_path": "/home/user/Downloads/.vorlenfile-staging/%s.part" % FILE_IDS[1],
    "output_path": "/home/user/Downloads/r\u00e9sum\u00e9.pdf",
    "secret_ref": "cloud-context:receive:%s:%s" % (TRANSFER_ID, FILE_IDS[1]),
    "recipient_destination_identity": "", "generation": 2, "attempt": 1, "frames_per_segment": 4,
    "file_ordinal": 1, "next_committed_segment": 0, "logical_size": 5 * FRAME,
    "server_availability_cursor": 0, "commitment_chain": "0" * 64, "recipient_prefix_sha512": "",
    "api_origin": "http://127.0.0.1:8080", "edge_origin": "http://[::1]:9090"}
CHECKPOINT_ORDER = ["checkpoint_version", "direction", "transfer_id", "file_id", "owner_identity",
                    "source_identity", "partial_path", "output_path", "secret_ref",
                    "recipient_destination_identity", "generation", "attempt", "frames_per_segment",
                    "file_ordinal", "next_committed_segment", "logical_size", "server_availability_cursor",
                    "commitment_chain", "recipient_prefix_sha512", "api_origin", "edge_origin"]


def binding_preimage(c):
    return b"".join(str(c[k]).encode("utf-8") + b"\0" for k in CHECKPOINT_ORDER)


def binding(c):
    return hashlib.sha256(binding_preimage(c)).hexdigest()


def secret_object(s):
    return {"version": s["version"], "transfer_id": s["transfer_id"], "file_id": s["file_id"],
            "owner_identity": s["owner_identity"], "job_key": base64.b64encode(s["job_key"]).decode(),
            "link": s["link"], "receiving_session_bearer": s["receiving_session_bearer"],
            "public_checkpoint_binding": s["public_checkpoint_binding"]}


def secret_for(c, bearer=""):
    return {"version": c["checkpoint_version"], "transfer_id": c["transfer_id"], "file_id": c["file_id"],
            "owner_identity": c["owner_identity"], "job_key": JOB_KEY, "link": LOCATOR,
            "receiving_session_bearer": bearer, "public_checkpoint_binding": binding(c)}


def journal(primary, previous=None, destination=""):
    j = {"journal_version": 1, "primary": secret_object(primary)}
    if previous is not None:
        j["previous"] = secret_object(previous)
    if destination:
        j["initial_receive_destination"] = destination
    return compact(j)


def checkpoint_cases():
    send_next = dict(SEND_CHECKPOINT, next_committed_segment=2, server_availability_cursor=2,
                     commitment_chain=chain(JOB_KEY, 0, [digest_hex("send 0"), digest_hex("send 1")]))
    created = dict(RECEIVE_CHECKPOINT, recipient_destination_identity="2049:123456")
    bearer = "receive-bearer-\u00e9"
    journals = [
        # The state table of a send: first save, published, next save written, next published,
        # and a failed publish put back.
        {"moment": "first save written", "checkpoint": "send", "text": journal(secret_for(SEND_CHECKPOINT))},
        {"moment": "next save written", "checkpoint": "send_next",
         "text": journal(secret_for(send_next), secret_for(SEND_CHECKPOINT))},
        {"moment": "identical save", "checkpoint": "send", "text": journal(secret_for(SEND_CHECKPOINT))},
        {"moment": "receive first save", "checkpoint": "receive",
         "text": journal(secret_for(RECEIVE_CHECKPOINT, bearer))},
        {"moment": "receive destination written", "checkpoint": "receive_created",
         "text": journal(secret_for(created, bearer), secret_for(RECEIVE_CHECKPOINT, bearer), "2049:123456")},
    ]
    ref = RECEIVE_CHECKPOINT["secret_ref"]
    cleanup = {"key": "cloud-cleanup:" + hashlib.sha256(ref.encode()).hexdigest(),
               "text": compact({"version": 5, "published_binding": binding(RECEIVE_CHECKPOINT),
                                "created_binding": binding(created), "destination_identity": "2049:123456"})}
    secret = secret_for(RECEIVE_CHECKPOINT, bearer)
    return {
        "job_key": JOB_KEY.hex(), "locator": LOCATOR, "bearer": bearer,
        "checkpoints": {"send": SEND_CHECKPOINT, "send_next": send_next, "receive": RECEIVE_CHECKPOINT,
                        "receive_created": created},
        "bindings": [{"checkpoint": name, "preimage": binding_preimage(c).hex(), "binding": binding(c)}
                     for name, c in (("send", SEND_CHECKPOINT), ("send_next", send_next),
                                     ("receive", RECEIVE_CHECKPOINT), ("receive_created", created))],
        "secret": {"text": compact(secret_object(secret)), "binding": secret["public_checkpoint_binding"]},
        "journals": journals,
        "cleanup_destination": cleanup,
    }


# ---------------------------------------------------------------------------------------------
# What the coordinator sends and stores: bound create bodies, seal bodies, receive-token keys
# and records, and the recipient's request bodies.

CREATE_CHOICES = {"funding": "free_account", "workspace_id": "private_workspace",
                  "friendly_name": "Caf\u00e9 \u2603", "password": "", "retention_seconds": 604800}
RECEIVE_TOKEN = b64url(bytes(range(0xC0, 0xE0)))
RECIPIENT_PASSWORD = "p\u00e4ss word"


def locator_hash(locator):
    return hashlib.sha256(locator.encode("utf-8")).hexdigest()


def create_body_case(index, background):
    case = DESCRIPTORS[index]
    canonical = canonical_descriptor(case["input"])
    nonce = bytes([0x10 + index] * 24)
    sealed = seal_document(LABELS["descriptor_key"], LABELS["descriptor_aad"], canonical, JOB_KEY, LOCATOR, nonce)
    choices = dict(CREATE_CHOICES, encrypted_descriptor=b64url(sealed))
    if background:
        choices["upload_processing_mode"] = "background_v1"
    body = dict(choices)
    body.update({
        "version": 1, "transport": "cloud_backed", "cloud_policy_accepted": True,
        "transfer_id": canonical["transfer_id"], "locator_hash": locator_hash(LOCATOR),
        "recipient_capability_hash": hashlib.sha256(recipient_capability(JOB_KEY, canonical["transfer_id"])).hexdigest(),
        "frames_per_segment": canonical["frames_per_segment"],
        "files": [{"file_id": f["file_id"], "logical_bytes": f["size"]} for f in canonical["files"]]})
    return {"descriptor": case["name"], "canonical": canonical, "choices": choices, "body_text": compact(body)}


def seal_body_case(index):
    case = DESCRIPTORS[index]
    canonical = canonical_descriptor(case["input"])
    commitments = []
    for ordinal, f in enumerate(canonical["files"]):
        count = geometry(int(f["size"]), canonical["frames_per_segment"])[1]
        commitments.append(chain(JOB_KEY, ordinal, [digest_hex("seal %d/%d" % (ordinal, s)) for s in range(count)]))
    manifest = manifest_for(canonical, commitments)
    nonce = bytes([0x90 + index] * 24)
    sealed = seal_document(LABELS["final_manifest_key"], LABELS["final_manifest_aad"], manifest, JOB_KEY, LOCATOR, nonce)
    body = {"generation": canonical["generation"], "encrypted_final_manifest": b64url(sealed),
            "final_commitment_hash": hashlib.sha256(sealed).hexdigest()}
    return {"descriptor": case["name"], "canonical": canonical, "commitments": commitments,
            "segment_counts": [geometry(int(f["size"]), canonical["frames_per_segment"])[1] for f in canonical["files"]],
            "nonce": nonce.hex(), "manifest_text": compact(manifest), "body_text": compact(body)}


def token_key(transfer_id, locator, job_key, version):
    material = locator.encode("utf-8") + b"\0" + job_key
    if version is not None:
        material += b"\0" + str(version).encode("ascii")
    return "cloud-receive-token:%s:%s" % (transfer_id, hashlib.sha256(material).hexdigest())


def token_record(key, transfer_id, locator, token, version):
    record = {"version": 1, "transfer_id": transfer_id, "locator": locator,
              "key_fingerprint": key.split(":")[-1], "token": token}
    if version is not None:
        record["protocol_version"] = version
    return compact(record)


def coordinator_cases():
    seal = seal_body_case(0)
    canonical = seal["canonical"]
    current = token_key(TRANSFER_ID, LOCATOR, JOB_KEY, canonical["version"])
    legacy = token_key(TRANSFER_ID, LOCATOR, JOB_KEY, None)
    proof = {"locator_hash": locator_hash(LOCATOR),
             "recipient_capability": b64url(recipient_capability(JOB_KEY, TRANSFER_ID)),
             "password": RECIPIENT_PASSWORD}
    final_hash = json.loads(seal["body_text"])["final_commitment_hash"]
    return {
        "job_key": JOB_KEY.hex(), "locator": LOCATOR,
        "locator_hashes": [{"locator": x, "hash": locator_hash(x)}
                           for x in (LOCATOR, "", "AAAAAAAAAAAAAAAAAAAAAA", "caf\u00e9")],
        "create_bodies": [create_body_case(0, False), create_body_case(2, True)],
        "seal_bodies": [seal, seal_body_case(2)],
        "receive_tokens": {
            "transfer_id": TRANSFER_ID, "descriptor_version": canonical["version"], "token": RECEIVE_TOKEN,
            "current_key": current, "legacy_key": legacy,
            "record_text": token_record(current, TRANSFER_ID, LOCATOR, RECEIVE_TOKEN, canonical["version"]),
            "legacy_record_text": token_record(legacy, TRANSFER_ID, LOCATOR, RECEIVE_TOKEN, None)},
        "recipient_bodies": {
            "password": RECIPIENT_PASSWORD, "token": RECEIVE_TOKEN, "final_commitment_hash": final_hash,
            "receive_text": compact(dict(proof, session_token=RECEIVE_TOKEN)),
            "release_text": compact(proof),
            "saved_text": compact({"final_commitment_hash": final_hash, "verified": True, "saved": True}),
            "renewal_text": compact(dict(proof, session_token=RECEIVE_TOKEN))},
    }


def main():
    links.self_check()
    aes_self_check()
    protocol = {
        "labels": {k: v.hex() for k, v in sorted(LABELS.items())},
        "b64": b64_cases(),
        "uuid": uuid_cases(),
        "links": link_cases(),
        "hkdf": hkdf_cases(),
        "segment_keys": segment_key_cases(),
        "recipient_capabilities": capability_cases(),
        "commitment_steps": commitment_cases(),
        "three_file_chain": {"job_key": JOB_KEY.hex(), "files": chain_cases()},
        "geometry": geometry_cases(),
        "layouts": layout_cases(),
        "documents": {"job_key": JOB_KEY.hex(), "locator": LOCATOR},
        "descriptors": descriptor_cases(),
        "final_manifests": manifest_cases(),
        "segment_runs": segment_run_cases(),
        "prefix_chains": prefix_chain_cases(),
        "staging": staging_cases(),
    }
    os.makedirs(OUT_DIR, exist_ok=True)
    for path, data in ((PROTOCOL_OUT, protocol), (CHECKPOINT_OUT, checkpoint_cases()),
                       (COORDINATOR_OUT, coordinator_cases())):
        with open(path, "w", encoding="utf-8") as f:
            json.dump(data, f, indent=1, sort_keys=True, ensure_ascii=False)
            f.write("\n")


if __name__ == "__main__":
    main()
