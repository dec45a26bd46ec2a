#!/usr/bin/env python3
"""Writes the known-answer vectors of the vault name and search tokens and of the V1 manifest
authentication tag, computed with Python's standard library alone (hashlib, hmac,
unicodedata, re), an implementation independent of the client's Qt and OpenSSL code:

  <tests>/lib/desktop_client/vault/data/vault_search_token_vectors.json
      name lookup tokens, private search indexes and search queries;
  <tests>/lib/client_side_crypto/data/vault_manifest_vectors.json
      V1 manifest preimages and tags;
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
    write(tests / "tools/devservice/vault/data/vault_share_locator_vectors.json", share_locator_vectors())
    return 0


if __name__ == "__main__":
    sys.exit(main())
