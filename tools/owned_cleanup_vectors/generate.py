#!/usr/bin/env python3
"""Fixed vectors for the owned-folder clean-up journal.

Written from the journal's rules alone, without the client's code: the name of a job folder
("job-" + the lowercase SHA-256 of the compact JSON {"anchor", "expected", "path"}) and the
stored bytes of the owner and intent documents (compact JSON, members in ascending key
order, UTF-8). Run from the repository root:

    python3 tools/owned_cleanup_vectors/generate.py

and commit tests/lib/native_relay/cleanup/owned_cleanup_vectors.json.
"""

import hashlib
import json
import os

OUT = os.path.join("tests", "lib", "native_relay", "cleanup", "owned_cleanup_vectors.json")


def compact(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def job_name(path, expected, anchor):
    key = compact({"anchor": anchor, "expected": expected, "path": path})
    return "job-" + hashlib.sha256(key.encode("utf-8")).hexdigest()


JOBS = [
    ("/home/user/Downloads/Photos", "2049:131074", "2049:131073"),
    ("/home/user/Downloads/Photos", "2049:131075", "2049:131073"),
    ("/home/user/Downloads/Photos", "2049:131074", "2050:131073"),
    ("/srv/data/r\u00e9sum\u00e9s/\u65e5\u672c", "18446744073709551615:1", "64769:2"),
    ("/tmp/a \"quoted\" \\ name", "1:2", "1:1"),
]

DOCUMENTS = [
    {"version": 1, "directory_identity": "2049:131080", "anchor_identity": "2049:131073"},
    {"version": 1, "path": "/home/user/Downloads/Photos", "expected_identity": "2049:131074",
     "parent_identity": "2049:131073", "anchor_identity": "2049:131073", "phase": "prepared"},
    {"version": 1, "path": "/srv/data/r\u00e9sum\u00e9s/\u65e5\u672c",
     "expected_identity": "64769:7", "parent_identity": "64769:3", "anchor_identity": "64769:2",
     "phase": "restoring", "claimed_identity": "64769:7", "keep_result": True},
    {"version": 1, "path": "/tmp/tab\there", "expected_identity": "1:2",
     "parent_identity": "1:1", "anchor_identity": "1:1", "phase": "claimed",
     "keep_result": False},
]


def main():
    vectors = {
        "jobs": [{"path": p, "expected": e, "anchor": a, "job": job_name(p, e, a)}
                 for p, e, a in JOBS],
        "documents": [{"object": d, "bytes": compact(d)} for d in DOCUMENTS],
    }
    with open(OUT, "w", encoding="utf-8") as out:
        json.dump(vectors, out, indent=2, ensure_ascii=False)
        out.write("\n")


if __name__ == "__main__":
    main()
