#!/usr/bin/env python3
"""Fixed vectors for the "cloud" object of a cloud-backed relay queue record and for the cloud
links the agent builds from a transfer's credentials.

Written from the payload and link rules alone with Python's standard library, without the
client's code. Each payload case holds the payload as stored, the side that reads it, whether
loopback http is allowed, and either the refusal text or the payload the writer must produce
from what was read (compact, sorted keys). A second file holds sealed recipient local states
with a staged rebind and the references their removal hands over or its refs read back, with a
clean-up intent beside its release token, the revocation marker of send parents and sender
drafts marked for revocation; the XChaCha20-Poly1305 and base64url helpers come from tools/relay_link_vectors,
which computes them independently. Run from the repository root:

    python3 tools/cloud_payload_vectors/generate.py

and commit tests/desktop_agent/cloud/cloud_payload_vectors.json and cloud_local_state_vectors.json.
"""

import base64
import copy
import json
import os
import re
import importlib.util
import sys
import unicodedata
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "relay_link_vectors"))
import generate as links  # noqa: E402


def _load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# Descriptor sealing and the recipient capability, as the cloud protocol vectors compute them.
protocol = _load("cloud_protocol_vectors",
                 os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cloud_protocol_vectors", "generate.py"))

OUT = os.path.join("tests", "desktop_agent", "cloud", "cloud_payload_vectors.json")
OUT_LOCAL_STATES = os.path.join("tests", "desktop_agent", "cloud", "cloud_local_state_vectors.json")
OUT_SEEDS = os.path.join("fuzz", "seeds", "cloud_parent_draft_fuzzer")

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


# ---------------------------------------------------------------------------------------------
# Sender parent drafts and recipient parents: the admission and the preview rebuilt from them.

DRAFT_ID = "5a1f0c2e-7b3d-4c8e-9a6f-2e4d6b8a0c13"
DRAFT_FILES = ["6b2e1d3f-8c4a-4d9f-8b7a-3f5e7c9b1d24", "7c3f2e4a-9d5b-4eaf-9c8b-4a6f8dac2e35"]
DRAFT_DIRS = ["8d4a3f5b-ae6c-4fb0-ad9c-5b7a9ebd3f46", "9e5b4a6c-bf7d-40c1-be0d-6c8baf0e4a57"]
DRAFT_OWNER = "account-7"
DRAFT_KEY = bytes(range(130, 162))
DRAFT_JOB_KEY = bytes(range(7, 39))
DRAFT_LOCATOR = links.b64url(bytes(range(200, 216)))
DRAFT_INVALID = "Cloud transfer draft is invalid or belongs to another account."
DRAFT_ENCRYPTION = "Cloud transfer draft encryption is invalid."
DRAFT_CONCURRENCY = "Cloud transfer concurrency is invalid."
DRAFT_ORIGIN = "Cloud transfer draft origin is invalid."
DRAFT_SOURCE = "A cloud transfer source changed or is missing."
DRAFT_IDENTITY = "Cloud transfer draft file identity changed."
PREVIEW_DRAFT = "Cloud download draft is invalid."
PREVIEW_CONCURRENCY = "Cloud download concurrency is invalid."
PREVIEW_CREDENTIALS = "Cloud download credentials are invalid."
ADMISSION_MODES = ("free", "dero_zaru", "free_fallback", "trial_included", "subscription_metered",
                   "subscription_included")


def child_state(ordinal, child_id, size):
    return {"attempt_id": "", "bytes_transferred": "0", "checkpoint_tag": "", "child_id": child_id,
            "encrypted_next_frame_index": "0", "encrypted_staked_chunk_index": "0", "ordinal": ordinal,
            "profile_tag": "", "size": str(size), "state": "queued", "transfer_url": ""}


def safe_state(bundle_id, direction, version, streams, sizes_by_id):
    children = [child_state(i, cid, size) for i, (cid, size) in enumerate(sizes_by_id)]
    return {"bundle_id": bundle_id, "children": children, "direction": direction,
            "max_concurrent_relay_streams": streams, "schema_version": version, "state": "queued",
            "total_size": str(sum(size for _, size in sizes_by_id)), "workspace_id": "private"}


def sealed_descriptor(descriptor, job_key, locator, nonce):
    return links.b64url(protocol.seal_document(protocol.LABELS["descriptor_key"], protocol.LABELS["descriptor_aad"],
                                               descriptor, job_key, locator, nonce))


def stream_limit(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    if value != int(value) or value < 1 or value > 10:
        return None
    return int(value)


def concurrency_policy(streams, mode):
    limit = stream_limit(streams)
    if limit is None or not isinstance(mode, str) or mode not in ADMISSION_MODES:
        return None
    return limit


SENDER_SHAPES = {
    "files": {
        "version": 1, "frames_per_segment": 32, "directories": None,
        "files": [{"id": DRAFT_FILES[0], "name": "Cafe\u0301 notes.txt", "size": 5, "parent_id": None},
                  {"id": DRAFT_FILES[1], "name": "big \u2603.bin", "size": 33554433, "parent_id": None}]},
    "folder": {
        "version": 2, "frames_per_segment": 8,
        "directories": [{"directory_id": DRAFT_DIRS[0], "parent_id": "", "name": "Photos"},
                        {"directory_id": DRAFT_DIRS[1], "parent_id": DRAFT_DIRS[0], "name": "Empty one"}],
        "files": [{"id": DRAFT_FILES[0], "name": "a b.jpg", "size": 1048576, "parent_id": DRAFT_DIRS[0]},
                  {"id": DRAFT_FILES[1], "name": "empty", "size": 0, "parent_id": ""}]},
    "empty folder": {
        "version": 2, "frames_per_segment": 1,
        "directories": [{"directory_id": DRAFT_DIRS[0], "parent_id": "", "name": "Nothing"}], "files": []},
}


def sender_descriptor(shape):
    version = shape["version"]
    files = []
    for f in shape["files"]:
        entry = {"file_id": f["id"], "size": str(f["size"]),
                 # Version 1 names travel composed; version 2 names as the folder gave them.
                 "name": unicodedata.normalize("NFC", f["name"]) if version == 1 else f["name"]}
        if version == 2:
            entry["parent_id"] = f["parent_id"]
        files.append(entry)
    d = {"files": files, "frames_per_segment": shape["frames_per_segment"], "generation": 1,
         "transfer_id": DRAFT_ID, "transport": "cloud_backed", "version": version}
    if version == 2:
        d["directories"] = shape["directories"]
    return d


def sender_parts(shape):
    sources, entries = [], []
    for i, f in enumerate(shape["files"]):
        identity = compact({"device": 41, "inode": 100 + i})
        sources.append({"display_name": f["name"], "last_modified_ms": 1700000000000 + i,
                        "local_path": "/home/user/out/" + f["name"], "size": f["size"],
                        "source_id": "source-%d" % i, "source_identity_json": identity})
        entries.append({"file_id": f["id"], "source_identity": identity})
    local = {
        "owner_identity": DRAFT_OWNER, "job_key": links.b64url(DRAFT_JOB_KEY), "locator": DRAFT_LOCATOR,
        "cloud_create_body": {"encrypted_descriptor": sealed_descriptor(
            sender_descriptor(shape), DRAFT_JOB_KEY, DRAFT_LOCATOR, b"\x51" * 24),
            "retention_seconds": 604800, "upload_processing_mode": "confirmed"},
        "sources": sources, "files": entries, "max_concurrent_relay_streams": 3, "relay_admission_mode": "free"}
    payload = {"bundle": True, "cloud_parent_draft": True, "cloud_admitted": True,
               "cloud_api_origin": "https://cloud.example.test", "cloud_edge_origin": "https://edge.example.test:8443",
               "bundle_safe_state": safe_state(DRAFT_ID, "send", shape["version"], 3,
                                               [(f["id"], f["size"]) for f in shape["files"]])}
    return payload, local


def sender_admission(payload, local, owner, key, bundle_id, shape):
    """The admission the draft stands for, or the refusal, written from the draft rules alone."""
    state = payload["bundle_safe_state"]
    opens = key == DRAFT_KEY and bundle_id == DRAFT_ID
    if (not opens or payload.get("cloud_parent_draft") is not True or state["direction"] != "send"
            or local.get("owner_identity") != owner):
        return DRAFT_INVALID, None
    job_key = links.strict_decode(local["job_key"])
    descriptor = local.get("_descriptor")  # what the sealed text holds, if it opens
    children = len(state["children"])
    if (descriptor is None or job_key is None or len(job_key) != 32 or descriptor["transfer_id"] != DRAFT_ID
            or descriptor["version"] != state["schema_version"] or len(local["sources"]) != children
            or len(local["files"]) != children):
        return DRAFT_ENCRYPTION, None
    streams = local.get("max_concurrent_relay_streams")
    if payload.get("cloud_admitted") is True:
        limit = concurrency_policy(streams, local.get("relay_admission_mode"))
        if limit is None or limit != state["max_concurrent_relay_streams"]:
            return DRAFT_CONCURRENCY, None
    if not payload.get("cloud_api_origin"):
        return DRAFT_ORIGIN, None
    files = []
    for i, child in enumerate(state["children"]):
        source, entry, described = local["sources"][i], local["files"][i], descriptor["files"][i]
        if (entry["file_id"] != child["child_id"] or child["size"] != str(source["size"])
                or entry["source_identity"] != source["source_identity_json"]):
            return DRAFT_SOURCE, None
        expected = source["display_name"] if descriptor["version"] == 2 else unicodedata.normalize(
            "NFC", source["display_name"])
        if (described["file_id"] != child["child_id"] or described["name"] != expected
                or described["size"] != str(source["size"])):
            return DRAFT_IDENTITY, None
        files.append({"file_id": child["child_id"], "name": source["display_name"], "path": source["local_path"],
                      "source_identity": source["source_identity_json"], "size": str(source["size"]),
                      "ordinal": i, "parent_id": described.get("parent_id", "")})
    return None, {
        "owner_identity": owner, "transfer_id": DRAFT_ID, "locator": local["locator"], "job_key": job_key.hex(),
        "frames_per_segment": descriptor["frames_per_segment"], "version": descriptor["version"],
        "api_origin": payload["cloud_api_origin"], "edge_origin": payload["cloud_edge_origin"],
        "directories": descriptor.get("directories", []),
        "max_concurrent_relay_streams": stream_limit(streams) or 0,
        "relay_admission_mode": local.get("relay_admission_mode", ""),
        "create_body": local["cloud_create_body"], "files": files}


def sender_draft_cases():
    def edit_local(change):
        def apply(payload, local):
            change(local)
        return apply

    def edit_payload(change):
        def apply(payload, local):
            change(payload)
        return apply

    def reseal(shape_edit, job_key=DRAFT_JOB_KEY, locator=DRAFT_LOCATOR):
        def apply(payload, local):
            d = sender_descriptor(SENDER_SHAPES["files"])
            shape_edit(d)
            local["cloud_create_body"]["encrypted_descriptor"] = sealed_descriptor(d, job_key, locator, b"\x52" * 24)
            local["_descriptor"] = d if (job_key, locator) == (DRAFT_JOB_KEY, DRAFT_LOCATOR) else None
        return apply

    def first_source(key, value):
        return edit_local(lambda l: l["sources"][0].__setitem__(key, value))

    cases = [
        ("files", "files", None, DRAFT_OWNER, DRAFT_KEY, DRAFT_ID),
        ("folder", "folder", None, DRAFT_OWNER, DRAFT_KEY, DRAFT_ID),
        ("empty folder", "empty folder", None, DRAFT_OWNER, DRAFT_KEY, DRAFT_ID),
        ("sealed under another key", "files", None, DRAFT_OWNER, bytes(range(131, 163)), DRAFT_ID),
        ("sealed for another bundle", "files", None, DRAFT_OWNER, DRAFT_KEY, DRAFT_FILES[0]),
        ("another account", "files", None, "account-8", DRAFT_KEY, DRAFT_ID),
        ("no draft marker", "files", edit_payload(lambda p: p.pop("cloud_parent_draft")), DRAFT_OWNER, DRAFT_KEY,
         DRAFT_ID),
        ("descriptor under another job key", "files", reseal(lambda d: None, job_key=bytes(32)), DRAFT_OWNER,
         DRAFT_KEY, DRAFT_ID),
        ("descriptor bound to another locator", "files", reseal(lambda d: None, locator=links.b64url(bytes(16))),
         DRAFT_OWNER, DRAFT_KEY, DRAFT_ID),
        ("descriptor of another transfer", "files", reseal(lambda d: d.__setitem__("transfer_id", DRAFT_FILES[1])),
         DRAFT_OWNER, DRAFT_KEY, DRAFT_ID),
        ("job key of 31 bytes", "files", edit_local(lambda l: l.__setitem__("job_key", links.b64url(bytes(31)))),
         DRAFT_OWNER, DRAFT_KEY, DRAFT_ID),
        ("one source missing", "files", edit_local(lambda l: l["sources"].pop()), DRAFT_OWNER, DRAFT_KEY, DRAFT_ID),
        ("streams 2.5", "files", edit_local(lambda l: l.__setitem__("max_concurrent_relay_streams", 2.5)),
         DRAFT_OWNER, DRAFT_KEY, DRAFT_ID),
        ("streams unlike the safe state", "files",
         edit_local(lambda l: l.__setitem__("max_concurrent_relay_streams", 4)), DRAFT_OWNER, DRAFT_KEY, DRAFT_ID),
        ("unknown admission mode", "files", edit_local(lambda l: l.__setitem__("relay_admission_mode", "Free")),
         DRAFT_OWNER, DRAFT_KEY, DRAFT_ID),
        ("never admitted, no policy", "files", lambda p, l: (p.pop("cloud_admitted"),
                                                            l.pop("max_concurrent_relay_streams"),
                                                            l.pop("relay_admission_mode"),
                                                            p["bundle_safe_state"].__setitem__(
                                                                "max_concurrent_relay_streams", 1)),
         DRAFT_OWNER, DRAFT_KEY, DRAFT_ID),
        ("blank api origin", "files", edit_payload(lambda p: p.__setitem__("cloud_api_origin", "")), DRAFT_OWNER,
         DRAFT_KEY, DRAFT_ID),
        ("source identity differs", "files", first_source("source_identity_json", "{}"), DRAFT_OWNER, DRAFT_KEY,
         DRAFT_ID),
        ("source size differs", "files", first_source("size", 6), DRAFT_OWNER, DRAFT_KEY, DRAFT_ID),
        ("name differs from the descriptor", "files", first_source("display_name", "other.txt"), DRAFT_OWNER,
         DRAFT_KEY, DRAFT_ID),
        ("composed name in a version 1 source", "files", first_source("display_name", "Caf\u00e9 notes.txt"),
         DRAFT_OWNER, DRAFT_KEY, DRAFT_ID),
    ]
    out = []
    for n, (name, shape_name, change, owner, key, bundle_id) in enumerate(cases):
        shape = SENDER_SHAPES[shape_name]
        payload, local = sender_parts(shape)
        local["_descriptor"] = sender_descriptor(shape)
        if change:
            change(payload, local)
        error, admission = sender_admission(payload, local, owner, key, bundle_id, shape)
        local.pop("_descriptor")
        payload["bundle_local_state_ciphertext"] = sealed_local_state(key, bundle_id, "send", local,
                                                                      bytes([0x60 + n]) * 24)
        case = {"name": name, "payload_json": compact(payload), "transfer_id": DRAFT_ID, "owner": owner,
                "key_text": links.b64url(DRAFT_KEY)}
        if admission is None:
            case["error"] = error
        else:
            case["admission"] = admission
        out.append(case)
    return out


RECIPIENT_SHAPES = {
    "files": {"version": 1, "frames_per_segment": 4, "directories": None,
              "files": [{"id": DRAFT_FILES[0], "name": "report.pdf", "size": 1048577, "parent_id": None}]},
    "folder": SENDER_SHAPES["folder"],
}


def recipient_parts(shape):
    descriptor = sender_descriptor(shape)
    local = {"locator": DRAFT_LOCATOR, "password": "correct horse", "job_key": links.b64url(DRAFT_JOB_KEY),
             "link_version": shape["version"], "descriptor": descriptor, "max_concurrent_relay_streams": 4,
             "api_origin": "https://cloud.example.test", "edge_origin": "https://edge.example.test:8443",
             "staging_path": "/home/user/in/.vorlenfile-cloud-" + DRAFT_ID, "staging_directory_identity": "{}"}
    payload = {"bundle": True, "cloud_recipient_parent": True, "cloud_receive_release_supported": True,
               "bundle_safe_state": safe_state(DRAFT_ID, "receive", shape["version"], 4,
                                               [(f["id"], f["size"]) for f in shape["files"]])}
    return payload, local


def recipient_cases():
    def set_local(key, value):
        return lambda p, l: l.__setitem__(key, value)

    def hostile_name(p, l):
        l["descriptor"]["files"][0]["name"] = "../x"

    cases = [
        ("files", "files", None, DRAFT_KEY, DRAFT_ID, None),
        ("folder", "folder", None, DRAFT_KEY, DRAFT_ID, None),
        ("no link version reads the safe state's", "folder", lambda p, l: l.pop("link_version"), DRAFT_KEY, DRAFT_ID,
         None),
        ("sealed under another key", "files", None, bytes(range(131, 163)), DRAFT_ID, PREVIEW_DRAFT),
        ("sealed as a send", "files", lambda p, l: p.__setitem__("_seal_direction", "send"), DRAFT_KEY, DRAFT_ID,
         PREVIEW_DRAFT),
        ("no recipient marker", "files", lambda p, l: p.pop("cloud_recipient_parent"), DRAFT_KEY, DRAFT_ID,
         PREVIEW_DRAFT),
        ("streams as text", "files", set_local("max_concurrent_relay_streams", "4"), DRAFT_KEY, DRAFT_ID,
         PREVIEW_CONCURRENCY),
        ("streams 4.5", "files", set_local("max_concurrent_relay_streams", 4.5), DRAFT_KEY, DRAFT_ID,
         PREVIEW_CONCURRENCY),
        ("streams unlike the safe state", "files", set_local("max_concurrent_relay_streams", 3), DRAFT_KEY, DRAFT_ID,
         PREVIEW_CONCURRENCY),
        ("link version unlike the descriptor", "folder", set_local("link_version", 1), DRAFT_KEY, DRAFT_ID,
         PREVIEW_CREDENTIALS),
        ("files descriptor in a folder parent", "folder",
         set_local("descriptor", sender_descriptor(RECIPIENT_SHAPES["files"])), DRAFT_KEY, DRAFT_ID,
         PREVIEW_CREDENTIALS),
        ("job key of 31 bytes", "files", set_local("job_key", links.b64url(bytes(31))), DRAFT_KEY, DRAFT_ID,
         PREVIEW_CREDENTIALS),
        ("job key not base64url", "files", set_local("job_key", "+" + links.b64url(DRAFT_JOB_KEY)[1:]), DRAFT_KEY,
         DRAFT_ID, PREVIEW_CREDENTIALS),
        ("empty locator", "files", set_local("locator", ""), DRAFT_KEY, DRAFT_ID, PREVIEW_CREDENTIALS),
        ("descriptor with a hostile name", "files", hostile_name, DRAFT_KEY, DRAFT_ID, PREVIEW_CREDENTIALS),
        ("edge origin without a host", "files", set_local("edge_origin", "https://"), DRAFT_KEY, DRAFT_ID,
         PREVIEW_CREDENTIALS),
    ]
    out = []
    for n, (name, shape_name, change, key, bundle_id, error) in enumerate(cases):
        payload, local = recipient_parts(RECIPIENT_SHAPES[shape_name])
        if change:
            change(payload, local)
        direction = payload.pop("_seal_direction", "receive")
        payload["bundle_local_state_ciphertext"] = sealed_local_state(key, bundle_id, direction, local,
                                                                      bytes([0x80 + n]) * 24)
        case = {"name": name, "payload_json": compact(payload), "transfer_id": DRAFT_ID,
                "key_text": links.b64url(DRAFT_KEY)}
        if error:
            case["error"] = error
        else:
            case["preview"] = {
                "transfer_id": DRAFT_ID, "locator": local["locator"], "password": local["password"],
                "job_key": DRAFT_JOB_KEY.hex(),
                "recipient_capability": protocol.recipient_capability(DRAFT_JOB_KEY, DRAFT_ID).hex(),
                "descriptor": local["descriptor"], "max_concurrent_relay_streams": local["max_concurrent_relay_streams"],
                "api_origin": local["api_origin"], "edge_origin": local["edge_origin"]}
        out.append(case)
    return out


RELEASE_TOKEN = links.b64url(bytes(range(40, 72)))
RECIPIENT_REF = "vf_relay_cloud_receive:" + DRAFT_ID
REBIND_REFS = ["cloud-context:receive-rebind:1f0e2d3c-4b5a-4968-8776-a5b4c3d2e1f0",
               "cloud-context:receive-rebind:2e1f0d3c-5b4a-4a69-9877-b6c5d4e3f2a1"]


def sealed_recipient(payload, local, key, n):
    payload = dict(payload)
    payload["bundle_local_state_ciphertext"] = sealed_local_state(key, DRAFT_ID, "receive", local,
                                                                  bytes([0xa0 + n]) * 24)
    return payload


def cleanup_intent_cases():
    """A cancelled download's clean-up intent beside the token of the session it still frees.

    The clean-up acts only on an intent of this parent: its own secret reference and transfer.
    Done, the intent and "cloud_cleanup_pending" go and every other key stays, the release token
    and its pending flag included; any other intent (or none) leaves the row as it is."""
    payload, local = recipient_parts(RECIPIENT_SHAPES["folder"])
    payload.update(cloud_cleanup_pending=True, cloud_receive_release_pending=True)
    local["cloud_receive_release_token"] = RELEASE_TOKEN
    intent = {"id": "6f1e2d3c-4b5a-4c69-8d7e-0f1a2b3c4d5e", "parent_ref": RECIPIENT_REF, "transfer_id": DRAFT_ID,
              "staging_path": local["staging_path"], "staging_identity": local["staging_directory_identity"],
              "files": [], "remove_staging_directory": False}
    cases = [
        ("intent of this parent", intent, True),
        ("intent of another parent_ref", dict(intent, parent_ref="vf_relay_cloud_receive:" + DRAFT_FILES[0]), False),
        ("intent of another transfer", dict(intent, transfer_id=DRAFT_FILES[0]), False),
        ("intent as text", "cleanup", False),
        ("no intent", None, False),
    ]
    out = []
    for n, (name, value, cleaned) in enumerate(cases):
        state = dict(local)
        if value is not None:
            state["cloud_cleanup_intent"] = value
        case = {"name": name, "payload_json": compact(sealed_recipient(payload, state, DRAFT_KEY, n)),
                "secret_ref": RECIPIENT_REF, "transfer_id": DRAFT_ID, "key_text": links.b64url(DRAFT_KEY),
                "cleaned": cleaned, "release_token": RELEASE_TOKEN}
        if cleaned:
            after_payload = {k: v for k, v in payload.items() if k != "cloud_cleanup_pending"}
            case["after_payload_keys"] = sorted(list(after_payload.keys()) + ["bundle_local_state_ciphertext"])
            case["after_local_state"] = {k: v for k, v in state.items() if k != "cloud_cleanup_intent"}
        out.append(case)
    return out


def staged_rebind_cases():
    """A download parent's staged rebind as its recovery reads it back: the "refs" by file id
    with the session token, or no refs at all when any entry lacks its file id or ref or names a
    file twice; a state sealed under another key does not open."""
    payload, local = recipient_parts(RECIPIENT_SHAPES["folder"])
    a, b = DRAFT_FILES
    good = [{"file_id": a, "ref": REBIND_REFS[0]}, {"file_id": b, "ref": REBIND_REFS[1]}]
    cases = [
        ("two files", good, DRAFT_KEY, [[a, REBIND_REFS[0]], [b, REBIND_REFS[1]]]),
        ("a file id twice", [good[0], {"file_id": a, "ref": REBIND_REFS[1]}], DRAFT_KEY, []),
        ("a blank ref", [good[0], {"file_id": b, "ref": ""}], DRAFT_KEY, []),
        ("an entry without its file id", [{"ref": REBIND_REFS[0]}, good[1]], DRAFT_KEY, []),
        ("a bare text entry", [good[0], REBIND_REFS[1]], DRAFT_KEY, []),
        ("a file id as a number", [good[0], {"file_id": 7, "ref": REBIND_REFS[1]}], DRAFT_KEY, []),
        ("refs not a list", {"file_id": a, "ref": REBIND_REFS[0]}, DRAFT_KEY, []),
        ("sealed under another key", good, bytes(range(131, 163)), None),
    ]
    out = []
    for n, (name, refs, key, expected) in enumerate(cases):
        state = dict(local)
        state["cloud_recipient_rebind_pending"] = {
            "token": RELEASE_TOKEN, "api_origin": "https://cloud-us.example.test/",
            "edge_origin": "https://edge-us.example.test:8443/", "descriptor": local["descriptor"], "refs": refs}
        case = {"name": name, "payload_json": compact(sealed_recipient(payload, state, key, 0x10 + n)),
                "secret_ref": RECIPIENT_REF, "transfer_id": DRAFT_ID, "key_text": links.b64url(DRAFT_KEY),
                "opens": expected is not None}
        if expected is not None:
            case["refs"] = expected
            case["token"] = RELEASE_TOKEN
        out.append(case)
    return out


def revoke_draft_cases():
    """Sender drafts of cancelled sends marked for revocation: a clear keeps each of them while the
    mark is JSON true, and the revocation rebuilds its admission from the draft, so a damaged
    draft is refused with its text and never names a transfer to revoke."""
    wanted = {"files": True, "folder": True, "sealed under another key": True, "another account": True,
              "descriptor of another transfer": True}
    out = []
    for case in sender_draft_cases():
        if case["name"] not in wanted:
            continue
        for mark_name, mark in (("marked", True), ("marked as text", "true")):
            payload = json.loads(case["payload_json"])
            payload["cloud_revoke_pending"] = mark
            c = {k: v for k, v in case.items() if k not in ("admission", "payload_json")}
            c["name"] = case["name"] + ", " + mark_name
            c["payload_json"] = compact(payload)
            c["kept_on_clear"] = mark is True
            if "admission" in case:
                c["revokes_transfer_id"] = case["admission"]["transfer_id"]
            out.append(c)
    return out


def parent_seeds():
    """Fuzzer seeds: a local state's JSON, a NUL, then the payload it is sealed into."""
    seeds = []
    for shape in SENDER_SHAPES.values():
        payload, local = sender_parts(shape)
        seeds.append(compact(local) + "\0" + compact(payload))
    for shape in RECIPIENT_SHAPES.values():
        payload, local = recipient_parts(shape)
        seeds.append(compact(local) + "\0" + compact(payload))
    return seeds


def main():
    doc = {"payloads": payload_cases(), "links": link_cases()}
    with open(OUT, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=1, sort_keys=True, ensure_ascii=False)
        f.write("\n")
    states = {"removal_refs": removal_ref_cases(), "revoke_pending": revoke_pending_cases(),
              "sender_drafts": sender_draft_cases(), "recipient_parents": recipient_cases(),
              "cleanup_intents": cleanup_intent_cases(), "staged_rebinds": staged_rebind_cases(),
              "revoke_drafts": revoke_draft_cases()}
    with open(OUT_LOCAL_STATES, "w", encoding="utf-8") as f:
        json.dump(states, f, indent=1, sort_keys=True, ensure_ascii=False)
        f.write("\n")
    os.makedirs(OUT_SEEDS, exist_ok=True)
    for n, seed in enumerate(parent_seeds()):
        with open(os.path.join(OUT_SEEDS, "parent_%d.bin" % n), "wb") as f:
            f.write(seed.encode("utf-8"))


if __name__ == "__main__":
    main()
