#!/usr/bin/env python3
"""Fixed vectors for the relay queue payload: the local-state key text, the sealed bundle local
state inside a payload, and the Dero Zaru reservation id a record names.

Written from the payload rules alone with Python's standard library, without the client's code;
the XChaCha20-Poly1305 and base64url helpers come from tools/relay_link_vectors, which computes
them independently too. Run from the repository root:

    python3 tools/relay_payload_vectors/generate.py

and commit tests/desktop_agent/relay/relay_payload_vectors.json.
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "relay_link_vectors"))
import generate as links  # noqa: E402

OUT = os.path.join("tests", "desktop_agent", "relay", "relay_payload_vectors.json")

BUNDLE_ID = "6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7"
OTHER_BUNDLE_ID = "6f1c2a3b-4d5e-4f60-9a71-92b3c4d5e6f7"


def compact(obj):
    # The payload's own spelling: sorted keys, no white space, UTF-8 as is.
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def key_text_cases():
    key = bytes(range(200, 232))
    good = links.b64url(key)
    assert len(good) == 43
    std = good.replace("-", "+").replace("_", "/")
    cases = [
        {"name": "canonical", "text": good, "key": key.hex()},
        {"name": "all zero", "text": links.b64url(bytes(32)), "key": bytes(32).hex()},
        {"name": "all ones", "text": links.b64url(b"\xff" * 32), "key": (b"\xff" * 32).hex()},
        {"name": "padded", "text": good + "=", "key": None},
        {"name": "42 characters", "text": good[:42], "key": None},
        {"name": "44 characters", "text": links.b64url(bytes(33))[:44], "key": None},
        {"name": "31 bytes", "text": links.b64url(bytes(31)), "key": None},
        {"name": "33 bytes", "text": links.b64url(bytes(33)), "key": None},
        {"name": "leading space", "text": " " + good, "key": None},
        {"name": "inner line break", "text": good[:20] + "\n" + good[20:], "key": None},
        {"name": "empty", "text": "", "key": None},
    ]
    if std != good:
        cases.append({"name": "standard alphabet", "text": std, "key": None})
    # The last character carries two spare bits that must be zero.
    last = links.b64url(key)[-1]
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
    spare = alphabet[alphabet.index(last) | 1]
    if spare != last:
        cases.append({"name": "spare bits set", "text": good[:-1] + spare, "key": None})
    for case in cases:
        if case["key"] is not None:
            assert links.strict_decode(case["text"]) == bytes.fromhex(case["key"])
    return cases


def safe_state(bundle_id, direction):
    return {"bundle_id": bundle_id, "children": [], "direction": direction,
            "max_concurrent_relay_streams": 3, "schema_version": 2, "state": "queued",
            "total_size": "0", "workspace_id": "private"}


def sealed_text(key, bundle_id, direction, state, nonce):
    aad = links.LABELS["local_state"] + b"\0" + bundle_id.encode() + b"\0" + direction.encode()
    return links.b64url(nonce + links.xchacha_seal(key, nonce, aad, compact(state).encode("utf-8")))


def payload_cases():
    key = bytes(range(1, 33))
    other_key = bytes(range(2, 34))
    key_text = links.b64url(key)
    send_state = {"job_key": links.b64url(bytes(range(40, 72))), "sessions": [],
                  "transfer_url": "wss://relay.example.test/t", "note": "caf\u00e9"}
    receive_state = {"children": [{"child_id": "c1", "final_path": "/tmp/x"}], "version": 1}
    send_text = sealed_text(key, BUNDLE_ID, "send", send_state, bytes([0x31]) * 24)
    receive_text = sealed_text(key, BUNDLE_ID, "receive", receive_state, bytes([0x32]) * 24)

    def payload(direction, text, bundle_id=BUNDLE_ID, extra=None):
        p = {"bundle": True, "bundle_safe_state": safe_state(bundle_id, direction), "unknown_key": [1, "two"]}
        if text is not None:
            p["bundle_local_state_ciphertext"] = text
        if extra:
            p.update(extra)
        return compact(p)

    flipped = send_text[:30] + ("A" if send_text[30] != "A" else "B") + send_text[31:]
    return [
        {"name": "send", "payload_json": payload("send", send_text), "key_text": key_text, "local_state": send_state},
        {"name": "receive", "payload_json": payload("receive", receive_text), "key_text": key_text,
         "local_state": receive_state},
        {"name": "surrounded by blanks", "payload_json": "\n  " + payload("send", send_text) + " \n",
         "key_text": key_text, "local_state": send_state},
        {"name": "wrong key", "payload_json": payload("send", send_text), "key_text": links.b64url(other_key),
         "local_state": None},
        {"name": "padded key text", "payload_json": payload("send", send_text), "key_text": key_text + "=",
         "local_state": None},
        {"name": "direction changed", "payload_json": payload("receive", send_text), "key_text": key_text,
         "local_state": None},
        {"name": "bundle id changed", "payload_json": payload("send", send_text, OTHER_BUNDLE_ID),
         "key_text": key_text, "local_state": None},
        {"name": "ciphertext padded", "payload_json": payload("send", send_text + "="), "key_text": key_text,
         "local_state": None},
        {"name": "ciphertext in standard alphabet",
         "payload_json": payload("send", send_text.replace("-", "+").replace("_", "/")), "key_text": key_text,
         "local_state": None if ("-" in send_text or "_" in send_text) else send_state},
        {"name": "ciphertext changed", "payload_json": payload("send", flipped), "key_text": key_text,
         "local_state": None},
        {"name": "ciphertext truncated", "payload_json": payload("send", send_text[:-4]), "key_text": key_text,
         "local_state": None},
        {"name": "ciphertext missing", "payload_json": payload("send", None), "key_text": key_text,
         "local_state": None},
        {"name": "ciphertext not text", "payload_json": compact({"bundle_safe_state": safe_state(BUNDLE_ID, "send"),
                                                                 "bundle_local_state_ciphertext": 5}),
         "key_text": key_text, "local_state": None},
        {"name": "safe state missing", "payload_json": compact({"bundle_local_state_ciphertext": send_text}),
         "key_text": key_text, "local_state": None},
        {"name": "payload an array", "payload_json": "[" + payload("send", send_text) + "]", "key_text": key_text,
         "local_state": None},
        {"name": "payload damaged", "payload_json": payload("send", send_text)[:-1], "key_text": key_text,
         "local_state": None},
        {"name": "payload empty", "payload_json": "", "key_text": key_text, "local_state": None},
    ]


def reservation_cases():
    uuid = "0f8fad5b-d9cb-469f-a165-70867728950e"
    other = "7c9e6679-7425-40de-944b-e07fc1f90ae7"
    return [
        {"queue_id": "relay:x", "payload_json": compact({"dero_zaru_reservation_id": "{" + uuid.upper() + "}"}),
         "expected": uuid},
        {"queue_id": "relay:" + other, "payload_json": compact({"dero_zaru_reservation_id": " " + uuid + " "}),
         "expected": uuid},
        {"queue_id": "relay:" + other, "payload_json": "", "expected": other},
        {"queue_id": "relay:" + other.upper(), "payload_json": compact({"dero_zaru_reservation_id": "nope"}),
         "expected": other},
        {"queue_id": other, "payload_json": "[1]", "expected": other},
        {"queue_id": "relay:cloud:" + other + ":file", "payload_json": "", "expected": ""},
        {"queue_id": "relay:" + other + "x", "payload_json": "", "expected": ""},
        {"queue_id": "relay:{" + other + "}", "payload_json": "", "expected": other},
        {"queue_id": "relay:" + other, "payload_json": compact({"dero_zaru_reservation_id": uuid + "}"}),
         "expected": other},
        {"queue_id": "relay:", "payload_json": compact({"dero_zaru_reservation_id": 7}), "expected": ""},
        {"queue_id": "", "payload_json": compact({"dero_zaru_reservation_id": "00000000-0000-0000-0000-000000000000"}),
         "expected": ""},
    ]


def main():
    links.self_check()
    vectors = {
        "key_texts": key_text_cases(),
        "payloads": payload_cases(),
        "reservation_ids": reservation_cases(),
    }
    with open(OUT, "w", encoding="utf-8") as f:
        json.dump(vectors, f, indent=1, sort_keys=True, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
