#!/usr/bin/env python3
"""Writes the known-answer vectors of the vault name and search tokens and of the V1 manifest
authentication tag, computed with Python's standard library alone (hashlib, hmac,
unicodedata, re), an implementation independent of the client's Qt and OpenSSL code:

  <tests>/lib/desktop_client/vault/data/vault_search_token_vectors.json
      name lookup tokens, private search indexes and search queries;
  <tests>/lib/client_side_crypto/data/vault_manifest_vectors.json
      V1 manifest preimages and tags;
  <tests>/lib/desktop_client/vault/data/vault_mutation_request_vectors.json
      the stored forms of rename, move and delete requests: what the writers make of a table
      of records, and what the strict readers accept of a table of objects, with the fields
      they read;
  <tests>/lib/desktop_client/vault/data/vault_sync_snapshot_vectors.json
      sync snapshot replies, one accepted and one per rule broken, each with the verdict and
      the fields of a validator written here from the snapshot rules alone;
  <tests>/tools/devservice/vault/data/vault_share_locator_vectors.json
      share-link public locator hashes (label, one zero byte, the locator).
  <tests>/desktop_agent/vault/data/vault_share_link_vectors.json
      version-2 share links from fixed secrets: the locator hash, the two management wrap keys
      and the guest wrap key (HKDF-SHA-256), the locator, fragment secret and guest key wrapped
      with XChaCha20-Poly1305 under fixed nonces, and the share URL the owner rebuilds.
  <tests>/lib/native_relay/vault/data/vault_download_output_vectors.json
      the download file identity text, partial download names with the 255-byte cut, cleaned
      absolute paths with containment, the promoted-output identity comparison, and download
      layout digests (label, object id, totals and every block as big-endian 64-bit numbers),
      the saved finalize requests of an upload and of a Vault Intake upload (compact JSON,
      keys in code-point order, the session token never part of it), and the download
      checkpoint's descriptor text.

Usage: python3 tools/vault_vectors/generate.py [tests folder]   (default: the repository's)

The labels below are the system's fixed domain-separation constants: they are a stored and
wire format, so a vector that stops matching means stored data would stop matching too.
"""

import base64
import hashlib
import hmac
import json
import posixpath
import re
import struct
import sys
import unicodedata
from pathlib import Path

NAME_LOOKUP_KEY_INFO = b"vorlenfile.vault.name-lookup.v1"
SEARCH_KEY_INFO = b"vorlenfile.vault.search.v1"
NAME_TOKEN_DOMAIN = "vorlenfile.vault.nametoken"
SEARCH_TOKEN_DOMAIN = "vorlenfile.vault.searchtoken"
MANIFEST_PREIMAGE_LABEL = b"vorlenfile.vault.manifest.v1"
MANIFEST_AUTH_LABEL = b"vorlenfile.vault.manifest-auth.v1"
SHARE_LOCATOR_LABEL = b"vorlenfile.vault.share-loc.v2"
SHARE_MANAGE_LOCATOR_LABEL = b"vorlenfile.vault.share.manage-locator-wrap.v2"
SHARE_MANAGE_SECRET_LABEL = b"vorlenfile.vault.share.manage-secret-wrap.v2"
SHARE_GUEST_WRAP_LABEL = b"vorlenfile.vault.share.guestwrap"
DOWNLOAD_LAYOUT_LABEL = b"vorlenfile.vault.download-layout.1"

assert len(NAME_LOOKUP_KEY_INFO) == 31 and len(SEARCH_KEY_INFO) == 26
assert len(NAME_TOKEN_DOMAIN) == 26 and len(SEARCH_TOKEN_DOMAIN) == 28
assert len(MANIFEST_PREIMAGE_LABEL) == 28 and len(MANIFEST_AUTH_LABEL) == 33
assert len(SHARE_LOCATOR_LABEL) == 29
assert len(SHARE_MANAGE_LOCATOR_LABEL) == 45 and len(SHARE_MANAGE_SECRET_LABEL) == 44
assert len(SHARE_GUEST_WRAP_LABEL) == 32
assert len(DOWNLOAD_LAYOUT_LABEL) == 34

CHUNK_SIZE = 33554432
GCM_TAG_BYTES = 16


def derived(name, length):
    """Reproducible inputs: SHAKE256 of the input's own name (as the ML-KEM vectors do)."""
    return hashlib.shake_256(f"vorlenfile kat {name}".encode()).digest(length)


def hmac_sha256(key, message):
    return hmac.new(key, message, hashlib.sha256).digest()


def hkdf_sha256_32(input_key, info):
    """RFC 5869 with the default all-zero salt and one output block."""
    prk = hmac_sha256(bytes(32), input_key)
    return hmac_sha256(prk, info + b"\x01")


def b64(data):
    return base64.b64encode(data).decode("ascii")


# ---- name lookup and private search tokens ----

SEPARATOR_RUNS = re.compile(r"[\s._\-()\[\]{}\\/]+")
TRAILING_SEPARATORS = re.compile(r"[\s._\-()\[\]{}\\/]+$")
WHITESPACE_RUNS = re.compile(r"\s+")


def hmac_input(texts):
    """Each text's UTF-8 bytes, one zero byte between neighbours and none after the last."""
    return b"\x00".join(text.encode("utf-8") for text in texts)


def normalize(text):
    """Normalisation version 1."""
    text = unicodedata.normalize("NFKC", text).strip()
    text = SEPARATOR_RUNS.sub(" ", text)
    text = WHITESPACE_RUNS.sub(" ", text)
    return text.strip().lower()


def first_utf16_units(text, count):
    return text.encode("utf-16-le")[: 2 * count].decode("utf-16-le")


class Descriptors:
    def __init__(self):
        self.items = []

    def add(self, kind, value):
        value = value.strip()
        if value and (kind, value) not in self.items:
            self.items.append((kind, value))

    def tokens(self, root_key, scope):
        search_key = hkdf_sha256_32(root_key, SEARCH_KEY_INFO)
        return [
            b64(hmac_sha256(search_key,
                            hmac_input([SEARCH_TOKEN_DOMAIN, "1", "1", scope, kind, value])))
            for kind, value in self.items
        ]


def name_lookup_token(root_key, vault_id, parent_object_id, object_kind, name):
    key = hkdf_sha256_32(root_key, NAME_LOOKUP_KEY_INFO)
    return b64(hmac_sha256(key, hmac_input(
        [NAME_TOKEN_DOMAIN, vault_id, parent_object_id, object_kind, normalize(name)])))


def index_descriptors(name, extension):
    d = Descriptors()
    n = normalize(name)
    d.add("full", n)
    for part in [p for p in n.split(" ") if p]:
        d.add("tok", part)
        for k in range(3, min(12, len(part)) + 1):
            d.add("prefix", part[:k])
    e = extension.strip().lower()
    if not e:
        dot = name.rfind(".")
        if dot >= 1 and dot < len(name) - 1:
            e = name[dot + 1:].lower()
    d.add("ext", normalize(e).replace(" ", ""))
    if not d.items:
        d.add("raw", first_utf16_units(name, 64))
    return d


def query_descriptors(query):
    d = Descriptors()
    q = query.strip()
    if not q:
        return d
    parts = [p for p in normalize(q).split(" ") if p]
    if parts:
        ends_in_separator = TRAILING_SEPARATORS.search(query) is not None
        for part in parts[:-1]:
            d.add("tok", part)
        last = parts[-1]
        if ends_in_separator or len(last) < 3:
            d.add("tok", last)
        else:
            d.add("prefix", last[:12])
        dot = q.rfind(".")
        if " " not in q and dot >= 1 and dot < len(q) - 1:
            d.add("ext", normalize(q[dot + 1:]).replace(" ", ""))
    else:
        d.add("raw", first_utf16_units(q, 64))
    return d


VAULT_ID = "7d1e0c52-5a7b-4f0e-9a51-2b8c6d4e1f00"

NAME_LOOKUP_CASES = [
    (VAULT_ID, "f-1", "file", "Report 2024.pdf"),
    (VAULT_ID, "f-1", "folder", "Report 2024.pdf"),
    (VAULT_ID, "f-1", "file", "\uff32\uff25\uff30\uff2f\uff32\uff34\u3000\uff12\uff10\uff12\uff14"
                              "\uff0e\uff50\uff44\uff46"),
    (VAULT_ID, "f-2", "file", "  Quarterly__Report--(Final).PDF "),
    # Joined fields that only a separator tells apart.
    ("ab", "c", "file", "x"),
    ("a", "bc", "file", "x"),
    ("v", "", "file", "Re\u0301sume\u0301 \ufb01le.txt"),
    (VAULT_ID, "root", "folder", "\u5199\u771f 2024 \u590f"),
    (VAULT_ID, "root", "folder", ""),
]

INDEX_CASES = [
    ("scope-1", "Report 2024.pdf", ""),
    ("scope-1", "Quarterly_Financial-Statements (Final).xlsx", ""),
    ("scope-1", "notes.md", " TXT "),
    ("scope-1", "abcdefghijklmno abcdefghijklmno", ""),
    ("scope-1", "Re\u0301sume\u0301 M\u00fcller.docx", ""),
    ("scope-2", "\uff46\uff55\uff4c\uff4c\uff57\uff49\uff44\uff54\uff48"
                "\uff0e\uff54\uff58\uff54", ""),
    ("", ".bashrc", ""),
    ("scope-1", "---", ""),
    ("scope-1", "-" * 70, ""),
    ("scope-1", "", ""),
]

QUERY_CASES = [
    ("scope-1", "report"),
    ("scope-1", "report "),
    ("scope-1", "Report 2024.pdf"),
    ("scope-1", "report.pdf"),
    ("scope-1", "my report.pdf"),
    ("scope-1", "ab"),
    ("scope-1", "abcdefghijklmnop"),
    (" scope-1 ", "Quarterly_Financial-"),
    ("", "\u5199\u771f \u590f"),
    ("scope-1", "---"),
    ("scope-1", "   "),
]


def check_bmp(text):
    # Prefix lengths count characters; outside the BMP a UTF-16 count would differ.
    assert all(ord(c) < 0x10000 for c in text), text


def search_token_vectors():
    root_key = derived("vault root directory key", 32)
    name_lookup = []
    for vault_id, parent, kind, name in NAME_LOOKUP_CASES:
        name_lookup.append({
            "vault_id": vault_id,
            "parent_object_id": parent,
            "object_kind": kind,
            "name": name,
            "normalized_name": normalize(name),
            "token_b64": name_lookup_token(root_key, vault_id, parent, kind, name),
        })
    index = []
    for scope, name, extension in INDEX_CASES:
        check_bmp(name)
        d = index_descriptors(name, extension)
        index.append({
            "scope_object_id": scope,
            "name": name,
            "extension": extension,
            "descriptors": [[kind, value] for kind, value in d.items],
            "tokens_b64": d.tokens(root_key, scope),
        })
    queries = []
    for scope, query in QUERY_CASES:
        check_bmp(query)
        d = query_descriptors(query)
        queries.append({
            "scope_object_id": scope,
            "query": query,
            "descriptors": [[kind, value] for kind, value in d.items],
            "tokens_b64": d.tokens(root_key, scope.strip()),
        })
    # The whole-name query's tokens are among that name's index tokens.
    whole = set(index[0]["tokens_b64"])
    assert set(queries[2]["tokens_b64"]) <= whole
    return {
        "generator": "tools/vault_vectors/generate.py",
        "sources": ["Python hashlib, hmac, unicodedata (NFKC), re"],
        "root_dir_key": derived("vault root directory key", 32).hex(),
        "name_lookup": name_lookup,
        "index": index,
        "query": queries,
    }


# ---- V1 manifest authentication ----

def length_prefixed(text):
    return struct.pack(">H", len(text)) + text


def blocks_of(plain_size):
    blocks = []
    left = plain_size
    while True:
        plain = min(left, CHUNK_SIZE)
        blocks.append((len(blocks), plain, plain + GCM_TAG_BYTES))
        left -= plain
        if left == 0:
            return blocks


def manifest_preimage(object_id, plain_size, cipher_size, blocks):
    out = length_prefixed(MANIFEST_PREIMAGE_LABEL)
    out += length_prefixed(b"vorlenfile-vault")
    out += struct.pack(">I", 1)
    out += length_prefixed(b"AES-256-GCM")
    out += length_prefixed(b"fixed-zero32-be64-index-v1")
    out += object_id
    out += struct.pack(">QQQQ", plain_size, cipher_size, CHUNK_SIZE, len(blocks))
    for block in blocks:
        out += struct.pack(">QQQ", *block)
    assert len(out) == 141 + 24 * len(blocks)
    return out


def manifest_vectors():
    file_key = derived("vault file key", 32)
    object_id = derived("vault object id", 16)
    auth_key = hkdf_sha256_32(file_key, MANIFEST_AUTH_LABEL)
    cases = []
    for plain_size in [0, 1, CHUNK_SIZE - 1, CHUNK_SIZE, CHUNK_SIZE + 1, 3 * CHUNK_SIZE + 5]:
        blocks = blocks_of(plain_size)
        cipher_size = sum(block[2] for block in blocks)
        preimage = manifest_preimage(object_id, plain_size, cipher_size, blocks)
        case = {
            "plain_byte_size": plain_size,
            "cipher_byte_size": cipher_size,
            "blocks": [list(block) for block in blocks],
            "tag": hmac_sha256(auth_key, preimage).hex(),
        }
        if len(blocks) == 1:
            case["preimage"] = preimage.hex()
        cases.append(case)
    return {
        "generator": "tools/vault_vectors/generate.py",
        "sources": ["Python hashlib, hmac, struct"],
        "file_key": file_key.hex(),
        "object_id": object_id.hex(),
        "chunk_size": CHUNK_SIZE,
        "cases": cases,
    }


# ---- stored rename, move and delete requests ----

INT32_MIN, INT32_MAX = -(2 ** 31), 2 ** 31 - 1
DECIMAL = re.compile(r"[+-]?[0-9]+")


def qt_trimmed(text):
    return text.strip(" \t\n\r\v\f")


def as_string(value):
    """A JSON value converted to a string: only a string converts to itself."""
    return value if isinstance(value, str) else ""


def as_object(value):
    return value if isinstance(value, dict) else {}


def as_array(value):
    return value if isinstance(value, list) else []


def int_or(obj, key, fallback):
    """A whole number within 32 bits, or a trimmed base-10 string within 32 bits."""
    value = obj.get(key)
    if isinstance(value, bool) or value is None:
        return fallback
    if isinstance(value, (int, float)):
        if isinstance(value, float) and not value.is_integer():
            return fallback
        number = int(value)
        return number if INT32_MIN <= number <= INT32_MAX else fallback
    if isinstance(value, str):
        text = qt_trimmed(value)
        if DECIMAL.fullmatch(text):
            number = int(text)
            return number if INT32_MIN <= number <= INT32_MAX else fallback
    return fallback


def bool_of(obj, key):
    value = obj.get(key)
    return value if isinstance(value, bool) else False


def string_vector(array):
    return [qt_trimmed(as_string(v)) for v in array if qt_trimmed(as_string(v))]


def valid_generation(text):
    if not (1 <= len(text) <= 19) or text[0] == "0":
        return False
    if any(c not in "0123456789" for c in text):
        return False
    return len(text) < 19 or text <= "9223372036854775807"


ENVELOPE_DEFAULTS = {
    "metadata_key_version": 1, "metadata_generation": 1, "metadata_schema_version": 1,
    "metadata_aead_alg": 1, "metadata_key_source": 1, "metadata_wrap_algorithm": 0,
    "metadata_recipient_key_version": 0,
}


def envelope(seed):
    return {
        "ciphertext_b64": b64(derived(f"ciphertext {seed}", 40)),
        "nonce_b64": b64(derived(f"nonce {seed}", 24)),
        "metadata_wrapped_key_b64": "",
        "metadata_key_version": 1, "metadata_generation": seed + 1,
        "metadata_schema_version": 1, "metadata_aead_alg": 2, "metadata_key_source": 1,
        "metadata_wrap_algorithm": 0, "metadata_recipient_key_version": 0,
    }


def read_envelope(obj):
    """The lenient reader: strings unchanged, numbers by int_or with their defaults."""
    result = {k: as_string(obj.get(k)) for k in
              ("ciphertext_b64", "nonce_b64", "metadata_wrapped_key_b64")}
    for key, default in ENVELOPE_DEFAULTS.items():
        result[key] = int_or(obj, key, default)
    return result


def search_index(seed):
    return {"index_version": 1, "normalization_version": 1,
            "tokens_b64": [b64(derived(f"token {seed} {i}", 32)) for i in range(2)]}


def write_expectations(record, out):
    out["sync_mutation_protocol_version"] = record["sync_mutation_protocol_version"]
    out["expected_parent_object_id"] = record["expected_parent_object_id"]
    out["expected_object_version"] = record["expected_object_version"]
    out["expected_metadata_generation"] = record["expected_metadata_generation"]


def write_rename(r):
    out = {"object_id": r["object_id"], "encrypted_metadata": r["encrypted_metadata"],
           "name_lookup_token_b64": r["name_lookup_token_b64"],
           "name_lookup_token_version": r["name_lookup_token_version"],
           "search_index": r["search_index"]}
    if r["sync_mutation_protocol_version"] > 0:
        write_expectations(r, out)
        out["allow_unchanged_name_lookup_token"] = r["allow_unchanged_name_lookup_token"]
        out["authorization_generation"] = r["authorization_generation"]
    return out


def write_move(r):
    out = {"object_id": r["object_id"], "object_ids": list(r["object_ids"]),
           "parent_object_id": r["parent_object_id"],
           "metadata_updates": [
               {k: u[k] for k in ("object_id", "expected_metadata_generation", "encrypted_metadata",
                                  "name_lookup_token_b64", "name_lookup_token_version",
                                  "search_index")}
               for u in r["metadata_updates"]]}
    if r["sync_mutation_protocol_version"] > 0:
        write_expectations(r, out)
        out["authorization_generation"] = r["authorization_generation"]
    return out


def write_delete(r):
    out = {"object_id": r["object_id"], "object_ids": list(r["object_ids"]),
           "delete_now": r["delete_now"]}
    if r["sync_mutation_protocol_version"] > 0:
        write_expectations(r, out)
        out["authorization_generation"] = r["authorization_generation"]
        if r["expected_subtree"]:
            out["expected_subtree"] = [
                {k: p[k] for k in ("object_id", "expected_parent_object_id",
                                   "expected_object_version", "expected_metadata_generation",
                                   "expected_pending_delete")}
                for p in r["expected_subtree"]]
    return out


def read_expectations(obj, record):
    record["sync_mutation_protocol_version"] = int_or(obj, "sync_mutation_protocol_version", 0)
    record["expected_parent_object_id"] = qt_trimmed(as_string(obj.get("expected_parent_object_id")))
    record["expected_object_version"] = int_or(obj, "expected_object_version", 0)
    record["expected_metadata_generation"] = int_or(obj, "expected_metadata_generation", 0)
    record["authorization_generation"] = as_string(obj.get("authorization_generation"))


def expectations_hold(r):
    return (r["sync_mutation_protocol_version"] == 2
            and valid_generation(r["authorization_generation"])
            and r["expected_parent_object_id"] != "" and r["expected_object_version"] > 0
            and r["expected_metadata_generation"] > 0)


def read_rename(obj):
    r = {"object_id": qt_trimmed(as_string(obj.get("object_id"))),
         "encrypted_metadata": read_envelope(as_object(obj.get("encrypted_metadata"))),
         "name_lookup_token_b64": qt_trimmed(as_string(obj.get("name_lookup_token_b64"))),
         "name_lookup_token_version": int_or(obj, "name_lookup_token_version", 1),
         "search_index": as_object(obj.get("search_index")),
         "allow_unchanged_name_lookup_token": bool_of(obj, "allow_unchanged_name_lookup_token")}
    read_expectations(obj, r)
    if r["object_id"] == "" or r["name_lookup_token_b64"] == "" or not expectations_hold(r):
        return None
    return r


def read_move(obj):
    r = {"object_id": qt_trimmed(as_string(obj.get("object_id"))),
         "parent_object_id": qt_trimmed(as_string(obj.get("parent_object_id"))),
         "object_ids": string_vector(as_array(obj.get("object_ids"))),
         "metadata_updates": []}
    for element in as_array(obj.get("metadata_updates")):
        u = as_object(element)
        update = {"object_id": qt_trimmed(as_string(u.get("object_id"))),
                  "expected_metadata_generation": int_or(u, "expected_metadata_generation", 0),
                  "encrypted_metadata": read_envelope(as_object(u.get("encrypted_metadata"))),
                  "name_lookup_token_b64": qt_trimmed(as_string(u.get("name_lookup_token_b64"))),
                  "name_lookup_token_version": int_or(u, "name_lookup_token_version", 1),
                  "search_index": as_object(u.get("search_index"))}
        if (update["object_id"] == "" or update["expected_metadata_generation"] < 1
                or update["name_lookup_token_b64"] == ""):
            return None
        r["metadata_updates"].append(update)
    read_expectations(obj, r)
    if (r["object_id"] == "" or r["parent_object_id"] == "" or not r["object_ids"]
            or not r["metadata_updates"] or not expectations_hold(r)):
        return None
    return r


def read_delete(obj):
    r = {"object_id": qt_trimmed(as_string(obj.get("object_id"))),
         "object_ids": string_vector(as_array(obj.get("object_ids"))),
         "delete_now": bool_of(obj, "delete_now"), "expected_subtree": []}
    for element in as_array(obj.get("expected_subtree")):
        p = as_object(element)
        precondition = {
            "object_id": qt_trimmed(as_string(p.get("object_id"))),
            "expected_parent_object_id": qt_trimmed(as_string(p.get("expected_parent_object_id"))),
            "expected_object_version": int_or(p, "expected_object_version", 0),
            "expected_metadata_generation": int_or(p, "expected_metadata_generation", 0),
            "expected_pending_delete": bool_of(p, "expected_pending_delete")}
        if (precondition["object_id"] == "" or precondition["expected_parent_object_id"] == ""
                or precondition["expected_object_version"] <= 0
                or precondition["expected_metadata_generation"] <= 0):
            return None
        r["expected_subtree"].append(precondition)
    read_expectations(obj, r)
    if (r["object_id"] == "" or not r["object_ids"] or not expectations_hold(r)
            or not r["expected_subtree"]):
        return None
    return r


def uuid_of(name):
    raw = bytearray(derived(f"uuid {name}", 16))
    raw[6] = (raw[6] & 0x0F) | 0x40
    raw[8] = (raw[8] & 0x3F) | 0x80
    h = raw.hex()
    return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}"


def sync_fields(parent, version=2, generation="7"):
    return {"sync_mutation_protocol_version": version, "expected_parent_object_id": parent,
            "expected_object_version": 3, "expected_metadata_generation": 4,
            "authorization_generation": generation}


def rename_record(**changes):
    r = {"object_id": uuid_of("a"), "encrypted_metadata": envelope(4),
         "name_lookup_token_b64": b64(derived("name token a", 32)),
         "name_lookup_token_version": 1, "search_index": search_index("a"),
         "allow_unchanged_name_lookup_token": False}
    r.update(sync_fields(uuid_of("root")))
    r.update(changes)
    return r


def move_update(name, generation):
    return {"object_id": uuid_of(name), "expected_metadata_generation": generation,
            "encrypted_metadata": envelope(generation),
            "name_lookup_token_b64": b64(derived(f"moved token {name}", 32)),
            "name_lookup_token_version": 1, "search_index": search_index(f"moved {name}")}


def move_record(**changes):
    r = {"object_id": uuid_of("a"), "parent_object_id": uuid_of("destination"),
         "object_ids": [uuid_of("a"), uuid_of("b")],
         "metadata_updates": [move_update("a", 4), move_update("b", 2)]}
    r.update(sync_fields(uuid_of("root")))
    r.update(changes)
    return r


def precondition(name, parent, pending=False):
    return {"object_id": uuid_of(name), "expected_parent_object_id": uuid_of(parent),
            "expected_object_version": 3, "expected_metadata_generation": 4,
            "expected_pending_delete": pending}


def delete_record(**changes):
    r = {"object_id": uuid_of("folder"), "object_ids": [uuid_of("folder")], "delete_now": False,
         "expected_subtree": [precondition("folder", "root"), precondition("child", "folder", True)]}
    r.update(sync_fields(uuid_of("root")))
    r.update(changes)
    return r


WRITERS = {"rename": write_rename, "move": write_move, "delete": write_delete}
READERS = {"rename": read_rename, "move": read_move, "delete": read_delete}


def mutation_request_vectors():
    records = [
        ("rename, version 2", "rename", rename_record()),
        ("rename, version 2, unchanged token allowed, empty generation", "rename",
         rename_record(allow_unchanged_name_lookup_token=True, authorization_generation="")),
        ("rename from the browser: version 0 writes five keys", "rename",
         rename_record(sync_mutation_protocol_version=0)),
        ("rename with a negative version writes five keys", "rename",
         rename_record(sync_mutation_protocol_version=-1)),
        ("rename with blanks is written as held", "rename",
         rename_record(object_id=" " + uuid_of("a") + " ", authorization_generation=" 5")),
        ("move, version 2", "move", move_record()),
        ("move from the browser", "move", move_record(sync_mutation_protocol_version=0)),
        ("move without updates", "move", move_record(metadata_updates=[], object_ids=[])),
        ("delete, version 2", "delete", delete_record()),
        ("delete now, version 2", "delete", delete_record(delete_now=True)),
        ("delete, version 2, no subtree: no expected_subtree key", "delete",
         delete_record(expected_subtree=[])),
        ("delete from the browser: no expectations, no subtree", "delete",
         delete_record(sync_mutation_protocol_version=0)),
    ]
    writer = [{"name": name, "kind": kind, "record": record, "json": WRITERS[kind](record)}
              for name, kind, record in records]

    def edited(kind, record, **changes):
        obj = WRITERS[kind](record)
        for key, value in changes.items():
            if value is DROP:
                obj.pop(key, None)
            else:
                obj[key] = value
        return obj

    rename_ok = rename_record()
    move_ok = move_record()
    delete_ok = delete_record()
    bad_update = move_record()["metadata_updates"]
    bad_update = [bad_update[0], dict(bad_update[1], name_lookup_token_b64="  ")]
    zero_version = [precondition("folder", "root"),
                    dict(precondition("child", "folder"), expected_object_version=0)]
    inputs = [
        ("rename as written", "rename", WRITERS["rename"](rename_ok)),
        ("rename with ids in blanks: read trimmed", "rename",
         edited("rename", rename_ok, object_id="  " + uuid_of("a") + "\t",
                expected_parent_object_id=" " + uuid_of("root") + " ")),
        ("rename with the version as a string", "rename",
         edited("rename", rename_ok, sync_mutation_protocol_version="2")),
        ("rename with version 3", "rename", edited("rename", rename_ok, sync_mutation_protocol_version=3)),
        ("rename with version 1", "rename", edited("rename", rename_ok, sync_mutation_protocol_version=1)),
        ("rename without a version", "rename",
         edited("rename", rename_ok, sync_mutation_protocol_version=DROP)),
        ("rename with generation ' 5'", "rename", edited("rename", rename_ok, authorization_generation=" 5")),
        ("rename with generation '01'", "rename", edited("rename", rename_ok, authorization_generation="01")),
        ("rename with generation 2^63", "rename",
         edited("rename", rename_ok, authorization_generation="9223372036854775808")),
        ("rename with generation 2^63 - 1", "rename",
         edited("rename", rename_ok, authorization_generation="9223372036854775807")),
        ("rename with the generation as a number", "rename",
         edited("rename", rename_ok, authorization_generation=7)),
        ("rename with object version ' 7 '", "rename",
         edited("rename", rename_ok, expected_object_version=" 7 ")),
        ("rename with object version 7.5", "rename", edited("rename", rename_ok, expected_object_version=7.5)),
        ("rename with object version 7.0", "rename", edited("rename", rename_ok, expected_object_version=7.0)),
        ("rename with metadata generation 0", "rename",
         edited("rename", rename_ok, expected_metadata_generation=0)),
        ("rename without an expected parent", "rename",
         edited("rename", rename_ok, expected_parent_object_id="   ")),
        ("rename without a token", "rename", edited("rename", rename_ok, name_lookup_token_b64=DROP)),
        ("rename without an envelope: its defaults", "rename",
         edited("rename", rename_ok, encrypted_metadata=DROP)),
        ("rename with a mistyped envelope and index", "rename",
         edited("rename", rename_ok, encrypted_metadata=[1], search_index="x",
                allow_unchanged_name_lookup_token="true", name_lookup_token_version="4")),
        ("rename from the browser is not a stored request", "rename",
         WRITERS["rename"](rename_record(sync_mutation_protocol_version=0))),
        ("move as written", "move", WRITERS["move"](move_ok)),
        ("move with ids of blanks, numbers and empties", "move",
         edited("move", move_ok, object_ids=[" " + uuid_of("a") + " ", "", 5, uuid_of("b")])),
        ("move whose second update has a blank token", "move",
         edited("move", move_ok, metadata_updates=WRITERS["move"](move_record(metadata_updates=bad_update))["metadata_updates"])),
        ("move whose update is not an object", "move",
         edited("move", move_ok, metadata_updates=["x"])),
        ("move whose update has generation 0", "move",
         edited("move", move_ok, metadata_updates=[dict(WRITERS["move"](move_ok)["metadata_updates"][0], expected_metadata_generation=0)])),
        ("move without updates", "move", edited("move", move_ok, metadata_updates=[])),
        ("move without ids", "move", edited("move", move_ok, object_ids=["  "])),
        ("move without a destination", "move", edited("move", move_ok, parent_object_id=DROP)),
        ("move with version 3", "move", edited("move", move_ok, sync_mutation_protocol_version=3)),
        ("delete as written", "delete", WRITERS["delete"](delete_ok)),
        ("delete now as written", "delete", WRITERS["delete"](delete_record(delete_now=True))),
        ("delete without a subtree", "delete", WRITERS["delete"](delete_record(expected_subtree=[]))),
        ("delete whose subtree holds object version 0", "delete",
         edited("delete", delete_ok, expected_subtree=WRITERS["delete"](delete_record(expected_subtree=zero_version))["expected_subtree"])),
        ("delete whose subtree element is not an object", "delete",
         edited("delete", delete_ok, expected_subtree=[7])),
        ("delete whose subtree element has no parent", "delete",
         edited("delete", delete_ok, expected_subtree=[dict(precondition("folder", "root"), expected_parent_object_id=" ")])),
        ("delete with the pending flag as a string", "delete",
         edited("delete", delete_ok, expected_subtree=[dict(precondition("folder", "root"), expected_pending_delete="true")], delete_now=1)),
        ("delete with version 3", "delete", edited("delete", delete_ok, sync_mutation_protocol_version=3)),
        ("delete with generation ' 5'", "delete", edited("delete", delete_ok, authorization_generation=" 5")),
        ("delete without ids", "delete", edited("delete", delete_ok, object_ids=[])),
        ("delete without an object id", "delete", edited("delete", delete_ok, object_id="")),
    ]
    reader = []
    for name, kind, obj in inputs:
        record = READERS[kind](obj)
        reader.append({"name": name, "kind": kind, "input": obj, "accepted": record is not None,
                       "record": record})
    return {"writer": writer, "reader": reader}


# ---- sync snapshot replies ----
#
# A validator of whole snapshot replies, written from the rules of the snapshot format alone,
# decides each case of a corpus: one accepted reply, and one per rule broken.

INT64_MAX = 2 ** 63 - 1


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def whole_in(value, low, high):
    """A JSON number with a whole value in [low, high]; 3.0 counts as 3, strings never."""
    if not is_number(value):
        return False
    if isinstance(value, float) and not value.is_integer():
        return False
    return low <= int(value) <= high


def equals_number(value, expected):
    return is_number(value) and float(value) == expected


def clean(value):
    return isinstance(value, str) and value == qt_trimmed(value)


def required_clean(obj, key, allow_empty=False):
    return key in obj and clean(obj[key]) and (allow_empty or obj[key] != "")


def envelope_ok(e, item):
    if not (required_clean(e, "ciphertext_b64") and required_clean(e, "nonce_b64")):
        return False
    for key in ("metadata_key_version", "metadata_generation", "metadata_schema_version"):
        if not whole_in(e.get(key), 1, INT32_MAX):
            return False
    if not whole_in(e.get("metadata_aead_alg"), 1, 2):
        return False
    if int(e["metadata_generation"]) != int(item["metadata_generation"]):
        return False
    if int(e["metadata_schema_version"]) != int(item["metadata_schema_version"]):
        return False
    if "metadata_key_source" in e and not whole_in(e["metadata_key_source"], 1, INT32_MAX):
        return False
    if "metadata_wrapped_key_b64" in e and not clean(e["metadata_wrapped_key_b64"]):
        return False
    for key in ("metadata_wrap_algorithm", "metadata_recipient_key_version"):
        if key in e and not whole_in(e[key], 0, INT32_MAX):
            return False
    return True


def item_ok(obj, is_root):
    if not (required_clean(obj, "object_id")
            and required_clean(obj, "parent_object_id", allow_empty=is_root)
            and required_clean(obj, "object_kind")):
        return False
    kind = obj["object_kind"]
    if kind not in ("folder", "file"):
        return False
    if not whole_in(obj.get("plain_byte_size"), 0, INT64_MAX):
        return False
    for key in ("object_version", "metadata_generation", "metadata_schema_version"):
        if not whole_in(obj.get(key), 1, INT32_MAX):
            return False
    current, pending = obj.get("is_current_version"), obj.get("is_pending_delete")
    if not (isinstance(current, bool) and isinstance(pending, bool)):
        return False
    if not whole_in(obj.get("deleting_at_epoch"), 0, INT64_MAX):
        return False
    if not isinstance(obj.get("encrypted_metadata"), dict):
        return False
    if pending != (int(obj["deleting_at_epoch"]) > 0):
        return False
    if kind == "folder" and not current:
        return False
    if is_root and (kind != "folder" or obj["parent_object_id"] != "" or pending):
        return False
    return envelope_ok(obj["encrypted_metadata"], obj)


def string_or(obj, key, fallback):
    text = qt_trimmed(as_string(obj.get(key)))
    return text if text else fallback


def read_item(obj):
    deleting = obj.get("deleting_at_epoch")
    deleting = int(deleting) if is_number(deleting) else 0
    return {"object_id": string_or(obj, "object_id", as_string(obj.get("id"))),
            "parent_object_id": as_string(obj.get("parent_object_id")),
            "object_kind": string_or(obj, "object_kind", as_string(obj.get("type"))),
            "plain_byte_size": int(obj["plain_byte_size"]),
            "object_version": int(obj["object_version"]),
            "is_current_version": obj["is_current_version"],
            "is_pending_delete": deleting > 0 or obj.get("is_pending_delete") is True,
            "deleting_at_epoch": deleting}


def tombstone_id(obj):
    value = obj["object_id"] if "object_id" in obj else obj.get("id")
    return value if clean(value) else ""


def validate_snapshot(reply, vault_id, scope):
    """The read snapshot when every rule holds, else None."""
    for key in ("vault_id", "root_object_id", "scope_object_id"):
        if not required_clean(reply, key):
            return None
    if reply["vault_id"] != qt_trimmed(vault_id):
        return None
    scope = qt_trimmed(scope)
    if scope and (reply["root_object_id"] != scope or reply["scope_object_id"] != scope):
        return None
    if not isinstance(reply.get("read_only"), bool):
        return None
    if not whole_in(reply.get("snapshot_at"), 1, INT64_MAX):
        return None
    if not equals_number(reply.get("snapshot_protocol_version"), 2):
        return None
    if reply.get("snapshot_complete") is not True:
        return None
    if not isinstance(reply.get("snapshot_id"), str) or not qt_trimmed(reply["snapshot_id"]):
        return None
    if not whole_in(reply.get("tombstone_protocol_version"), 1, INT32_MAX):
        return None
    if not equals_number(reply.get("sync_mutation_protocol_version"), 2):
        return None
    generation = reply.get("authorization_generation")
    if not isinstance(generation, str) or not valid_generation(generation):
        return None
    root = reply.get("root")
    if not isinstance(root, dict) or not item_ok(root, True):
        return None
    root_read = read_item(root)
    if root_read["object_id"] != reply["root_object_id"]:
        return None
    if not isinstance(reply.get("items"), list) or not isinstance(reply.get("tombstones"), list):
        return None
    taken = {root_read["object_id"]}
    items = []
    for element in reply["items"]:
        if not isinstance(element, dict) or not item_ok(element, False):
            return None
        item = read_item(element)
        if item["object_id"] in taken:
            return None
        taken.add(item["object_id"])
        items.append(item)
    count = reply.get("item_count")
    if not whole_in(count, 0, INT64_MAX) or int(count) != len(reply["items"]):
        return None
    by_id = {root_read["object_id"]: root_read}
    for item in items:
        by_id[item["object_id"]] = item
    for item in items:
        parent = by_id.get(item["parent_object_id"])
        if parent is None or qt_trimmed(parent["object_kind"]).lower() != "folder":
            return None
        current, visited = item["parent_object_id"], set()
        while current != root_read["object_id"]:
            if current in visited or current not in by_id:
                return None
            visited.add(current)
            current = by_id[current]["parent_object_id"]
            if current == "":
                return None
    tombstones, seen = [], set()
    snapshot_at = int(reply["snapshot_at"])
    for element in reply["tombstones"]:
        if not isinstance(element, dict):
            return None
        read_id = string_or(element, "object_id", as_string(element.get("id")))
        own = tombstone_id(element)
        if own == "" or own != read_id:
            return None
        if "parent_object_id" in element and not clean(element["parent_object_id"]):
            return None
        kind = qt_trimmed(string_or(element, "object_kind", as_string(element.get("type"))))
        if kind.lower() not in ("folder", "file"):
            return None
        if not whole_in(element.get("deleted_at_epoch"), 1, snapshot_at):
            return None
        if own in seen or own in taken:
            return None
        seen.add(own)
        tombstones.append({"object_id": own,
                           "parent_object_id": as_string(element.get("parent_object_id")),
                           "object_kind": string_or(element, "object_kind",
                                                    as_string(element.get("type"))),
                           "deleted_at_epoch": int(element["deleted_at_epoch"])})
    count = reply.get("tombstone_count")
    if not whole_in(count, 0, INT64_MAX) or int(count) != len(reply["tombstones"]):
        return None
    return {"vault_id": reply["vault_id"], "root_object_id": reply["root_object_id"],
            "scope_object_id": reply["scope_object_id"], "read_only": reply["read_only"],
            "snapshot_at": snapshot_at, "snapshot_id": qt_trimmed(reply["snapshot_id"]),
            "tombstone_protocol_version": int(reply["tombstone_protocol_version"]),
            "authorization_generation": generation, "root": root_read, "items": items,
            "tombstones": tombstones}


SNAPSHOT_AT = 1800000000


def sync_envelope(seed, generation=1):
    return {"ciphertext_b64": b64(derived(f"snapshot ciphertext {seed}", 48)),
            "nonce_b64": b64(derived(f"snapshot nonce {seed}", 24)),
            "metadata_key_version": 1, "metadata_generation": generation,
            "metadata_schema_version": 1, "metadata_aead_alg": 2}


def sync_item(name, parent, kind="file", **changes):
    item = {"object_id": uuid_of(f"snap {name}"),
            "parent_object_id": uuid_of(f"snap {parent}") if parent else "",
            "object_kind": kind, "plain_byte_size": 0 if kind == "folder" else 1234,
            "object_version": 1, "metadata_generation": 1, "metadata_schema_version": 1,
            "is_current_version": True, "is_pending_delete": False, "deleting_at_epoch": 0,
            "encrypted_metadata": sync_envelope(name)}
    item.update(changes)
    return item


def sync_reply():
    items = [sync_item("docs", "root", "folder"),
             sync_item("report", "docs", plain_byte_size=33554433, object_version=3),
             sync_item("old", "docs", is_current_version=False),
             sync_item("inner", "docs", "folder", is_pending_delete=True,
                       deleting_at_epoch=SNAPSHOT_AT + 86400),
             sync_item("photo", "inner", metadata_generation=4,
                       encrypted_metadata=sync_envelope("photo", 4))]
    tombstones = [
        {"object_id": uuid_of("snap gone"), "parent_object_id": uuid_of("snap docs"),
         "object_kind": "file", "deleted_at_epoch": SNAPSHOT_AT - 60,
         "encrypted_metadata": sync_envelope("gone")},
        {"id": uuid_of("snap gone folder"), "type": "Folder",
         "deleted_at_epoch": SNAPSHOT_AT}]
    return {"vault_id": uuid_of("snap vault"), "root_object_id": uuid_of("snap root"),
            "scope_object_id": uuid_of("snap root"), "read_only": False,
            "snapshot_at": SNAPSHOT_AT, "snapshot_protocol_version": 2,
            "snapshot_complete": True, "snapshot_id": " snap-1 ",
            "tombstone_protocol_version": 1, "sync_mutation_protocol_version": 2,
            "authorization_generation": "42",
            "root": sync_item("root", None, "folder"), "items": items, "item_count": len(items),
            "tombstones": tombstones, "tombstone_count": len(tombstones)}


def snapshot_vectors():
    base = sync_reply()
    vault_id, scope = base["vault_id"], base["root_object_id"]
    cases = []

    def case(name, reply, call_scope=scope, call_vault=vault_id):
        read = validate_snapshot(reply, call_vault, call_scope)
        cases.append({"name": name, "vault_id": call_vault, "scope_object_id": call_scope,
                      "reply": reply, "accepted": read is not None, "snapshot": read})

    def top(name, **changes):
        reply = json.loads(json.dumps(base))
        for key, value in changes.items():
            if value is DROP:
                reply.pop(key, None)
            else:
                reply[key] = value
        case(name, reply)

    def item(name, index, **changes):
        reply = json.loads(json.dumps(base))
        target = reply["root"] if index == "root" else reply["items"][index]
        for key, value in changes.items():
            if value is DROP:
                target.pop(key, None)
            else:
                target[key] = value
        case(name, reply)

    def envelope_edit(name, **changes):
        reply = json.loads(json.dumps(base))
        target = reply["items"][1]["encrypted_metadata"]
        for key, value in changes.items():
            if value is DROP:
                target.pop(key, None)
            else:
                target[key] = value
        case(name, reply)

    def tombstone(name, index, **changes):
        reply = json.loads(json.dumps(base))
        target = reply["tombstones"][index]
        for key, value in changes.items():
            if value is DROP:
                target.pop(key, None)
            else:
                target[key] = value
        case(name, reply)

    case("accepted: a scope with folders, a pending delete, an old file and two tombstones", base)
    case("accepted: no scope asked, ids not compared", base, call_scope="  ")
    case("accepted: the call's ids are trimmed", base, call_scope=" " + scope + " ",
         call_vault=" " + vault_id + "\t")
    top("accepted: empty lists with both counts 0", items=[], item_count=0, tombstones=[],
        tombstone_count=0)
    top("accepted: protocol versions and counts as 2.0 and 5.0", snapshot_protocol_version=2.0,
        sync_mutation_protocol_version=2.0, item_count=5.0, tombstone_protocol_version=2)
    top("accepted: read-only grant", read_only=True)
    top("vault_id with a trailing blank", vault_id=vault_id + " ")
    top("vault_id of another vault", vault_id=uuid_of("snap other vault"))
    top("root_object_id missing", root_object_id=DROP)
    top("scope_object_id blank", scope_object_id=" ")
    top("root_object_id other than the asked scope", root_object_id=uuid_of("snap docs"),
        root=sync_item("docs", None, "folder"))
    top("scope_object_id other than the asked scope", scope_object_id=uuid_of("snap docs"))
    top("read_only missing", read_only=DROP)
    top("read_only as a string", read_only="false")
    top("snapshot_at 0", snapshot_at=0)
    top("snapshot_at 2.5", snapshot_at=2.5)
    top("snapshot_protocol_version as the string 2", snapshot_protocol_version="2")
    top("snapshot_protocol_version 2.5", snapshot_protocol_version=2.5)
    top("snapshot_protocol_version 3", snapshot_protocol_version=3)
    top("snapshot_complete false", snapshot_complete=False)
    top("snapshot_id blank", snapshot_id="  ")
    top("snapshot_id a number", snapshot_id=7)
    top("tombstone_protocol_version 0", tombstone_protocol_version=0)
    top("sync_mutation_protocol_version 1", sync_mutation_protocol_version=1)
    top("sync_mutation_protocol_version as the string 2", sync_mutation_protocol_version="2")
    top("authorization_generation 0", authorization_generation="0")
    top("authorization_generation 007", authorization_generation="007")
    top("authorization_generation a number", authorization_generation=42)
    top("authorization_generation beyond 63 bits", authorization_generation="9223372036854775808")
    top("root missing", root=DROP)
    top("items not an array", items={})
    top("tombstones missing", tombstones=DROP)
    top("item_count off by one", item_count=4)
    top("item_count as a string", item_count="5")
    top("tombstone_count off by one", tombstone_count=3)
    top("tombstone_count missing", tombstone_count=DROP)
    item("accepted: root parent_object_id empty", "root", parent_object_id="")
    item("root without parent_object_id", "root", parent_object_id=DROP)
    item("root with parent_object_id null", "root", parent_object_id=None)
    item("root a file", "root", object_kind="file")
    item("root not the current version", "root", is_current_version=False)
    item("root pending delete", "root", is_pending_delete=True,
         deleting_at_epoch=SNAPSHOT_AT + 5)
    item("root with another id than root_object_id", "root", object_id=uuid_of("snap x"))
    item("item object_id with a leading blank", 1, object_id=" " + uuid_of("snap report"))
    item("item with an empty parent", 1, parent_object_id="")
    item("item kind Folder", 0, object_kind="Folder")
    item("item kind link", 1, object_kind="link")
    item("item plain_byte_size negative", 1, plain_byte_size=-1)
    item("item object_version 0", 1, object_version=0)
    item("item object_version 2.5", 1, object_version=2.5)
    item("item object_version as a string", 1, object_version="3")
    item("item metadata_schema_version beyond 32 bits", 1, metadata_schema_version=2 ** 31)
    item("item is_current_version missing", 1, is_current_version=DROP)
    item("item is_pending_delete null", 1, is_pending_delete=None)
    item("item deleting_at_epoch negative", 1, deleting_at_epoch=-1)
    item("item pending with deleting_at_epoch 0", 1, is_pending_delete=True)
    item("item not pending with a deleting_at_epoch", 1, deleting_at_epoch=SNAPSHOT_AT)
    item("item encrypted_metadata an array", 1, encrypted_metadata=[])
    item("non-root folder not current", 0, is_current_version=False)
    item("accepted: non-root file not current", 1, is_current_version=False)
    item("item whose parent is a file", 4, parent_object_id=uuid_of("snap report"))
    item("item whose parent names no item", 4, parent_object_id=uuid_of("snap nowhere"))
    item("item with the root's id", 1, object_id=uuid_of("snap root"))
    item("two items with the same id", 2, object_id=uuid_of("snap report"))
    reply = json.loads(json.dumps(base))
    reply["items"][0]["parent_object_id"] = uuid_of("snap inner")
    case("two folders that name each other as parent", reply)
    reply = json.loads(json.dumps(base))
    reply["items"].append("not an object")
    reply["item_count"] = 6
    case("an item that is not an object", reply)
    envelope_edit("envelope generation other than the item's", metadata_generation=2)
    envelope_edit("envelope schema other than the item's", metadata_schema_version=2)
    envelope_edit("envelope aead 3", metadata_aead_alg=3)
    envelope_edit("envelope ciphertext blank", ciphertext_b64="")
    envelope_edit("envelope nonce missing", nonce_b64=DROP)
    envelope_edit("envelope key version 0", metadata_key_version=0)
    envelope_edit("accepted: envelope wrapped key empty", metadata_wrapped_key_b64="")
    envelope_edit("envelope wrapped key with a leading blank", metadata_wrapped_key_b64=" QQ==")
    envelope_edit("envelope key source 0", metadata_key_source=0)
    envelope_edit("accepted: envelope key source 2, wrap algorithm 3", metadata_key_source=2,
                  metadata_wrap_algorithm=3, metadata_recipient_key_version=1)
    envelope_edit("envelope wrap algorithm null", metadata_wrap_algorithm=None)
    envelope_edit("envelope recipient key version negative", metadata_recipient_key_version=-1)
    tombstone("accepted: tombstone without parent_object_id", 0, parent_object_id=DROP)
    tombstone("tombstone one unit after snapshot_at", 1, deleted_at_epoch=SNAPSHOT_AT + 1)
    tombstone("tombstone deleted_at_epoch 0", 0, deleted_at_epoch=0)
    tombstone("tombstone deleted_at_epoch as a string", 0, deleted_at_epoch=str(SNAPSHOT_AT))
    tombstone("tombstone with the id of a live item", 0, object_id=uuid_of("snap report"))
    tombstone("tombstone with the root's id", 0, object_id=uuid_of("snap root"))
    tombstone("tombstone with the second one's id", 0, object_id=uuid_of("snap gone folder"))
    tombstone("tombstone object_id with a trailing blank", 0,
              object_id=uuid_of("snap gone") + " ")
    tombstone("tombstone id with a blank and no object_id", 1, id=" " + uuid_of("snap gone folder"))
    tombstone("tombstone without any id", 1, id=DROP)
    tombstone("tombstone kind link", 0, object_kind="link")
    tombstone("tombstone parent with a trailing blank", 0,
              parent_object_id=uuid_of("snap docs") + " ")
    tombstone("tombstone parent null", 0, parent_object_id=None)
    reply = json.loads(json.dumps(base))
    reply["tombstones"].append(7)
    reply["tombstone_count"] = 3
    case("a tombstone that is not an object", reply)
    names = [c["name"] for c in cases]
    assert len(names) == len(set(names))
    assert sum(1 for c in cases if c["accepted"]) >= 9
    for c in cases:
        assert c["accepted"] == c["name"].startswith("accepted"), c["name"]
    return {"cases": cases}


def share_locator_vectors():
    cases = []
    for locator in (bytes(32), bytes(range(32)), bytes([0xFF] * 32), derived("share-locator", 32)):
        cases.append({
            "public_locator_b64": b64(locator),
            "public_locator_hash_b64": b64(hashlib.sha256(SHARE_LOCATOR_LABEL + b"\x00" + locator).digest()),
        })
    return {"label": SHARE_LOCATOR_LABEL.decode("ascii"), "cases": cases}


# ---- share links, version 2 ----
# XChaCha20-Poly1305 (IETF): HChaCha20 subkey, ChaCha20 with a 4-zero-byte + 8-byte nonce,
# Poly1305 over aad, padding, ciphertext, padding and the two lengths.

def rotl32(v, c):
    return ((v << c) & 0xFFFFFFFF) | (v >> (32 - c))


def chacha_rounds(s):
    def quarter(a, b, c, d):
        s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl32(s[d] ^ s[a], 16)
        s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl32(s[b] ^ s[c], 12)
        s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl32(s[d] ^ s[a], 8)
        s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl32(s[b] ^ s[c], 7)
    for _ in range(10):
        quarter(0, 4, 8, 12); quarter(1, 5, 9, 13); quarter(2, 6, 10, 14); quarter(3, 7, 11, 15)
        quarter(0, 5, 10, 15); quarter(1, 6, 11, 12); quarter(2, 7, 8, 13); quarter(3, 4, 9, 14)


CHACHA_CONSTANTS = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]


def hchacha20(key, nonce16):
    s = CHACHA_CONSTANTS + list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    chacha_rounds(s)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def chacha20_block(key, counter, nonce12):
    init = CHACHA_CONSTANTS + list(struct.unpack("<8I", key)) + [counter] + list(struct.unpack("<3I", nonce12))
    s = list(init)
    chacha_rounds(s)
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
        acc = (acc + int.from_bytes(msg[i:i + 16] + b"\x01", "little")) * r % p
    return ((acc + s) & ((1 << 128) - 1)).to_bytes(16, "little")


def xchacha_seal(key, nonce24, plain, aad=b""):
    """nonce, then the ciphertext and its tag: the layout of a 72-byte key wrap."""
    def pad16(n):
        return b"\0" * (-n % 16)
    sub = hchacha20(key, nonce24[:16])
    nonce12 = b"\0" * 4 + nonce24[16:]
    poly_key = chacha20_block(sub, 0, nonce12)[:32]
    cipher = chacha20_xor(sub, 1, nonce12, plain)
    mac = poly1305(poly_key, aad + pad16(len(aad)) + cipher + pad16(len(cipher))
                   + struct.pack("<QQ", len(aad), len(cipher)))
    return nonce24 + cipher + mac


def xchacha_self_check():
    # The XChaCha20-Poly1305 draft's section A.3.1.
    key = bytes(range(0x80, 0xA0))
    aad = bytes.fromhex("50515253c0c1c2c3c4c5c6c7")
    plain = (b"Ladies and Gentlemen of the class of '99: If I could offer you only one tip "
             b"for the future, sunscreen would be it.")
    nonce = bytes.fromhex("404142434445464748494a4b4c4d4e4f5051525354555657")
    sealed = xchacha_seal(key, nonce, plain, aad)
    assert sealed[-16:].hex() == "c0875924c1c7987947deafd8780acf49", sealed[-16:].hex()
    assert sealed[24:28].hex() == "bd6d179d", sealed[24:28].hex()


def share_material(label, value):
    return label + b"\x00" + value


def share_link_vectors():
    xchacha_self_check()
    cases = []
    for name, base_url in (("plain", "https://share.example.test"),
                           ("path and slashes", "https://files.example.test/base//"),
                           ("loopback http", "http://127.0.0.1:8443/")):
        vault_key = derived(f"share {name} vault key", 32)
        locator = derived(f"share {name} locator", 32)
        secret = derived(f"share {name} fragment secret", 32)
        guest_key = derived(f"share {name} guest key", 32)
        locator_hash = hashlib.sha256(share_material(SHARE_LOCATOR_LABEL, locator)).digest()
        locator_wrap_key = hkdf_sha256_32(vault_key, share_material(SHARE_MANAGE_LOCATOR_LABEL, locator_hash))
        secret_wrap_key = hkdf_sha256_32(vault_key, share_material(SHARE_MANAGE_SECRET_LABEL, locator_hash))
        guest_wrap_key = hkdf_sha256_32(secret, share_material(SHARE_GUEST_WRAP_LABEL, locator))
        wrapped_locator = xchacha_seal(locator_wrap_key, derived(f"share {name} nonce 1", 24), locator)
        wrapped_secret = xchacha_seal(secret_wrap_key, derived(f"share {name} nonce 2", 24), secret)
        wrapped_guest = xchacha_seal(guest_wrap_key, derived(f"share {name} nonce 3", 24), guest_key)
        assert len(wrapped_locator) == len(wrapped_secret) == len(wrapped_guest) == 72
        fragment = base64.urlsafe_b64encode(secret).decode("ascii").rstrip("=")
        assert len(fragment) == 43
        cases.append({
            "name": name,
            "vault_key_b64": b64(vault_key),
            "public_locator_b64": b64(locator),
            "fragment_secret_b64": b64(secret),
            "guest_key_b64": b64(guest_key),
            "public_locator_hash_b64": b64(locator_hash),
            "management_locator_wrap_key_b64": b64(locator_wrap_key),
            "management_secret_wrap_key_b64": b64(secret_wrap_key),
            "guest_wrap_key_b64": b64(guest_wrap_key),
            "management_locator_wrapped_b64": b64(wrapped_locator),
            "management_secret_wrapped_b64": b64(wrapped_secret),
            "guest_key_wrapped_b64": b64(wrapped_guest),
            "public_base_url": base_url,
            "share_url": f"{base_url.rstrip('/')}/vault-share/{locator.hex()}#k={fragment}",
        })
    return {"labels": {"locator_hash": SHARE_LOCATOR_LABEL.decode("ascii"),
                       "management_locator_wrap": SHARE_MANAGE_LOCATOR_LABEL.decode("ascii"),
                       "management_secret_wrap": SHARE_MANAGE_SECRET_LABEL.decode("ascii"),
                       "guest_wrap": SHARE_GUEST_WRAP_LABEL.decode("ascii")},
            "cases": cases}


IDENTITY_KEYS = ("ctime_nanoseconds", "ctime_seconds", "device", "inode", "mtime_nanoseconds",
                 "mtime_seconds", "size")
IDENTITY_REQUIRED = {"device", "inode", "mtime_nanoseconds", "mtime_seconds", "size"}


def identity_text(fields):
    """Every member a decimal string, keys sorted, no white space."""
    return json.dumps({k: str(fields[k]) for k in IDENTITY_KEYS}, sort_keys=True,
                      separators=(",", ":"))


def cut_utf8(text, limit):
    """The longest prefix of whole code points whose UTF-8 form fits in limit bytes."""
    out, used = [], 0
    for ch in text:
        n = len(ch.encode("utf-8"))
        if used + n > limit:
            break
        out.append(ch)
        used += n
    return "".join(out)


def partial_path(output_path, transfer_id):
    folder, name = posixpath.split(output_path)
    suffix = "." + transfer_id.strip() + ".part"
    room = max(0, 255 - 1 - len(suffix.encode("utf-8")))
    base = cut_utf8(name or "vault-download", room)
    return posixpath.join(folder or ".", "." + base + suffix)


def clean_path(path):
    """Absolute paths only here; POSIX lets "//" lead, the client folds it like any other."""
    cleaned = posixpath.normpath(path)
    if cleaned.startswith("//"):
        cleaned = "/" + cleaned.lstrip("/")
    return cleaned


def promoted_matches(expected, actual):
    try:
        e, a = json.loads(expected), json.loads(actual)
    except ValueError:
        return False
    if not isinstance(e, dict) or not isinstance(a, dict):
        return False
    full = set(IDENTITY_KEYS)
    if set(e) not in (IDENTITY_REQUIRED, full) or set(a) != full:
        return False
    for k in IDENTITY_REQUIRED:
        if not isinstance(e[k], str) or not isinstance(a[k], str) or e[k] != a[k]:
            return False
    for k in full - IDENTITY_REQUIRED:
        if k in e and not isinstance(e[k], str):
            return False
        if not isinstance(a[k], str):
            return False
    return True


def download_output_vectors():
    statuses = [
        {"device": 2049, "inode": 131073, "size": 0, "mtime_seconds": 1700000000,
         "mtime_nanoseconds": 5, "ctime_seconds": 1700000001, "ctime_nanoseconds": 999999999},
        {"device": 66306, "inode": 18446744073709551615, "size": 838860801,
         "mtime_seconds": -1, "mtime_nanoseconds": 0, "ctime_seconds": 0,
         "ctime_nanoseconds": 0},
        {"device": 2147483647, "inode": 1, "size": 9223372036854775807,
         "mtime_seconds": -9223372036854775808, "mtime_nanoseconds": 123,
         "ctime_seconds": 42, "ctime_nanoseconds": 7},
    ]
    # Decimal strings, since JSON readers may hold numbers as doubles.
    identities = [{"status": {k: str(v) for k, v in st.items()}, "text": identity_text(st)}
                  for st in statuses]

    names = []
    for output, transfer in (
            ("/home/u/report.pdf", "42"),
            ("/home/u/report.pdf", " 42 "),
            ("/home/u/", "t-1"),
            ("/home/u/" + "a" * 250, "42"),
            ("/home/u/" + "\u00e9" * 130, "0b5e7f6e-1d52-4a4e-9f3c-5d8f3d2a9b71"),
            ("/home/u/" + "\U0001F600" * 70, "x"),
            ("/" + "n" * 10, "7"),
            ("/home/u/" + "b" * 255, "0b5e7f6e-1d52-4a4e-9f3c-5d8f3d2a9b71")):
        partial = partial_path(output, transfer)
        assert len(posixpath.basename(partial).encode("utf-8")) <= 255
        names.append({"output_path": output, "transfer_id": transfer, "partial_path": partial})

    paths = []
    for path, root in (("/a/b", "/a/b"), ("/a/bc/file", "/a/b"), ("/a/b/c", "/a/b"),
                       ("/a/b/../b/./c//d/", "/a/b"), ("/a/b/../../etc", "/a/b"),
                       ("/../../x", "/"), ("/", "/"), ("/a//b///", "/a"),
                       ("/A/b", "/a"), ("/a/./b/.", "/a/b/")):
        cleaned, cleaned_root = clean_path(path), clean_path(root)
        inside = cleaned == cleaned_root or cleaned.startswith(cleaned_root.rstrip("/") + "/")
        paths.append({"path": path, "root": root, "cleaned": cleaned, "inside": inside})

    full = identity_text(statuses[0])
    renamed = dict(statuses[0], ctime_seconds=1800000000, ctime_nanoseconds=1)
    five = json.dumps({k: str(statuses[0][k]) for k in sorted(IDENTITY_REQUIRED)},
                      separators=(",", ":"))
    other_size = identity_text(dict(statuses[0], size=1))
    comparisons = []
    for name, expected, actual in (
            ("same file", full, full),
            ("renamed: only the status-change time moved", full, identity_text(renamed)),
            ("five expected keys against seven", five, identity_text(renamed)),
            ("seven expected against five actual", full, five),
            ("five against five", five, five),
            ("size changed", full, other_size),
            ("a number instead of a string", full, full.replace('"size":"0"', '"size":0')),
            ("an expected ctime that is a number", full.replace(
                '"ctime_seconds":"1700000001"', '"ctime_seconds":1700000001'), full),
            ("an extra key", full, full[:-1] + ',"birth":"1"}'),
            ("a key in another case", full, full.replace('"inode"', '"Inode"')),
            ("not JSON", full, "{"),
            ("an array", "[]", full)):
        comparisons.append({"name": name, "expected": expected, "actual": actual,
                            "matches": promoted_matches(expected, actual)})
    assert comparisons[1]["matches"] and comparisons[2]["matches"]
    assert not comparisons[3]["matches"]
    layouts = []
    for object_id, plain_size in (("00000000-0000-4000-8000-000000000001", 0),
                                  ("3f2c9d1e-5b7a-4c8d-9e0f-112233445566", 1),
                                  ("3F2C9D1E-5B7A-4C8D-9E0F-112233445566", CHUNK_SIZE),
                                  ("a1b2c3d4-0000-4fff-8aaa-000000000026", 26 * CHUNK_SIZE + 1)):
        count = max(1, -(-plain_size // CHUNK_SIZE))
        h = hashlib.sha256(DOWNLOAD_LAYOUT_LABEL)
        encoded = object_id.encode("utf-8")
        h.update(struct.pack(">Q", len(encoded)) + encoded)
        h.update(struct.pack(">QQQ", plain_size, CHUNK_SIZE, count))
        for i in range(count):
            plain = max(0, min(CHUNK_SIZE, plain_size - i * CHUNK_SIZE))
            h.update(struct.pack(">QQQ", i, plain, plain + GCM_TAG_BYTES))
        layouts.append({"object_id": object_id, "plain_size": plain_size, "block_count": count,
                        "digest_b64": b64(h.digest())})
    compact = {"separators": (",", ":"), "sort_keys": True, "ensure_ascii": False}
    metadata = {"ciphertext_b64": b64(derived("finalize ciphertext", 48)),
                "nonce_b64": b64(derived("finalize nonce", 24)),
                "metadata_wrapped_key_b64": "", "metadata_key_version": 1,
                "metadata_generation": 2, "metadata_schema_version": 1, "metadata_aead_alg": 2,
                "metadata_key_source": 1, "metadata_wrap_algorithm": 0,
                "metadata_recipient_key_version": 0}
    file_format = {"format_id": "vorlenfile-vault", "format_version": 1,
                   "chunk_nonce_scheme": "fixed-zero32-be64-index-v1",
                   "manifest_auth_algorithm": "HMAC-SHA-256",
                   "manifest_auth_tag_b64": b64(derived("finalize tag", 32))}
    upload = {"object_id": "3f2c9d1e-5b7a-4c8d-9e0f-112233445566",
              "expected_metadata_generation": 1, "encrypted_metadata": metadata,
              "encrypted_file_format": file_format}
    note = {"ciphertext_b64": b64(derived("note ciphertext", 40)),
            "nonce_b64": b64(derived("note nonce", 12)), "key_version": 1, "schema_version": 1,
            "aead_algorithm": 1, "wrapped_key_b64": b64(derived("note wrapped key", 1160)),
            "wrap_algorithm": 3, "recipient_key_version": 1}
    intake = dict(upload, encrypted_sender_note=note)
    finalizations = {"upload": {"request": upload, "text": json.dumps(upload, **compact)},
                     "intake": {"request": intake, "text": json.dumps(intake, **compact)}}
    # The download checkpoint's descriptor: the first page's format and identity, compact.
    descriptors = []
    for object_id, version, tag_seed in (("3f2c9d1e-5b7a-4c8d-9e0f-112233445566", 1, "descriptor tag"),
                                         ("a1b2c3d4-0000-4fff-8aaa-000000000026", 2147483647, "descriptor tag 2")):
        fields = {"chunk_nonce_scheme": "fixed-zero32-be64-index-v1", "format_id": "vorlenfile-vault",
                  "format_version": 1, "manifest_auth_algorithm": "HMAC-SHA-256",
                  "manifest_auth_tag_b64": b64(derived(tag_seed, 32)), "object_id": object_id,
                  "object_version": version}
        descriptors.append({"fields": fields, "text": json.dumps(fields, **compact)})
    return {"identities": identities, "partial_names": names, "paths": paths,
            "comparisons": comparisons, "layout_digests": layouts,
            "finalizations": finalizations, "descriptors": descriptors}


DROP = object()


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(data, indent=1, ensure_ascii=False) + "\n", encoding="utf-8")
    print(f"wrote {path}")


def main():
    default = Path(__file__).resolve().parents[2] / "tests"
    tests = Path(sys.argv[1]) if len(sys.argv) > 1 else default
    if not (tests / "lib").is_dir():
        print(f"usage: {sys.argv[0]} [tests folder]: {tests} has no lib folder", file=sys.stderr)
        return 2
    write(tests / "lib/desktop_client/vault/data/vault_search_token_vectors.json",
          search_token_vectors())
    write(tests / "lib/client_side_crypto/data/vault_manifest_vectors.json", manifest_vectors())
    write(tests / "lib/desktop_client/vault/data/vault_mutation_request_vectors.json",
          mutation_request_vectors())
    write(tests / "lib/desktop_client/vault/data/vault_sync_snapshot_vectors.json",
          snapshot_vectors())
    write(tests / "tools/devservice/vault/data/vault_share_locator_vectors.json", share_locator_vectors())
    write(tests / "desktop_agent/vault/data/vault_share_link_vectors.json", share_link_vectors())
    write(tests / "lib/native_relay/vault/data/vault_download_output_vectors.json",
          download_output_vectors())
    return 0


if __name__ == "__main__":
    sys.exit(main())
