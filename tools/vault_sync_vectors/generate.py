#!/usr/bin/env python3
"""Writes the known-answer vectors of Vault Sync's path and name rules, computed with Python's
standard library alone from the rules as written, an implementation independent of the
client's Qt code:

  <tests>/lib/desktop_client/vault_sync/vault_sync_vectors.json
      one named section per rule: canonical relative paths with parent, name and depth; the
      ignore list; change fingerprints; batch ids and the root they name; conflict copies and
      sync trash paths for a fixed stamp; safe trash paths; subtrees; vault names made into
      local names and paths on the POSIX (1) and Windows (2) platforms; comparison keys; and
      unique names with the object suffix (the first 8 hex digits of the SHA-256 of the trimmed
      object id, then of "id-2", "id-3", ...); the text form of a native identity, written
      and read back (numbers as decimal text); and "Delete now" jobs as stored, each with the
      canonical stored form it reads back as, or null when it is not a job; sync trash batch
      names with the UTC time their first 15 characters give (0 for none); the batch list
      objects the window receives with their size, date and label texts; and the names a
      restore takes beside an occupied file or folder after a given number of taken names; the
      keys of the user's safety decisions; the empty-scan review's fingerprint texts, their
      SHA-256 and the event fields they give; and the ids of download replacement intents.

Inputs stay in ASCII and in characters whose simple and full case folding agree, so that
str.casefold() here folds as QString::toCaseFolded does. Trimming removes exactly what
QString::trimmed removes for these inputs (not str.strip(), which also takes U+001C..U+001F).

A section is a function of no arguments returning a JSON value; add one to SECTIONS to pin a
further rule in the same file.

Usage: python3 tools/vault_sync_vectors/generate.py [tests folder]   (default: the repository's)
"""

import base64
import calendar
import datetime
import hashlib
import re
import json
import sys
import unicodedata
from pathlib import Path

POSIX = 1
WINDOWS = 2
HOST = 0
STAMP = "20260314-092653"
CONTROL_FOLDER = ".vorlenfile-sync"
QT_SPACE = " \t\n\v\f\r\x85\xa0"


def qtrim(text):
    return text.strip(QT_SPACE)


def is_relative(path):
    # Qt reads a leading ':' as a resource path, which counts as absolute.
    return not (path.startswith("/") or path.startswith(":"))


# ---- canonical paths ----------------------------------------------------------------------

def normalize(path):
    text = qtrim(path)
    while text.startswith("./"):
        text = text[2:]
    while "//" in text:
        text = text.replace("//", "/")
    return "" if text == "." else text


def parent(path):
    text = normalize(path)
    slash = text.rfind("/")
    return "" if slash <= 0 else text[:slash]


def name_of(path):
    text = normalize(path)
    return text[text.rfind("/") + 1:]


def depth(path):
    text = normalize(path)
    return 0 if not text else text.count("/") + 1


IGNORED_NAMES = {".trashes", ".ds_store", "thumbs.db", ".fseventsd", "desktop.ini", "$recycle.bin",
                 ".temporaryitems", ".spotlight-v100", "system volume information"}
IGNORED_PREFIXES = ("._", "~$", ".#")
IGNORED_SUFFIXES = (".part", ".tmp", ".temp", ".swp", ".swo", ".crdownload", ".download", ".partial", "~")


def segment_ignored(segment):
    if segment in (".", "..", CONTROL_FOLDER):
        return True
    folded = segment.casefold()
    return (folded in IGNORED_NAMES or folded.startswith(IGNORED_PREFIXES) or folded.endswith(IGNORED_SUFFIXES)
            or (len(folded) >= 2 and folded.startswith("#") and folded.endswith("#")))


def ignored(path):
    text = normalize(path)
    if not text or not is_relative(text):
        return True
    return any(segment_ignored(s) for s in text.split("/") if s)


def fingerprint(size, modified_ms):
    return "" if size < 0 or modified_ms <= 0 else f"{size}:{modified_ms}"


def batch_id(root_id):
    return "vault-sync:" + qtrim(root_id)


def root_of_batch(batch):
    text = qtrim(batch)
    if not text.startswith("vault-sync:"):
        return None
    rest = qtrim(text[len("vault-sync:"):])
    return rest or None


# ---- conflict copies and the sync trash -----------------------------------------------------

def tagged(name, tag):
    dot = name.rfind(".")
    stem = name if dot < 0 else name[:dot]
    if not stem:
        stem = name
    extension = "" if dot < 0 else name[dot + 1:]
    return f"{stem}{tag}.{extension}" if extension else stem + tag


def conflict(path, stamp):
    tag = f" (VorlenFile conflict {qtrim(stamp)})"
    slash = path.rfind("/")
    name = path if slash < 0 else path[slash + 1:]
    directory = "." if slash < 0 else "/" if slash == 0 else path[:slash]
    copy = tagged(name, tag)
    return "/" + copy if directory == "/" else directory + "/" + copy


def dir_file_path(root, name):
    # A folder object keeps its path without one trailing separator; an empty one is ".".
    base = root or "."
    if len(base) > 1 and base.endswith("/"):
        base = base[:-1]
    return base + name if base.endswith("/") else base + "/" + name


def trash(root, relative, stamp):
    return dir_file_path(root, f"{CONTROL_FOLDER}/trash/{qtrim(stamp)}/{normalize(relative)}")


def safe_trash_relative(path):
    text = normalize(path)
    if not text or not is_relative(text) or "\0" in text:
        return None
    segments = [s for s in text.split("/") if s]
    if any(s in (".", "..") for s in segments):
        return None
    if segments and segments[0].casefold() == CONTROL_FOLDER:
        return None
    return text


def in_subtree(path, folder):
    folder = normalize(folder)
    path = normalize(path)
    return bool(folder) and (path == folder or path.startswith(folder + "/"))


# ---- vault names made into local names ------------------------------------------------------

WINDOWS_UNUSABLE = '<>:"|?*'


def reserved_on_windows(name):
    dot = name.find(".")
    base = qtrim(name if dot < 0 else name[:dot]).upper()
    if base in ("CON", "PRN", "AUX", "NUL"):
        return True
    return len(base) == 4 and base[:3] in ("COM", "LPT") and base[3] in "123456789"


def segment(name, fallback, platform):
    windows = platform == WINDOWS
    s = qtrim(name).replace("\\", "/")
    s = qtrim(s[s.rfind("/") + 1:])
    t = qtrim("".join("_" if ord(c) < 0x20 or c in "/\\" or (windows and c in WINDOWS_UNUSABLE) else c
                      for c in s))
    if t in (".", ".."):
        return segment(fallback, "", platform) if fallback else "Vault item"
    if windows:
        while t and t[-1] in ". ":
            t = t[:-1]
        if t and reserved_on_windows(t):
            t = "_" + t
    if not t:
        return segment(fallback, "", platform) if qtrim(fallback) else "Vault item"
    return t


def relative(path, fallback, platform):
    text = normalize(path)
    if not text:
        return ""
    return normalize("/".join(segment(s, fallback, platform) for s in text.split("/") if s))


def key(path, case_insensitive):
    text = normalize(path)
    # A folding volume also takes the composed and decomposed forms of a name as one.
    return unicodedata.normalize("NFC", text).casefold() if case_insensitive else text


def platform_folds(platform):
    # Windows folds case; POSIX does not; the host form asks a volume it cannot name, so folds.
    return platform != POSIX


def object_tag(object_id):
    return hashlib.sha256(qtrim(object_id).encode("utf-8")).hexdigest()[:8]


def with_object_suffix(path, object_id):
    name = name_of(path)
    up = parent(path)
    new_name = tagged(name, f" ({object_tag(object_id)})")
    return f"{up}/{new_name}" if up else new_name


def unique(path, object_id, used, platform, case_insensitive):
    plain = relative(path, object_id, platform)
    if not plain:
        return ""
    if key(plain, case_insensitive) not in used:
        return plain
    candidate = with_object_suffix(plain, object_id)
    n = 2
    while key(candidate, case_insensitive) in used:
        candidate = with_object_suffix(plain, f"{qtrim(object_id)}-{n}")
        n += 1
    return candidate


# ---- sections -------------------------------------------------------------------------------

PATHS = [" ./././a//b/ ", ".//a", ".", "./", "a/./b", "/a", "a", "a///b", "a/b/c.txt", "  ", "", "\t./x\t",
         "./../a", "a/b/..", "../x", "x/.", "a/ b /c", "Ärger/Σοφία.txt", ":notes", "./.", "..", "a/./"]


def normalization():
    return [{"path": p, "normalized": normalize(p), "parent": parent(p), "file_name": name_of(p),
             "depth": depth(p)} for p in PATHS]


def ignore_rules():
    paths = ["Docs/.DS_Store", "x/Thumbs.DB", "a/._b", "report.TMP", "~$letter.docx", "#notes#", "##", "#",
             ".vorlenfile-sync/trash/x", ".Vorlenfile-Sync", ".VORLENFILE-SYNC/x", "a/../b", "/a", "", ":notes",
             "a/./b", "./.", "notes.txt", "a/b/c", ".env", "tmp", "x.tmp.txt", "a/.Trashes/b", "$RECYCLE.BIN",
             "Desktop.ini", "System Volume Information/x", ".fseventsd", ".TemporaryItems", ".Spotlight-V100",
             ".#lock", "movie.mkv.PART", "x.temp", "x.swp", "x.swo", "get.crdownload", "get.download",
             "get.partial", "backup~", "deep/er/cache.Tmp/file.txt", "a#", "#a", "_.ds_store",
             ".vorlenfile-sync-old", "ÄRGER.TMP", "Σοφία/.DS_STORE", "Σοφία/notes", "  ./a//.ds_store  "]
    return [{"path": p, "ignored": ignored(p)} for p in paths]


def fingerprints():
    pairs = [(0, 5), (5, 0), (-1, 5), (5, -1), (12345, 1700000000123), (9223372036854775807, 1), (1, 0),
             (0, 9223372036854775807)]
    return [{"size": str(s), "modified_ms": str(m), "fingerprint": fingerprint(s, m)} for s, m in pairs]


def batch_ids():
    roots = ["r1", "  r1 ", "", "   ", "root with blanks", "ÄΣ-7"]
    batches = ["  vault-sync: r1  ", "vault-sync:r1", "vault-sync:", "vault-sync:   ", "VAULT-SYNC:r1",
               "vault-download:r1", "", " vault-sync:a:b ", "vault-sync:\tr2\t", "xvault-sync:r1"]
    return {"from_root": [{"sync_root_id": r, "batch_id": batch_id(r)} for r in roots],
            "to_root": [{"batch_id": b, "sync_root_id": root_of_batch(b)} for b in batches]}


def conflict_paths():
    paths = ["/r/a/report.final.txt", "/r/Makefile", "/r/.env", "/Makefile", "notes.md", "/r/archive.tar.gz",
             "/r/trailing.", "/r/a/", "/r/..", "/r/a.b/c", "/r/Ärger.TXT"]
    return [{"path": p, "stamp": STAMP, "conflict_path": conflict(p, STAMP)} for p in paths] + [
        {"path": "/r/a.txt", "stamp": "  S  ", "conflict_path": conflict("/r/a.txt", "  S  ")}]


def trash_paths():
    cases = [("/r", "./a//b.txt"), ("/r/", "a"), ("/r", ""), ("/", "x"), ("rel", "x"), ("", "x"),
             ("/r", "a/../b"), ("/r", "Ärger/x.txt"), ("/r", "/abs")]
    return [{"root": r, "relative_path": p, "stamp": STAMP, "trash_path": trash(r, p, STAMP)} for r, p in cases]


def safe_trash_paths():
    paths = ["a/b.txt", " ./a//b ", "docs/.vorlenfile-sync", "a/", "..a/b..", "", ".", "./", "/etc/passwd",
             "a/../b", "..", "a/./b", "a/..", ".vorlenfile-sync/trash", ".VorlenFile-Sync", "./.vorlenfile-sync/x",
             ":x", "a\0b", "a/b\0", "Σοφία/x"]
    return [{"path": p, "safe_path": safe_trash_relative(p)} for p in paths]


def subtrees():
    pairs = [("a", "a"), ("a/b", "a"), ("./a//b/c", "a/b"), ("ab", "a"), ("a", "a/b"), ("A/b", "a"), ("a", ""),
             ("", ""), ("x", " . "), ("a/b", "a/"), ("a//b", "a")]
    return [{"path": p, "folder": f, "inside": in_subtree(p, f)} for p, f in pairs]


def materialize_segments():
    names = [("  \\b.txt ", ""), ("a/b", "File"), ("x:y?.txt", ""), ("<>:\"|?*", ""), ("a\tb", ""),
             ("r\x01\x1fx", ""), ("\x1fa", ""), ("a\x7f", ""), ("aux.log", ""), ("con.txt", ""), ("Com1", ""),
             ("lpt9.x", ""), ("COM0", ""), ("COM10", ""), ("name. . ", ""), ("name..", ""), ("..", "obj-1"),
             (" . ", "Folder"), ("..", ""), ("   ", ""), ("   ", "  "), ("...", "File"), ("a/", "File"),
             ("..", "../x:y"), ("", ".."), ("a\0b", ""), ("\0", "id"), ("Ärger. ", ""), ("nul .txt", ""),
             ("CON .txt", ""), ("  . x", ""), ("smile \U0001F600.txt", ""), ("a\\..", "fb")]
    return [{"name": n, "fallback": f, "platform": p, "segment": segment(n, f, p)}
            for n, f in names for p in (POSIX, WINDOWS)]


def materialize_paths():
    paths = [("a/../b", "id"), ("", "id"), (".", "id"), ("./", "id"), ("./a//b", ""), ("/etc/passwd", ""),
             ("a/./b", "id"), ("aux/x:y. ", ""), ("a\tb/c", ""), ("a\\b/c", ""), ("a/\0/b", "o"),
             (" Docs / Report?.txt ", "o"), ("../../x", "")]
    return [{"path": path, "fallback": f, "platform": p, "relative_path": relative(path, f, p)}
            for path, f in paths for p in (POSIX, WINDOWS)]


def keys():
    paths = ["./Docs//A.txt", "Docs/A.txt", "Ärger/ΣΟΦΙΑ", "", "MiXeD/Case", "Cafe\u0301/E\u0301t\u00e9"]
    out = [{"path": p, "case_insensitive": ci, "key": key(p, ci)} for p in paths for ci in (False, True)]
    out += [{"path": p, "platform": pl, "key": key(p, platform_folds(pl))} for p in paths for pl in (HOST, POSIX, WINDOWS)]
    return out


def uniques():
    cases = [
        ("A.txt", "abc", ["a.txt"], POSIX, True),
        ("A.txt", "abc", ["a.txt"], POSIX, False),
        ("A.txt", " abc ", ["a.txt"], POSIX, True),
        ("A.txt", "abc", ["a.txt", "a (ba7816bf).txt"], POSIX, True),
        ("A.txt", " abc ", ["a.txt", "a (ba7816bf).txt"], POSIX, True),
        ("A.txt", "abc", ["a.txt", "a (ba7816bf).txt", f"a ({object_tag('abc-2')}).txt"], POSIX, True),
        ("d/Makefile", "abc", ["d/Makefile"], POSIX, False),
        ("d/.env", "abc", ["d/.env"], POSIX, False),
        ("", "abc", [""], POSIX, False),
        ("a/../b", "abc", [], POSIX, False),
        ("a/../b", "abc", ["a/abc/b"], POSIX, False),
        ("x", "%1", ["x", f"x ({object_tag('%1')})"], POSIX, False),
        ("REPORT.txt. ", "same-id", ["report.txt"], WINDOWS, True),
        ("aux.log", "3f2c9d1e-5b7a-4c8d-9e0f-112233445566", ["_aux.log"], WINDOWS, True),
        ("Ärger/Σοφία.txt", "o-1", ["ärger/σοφία.txt"], POSIX, True),
        ("Ärger/Σοφία.txt", "o-1", ["ärger/σοφία.txt"], POSIX, False),
        ("archive.tar.gz", "o-2", ["archive.tar.gz"], POSIX, False),
        ("../x", "o-3", ["o-3/x"], POSIX, False),
    ]
    return [{"path": path, "object_id": oid, "used_keys": used, "platform": pl, "case_insensitive": ci,
             "object_tag": object_tag(oid), "unique_path": unique(path, oid, set(used), pl, ci)}
            for path, oid, used, pl, ci in cases]


def object_tags():
    ids = ["abc", " abc ", "", "abc-2", "3f2c9d1e-5b7a-4c8d-9e0f-112233445566", "Σοφία"]
    return [{"object_id": i, "object_tag": object_tag(i)} for i in ids]


# ---- "Delete now" jobs: the stored form read, made canonical and written again ---------------

B64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def clean_path(path):
    # Qt's cleanPath for '/' paths: no empty or "." segments, ".." resolved, no trailing '/'.
    if not path:
        return ""
    absolute = path.startswith("/")
    parts = []
    for part in path.split("/"):
        if part in ("", "."):
            continue
        if part == ".." and parts and parts[-1] != "..":
            parts.pop()
            continue
        if part == ".." and absolute:
            continue
        parts.append(part)
    text = "/".join(parts)
    return "/" + text if absolute else (text or ".")


def binding_path(path):
    # Repeated until stable, so the stored form reads back as itself.
    while True:
        cleaned = clean_path(qtrim(path))
        if cleaned == path:
            return cleaned
        path = cleaned


def stable(path):
    # One round of the relative-path rule can leave a blank the next one trims.
    current = normalize(path)
    while normalize(current) != current:
        current = normalize(current)
    return current


def unique_ids(ids):
    out = []
    for i in ids:
        i = qtrim(i)
        if i and i not in out:
            out.append(i)
    return out


def covers(target, item):
    if target["object_kind"] == "folder":
        return in_subtree(item["relative_path"], target["relative_path"])
    if qtrim(item["object_id"]) == qtrim(target["object_id"]):
        return True
    return normalize(item["relative_path"]) == normalize(target["relative_path"])


def normalize_job(job):
    root = job["root"]
    for k in ("sync_root_id", "workspace_id", "vault_id", "scope_object_id"):
        root[k] = qtrim(root[k])
    root["local_path"] = binding_path(root["local_path"])
    job["batch_id"] = qtrim(job["batch_id"])
    job["remote_root_object_id"] = qtrim(job["remote_root_object_id"])
    job["requested_object_ids"] = sorted(unique_ids(job["requested_object_ids"]))
    protected = unique_ids(job["protected_object_ids"] + job["requested_object_ids"])
    ordered = sorted(job["targets"], key=lambda t: (depth(t["local_relative_path"]), t["local_relative_path"]))
    kept = []
    for t in ordered:
        t = dict(t)
        t["object_id"] = qtrim(t["object_id"])
        t["relative_path"] = stable(t["relative_path"])
        t["local_relative_path"] = stable(t["local_relative_path"])
        t["object_kind"] = qtrim(t["object_kind"]).lower()
        t["authority_object_ids"] = unique_ids([t["object_id"]] + t["authority_object_ids"])
        protected += t["authority_object_ids"]
        item = {"object_id": t["object_id"], "relative_path": t["relative_path"]}
        if not any(k["object_id"] == t["object_id"] or covers(k, item) for k in kept):
            kept.append(t)
    job["targets"] = kept
    job["protected_object_ids"] = sorted(unique_ids(protected))
    items, taken = [], set()
    for i in job["captured_tracking_items"]:
        i = dict(i)
        i["sync_root_id"] = qtrim(i["sync_root_id"])
        i["relative_path"] = stable(i["relative_path"])
        local = qtrim(i["local_relative_path"])
        i["local_relative_path"] = stable(local if local else i["relative_path"])
        if not i["relative_path"] or i["relative_path"] in taken:
            continue
        taken.add(i["relative_path"])
        items.append(i)
    job["captured_tracking_items"] = items


def as_string(value):
    return value if isinstance(value, str) else ""


def as_int(value, default):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return default
    if float(value) != int(value) or not -2**31 <= int(value) < 2**31:
        return default
    return int(value)


def decimal(value, signed):
    if not isinstance(value, str) or not value:
        return 0
    digits = value[1:] if signed and value.startswith("-") else value
    if not digits or any(c not in "0123456789" for c in digits):
        return 0
    number = int(value)
    low, high = (-2**63, 2**63 - 1) if signed else (0, 2**64 - 1)
    return number if low <= number <= high else 0


def lenient_base64(text):
    kept = "".join(c for c in text if c in B64_ALPHABET)
    bits, count, out = 0, 0, bytearray()
    for c in kept:
        bits = (bits << 6) | B64_ALPHABET.index(c)
        count += 6
        if count >= 8:
            count -= 8
            out.append((bits >> count) & 0xFF)
    return bytes(out)


def id_list(value):
    return unique_ids([as_string(v) for v in value]) if isinstance(value, list) else []


def read_job(obj):
    """The reader as written: None when the object is not a job."""
    if as_int(obj.get("schema_version"), 0) != 1:
        return None
    raw_root = obj.get("root") if isinstance(obj.get("root"), dict) else {}
    job = {"root": {k: as_string(raw_root.get(k)) for k in
                    ("sync_root_id", "workspace_id", "vault_id", "scope_object_id", "local_path")}}
    job["batch_id"] = as_string(obj.get("batch_id"))
    job["storage"] = lenient_base64(as_string(obj.get("storage_device_id_b64")))
    job["remote_root_object_id"] = as_string(obj.get("remote_root_object_id"))
    identity = obj.get("root_identity")
    job["root_identity"] = None
    if isinstance(identity, dict) and identity:
        job["root_identity"] = {k: decimal(identity.get(k), False)
                                for k in ("volume_id", "object_id_high", "object_id_low")}
    authority = obj.get("require_remote_authority")
    job["require_remote_authority"] = authority if isinstance(authority, bool) else True
    job["retry_count"] = max(0, as_int(obj.get("retry_count"), 0))
    job["not_before_epoch_ms"] = decimal(obj.get("not_before_epoch_ms"), True)
    job["requested_object_ids"] = id_list(obj.get("requested_object_ids"))
    job["protected_object_ids"] = id_list(obj.get("protected_object_ids"))
    job["targets"] = []
    for t in obj.get("targets") if isinstance(obj.get("targets"), list) else []:
        t = t if isinstance(t, dict) else {}
        job["targets"].append({k: as_string(t.get(k)) for k in
                               ("object_id", "relative_path", "local_relative_path", "object_kind")})
        job["targets"][-1]["authority_object_ids"] = id_list(t.get("authority_object_ids"))
    job["captured_tracking_items"] = []
    items = obj.get("captured_tracking_items")
    for i in items if isinstance(items, list) else []:
        i = i if isinstance(i, dict) else {}
        item = {k: as_string(i.get(k)) for k in ("sync_root_id", "relative_path", "local_relative_path",
                                                 "object_id", "parent_object_id", "object_kind",
                                                 "local_fingerprint")}
        for k in ("local_size", "local_last_modified_ms", "updated_at"):
            item[k] = decimal(i.get(k), True)
        for k in ("object_version", "metadata_generation"):
            item[k] = as_int(i.get(k), 1)
        for k in ("deleted", "conflict"):
            item[k] = i.get(k) if isinstance(i.get(k), bool) else False
        job["captured_tracking_items"].append(item)
    normalize_job(job)
    root = job["root"]
    if (not all(root[k] for k in ("sync_root_id", "workspace_id", "vault_id", "local_path"))
            or not job["storage"] or job["root_identity"] is None or not job["remote_root_object_id"]
            or not job["requested_object_ids"]):
        return None
    return job


def write_job(job):
    normalize_job(job)
    out = {
        "schema_version": 1,
        "root": dict(job["root"]),
        "batch_id": job["batch_id"],
        "storage_device_id_b64": base64.b64encode(job["storage"]).decode("ascii"),
        "remote_root_object_id": job["remote_root_object_id"],
        "require_remote_authority": job["require_remote_authority"],
        "retry_count": job["retry_count"],
        "not_before_epoch_ms": str(job["not_before_epoch_ms"]),
        "requested_object_ids": job["requested_object_ids"],
        "protected_object_ids": job["protected_object_ids"],
        "targets": job["targets"],
        "captured_tracking_items": [],
    }
    for i in job["captured_tracking_items"]:
        item = dict(i)
        for k in ("local_size", "local_last_modified_ms", "updated_at"):
            item[k] = str(i[k])
        out["captured_tracking_items"].append(item)
    if job["root_identity"] is not None:
        out["root_identity"] = {k: str(v) for k, v in job["root_identity"].items()}
    return out


def tracking_item(path, object_id, parent, kind, local="", **extra):
    item = {"sync_root_id": "root-1", "relative_path": path, "local_relative_path": local,
            "object_id": object_id, "parent_object_id": parent, "object_kind": kind,
            "local_fingerprint": "11:1700000000000", "local_size": "11",
            "local_last_modified_ms": "1700000000000", "updated_at": "50", "object_version": 2,
            "metadata_generation": 1, "deleted": False, "conflict": False}
    item.update(extra)
    return item


def base_job(**changes):
    job = {
        "schema_version": 1,
        "root": {"sync_root_id": "root-1", "workspace_id": "ws-1", "vault_id": "vault-1",
                 "scope_object_id": "", "local_path": "/tmp/sync"},
        "batch_id": "20260314-092653",
        "storage_device_id_b64": base64.b64encode(b"8:1").decode("ascii"),
        "remote_root_object_id": "ROOT",
        "require_remote_authority": True,
        "retry_count": 0,
        "not_before_epoch_ms": "0",
        "requested_object_ids": ["A"],
        "protected_object_ids": ["A"],
        "targets": [{"object_id": "A", "relative_path": "a.txt", "local_relative_path": "a.txt",
                     "object_kind": "file", "authority_object_ids": ["A", "ROOT"]}],
        "captured_tracking_items": [tracking_item("a.txt", "A", "ROOT", "file")],
        "root_identity": {"volume_id": "2049", "object_id_high": "0", "object_id_low": "131077"},
    }
    job.update(changes)
    return job


def immediate_trash_jobs():
    messy = base_job(
        root={"sync_root_id": " root-1 ", "workspace_id": "ws-1\t", "vault_id": " vault-1",
              "scope_object_id": " S ", "local_path": " /tmp//sync/./inner/../ "},
        batch_id="  b-1  ", remote_root_object_id=" ROOT ",
        requested_object_ids=["B", " A", "A ", "", "C"],
        protected_object_ids=["Z", " ", "B"],
        targets=[
            {"object_id": "C", "relative_path": "docs/c.txt", "local_relative_path": "docs/c.txt",
             "object_kind": "file", "authority_object_ids": ["C", "D"]},
            {"object_id": " D ", "relative_path": "./docs", "local_relative_path": "docs",
             "object_kind": "Folder ", "authority_object_ids": ["ROOT", " ", "D"]},
            {"object_id": "B", "relative_path": "x/y/b", "local_relative_path": "x/y/b",
             "object_kind": "FILE", "authority_object_ids": []},
            {"object_id": "B", "relative_path": "b", "local_relative_path": "b",
             "object_kind": "file", "authority_object_ids": ["B"]},
            {"object_id": "A", "relative_path": "a.txt", "local_relative_path": "a.txt",
             "object_kind": "file", "authority_object_ids": ["A", "A", "ROOT"]},
        ],
        captured_tracking_items=[
            tracking_item("docs", "D", "ROOT", "folder"),
            tracking_item(" docs ", "D2", "ROOT", "folder"),
            tracking_item("./docs", "D3", "ROOT", "folder"),
            tracking_item("", "E", "ROOT", "file"),
            tracking_item("docs/c.txt", "C", "D", "file", local=" ./local/c.txt "),
            tracking_item("a.txt", "A", "ROOT", "file", local="  "),
        ])
    cases = [
        ("canonical already", base_job()),
        ("trimmed, sorted, nested targets absorbed, one captured row per path", messy),
        ("numbers that are not strings, a negative retry count, a partial identity",
         base_job(not_before_epoch_ms=1234, retry_count=-3, root_identity={"volume_id": "x"},
                  require_remote_authority="yes", storage_device_id_b64="OD!o*x",
                  captured_tracking_items=[tracking_item("a.txt", "A", "ROOT", "file", local_size="12x",
                                                         updated_at="-5", object_version="3",
                                                         deleted=1)])),
        ("the widest numbers", base_job(not_before_epoch_ms="-9223372036854775808", retry_count=2147483647,
                                        require_remote_authority=False,
                                        root_identity={"volume_id": "18446744073709551615",
                                                       "object_id_high": "18446744073709551616",
                                                       "object_id_low": "+7"})),
        ("no targets and no captured rows", base_job(targets=[], captured_tracking_items="none")),
        ("paths that one round of the rules leaves unfinished",
         base_job(root={"sync_root_id": "root-1", "workspace_id": "ws-1", "vault_id": "vault-1",
                        "scope_object_id": "", "local_path": "/tmp/sync/ / /"},
                  targets=[{"object_id": "A", "relative_path": "./ ./ a.txt", "local_relative_path": " ./ a.txt",
                            "object_kind": "file", "authority_object_ids": []}],
                  captured_tracking_items=[tracking_item("./ ./ a.txt", "A", "ROOT", "file")])),
        ("another schema", base_job(schema_version=2)),
        ("no root identity", base_job(root_identity=None)),
        ("an empty root identity", base_job(root_identity={})),
        ("only blank requested ids", base_job(requested_object_ids=[" ", "", 5])),
        ("no storage device", base_job(storage_device_id_b64="***")),
        ("no remote root", base_job(remote_root_object_id="  ")),
        ("a blank local path", base_job(root={"sync_root_id": "r", "workspace_id": "w", "vault_id": "v",
                                              "scope_object_id": "", "local_path": " "})),
    ]
    out = []
    for name, stored in cases:
        stored = {k: v for k, v in stored.items() if v is not None}
        job = read_job(json.loads(json.dumps(stored)))
        out.append({"name": name, "stored": stored, "canonical": None if job is None else write_job(job)})
    return out


# ---- native identity text -------------------------------------------------------------------

HEX_DIGITS = "0123456789abcdefABCDEF"


def identity_text(volume_id, high, low):
    return f"v1:{volume_id:x}:{high:x}:{low:x}"


def hex64(part):
    # Completely hexadecimal: no sign, prefix, blank or digit separator, and within 64 bits.
    if not part or any(c not in HEX_DIGITS for c in part):
        return None
    value = int(part, 16)
    return value if value < 2 ** 64 else None


def identity_from_text(text):
    parts = qtrim(text).split(":")
    if len(parts) != 4 or parts[0] != "v1":
        return None
    numbers = [hex64(part) for part in parts[1:]]
    if any(n is None for n in numbers):
        return None
    return numbers


def native_identity_text():
    # 64-bit numbers travel as decimal text: a JSON number would lose digits in a double.
    written = [(0x1000012, 0, 0x2f5c1), (0, 0, 0), (2 ** 64 - 1, 0, 1), (64769, 0, 131074),
               (0xABCDEF, 7, 2 ** 63)]
    read = ["v1:1000012:0:2f5c1", " v1:fd01:0:20002\n", "v1:FFFFFFFFFFFFFFFF:0:A", "v1:0001:00:0",
            "v1:10000000000000000:0:1", "V1:1:0:1", "v2:1:0:1", "v1:1:0", "v1:1:0:1:", "v1::0:1",
            "v1:0x1:0:1", "v1:-1:0:1", "v1:+1:0:1", "v1:1 :0:1", "v1:1_0:0:1", "v1:g:0:1", "", "v1",
            "v1:1:0:1\x00"]
    def identity_json(numbers):
        if numbers is None:
            return None
        return {"volume_id": str(numbers[0]), "object_id_high": str(numbers[1]),
                "object_id_low": str(numbers[2])}
    # "written": the identity writes exactly this text; every text reads back as "identity".
    return ([{"identity": identity_json(list(n)), "text": identity_text(*n), "written": True} for n in written]
            + [{"identity": identity_json(identity_from_text(t)), "text": t, "written": False} for t in read])


# ---- sync trash batches -------------------------------------------------------------------

def batch_created_at(name):
    text = qtrim(name)[:15]
    if not re.fullmatch(r"[0-9]{8}-[0-9]{6}", text):
        return 0
    try:
        when = datetime.datetime(int(text[0:4]), int(text[4:6]), int(text[6:8]),
                                 int(text[9:11]), int(text[11:13]), int(text[13:15]))
    except ValueError:
        return 0
    return calendar.timegm(when.timetuple())


def trash_batch_times():
    names = ["20250301-101500", "20250301-101500-2", "20250301-101500-0f3c2a9e-6b1d-4e2f-9a7c-1d2e3f4a5b6c",
             " 20250301-101500 ", "\t20250301-101500x", "19700101-000000", "19700101-000001",
             "19691231-235959", "00010101-000000", "99991231-235959", "20240229-120000", "20250229-120000",
             "20251301-000000", "20250100-000000", "20250301-240000", "20250301-236000", "20250301-235960",
             "20250301_101500", "2025030-1101500", "+2025031-101500", " 2025031-101500", "20250301-10150",
             "old", "", "２０２５0301-101500"]
    return [{"name": n, "created_at": batch_created_at(n)} for n in names]


def size_text(size):
    if size <= 0:
        return ""
    if size < 1024:
        return f"{size} B"
    units = ["KiB", "MiB", "GiB", "TiB", "PiB"]
    value = size / 1024.0
    unit = 0
    while value >= 1024.0 and unit < len(units) - 1:
        value /= 1024.0
        unit += 1
    return f"{value:.1f} {units[unit]}"


def created_text(created_at):
    if created_at <= 0:
        return "Unknown batch"
    when = datetime.datetime.fromtimestamp(created_at, datetime.timezone.utc)
    return when.strftime("%Y-%m-%d %H:%M") + " UTC"


def batch_object(batch_id, size, files, paths, truncated):
    created = batch_created_at(batch_id)
    return {"batch": {"batch_id": batch_id, "bytes": size, "files": files, "relative_paths": paths,
                      "relative_paths_truncated": truncated},
            "json": {"batch_id": batch_id, "batchId": batch_id, "bytes": size, "bytesText": size_text(size),
                     "files": files, "createdAt": created, "createdText": created_text(created),
                     "label": f"{created_text(created)} - {size_text(size)} - {files} file(s)",
                     "relativePaths": paths, "relativePathsTruncated": truncated,
                     "timestamped": created > 0}}


def trash_batch_objects():
    cases = [("20250301-101500", 1023, 1, ["a.txt"], False), ("20250301-101500-2", 1024, 2, ["a", "b/c"], False),
             ("20250301-101559-0f3c2a9e-6b1d-4e2f-9a7c-1d2e3f4a5b6c", 1536, 1, ["x"], False),
             ("20260314-092653", 1048576, 300, ["f%03d" % i for i in range(256)], True),
             ("old", 0, 0, [], False), ("loose.txt", 1, 1, [], False), ("20250301-101500", 1048575, 3, [], False),
             ("20250301-101500", 5 * 1024 ** 3 + 512 * 1024 ** 2, 9, [], False),
             ("20250301-101500", 2 ** 63 - 1, 2147483647, [], True), ("20250301-101500", -5, 0, [], False)]
    return [batch_object(*case) for case in cases]


def restore_conflict_name(name, stamp, candidate, folder):
    marker = f" (VorlenFile restored {stamp})" if candidate <= 1 else f" (VorlenFile restored {stamp}-{candidate})"
    if folder:
        return name + marker
    dot = name.find(".")
    if dot < 0 or dot == len(name) - 1:
        return name + marker
    return name[:dot] + marker + name[dot:]


def restore_conflict_names():
    """"taken": how many candidate names are already there beside the occupied name."""
    cases = [("report.final.pdf", 0, False), ("report.final.pdf", 1, False), ("report.final.pdf", 3, False),
             ("archive.tar.gz", 0, False), ("README", 0, False), ("README", 1, False), ("trailing.", 0, False),
             (".env", 0, False), ("a.b.c.d", 2, False), ("Ärger.TXT", 0, False),
             ("docs", 0, True), ("docs", 1, True), ("docs.old", 0, True), ("docs.old", 2, True)]
    return [{"name": n, "folder": f, "stamp": STAMP, "taken": [restore_conflict_name(n, STAMP, c, f)
                                                               for c in range(1, t + 1)],
             "restored_name": restore_conflict_name(n, STAMP, t + 1, f)} for n, t, f in cases]


def safety_decision_key(root_id, fingerprint):
    root, printed = qtrim(root_id), qtrim(fingerprint)
    if not root or not printed:
        return ""
    return f"vault_sync.safety.decision.{root}.{printed}.v1"


def safety_decision_keys():
    pairs = [("r1", "ab12"), ("  r1 ", "\tab12\n"), ("", "ab12"), ("r1", ""), ("   ", "  "),
             ("r%2", "f%1"), ("ÄΣ-7", "0" * 64), ("root with blanks", "f")]
    return [{"sync_root_id": r, "fingerprint": f, "key": safety_decision_key(r, f)} for r, f in pairs]


# ---- the empty-scan safety review -----------------------------------------------------------

EMPTY_SCAN = "empty-tracked-local-scan"


def qt_arg(text, value):
    """QString::arg(value): every occurrence of the lowest-numbered place marker ("%n", "%Ln",
    n one or two ASCII digits, 0 included) left anywhere in the text takes the value."""
    found = []
    i = 0
    while i < len(text):
        if text[i] != "%":
            i += 1
            continue
        start, j = i, i + 1
        if j < len(text) and text[j] == "L":
            j += 1
        if j >= len(text) or not text[j].isdigit() or not text[j].isascii():
            i = j
            continue
        number = int(text[j])
        j += 1
        if j < len(text) and text[j].isdigit() and text[j].isascii():
            number = number * 10 + int(text[j])
            j += 1
        found.append((start, j, number))
        i = j
    if not found:
        return text
    lowest = min(n for _, _, n in found)
    out, last = [], 0
    for start, end, number in found:
        if number == lowest:
            out.append(text[last:start])
            out.append(value)
            last = end
    out.append(text[last:])
    return "".join(out)


def distinct(values):
    seen, out = set(), []
    for value in values:
        if value not in seen:
            seen.add(value)
            out.append(value)
    return out


def fold_sorted(values):
    # Stable, ignoring case as QString::compare(Qt::CaseInsensitive) does for these inputs.
    return sorted(values, key=lambda v: v.casefold())


def tracked_row(path, object_id, kind, version, **extra):
    row = {"relative_path": path, "local_relative_path": "", "object_id": object_id, "object_kind": kind,
           "object_version": version, "deleted": False}
    row.update(extra)
    return row


def tracked_lines(reason, rows):
    lines, paths = [], []
    if reason != EMPTY_SCAN:
        return lines, paths
    for row in rows:
        rel = normalize(row["relative_path"])
        if rel:
            paths.append(rel)
        # Path and id in one step, never read as markers; kind and version as QString::arg does.
        line = f"tracked:{rel}:{qtrim(row['object_id'])}:%3:%4"
        line = qt_arg(line, qtrim(row["object_kind"]).lower())
        lines.append(qt_arg(line, str(row["object_version"])))
    return lines, paths


def safety_event(name, reason, root, rows, tracked_file_items, workspace=None):
    workspace = workspace or {"is_shared_scope": False, "root_object_id": ""}
    lines, paths = tracked_lines(reason, rows)
    lines = fold_sorted(distinct(lines))
    paths = fold_sorted(distinct(paths))
    text = "\n".join([f"reason:{qtrim(reason)}", f"sync_root:{qtrim(root['sync_root_id'])}",
                      f"workspace:{qtrim(root['workspace_id'])}", f"vault:{qtrim(root['vault_id'])}",
                      f"scope:{qtrim(root['scope_object_id'])}", f"tracked_file_items:{tracked_file_items}"]
                     + lines)
    scope = qtrim(root["scope_object_id"])
    if workspace["is_shared_scope"] and not scope:
        scope = workspace["root_object_id"]
    return {"name": name, "reason": reason, "root": root, "workspace": workspace, "tracked_items": rows,
            "tracked_file_items": tracked_file_items, "text": text,
            "fingerprint": hashlib.sha256(text.encode("utf-8")).hexdigest(),
            "event": {"sync_root_id": qtrim(root["sync_root_id"]), "workspace_id": qtrim(root["workspace_id"]),
                      "vault_id": qtrim(root["vault_id"]), "scope_object_id": scope, "reason": qtrim(reason),
                      "affected_count": max(len(paths), tracked_file_items), "affected_paths": paths[:100]}}


def safety_fingerprints():
    """Entries named "... same as X" must have X's fingerprint; the test checks that too."""
    root = {"sync_root_id": " root-1 ", "workspace_id": "personal", "vault_id": "v-1", "scope_object_id": "s-1",
            "local_path": "/tmp/Sync"}
    rows = [tracked_row("a.txt", "o-a", "file", 1), tracked_row("docs", "o-docs", "folder", 1),
            tracked_row("docs/b.txt", " o-b ", " File ", 3)]
    hostile = [tracked_row("a%3b.txt", "id%1", "file", 2), tracked_row("x%L3y", "o%4", "FILE", 7),
               tracked_row("%0", "o-zero", "file", 5), tracked_row("./deep//path/", "o-deep", "folder", 1),
               tracked_row("gone.txt", "o-gone", "file", 4, deleted=True), tracked_row("", "o-blank", "file", 1),
               tracked_row("p%%3q", "o-pp", "file", 9)]
    mixed = [tracked_row("b.txt", "o1", "file", 1), tracked_row("B_x", "o2", "file", 1),
             tracked_row("a.TXT", "o3", "file", 1), tracked_row("C/d", "o4", "file", 1),
             tracked_row("_under", "o5", "file", 1), tracked_row("Ärger", "o6", "file", 1)]
    many = [tracked_row(f"f{i:03d}.txt", f"o{i}", "file", 1) for i in range(150, 0, -1)]
    shared_root = dict(root, scope_object_id="  ")
    changed = [dict(r) for r in rows]
    changed[2]["object_version"] = 4
    return [
        safety_event("three rows", EMPTY_SCAN, root, rows, 2),
        safety_event("three rows reordered and repeated: same as three rows", EMPTY_SCAN, root,
                     [rows[2], rows[0], rows[1], rows[0], rows[2]], 2),
        safety_event("one version changed", EMPTY_SCAN, root, changed, 2),
        safety_event("markers in paths and ids", EMPTY_SCAN, root, hostile, 6),
        safety_event("letter case", EMPTY_SCAN, root, mixed, 6),
        safety_event("150 paths", EMPTY_SCAN, root, many, 150),
        safety_event("more files than paths", EMPTY_SCAN, root, rows[:1], 40),
        safety_event("shared scope without a scope", EMPTY_SCAN, shared_root, rows, 2,
                     {"is_shared_scope": True, "root_object_id": "ws-root"}),
        safety_event("no tracked rows", EMPTY_SCAN, root, [], 0),
        safety_event("another reason lists no rows", " other-reason ", root, rows, 2),
    ]


def download_replacement_intent_ids():
    pairs = [("root-1", "o-1"), ("  root-1 ", "\to-1\n"), ("r%2", "o%1"), ("", "o-1"), ("root-1", ""),
             ("ÄΣ-7", "0f3c2a9e-6b1d-4e2f-9a7c-1d2e3f4a5b6c")]
    return [{"sync_root_id": r, "object_id": o, "intent_id": f"download_replacement:{qtrim(r)}:{qtrim(o)}"}
            for r, o in pairs]


SECTIONS = {
    "normalization": normalization,
    "ignore_rules": ignore_rules,
    "fingerprints": fingerprints,
    "batch_ids": batch_ids,
    "conflict_paths": conflict_paths,
    "trash_paths": trash_paths,
    "safe_trash_relative_paths": safe_trash_paths,
    "subtrees": subtrees,
    "materialize_segments": materialize_segments,
    "materialize_relative_paths": materialize_paths,
    "materialized_keys": keys,
    "object_tags": object_tags,
    "materialize_unique_relative_paths": uniques,
    "native_identity_text": native_identity_text,
    "immediate_trash_jobs": immediate_trash_jobs,
    "trash_batch_times": trash_batch_times,
    "trash_batch_objects": trash_batch_objects,
    "restore_conflict_names": restore_conflict_names,
    "safety_decision_keys": safety_decision_keys,
    "safety_fingerprints": safety_fingerprints,
    "download_replacement_intent_ids": download_replacement_intent_ids,
}


def main():
    default = Path(__file__).resolve().parents[2] / "tests"
    tests = Path(sys.argv[1]) if len(sys.argv) > 1 else default
    if not (tests / "lib").is_dir():
        print(f"usage: {sys.argv[0]} [tests folder]: {tests} has no lib folder", file=sys.stderr)
        return 2
    data = {"stamp": STAMP}
    data.update({name: build() for name, build in SECTIONS.items()})
    path = tests / "lib/desktop_client/vault_sync/vault_sync_vectors.json"
    path.write_text(json.dumps(data, indent=1, ensure_ascii=False) + "\n", encoding="utf-8")
    print(f"wrote {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
