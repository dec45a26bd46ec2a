#!/usr/bin/env python3
"""Fixed vectors for relay links, key derivations, fixed-v1 tags, bundle commit markers and
sealed link material and bundle local state.

Written from the format rules alone with Python's standard library, without the client's code:
HKDF-SHA-256, the fixed-v1 tag messages, the strict base64url rule and XChaCha20-Poly1305
(IETF) are computed here independently. Run from the repository root:

    python3 tools/relay_link_vectors/generate.py

and commit tests/lib/desktop_client/relay/relay_link_vectors.json.
"""

import base64
import hashlib
import hmac
import json
import os
import struct

OUT = os.path.join("tests", "lib", "desktop_client", "relay", "relay_link_vectors.json")

LABELS = {
    "descriptor_key": b"vorlenfile.relay.single-link.v1",
    "descriptor_aad": b"vorlenfile.relay.single-link.descr.v1",
    "manifest": b"vorlenfile.relay.bundle.manifest.v1",
    "finalize": b"vorlenfile.relay.bundle.finalize-capability.v1",
    "cancel": b"vorlenfile.relay.bundle.cancel-capability.v1",
    "receiver": b"vorlenfile.relay.bundle.child-receiver-capability.v1",
    "content": b"vorlenfile.relay.bundle.child-content.v1",
    "local_state": b"vorlenfile.relay.bundle.local-state.v1",
    "profile_tag": b"vorlenfile.relay.fixed-v1.profile-tag",
    "checkpoint_tag": b"vorlenfile.relay.fixed-v1.checkpoint-tag",
}


def b64url(data):
    return base64.urlsafe_b64encode(data).decode("ascii").rstrip("=")


def strict_decode(text):
    alphabet = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
    if not text or any(c not in alphabet for c in text) or len(text) % 4 == 1:
        return None
    data = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    return data if b64url(data) == text else None


def hkdf32(ikm, info):
    prk = hmac.new(b"\0" * 32, ikm, hashlib.sha256).digest()
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()


def tag_prefix(attempt):
    return attempt.encode("utf-8") + b"\0" + b"fixed-v1" + b"\0"


def profile_tag(key, attempt, size, count, identity):
    msg = tag_prefix(attempt) + struct.pack(">qq", size, count) + identity.encode("utf-8")
    return hmac.new(hkdf32(key, LABELS["profile_tag"]), msg, hashlib.sha256).digest()


def checkpoint_tag(key, attempt, offset, index):
    msg = tag_prefix(attempt) + struct.pack(">qq", offset, index)
    return hmac.new(hkdf32(key, LABELS["checkpoint_tag"]), msg, hashlib.sha256).digest()


# XChaCha20-Poly1305 (IETF): HChaCha20 subkey, ChaCha20 with a 4-zero-byte + 8-byte nonce,
# Poly1305 over aad, padding, ciphertext, padding and the two lengths.
def rotl(v, c):
    return ((v << c) & 0xFFFFFFFF) | (v >> (32 - c))


def quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 7)


def rounds(s):
    for _ in range(10):
        quarter(s, 0, 4, 8, 12); quarter(s, 1, 5, 9, 13)
        quarter(s, 2, 6, 10, 14); quarter(s, 3, 7, 11, 15)
        quarter(s, 0, 5, 10, 15); quarter(s, 1, 6, 11, 12)
        quarter(s, 2, 7, 8, 13); quarter(s, 3, 4, 9, 14)


CONSTANTS = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]


def hchacha20(key, nonce16):
    s = CONSTANTS + list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    rounds(s)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def chacha20_block(key, counter, nonce12):
    init = CONSTANTS + list(struct.unpack("<8I", key)) + [counter] + list(struct.unpack("<3I", nonce12))
    s = list(init)
    rounds(s)
    return struct.pack("<16I", *[(a + b) & 0xFFFFFFFF for a, b in zip(s, init)])


def chacha20_xor(key, counter, nonce12, data):
    out = bytearray()
    for i in range(0, len(data), 64):
        block = chacha20_block(key, counter + i // 64, nonce12)
        out += bytes(a ^ b for a, b in zip(data[i:i + 64], block))
    return bytes(out)


def poly1305(key, msg):
    r = int.from_bytes(key[:16], "little") & 0x0FFFFFFC0FFFFFFC0FFFFFFC0FFFFFFF
    s = int.from_bytes(key[16:], "little")
    p = (1 << 130) - 5
    acc = 0
    for i in range(0, len(msg), 16):
        chunk = msg[i:i + 16] + b"\x01"
        acc = (acc + int.from_bytes(chunk, "little")) * r % p
    return ((acc + s) & ((1 << 128) - 1)).to_bytes(16, "little")


def pad16(n):
    return b"\0" * (-n % 16)


def xchacha_seal(key, nonce24, aad, plain):
    sub = hchacha20(key, nonce24[:16])
    nonce12 = b"\0" * 4 + nonce24[16:]
    poly_key = chacha20_block(sub, 0, nonce12)[:32]
    cipher = chacha20_xor(sub, 1, nonce12, plain)
    mac_data = aad + pad16(len(aad)) + cipher + pad16(len(cipher)) + struct.pack("<QQ", len(aad), len(cipher))
    return cipher + poly1305(poly_key, mac_data)


def self_check():
    # RFC 8439 section 2.8.2 and the XChaCha20-Poly1305 draft's section A.3.1.
    key = bytes(range(0x80, 0xA0))
    nonce = bytes.fromhex("070000004041424344454647")
    aad = bytes.fromhex("50515253c0c1c2c3c4c5c6c7")
    plain = (b"Ladies and Gentlemen of the class of '99: If I could offer you only one tip "
             b"for the future, sunscreen would be it.")
    poly_key = chacha20_block(key, 0, nonce)[:32]
    cipher = chacha20_xor(key, 1, nonce, plain)
    mac = poly1305(poly_key, aad + pad16(len(aad)) + cipher + pad16(len(cipher))
                   + struct.pack("<QQ", len(aad), len(cipher)))
    assert mac.hex() == "1ae10b594f09e26a7e902ecbd0600691", mac.hex()
    xnonce = bytes.fromhex("404142434445464748494a4b4c4d4e4f5051525354555657")
    sealed = xchacha_seal(key, xnonce, aad, plain)
    assert sealed[-16:].hex() == "c0875924c1c7987947deafd8780acf49", sealed[-16:].hex()


def base64url_cases():
    texts = ["AAEC", "AAE", "AAF", "AA", "AB", "A", "AAEC=", "AA==", "AA+/", "AA-_", " AAEC",
             "AAE\n", "", "____", "-w", "-x"]
    return [{"text": t, "bytes": (strict_decode(t).hex() if strict_decode(t) is not None else None)}
            for t in texts]


def tag_cases():
    key = bytes(range(32))
    other = bytes([1]) + bytes(range(1, 32))
    base = {"key": key, "attempt": "AAECAwQFBgcICQoLDA0ODw", "size": 1048577, "count": 2,
            "identity": '{"inode":42,"mtime_ms":1700000000000}', "offset": 1048576, "index": 1}
    variants = [dict(base), dict(base, key=other), dict(base, attempt="AAECAwQFBgcICQoLDA0OEA"),
                dict(base, size=1048578), dict(base, count=3), dict(base, identity="{}"),
                dict(base, offset=0), dict(base, index=0), dict(base, attempt="é∕")]
    out = []
    for v in variants:
        out.append({
            "key": v["key"].hex(), "attempt": v["attempt"], "size": v["size"], "count": v["count"],
            "identity": v["identity"], "offset": v["offset"], "index": v["index"],
            "profile_tag": profile_tag(v["key"], v["attempt"], v["size"], v["count"], v["identity"]).hex(),
            "checkpoint_tag": checkpoint_tag(v["key"], v["attempt"], v["offset"], v["index"]).hex(),
        })
    return out


def hkdf_cases():
    ikm = bytes(range(32))
    return [{"ikm": ikm.hex(), "info": name, "okm": hkdf32(ikm, label).hex()}
            for name, label in sorted(LABELS.items())]


RESUME_ORIGIN = "https://resume.relay.invalid"


def download_link_cases():
    out = []
    key = bytes(range(100, 132))
    endpoints = [
        ("wss://relay.example.test:8443/ws/abc?token=chan-1&x=2", "wss://relay.example.test:8443", "chan-1"),
        ("https://relay.example.test/ws?token=chan-2", "wss://relay.example.test", "chan-2"),
        ("http://10.0.0.7:9000/?token=%20chan-3%20", "ws://10.0.0.7:9000", "chan-3"),
    ]
    for endpoint, expected_endpoint, token in endpoints:
        dp = b64url(endpoint.encode("utf-8"))
        for attempt in ["", "AAECAwQFBgcICQoLDA0ODw"]:
            plain = "https://share.example.test/dl#dp=" + dp
            encrypted = plain + "&enc=v2&k=" + b64url(key) + ("&rp=fixed1&a=" + attempt if attempt else "")
            out.append({"origin": "https://share.example.test/", "token": dp, "key": "",
                        "attempt": "", "link": plain, "endpoint": expected_endpoint,
                        "channel_token": token, "resume_profile": "", "attempt_out": ""})
            out.append({"origin": "https://share.example.test/", "token": dp, "key": key.hex(),
                        "attempt": attempt, "link": encrypted, "endpoint": expected_endpoint,
                        "channel_token": token, "resume_profile": "fixed-v1" if attempt else "",
                        "attempt_out": attempt})
    return out


def resume_link_cases():
    key_text = b64url(bytes(range(32)))
    cases = [
        ("wss://relay.example.test:8443/ws", "", "", "wss://relay.example.test:8443/ws?token=resume"),
        ("wss://relay.example.test/ws?token=abc", " " + key_text + " ", " att-1 ",
         "wss://relay.example.test/ws?token=abc"),
        ("wss://relay.example.test/ws?x=1", key_text, "", "wss://relay.example.test/ws?x=1&token=resume"),
    ]
    out = []
    for endpoint, key, attempt, with_token in cases:
        link = RESUME_ORIGIN + "/dl#dp=" + b64url(with_token.encode("utf-8"))
        if key.strip():
            link += "&enc=v2&k=" + key.strip()
            if attempt.strip():
                link += "&rp=fixed1&a=" + attempt.strip()
        out.append({"endpoint": endpoint, "key_text": key, "attempt": attempt, "link": link})
    out.append({"endpoint": "wss://relay.example.test/ws", "key_text": b64url(bytes(31)), "attempt": "",
                "link": ""})
    return out


def single_link_cases():
    out = []
    for origin, path_out, origin_out in [
        ("https://share.example.test", "/dl", "https://share.example.test"),
        ("https://share.example.test/app/?q=1#old", "/app/dl", "https://share.example.test/app"),
        ("http://127.0.0.1:8080/", "/dl", "http://127.0.0.1:8080"),
    ]:
        locator = b64url(bytes(range(16)))
        key = bytes(range(200, 232))
        host = origin.split("/")[2]
        scheme = origin.split(":")[0]
        link = scheme + "://" + host + path_out + "#single=v1&j=" + locator + "&k=" + b64url(key)
        out.append({"origin": origin, "locator": locator, "key": key.hex(), "link": link,
                    "origin_out": origin_out,
                    "locator_hash": hashlib.sha256(locator.encode("utf-8")).hexdigest()})
    return out


def descriptor_cases():
    link_key = bytes(range(64, 96))
    locator = b64url(bytes(range(16, 32)))
    out = []
    for i, d in enumerate([
        {"version": 1, "transfer_id": "0f8fad5b-d9cb-469f-a165-70867728950e", "direct_url_token": "dHVubmVs",
         "encryption": "v2", "content_key": b64url(bytes(range(32))), "resume_profile": "fixed-v1",
         "encryption_attempt_id": "AAECAwQFBgcICQoLDA0ODw"},
        {"version": 1, "transfer_id": "7c9e6679-7425-40de-944b-e07fc1f90ae7", "direct_url_token": "plain-token",
         "encryption": "none", "content_key": "", "resume_profile": "", "encryption_attempt_id": ""},
    ]):
        nonce = bytes([i + 1]) * 24
        plain = json.dumps(d, sort_keys=True, separators=(",", ":")).encode("utf-8")
        key = hkdf32(link_key, LABELS["descriptor_key"])
        aad = LABELS["descriptor_aad"] + b"\0" + locator.encode() + b"\0" + d["transfer_id"].encode()
        sealed = b64url(nonce + xchacha_seal(key, nonce, aad, plain))
        out.append({"descriptor": d, "locator": locator, "link_key": link_key.hex(), "nonce": nonce.hex(),
                    "descriptor_key": key.hex(), "sealed": sealed})
    return out


def commit_proof_cases():
    out = []
    for commit_id, size in [("bundle-1/child-2", 0), (" spaced id ", 1048577),
                            ("\u00e9\"\\\n\u2028x", 9223372036854775807), ("a" * 256, 42)]:
        digest = hashlib.sha256(commit_id.encode("utf-8")).digest()
        body = {"commit_id": commit_id, "file_size": str(size), "schema_version": 1, "sha256": digest.hex()}
        text = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        out.append({"commit_id": commit_id, "file_size": str(size), "sha256": digest.hex(), "bytes": text})
    return out


def commit_marker_cases():
    out = []
    for commit_id, size, state in [("bundle-1/child-2", 0, "committed"), (" spaced id ", 1048577, "prepared"),
                                   ("\u00e9:\u2028x", 9223372036854775807, "committed")]:
        marker = commit_id.encode("utf-8") + b":" + str(size).encode("ascii") + b":" + state.encode("ascii")
        out.append({"commit_id": commit_id, "size": str(size), "state": state, "marker": marker.hex()})
    return out


def bundle_local_state_cases():
    key = bytes(range(100, 132))
    bundle_id = "16fd2706-8baf-433b-82eb-8c7fada847da"
    states = [
        ("send", {"children": [{"child_id": "0f8fad5b-d9cb-469f-a165-70867728950e", "grant": b64url(bytes(range(32)))}],
                  "job_key": b64url(bytes(range(10, 42))), "note": "r\u00e9sum\u00e9 \u2014 \U0001F600", "version": 1}),
        ("receive", {"a": [], "b": {}, "c": True, "d": None, "e": -7}),
    ]
    out = []
    for i, (direction, state) in enumerate(states):
        nonce = bytes([0x60 + i]) * 24
        aad = LABELS["local_state"] + b"\0" + bundle_id.encode() + b"\0" + direction.encode()
        plain = json.dumps(state, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        out.append({"direction": direction, "state": state, "nonce": nonce.hex(), "compact": True,
                    "sealed": (nonce + xchacha_seal(key, nonce, aad, plain)).hex()})
    # The same object in a non-compact spelling must not open as a local state.
    nonce = bytes([0x70]) * 24
    aad = LABELS["local_state"] + b"\0" + bundle_id.encode() + b"\0" + b"send"
    plain = json.dumps({"version": 1}, separators=(", ", ": ")).replace("{", "{ ").encode("utf-8")
    out.append({"direction": "send", "state": {"version": 1}, "nonce": nonce.hex(), "compact": False,
                "sealed": (nonce + xchacha_seal(key, nonce, aad, plain)).hex()})
    return {"key": key.hex(), "bundle_id": bundle_id, "cases": out}


def bundle_cases():
    job_key = bytes(range(10, 42))
    child = "0f8fad5b-d9cb-469f-a165-70867728950e"
    locator = b64url(bytes(range(50, 66)))
    derived = {
        "finalize": hkdf32(job_key, LABELS["finalize"]).hex(),
        "cancel": hkdf32(job_key, LABELS["cancel"]).hex(),
        "receiver": hkdf32(job_key, LABELS["receiver"] + b"\0" + child.encode()).hex(),
        "receiver_upper": hkdf32(job_key, LABELS["receiver"] + b"\0" + child.upper().encode()).hex(),
        "content": hkdf32(job_key, LABELS["content"] + b"\0" + child.encode() + b"\0" + b"attempt-1").hex(),
        "content_spaced": hkdf32(job_key, LABELS["content"] + b"\0" + child.encode() + b"\0" + b" attempt-1").hex(),
    }
    manifests = [
        {"version": 1, "files": [{"child_id": child, "size": "12", "file_name": "r\u00e9sum\u00e9.pdf"},
                                 {"child_id": "7c9e6679-7425-40de-944b-e07fc1f90ae7", "size": "0", "file_name": "empty.txt"}]},
        {"version": 2, "files": [{"child_id": child, "size": "9223372036854775807", "file_name": "a\\b:c",
                                  "parent_id": "16fd2706-8baf-433b-82eb-8c7fada847da"}],
         "directories": [{"directory_id": "16fd2706-8baf-433b-82eb-8c7fada847da", "parent_id": "", "name": "Photos"}]},
    ]
    sealed = []
    for i, m in enumerate(manifests):
        nonce = bytes([0x40 + i]) * 24
        plain = json.dumps(m, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        key = hkdf32(job_key, LABELS["manifest"])
        aad = LABELS["manifest"] + b"\0" + locator.encode()
        sealed.append({"manifest": m, "nonce": nonce.hex(), "sealed": (nonce + xchacha_seal(key, nonce, aad, plain)).hex()})
    links = []
    for origin, version, path in [("https://share.example.test", 1, "/dl"), ("https://share.example.test/app/?x=1", 2, "/app/dl")]:
        host = origin.split("/")[2]
        links.append({"origin": origin, "version": version,
                      "link": "https://" + host + path + "#bundle=v%d&j=%s&k=%s" % (version, locator, b64url(job_key)),
                      "origin_out": "https://" + host + path[:-3]})
    return {"job_key": job_key.hex(), "child_id": child, "locator": locator, "derived": derived,
            "sealed_manifests": sealed, "links": links}


def main():
    self_check()
    vectors = {
        "bundle": bundle_cases(),
        "bundle_local_states": bundle_local_state_cases(),
        "commit_markers": commit_marker_cases(),
        "commit_proofs": commit_proof_cases(),
        "download_links": download_link_cases(),
        "resume_links": resume_link_cases(),
        "single_links": single_link_cases(),
        "descriptors": descriptor_cases(),
        "labels": {k: v.decode("ascii") for k, v in sorted(LABELS.items())},
        "base64url": base64url_cases(),
        "hkdf": hkdf_cases(),
        "fixed_tags": tag_cases(),
    }
    with open(OUT, "w", encoding="utf-8") as f:
        json.dump(vectors, f, indent=1, sort_keys=True, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
