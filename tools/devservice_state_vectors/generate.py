#!/usr/bin/env python3
"""Fixed vectors for the devservice's kept state (`--keep-state`, `state.json` in its data folder).

Written from the file's rules alone, without the service's code. The file is one JSON object:
"format" "vorlenfile-devservice-state", "version" 1 (version 2 adds a "relay" section; a version 1
file loads without it), and the sections "accounts" (accounts,
sessions by cookie, mailbox, e-mail tokens), "product" (entitlements, settings, file passes,
pending e-mail and second factors, region moves, deletions, releases), "teams", "vault" (key
material, quotas, vaults with their objects, revisions, blocks, share links and intakes, upload
sessions and uploads, the sequence counters) and "cloud" (settings, per-account options,
transfers with files, segments and receive sessions, token owners, pass attempts, and the
object store's objects and expectations). Every key is required, no other key is allowed,
bytes are standard base64, counts and times are whole numbers, block paths are "blocks/NAME"
under the data folder, and every record names only accounts, vaults, objects and transfers
the file holds. Run from the repository root:

    python3 tools/devservice_state_vectors/generate.py

and commit tests/tools/devservice/core/dev_service_state_vectors.json.
"""

import base64
import copy
import json
import os

OUT = os.path.join("tests", "tools", "devservice", "core", "dev_service_state_vectors.json")

GUID = "0b6c3a52-52f4-4f0e-9d55-7d1f3c2a9e10"
COOKIE = "kept-cookie-" + "c" * 32
VAULT = "5f0e2d1c-8a4b-4c3d-9e2f-1a2b3c4d5e6f"
ROOT = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"
FOLDER = "1f2e3d4c-5b6a-4798-8a7b-6c5d4e3f2a1b"
TRANSFER = "7d6c5b4a-3928-4716-9504-a3b2c1d0e9f8"
NOW = 1_800_000_000


def b64(data):
    return base64.b64encode(data).decode("ascii")


def envelope(generation, seed):
    return {"ciphertext_b64": b64(seed * 40), "nonce_b64": b64(b"n" * 12), "metadata_wrapped_key_b64": "",
            "metadata_key_version": 1, "metadata_generation": generation, "metadata_schema_version": 1,
            "metadata_aead_alg": 2, "metadata_key_source": 1, "metadata_wrap_algorithm": 0,
            "metadata_recipient_key_version": 0}


def vault_object(object_id, parent_id, seed):
    return {"id": object_id, "parent_id": parent_id, "folder": True, "envelope": envelope(1, seed),
            "name_lookup_token_b64": b64(seed * 32), "search_index": {}, "version": 1, "revisions": [],
            "seq": 1 if parent_id else 0, "created_at": NOW, "updated_at": NOW, "deleting_at": 0,
            "fully_deleted_at": 0, "vault_intake_upload": False, "encrypted_sender_note": {}}


def state():
    account = {"username": "kim", "email": "kim@example.test", "password": "kim-password",
               "home_vertical": "", "global_account_guid": GUID, "email_verified": True,
               "totp_secret": "", "recovery_codes": [], "last_totp_step": -1}
    session = {"cookie": COOKIE, "guid": GUID, "region": "EU", "persistent": True,
               "expires_at": 4_000_000_000, "rotated_at": NOW}
    vault = {
        "id": VAULT, "owner": GUID, "team_id": "", "display_name": "Kept vault",
        "metadata_privacy_mode": "encrypted_names_v1", "encrypted_names_enabled": True,
        "is_vault_intake": False, "keep_revision_count": 1, "versioning_enabled": True, "updated_at": NOW,
        "branding_enabled": False, "branding_display_name": "", "logo": "", "logo_content_type": "",
        "logo_token": "", "logo_updated_at": 0, "root_object_id": ROOT, "generation": 1, "created_at": NOW,
        "deleting_at": 0, "fully_deleted_at": 0, "root_dir_key_wrap_version": 1,
        "wrapped_root_dir_key_b64": b64(b"d" * 72), "vault_intake_public_key_b64": "",
        "wrapped_vault_intake_private_key_b64": "", "vault_intake_key_algorithm": 0,
        "intake_settings": {"settings": {}, "access_code_salt": "", "access_code_hash": ""},
        "intakes": [], "team_grants": [], "scope_grants": [], "revoked": [],
        "objects": [vault_object(ROOT, "", b"v"), vault_object(FOLDER, ROOT, b"f")],
        "tombstones": [], "activity": [], "share_links": [],
    }
    key_material = {"guid": GUID, "key_version": 1, "wrap_version": 1, "umk_wrap_algorithm": 1,
                    "access_key_algorithm": 2, "umk_salt_b64": b64(b"s" * 16), "wrapped_umk_b64": b64(b"u" * 72),
                    "wrapped_recovery_umk_b64": b64(b"r" * 72), "wrapped_access_private_key_b64": b64(b"p" * 104),
                    "access_public_key_b64": b64(b"k" * 32)}
    cloud_settings = {
        "max_concurrent_relay_streams": 4, "relay_admission_mode": "", "free_cap_bytes": 5 * 1024 ** 3,
        "subscription_active": True, "storage_quota_bytes": 50 * 1024 ** 3,
        "subscription_included_bytes": 200 * 1024 ** 3, "dero_zaru_attempt_limit": 3,
        "receive_session_limit": 16, "receive_session_lifetime": 86400, "revoke_answers_record": False,
        "get_answers_top_level": False, "upload_grant_lifetime": 900, "download_grant_lifetime": 300,
        "page_size": 128, "grant_edge_origin": True, "parallel_authorizations": False,
        "rotate_cookie_every": 0, "background_step_ms": 20, "accounting_pages": 0, "cursor_as_text": False,
    }
    transfer = {
        "id": TRANSFER, "owner": GUID, "workspace_id": "private_workspace", "friendly_name": "Kept transfer",
        "password_salt": "", "password_hash": "", "funding": 2, "upload_processing_mode": "confirmed_v1",
        "encrypted_descriptor": "", "locator_hash": "l" * 43, "recipient_capability_hash": "r" * 43,
        "frames_per_segment": 32,
        "files": [{"file_id": "f-1", "logical_bytes": 1000, "segment_count": 1, "cipher_bytes": 1028,
                   "segments": []}],
        "logical_bytes": 1000, "accounted_bytes": 1028, "retained_cipher_bytes": 0, "created_at": NOW,
        "expires_at": 4_000_000_000, "upload_completed_at": 0, "home": "EU", "moves": [],
        "storage_prefix": "objects/" + TRANSFER, "create_body_sha256": "0" * 64, "create_answer": {},
        "seal_body": None, "complete": False, "revoked": False, "revoked_before_seal": False,
        "forced_expired": False, "cleanup_state": 1, "auth_code": "", "dero_zaru_id": "", "sessions": [],
        "seeded": False, "seeded_upload_state": None, "seeded_delivery_state": None, "seeded_extra": {},
        "next_sequence": 1, "handoff_accepted": False, "handoff_refused": False, "forced_status": "",
        "accounting_pages_left": -1,
    }
    return {
        "format": "vorlenfile-devservice-state",
        "version": 1,
        "accounts": {"accounts": [account], "sessions": [session], "mailbox": [], "email_tokens": []},
        "product": {"entitlements": [], "settings": [], "file_passes": [], "pending_email": [],
                    "pending_totp": [], "moving_region": [], "deletion_requested": [], "releases": []},
        "teams": [],
        "vault": {"user_key_material": [key_material], "quota_bytes": [], "vaults": [vault],
                  "upload_sessions": [], "uploads": [], "share_link_seq": 0, "activity_seq": 0, "object_seq": 1},
        "cloud": {"settings": cloud_settings, "options": [], "transfers": [transfer], "token_owners": [],
                  "dero_zaru_attempts": [], "store": {"objects": [], "expectations": []}},
    }


def refused(name, edit, reason):
    doc = state()
    edit(doc)
    return {"name": name, "state": doc, "reason": reason}


def main():
    vectors = {
        "state": state(),
        "expect": {"cookie": COOKIE, "username": "kim", "password": "kim-password", "vault_id": VAULT,
                   "root_object_id": ROOT, "folder_id": FOLDER, "transfer_id": TRANSFER,
                   "friendly_name": "Kept transfer"},
        "refused": [
            refused("a newer version", lambda d: d.update(version=3), "version 3"),
            refused("a session of another account",
                    lambda d: d["accounts"]["sessions"][0].update(guid="someone-else"),
                    "names the unknown account someone-else"),
            refused("a block outside the blocks folder",
                    lambda d: d["vault"]["vaults"][0]["objects"][1]["revisions"].append({
                        "version": 1, "plain_byte_size": 1, "stored_byte_size": 1, "created_at": NOW,
                        "block_size_bytes": 33554432,
                        "blocks": [{"plain_byte_size": 1, "cipher_byte_size": 17, "blob_guid": "b",
                                    "path": "blocks/../../etc/passwd", "sha256": b64(b"\0" * 32), "completed": True}],
                        "wrapped_file_key_b64": "", "key_wrap_version": 1, "file_key_wrap_mode": "",
                        "vault_intake_key_algorithm": 0, "encrypted_file_format": {}, "finalize_body": {},
                        "ready": True}),
                    "is not in blocks/"),
            refused("bytes that are not base64",
                    lambda d: d["accounts"]["accounts"][0].update(totp_secret="not base64!"),
                    "totp_secret is not base64"),
            refused("a segment past its file's end",
                    lambda d: d["cloud"]["transfers"][0]["files"][0]["segments"].append({
                        "index": 5, "sha512": "", "state": "authorized", "sequence": 0, "ciphertext_bytes": 0,
                        "plaintext_bytes": 0, "etag": "", "authorizations": 1, "puts": 0, "confirmations": 0,
                        "uploaded_reports": 0, "grants": 0, "gets": 0, "put_refusals_412": 0,
                        "get_refusals_412": 0}),
                    "the segment index 5 is outside the file's 1"),
            refused("a token of no transfer",
                    lambda d: d["cloud"]["token_owners"].append({"token_hash": "h", "transfer_id": "gone"}),
                    "names the unknown transfer gone"),
        ],
    }
    with open(OUT, "w", encoding="utf-8") as f:
        json.dump(vectors, f, indent=1, sort_keys=True)
        f.write("\n")
    print("wrote " + OUT)


if __name__ == "__main__":
    main()
