#!/usr/bin/env python3
"""Fixed vectors for the relay WebSocket control objects and the partial-download file names.

Written from the message rules alone, without the client's code, so that the client's builders
and the devservice's relay broker can both be checked against the same bytes. Each builder
vector holds its inputs and the exact compact text a conforming client sends (keys in sorted
order, no spaces, UTF-8). Run from the repository root:

    python3 tools/relay_control_vectors/generate.py

and commit tests/lib/desktop_client/relay/relay_control_vectors.json.
"""

import base64
import hashlib
import json
import os
import sys

OUT = os.path.join("tests", "lib", "desktop_client", "relay", "relay_control_vectors.json")

KINDS = {0: "browser", 1: "desktop", 2: "mobile"}
ENCRYPTION_SIZE_OFFSET = 28


def compact(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def b64url(hex_text):
    return base64.urlsafe_b64encode(bytes.fromhex(hex_text)).decode("ascii").rstrip("=")


def display_name(path):
    name = path.replace("\\", "/").split("/")[-1]
    return name if name else "Selected file"


def upload(action, a):
    o = a["options"]
    f = a["file"]
    obj = {
        "action": action,
        "role": "upload",
        "file_size": f["size"],
        "durable_restart_resume": o["durable_restart_resume"],
        "client_kind": KINDS.get(o["client_kind"], ""),
    }
    if not o["bundle_id"]:
        obj["file_name"] = display_name(f["display_name"] or f["local_path"])
    if o["using_client_encryption"]:
        obj["using_client_encryption"] = True
        obj["encryption_size_offset"] = ENCRYPTION_SIZE_OFFSET
        if o["encryption_profile"]:
            for key in ("encryption_profile", "encryption_attempt_id",
                        "encrypted_next_frame_index", "staking_point", "checkpoint_tag"):
                obj[key] = o[key]
    if a["fp_auth_code"]:
        obj["fp_auth_code"] = a["fp_auth_code"]
    if a["fp_reservation_id"].strip():
        obj["fp_reservation_id"] = a["fp_reservation_id"].strip()
    if a["relay_session_token"]:
        obj["relay_session_token"] = a["relay_session_token"]
    if a["transfer_id"]:
        obj["transfer_id"] = a["transfer_id"]
    if o["bundle_id"]:
        obj["bundle_id"] = o["bundle_id"]
        obj["bundle_child_id"] = o["bundle_child_id"]
        obj["transfer_id"] = o["bundle_child_id"]
        obj["bundle_uploader_grant"] = b64url(o["bundle_uploader_grant_hex"])
    return obj


def download_bundle(obj, o, with_cursor=True):
    if not o["bundle_id"]:
        return
    obj["bundle_id"] = o["bundle_id"]
    obj["bundle_child_id"] = o["bundle_child_id"]
    obj["bundle_receiver_capability"] = b64url(o["bundle_receiver_capability_hex"])
    if with_cursor:
        obj["transfer_id"] = o["bundle_child_id"]
        for key in ("encryption_profile", "encryption_attempt_id",
                    "encrypted_next_frame_index", "staking_point", "checkpoint_tag"):
            obj[key] = o[key]


def download_common(action, o):
    return {
        "action": action,
        "role": "download",
        "client_kind": KINDS.get(o["client_kind"], ""),
        "durable_restart_resume": o["durable_restart_resume"],
    }


def download_init(a):
    o = a["options"]
    obj = download_common("init", o)
    obj["token"] = a["token"]
    if a["file_meta_only"]:
        obj["file_meta_only"] = True
    if a["use_router"]:
        obj["use_router"] = True
    download_bundle(obj, o)
    return obj


def download_ready(a):
    o = a["options"]
    obj = download_common("init", o)
    obj["token"] = a["token"]
    obj["download_ready"] = True
    download_bundle(obj, o)
    return obj


def cursor(a, target):
    target["staking_point"] = a["staking_point"]
    target["encrypted_staked_chunk_index"] = a["encrypted_staked_chunk_index"]
    if a["encryption_profile"]:
        for key in ("encryption_profile", "encryption_attempt_id",
                    "encrypted_next_frame_index", "checkpoint_tag"):
            target[key] = a[key]


def download_resume(a):
    o = a["options"]
    obj = download_common("resume", o)
    obj["transfer_id"] = a["transfer_id"]
    cursor(a, obj)
    download_bundle(obj, o, with_cursor=False)
    return obj


def staking_point(a):
    meta = {}
    cursor(a, meta)
    return {"vfws_set_resume_meta": meta}


BUILDERS = {
    "upload_init": lambda a: upload("init", a),
    "upload_resume": lambda a: upload("resume", a),
    "download_init": download_init,
    "download_ready": download_ready,
    "download_resume": download_resume,
    "download_eof": lambda a: {"action": "dl_EOF", "role": "download"},
    "staking_point": staking_point,
    "pong": lambda a: {"vfws_opt_code": "__vf_pong__"},
}


def upload_options(**over):
    o = {
        "using_client_encryption": False, "encryption_profile": "", "encryption_attempt_id": "",
        "encrypted_next_frame_index": 0, "staking_point": 0, "checkpoint_tag": "",
        "bundle_id": "", "bundle_child_id": "", "bundle_uploader_grant_hex": "",
        "client_kind": 1, "durable_restart_resume": True,
    }
    o.update(over)
    return o


def download_options(**over):
    o = {
        "bundle_id": "", "bundle_child_id": "", "bundle_receiver_capability_hex": "",
        "encryption_profile": "", "encryption_attempt_id": "", "encrypted_next_frame_index": 0,
        "staking_point": 0, "checkpoint_tag": "", "client_kind": 1,
        "durable_restart_resume": True,
    }
    o.update(over)
    return o


def upload_args(**over):
    a = {
        "file": {"local_path": "/home/u/Documents/report.pdf", "display_name": "", "size": 1048577},
        "relay_session_token": "", "transfer_id": "", "fp_auth_code": "",
        "fp_reservation_id": "", "options": upload_options(),
    }
    a.update(over)
    return a


GRANT = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
CAPABILITY = "fb" * 32
FULL_CURSOR = dict(encryption_profile="fixed-v1", encryption_attempt_id="att-7",
                   encrypted_next_frame_index=9007199254740993, staking_point=4194304,
                   checkpoint_tag="ck/+=")

CASES = [
    ("upload_init", "plain single file by path", upload_args()),
    ("upload_init", "display name wins and is reduced to a name",
     upload_args(file={"local_path": "/a/b.bin", "display_name": "C:\\Users\\u\\Résumé 1.txt",
                       "size": 0})),
    ("upload_init", "encrypted without profile", upload_args(
        options=upload_options(using_client_encryption=True))),
    ("upload_init", "encrypted with the full cursor", upload_args(
        relay_session_token="rst-1", transfer_id="t-1",
        options=upload_options(using_client_encryption=True, **FULL_CURSOR))),
    ("upload_init", "profile ignored without encryption", upload_args(
        options=upload_options(**FULL_CURSOR))),
    ("upload_init", "blank reservation omitted, auth code untrimmed", upload_args(
        fp_auth_code="  code 1 ", fp_reservation_id="  ")),
    ("upload_init", "reservation trimmed", upload_args(fp_reservation_id=" res-9 ")),
    ("upload_init", "bundle child replaces the transfer id and drops the name", upload_args(
        transfer_id="server-transfer", relay_session_token="rst-2",
        options=upload_options(bundle_id="b-1", bundle_child_id="c-1",
                               bundle_uploader_grant_hex=GRANT, client_kind=0,
                               durable_restart_resume=False))),
    ("upload_init", "unknown client kind", upload_args(
        file={"local_path": "", "display_name": "", "size": -1},
        options=upload_options(client_kind=7))),
    ("upload_resume", "resume equals init but for the action", upload_args(
        relay_session_token="rst-1", transfer_id="t-1", fp_auth_code="fp",
        options=upload_options(using_client_encryption=True, **FULL_CURSOR))),
    ("download_init", "outside a bundle the cursor never travels", {
        "token": "tok-1", "file_meta_only": False, "use_router": False,
        "options": download_options(bundle_receiver_capability_hex=CAPABILITY, **FULL_CURSOR)}),
    ("download_init", "metadata only through the router", {
        "token": "tok-2", "file_meta_only": True, "use_router": True,
        "options": download_options(client_kind=2, durable_restart_resume=False)}),
    ("download_init", "bundle child with empty cursor values", {
        "token": "tok-3", "file_meta_only": False, "use_router": False,
        "options": download_options(bundle_id="b-2", bundle_child_id="c-2",
                                    bundle_receiver_capability_hex=CAPABILITY)}),
    ("download_ready", "ready outside a bundle", {
        "token": "tok-4", "options": download_options()}),
    ("download_ready", "ready for a bundle child", {
        "token": "tok-5", "options": download_options(
            bundle_id="b-3", bundle_child_id="c-3", bundle_receiver_capability_hex=CAPABILITY,
            **FULL_CURSOR)}),
    ("download_resume", "without profile the options' cursor is ignored", {
        "transfer_id": "t-9", "staking_point": 10, "encrypted_staked_chunk_index": 1,
        "encryption_profile": "", "encryption_attempt_id": "x", "encrypted_next_frame_index": 5,
        "checkpoint_tag": "y", "options": download_options(**FULL_CURSOR)}),
    ("download_resume", "bundle child with its own cursor", {
        "transfer_id": "t-10", "staking_point": -1, "encrypted_staked_chunk_index": 3,
        "encryption_profile": "fixed-v1", "encryption_attempt_id": "att-1",
        "encrypted_next_frame_index": 4, "checkpoint_tag": "tag",
        "options": download_options(bundle_id="b-4", bundle_child_id="c-4",
                                    bundle_receiver_capability_hex=CAPABILITY, **FULL_CURSOR)}),
    ("download_eof", "end of download", {}),
    ("staking_point", "plain resume point", {
        "staking_point": 8388608, "encrypted_staked_chunk_index": 0, "encryption_profile": "",
        "encryption_attempt_id": "ignored", "encrypted_next_frame_index": 7,
        "checkpoint_tag": "ignored"}),
    ("staking_point", "encrypted resume point", {
        "staking_point": 9223372036854775807, "encrypted_staked_chunk_index": 2,
        "encryption_profile": "fixed-v1", "encryption_attempt_id": "att-2",
        "encrypted_next_frame_index": 3, "checkpoint_tag": "c\"t"}),
    ("pong", "pong", {}),
]

PARTIAL_CASES = [
    ("/tmp/out/a.bin", "queue-1", ""),
    ("/tmp/out/a.bin", "queue-2", ""),
    ("  /tmp/out/a.bin ", " queue-1 ", ""),
    ("/tmp/out/a.bin", "queue-1", "/tmp/partials"),
    ("/tmp/out/Résumé.pdf", "server-transfer-9", ""),
    ("/tmp/out/", "queue-3", ""),
]


def partial_path(destination, key, directory):
    d = destination.strip()
    if not d:
        return ""
    # An absolute destination is hashed as written (a trailing slash included).
    absolute = d if d.startswith("/") else os.path.join(os.getcwd(), d)
    tag = hashlib.sha256(key.strip().encode() + b"\n" + absolute.encode()).hexdigest()[:16]
    name = "" if d.endswith("/") else d.rsplit("/", 1)[-1]
    name = name or "download"
    folder = directory.strip()
    if folder:
        return folder.rstrip("/") + "/%s.vfrelay-%s.part" % (name, tag)
    parent = absolute.rstrip("/") if d.endswith("/") else absolute.rsplit("/", 1)[0]
    return (parent or "") + "/.%s.vfrelay-%s.part" % (name, tag)


def main():
    vectors = {
        "builders": [
            {"builder": b, "name": n, "args": a, "expected": compact(BUILDERS[b](a))}
            for b, n, a in CASES
        ],
        "partial_paths": [
            {"destination": d, "key": k, "directory": r, "expected": partial_path(d, k, r)}
            for d, k, r in PARTIAL_CASES
        ],
    }
    with open(OUT, "w", encoding="utf-8") as out:
        json.dump(vectors, out, indent=1, ensure_ascii=False)
        out.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
