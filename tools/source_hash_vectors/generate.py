#!/usr/bin/env python3
"""Writes the SHA-256 of the source-hashing test files with Python's hashlib, without client
code: tests/lib/native_relay/files/source_hash_vectors.json.

Byte i of a test file is ((i * 2654435761) mod 2**32) >> 13, cut to 8 bits."""
import hashlib
import json
import os

MIB = 1024 * 1024
SIZES = [0, 1, 4 * MIB - 1, 4 * MIB, 4 * MIB + 1, 10 * MIB + MIB // 2]


def content(size):
    return bytes((((i * 2654435761) & 0xFFFFFFFF) >> 13) & 0xFF for i in range(size))


def main():
    vectors = [{"size": size, "sha256": hashlib.sha256(content(size)).hexdigest()}
               for size in SIZES]
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "..", "..", "tests", "lib", "native_relay", "files",
                       "source_hash_vectors.json")
    with open(out, "w", encoding="utf-8") as handle:
        json.dump({"rule": "byte i = ((i * 2654435761) mod 2^32) >> 13, low 8 bits",
                   "vectors": vectors}, handle, indent=2)
        handle.write("\n")


if __name__ == "__main__":
    main()
