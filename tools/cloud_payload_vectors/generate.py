#!/usr/bin/env python3
"""Fixed vectors for the "cloud" object of a cloud-backed relay queue record and for the cloud
links the agent builds from a transfer's credentials.

Written from the payload and link rules alone with Python's standard library, without the
client's code. Each payload case holds the payload as stored, the side that reads it, whether
loopback http is allowed, and either the refusal text or the payload the writer must produce
from what was read (compact, sorted keys). A second file holds sealed recipient local states
with a staged rebind and the references their removal hands over, and the revocation marker of
send parents; the XChaCha20-Poly1305 and base64url helpers come from tools/relay_link_vectors,
which computes them independently. Run from the repository root:

    python3 tools/cloud_payload_vectors/generate.py

and commit tests/desktop_agent/cloud/cloud_payload_vectors.json and cloud_local_state_vectors.json.
"""

import base64
import copy
import json
import os
import re
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "relay_link_vectors"))
import generate as links  # noqa: E402

OUT = os.path.join("tests", "desktop_agent", "cloud", "cloud_payload_vectors.json")
OUT_LOCAL_STATES = os.path.join("tests", "desktop_agent", "cloud", "cloud_local_state_vectors.json")

TRANSFER_ID = "0b6c3f0e-58d1-4a8e-9d1c-3e7a5b2f9c41"
FILE_ID = "7e2d9a14-0c3b-4f6a-8b5e-1d2c3a4b5c6d"
FRAME = 1048576
MAX_FILE = 1 << 52

UNSUPPORTED = "Cloud queue processing mode is unsupported."
INCOMPLETE = "Cloud queue metadata is incomplete."

INT_KEYS = ["generation", "attempt", "frames_per_segment", "file_ordinal", "next_committed_segment"]
TEXT_KEYS = ["transfer_id", "file_id", "owner_identity", "secret_ref", "source_identity",
             "partial_path", "output_path", "commitment_chain", "recipient_prefix_sha512",
             "recipient_destination_identity", "api_origin", "edge_origin"]


def compact(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def canonical_uuid(text):
    return (isinstance(text, str)
            and re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", text)
            is not None and text != "00000000-0000-0000-0000-000000000000")


def decimal(value):
    if not isinstance(value, str) or re.fullmatch(r"-?[0-9]+", value) is None:
        return None
    number = int(value)
    if number < -(1 << 63) or number >= (1 << 63):
        return None
    return number


def whole(value, fallback):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return fallback
    if isinstance(value, float) and not value.is_integer():
        return fallback
    return int(value)


def canonical_path(path):
    if path == "":
        return ""
    if not path.startswith("/"):
        return None  # made absolute against the working folder: never equal to itself
    cleaned = os.path.normpath(path)
    if cleaned.startswith("//"):
        cleaned = "/" + cleaned.lstrip("/")
    return cleaned


def valid_origin(text, allow_local_http):
    parts = urllib.parse.urlsplit(text)
    host = parts.hostname or ""
    if parts.scheme == "https":
        pass
    elif parts.scheme == "http" and allow_local_http and host in ("127.0.0.1", "::1"):
        pass
    else:
        return False
    if not host or parts.username is not None or parts.password is not None:
        return False
    if "?" in text or "#" in text:
        return False
    return parts.path in ("", "/")


def geometry_valid(size, frames):
    if frames not in (1, 4, 8, 16, 32):
        return False
    return size == 0 or size - 1 < MAX_FILE


def read(payload, direction, allow_local_http):
    """Returns (error, written payload)."""
    if payload.get("transport_mode") != "cloud_backed":
        return None, None
    cloud = payload.get("cloud")
    if not isinstance(cloud, dict):
        cloud = {}
    version = whole(cloud.get("checkpoint_version"), 5)
    if version not in (5, 6) or (version == 6 and direction != "send"):
        return UNSUPPORTED, None
    e = {k: (cloud.get(k) if isinstance(cloud.get(k), str) else "") for k in TEXT_KEYS}
    for k in INT_KEYS:
        e[k] = whole(cloud.get(k), 0)
    size = decimal(cloud.get("logical_size"))
    cursor = cloud.get("server_availability_cursor")
    e["server_availability_cursor"] = (decimal(cursor) or 0) if isinstance(cursor, str) else whole(cursor, 0)
    funding = payload.get("funding") if isinstance(payload.get("funding"), str) else ""
    receiving = direction == "receive"
    ok = (canonical_uuid(e["transfer_id"]) and canonical_uuid(e["file_id"])
          and e["owner_identity"].strip() and e["secret_ref"].strip()
          and size is not None and size >= 0 and e["generation"] != 0 and e["attempt"] != 0
          and geometry_valid(size, e["frames_per_segment"])
          and valid_origin(e["api_origin"], allow_local_http)
          and valid_origin(e["edge_origin"], allow_local_http)
          and (funding == "recipient" if receiving
               else funding in ("dero_zaru", "free_account", "relay_subscription")))
    if ok and receiving:
        ok = (e["partial_path"].strip() and e["output_path"] and e["output_path"] != e["partial_path"]
              and canonical_path(e["partial_path"]) == e["partial_path"]
              and canonical_path(e["output_path"]) == e["output_path"])
    if ok and not receiving:
        ok = bool(e["source_identity"].strip())
    if not ok:
        return INCOMPLETE, None
    written = dict(e)
    written["logical_size"] = str(size)
    written["server_availability_cursor"] = str(e["server_availability_cursor"])
    if version != 5:
        written["checkpoint_version"] = version
    return None, {"transport_mode": "cloud_backed", "funding": funding, "cloud": written}


def base_send():
    return {
        "transport_mode": "cloud_backed",
        "funding": "free_account",
        "kept": "other keys of the record",
        "cloud": {
            "transfer_id": TRANSFER_ID, "file_id": FILE_ID, "owner_identity": "account-7",
            "secret_ref": "cloud-checkpoint:" + FILE_ID, "source_identity": '{"device":41,"inode":9}',
            "partial_path": "", "output_path": "", "logical_size": str(20 * FRAME),
            "generation": 1, "attempt": 2, "frames_per_segment": 4, "file_ordinal": 3,
            "next_committed_segment": 2, "server_availability_cursor": "17",
            "commitment_chain": "ab" * 32, "recipient_prefix_sha512": "",
            "recipient_destination_identity": "",
            "api_origin": "https://cloud.example.test", "edge_origin": "https://edge.example.test:8443/",
        },
    }


def base_receive():
    p = base_send()
    p["funding"] = "recipient"
    c = p["cloud"]
    c["source_identity"] = ""
    c["partial_path"] = "/home/user/Downloads/report.pdf.vfcloud-part"
    c["output_path"] = "/home/user/Downloads/report.pdf"
    c["recipient_prefix_sha512"] = "cd" * 64
    c["recipient_destination_identity"] = '{"device":41,"inode":12}'
    return p


def edit(base, top=None, cloud=None, drop=(), drop_top=()):
    p = copy.deepcopy(base)
    for k in drop:
        p["cloud"].pop(k, None)
    for k in drop_top:
        p.pop(k, None)
    p.update(top or {})
    if cloud is not None and isinstance(p.get("cloud"), dict):
        p["cloud"].update(cloud)
    return p


def payload_cases():
    s, r = base_send(), base_receive()
    cases = [
        ("send, every key", s, "send", False),
        ("receive, every key", r, "receive", False),
        ("version omitted reads 5", edit(s, drop=["checkpoint_version"]), "send", False),
        ("version 6 send", edit(s, cloud={"checkpoint_version": 6}), "send", False),
        ("version 6 receive", edit(r, cloud={"checkpoint_version": 6}), "receive", False),
        ("version 7", edit(s, cloud={"checkpoint_version": 7}), "send", False),
        ("version 5.5 reads 5", edit(s, cloud={"checkpoint_version": 5.5}), "send", False),
        ("no transport mode", edit(s, drop_top=["transport_mode"]), "send", False),
        ("transport mode in other case", edit(s, top={"transport_mode": "Cloud_Backed"}), "send", False),
        ("cloud not an object", edit(s, top={"cloud": [1, 2]}), "send", False),
        ("logical size as a number", edit(s, cloud={"logical_size": 12}), "send", False),
        ("logical size empty", edit(s, cloud={"logical_size": ""}), "send", False),
        ("logical size negative", edit(s, cloud={"logical_size": "-1"}), "send", False),
        ("logical size exponent", edit(s, cloud={"logical_size": "1e3"}), "send", False),
        ("logical size zero", edit(s, cloud={"logical_size": "0", "next_committed_segment": 0,
                                             "commitment_chain": ""}), "send", False),
        ("cursor as a number", edit(s, cloud={"server_availability_cursor": 17}), "send", False),
        ("cursor not decimal reads 0", edit(s, cloud={"server_availability_cursor": "x"}), "send", False),
        ("generation as text reads 0", edit(s, cloud={"generation": "1"}), "send", False),
        ("upper-case transfer id", edit(s, cloud={"transfer_id": TRANSFER_ID.upper()}), "send", False),
        ("braced transfer id", edit(s, cloud={"transfer_id": "{" + TRANSFER_ID + "}"}), "send", False),
        ("nil transfer id", edit(s, cloud={"transfer_id": "00000000-0000-0000-0000-000000000000"}), "send", False),
        ("blank owner", edit(s, cloud={"owner_identity": "  "}), "send", False),
        ("blank secret reference", edit(s, cloud={"secret_ref": " "}), "send", False),
        ("frames per segment 3", edit(s, cloud={"frames_per_segment": 3}), "send", False),
        ("funding only inside cloud", edit(s, cloud={"funding": "free_account"}, drop_top=["funding"]), "send", False),
        ("receive funded dero_zaru", edit(r, top={"funding": "dero_zaru"}), "receive", False),
        ("send funded recipient", edit(s, top={"funding": "recipient"}), "send", False),
        ("origin with a port and a slash", edit(s, cloud={"api_origin": "https://cloud.example.test:444/"}), "send", False),
        ("origin with a path", edit(s, cloud={"api_origin": "https://cloud.example.test/api"}), "send", False),
        ("origin with a query", edit(s, cloud={"api_origin": "https://cloud.example.test/?a=1"}), "send", False),
        ("origin with user info", edit(s, cloud={"api_origin": "https://user@cloud.example.test"}), "send", False),
        ("origin with a fragment", edit(s, cloud={"edge_origin": "https://edge.example.test/#x"}), "send", False),
        ("loopback http refused without the switch",
         edit(s, cloud={"api_origin": "http://127.0.0.1:8080", "edge_origin": "http://[::1]:8081"}), "send", False),
        ("loopback http allowed with the switch",
         edit(s, cloud={"api_origin": "http://127.0.0.1:8080", "edge_origin": "http://[::1]:8081"}), "send", True),
        ("http host name refused with the switch", edit(s, cloud={"api_origin": "http://localhost:8080"}), "send", True),
        ("receive paths equal", edit(r, cloud={"partial_path": r["cloud"]["output_path"]}), "receive", False),
        ("receive path not canonical", edit(r, cloud={"output_path": "/home/user/Downloads/../report.pdf"}), "receive", False),
        ("receive partial path relative", edit(r, cloud={"partial_path": "report.part"}), "receive", False),
        ("send without source identity", edit(s, cloud={"source_identity": " "}), "send", False),
    ]
    out = []
    for name, payload, direction, allow in cases:
        error, written = read(payload, direction, allow)
        case = {"name": name, "direction": direction, "allow_local_http": allow,
                "payload": compact(payload)}
        if written is None:
            case["error"] = error  # None: no envelope and the error untouched
        else:
            case["written"] = compact(written)
        out.append(case)
    return out


def cloud_link(api_origin, locator, key, version):
    parts = urllib.parse.urlsplit(api_origin)
    fragment = "cloud=v%d&j=%s&k=%s" % (2 if version == 2 else 1, locator, b64url(key))
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, "/dl", "", fragment))


def link_cases():
    key = bytes(range(1, 33))
    locator = b64url(bytes(range(100, 116)))
    cases = [
        ("version 1", "https://cloud.example.test", locator, key, 1),
        ("version 2", "https://cloud.example.test", locator, key, 2),
        ("version 3 writes v1", "https://cloud.example.test", locator, key, 3),
        ("path and query replaced, port kept", "https://cloud.example.test:8443/api/v1?x=1", locator, bytes(32), 2),
        ("loopback http", "http://127.0.0.1:41234", locator, b"\xff" * 32, 2),
    ]
    return [{"name": n, "api_origin": o, "locator": l, "key": k.hex(), "version": v,
             "link": cloud_link(o, l, k, v)} for n, o, l, k, v in cases]


RECIPIENT_BUNDLE_ID = "3c9e2a10-5b7d-4e21-9f3a-6d8c1b2e4f70"


def recipient_safe_state(bundle_id):
    return {"bundle_id": bundle_id, "children": [], "direction": "receive",
            "max_concurrent_relay_streams": 2, "schema_version": 2, "state": "queued",
            "total_size": "0", "workspace_id": "private"}


def sealed_local_state(key, bundle_id, direction, state, nonce):
    aad = links.LABELS["local_state"] + b"\0" + bundle_id.encode() + b"\0" + direction.encode()
    return links.b64url(nonce + links.xchacha_seal(key, nonce, aad, compact(state).encode("utf-8")))


def removal_ref_cases():
    """A recipient parent whose row left the queue: the secure-store references it hands over.

    The staged rebind's "refs" give each element's "ref" (an object) or its own text, trimmed,
    blanks dropped, then the parent's own reference; a local state that does not open gives only
    the parent's reference."""
    key = bytes(range(90, 122))
    other = bytes(range(91, 123))
    secret_ref = "vf_relay_cloud_receive:" + RECIPIENT_BUNDLE_ID

    def refs_of(state):
        pending = state.get("cloud_recipient_rebind_pending")
        out = []
        if isinstance(pending, dict) and isinstance(pending.get("refs"), list):
            for entry in pending["refs"]:
                text = entry.get("ref") if isinstance(entry, dict) else entry
                text = text.strip() if isinstance(text, str) else ""
                if text:
                    out.append(text)
        return out + [secret_ref]

    base = {"locator": links.b64url(bytes(16)), "staging_path": "/home/u/in/.vorlenfile-cloud-x"}
    staged = dict(base, cloud_recipient_rebind_pending={
        "refs": ["cloud-context:receive:a", {"ref": " cloud-context:receive:b "}, "", {"ref": ""}, 7,
                 {"other": "x"}, "  "]})
    cases = []
    for n, (name, state, seal_key, bundle_id) in enumerate([
        ("staged rebind", staged, key, RECIPIENT_BUNDLE_ID),
        ("no staged rebind", base, key, RECIPIENT_BUNDLE_ID),
        ("refs not a list", dict(base, cloud_recipient_rebind_pending={"refs": "cloud-context:receive:a"}), key,
         RECIPIENT_BUNDLE_ID),
        ("sealed under another key", staged, other, RECIPIENT_BUNDLE_ID),
        ("sealed for another bundle", staged, key, "3c9e2a10-5b7d-4e21-9f3a-6d8c1b2e4f71"),
    ]):
        opens = seal_key == key and bundle_id == RECIPIENT_BUNDLE_ID
        payload = {"bundle": True, "cloud_recipient_parent": True,
                   "bundle_safe_state": recipient_safe_state(RECIPIENT_BUNDLE_ID),
                   "bundle_local_state_ciphertext": sealed_local_state(
                       seal_key, bundle_id, "receive", state, bytes([0x40 + n]) * 24)}
        cases.append({"name": name, "payload_json": compact(payload), "secret_ref": secret_ref,
                      "key_text": links.b64url(key), "refs": refs_of(state) if opens else [secret_ref]})
    return cases


def revoke_pending_cases():
    """A finished cloud send parent blocks forgetting only while "cloud_revoke_pending" is JSON true."""
    values = [("true", True, False), ("false", False, True), ("absent", None, True),
              ("text true", "true", True), ("number 1", 1, True)]
    cases = []
    for name, value, forgettable in values:
        payload = {"bundle": True, "cloud_parent_draft": True, "cloud_admitted": True}
        if value is not None:
            payload["cloud_revoke_pending"] = value
        cases.append({"name": name, "payload_json": compact(payload), "can_forget": forgettable})
    return cases


def main():
    doc = {"payloads": payload_cases(), "links": link_cases()}
    with open(OUT, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=1, sort_keys=True, ensure_ascii=False)
        f.write("\n")
    states = {"removal_refs": removal_ref_cases(), "revoke_pending": revoke_pending_cases()}
    with open(OUT_LOCAL_STATES, "w", encoding="utf-8") as f:
        json.dump(states, f, indent=1, sort_keys=True, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
