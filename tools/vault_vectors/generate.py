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
  <tests>/tools/devservice/vault/data/vault_share_locator_vectors.json
      share-link public locator hashes (label, one zero byte, the locator).

Usage: python3 tools/vault_vectors/generate.py [tests folder]   (default: the repository's)

The labels below are the system's fixed domain-separation constants: they are a stored and
wire format, so a vector that stops matching means stored data would stop matching too.
"""

import base64
import hashlib
import hmac
import json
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

assert len(NAME_LOOKUP_KEY_INFO) == 31 and len(SEARCH_KEY_INFO) == 26
assert len(NAME_TOKEN_DOMAIN) == 26 and len(SEARCH_TOKEN_DOMAIN) == 28
assert len(MANIFEST_PREIMAGE_LABEL) == 28 and len(MANIFEST_AUTH_LABEL) == 33
assert len(SHARE_LOCATOR_LABEL) == 29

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


DROP = object()


def share_locator_vectors():
    cases = []
    for locator in (bytes(32), bytes(range(32)), bytes([0xFF] * 32), derived("share-locator", 32)):
        cases.append({
            "public_locator_b64": b64(locator),
            "public_locator_hash_b64": b64(hashlib.sha256(SHARE_LOCATOR_LABEL + b"\x00" + locator).digest()),
        })
    return {"label": SHARE_LOCATOR_LABEL.decode("ascii"), "cases": cases}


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
    write(tests / "tools/devservice/vault/data/vault_share_locator_vectors.json", share_locator_vectors())
    return 0


if __name__ == "__main__":
    sys.exit(main())
