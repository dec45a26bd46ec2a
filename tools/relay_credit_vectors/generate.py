#!/usr/bin/env python3
"""Fixed vectors for the receive window protocol ("receive_flow_control", "wire-v1").

Written from the protocol rules alone, without the client's code: the offer and the
acknowledgement texts a receiver writes (compact JSON, keys sorted), and for each grant a
service might send whether a receiver that offered a window accepts it. Run from the
repository root:

    python3 tools/relay_credit_vectors/generate.py

and commit tests/lib/native_relay/receive/relay_credit_vectors.json.
"""

import json
import os
import re
import uuid

OUT = os.path.join("tests", "lib", "native_relay", "receive", "relay_credit_vectors.json")
MIN_WINDOW = 0x200000
MAX_WINDOW = 0x800000
EPOCH = "0f8e2c1a-5b7d-4c3e-9a10-2b3c4d5e6f70"
OTHER = "7d6c5b4a-3928-4716-a5b4-c3d2e1f00a1b"


def compact(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def cursor(value):
    if not isinstance(value, str) or not re.fullmatch(r"0|[1-9][0-9]*", value):
        return None
    number = int(value)
    return number if number < 2 ** 63 else None


def canonical_epoch(text):
    if not isinstance(text, str):
        return False
    try:
        parsed = uuid.UUID(text)
    except ValueError:
        return False
    return parsed.int != 0 and str(parsed) == text


def accepts(offered, previous_epoch, received, message):
    """A fresh offer on a new socket meets its first descriptor."""
    if "receive_flow_control" not in message:
        return True
    grant = message["receive_flow_control"]
    if offered == 0 or not isinstance(grant, dict) or len(grant) != 3:
        return False
    window = cursor(grant.get("window_bytes"))
    if grant.get("protocol") != "wire-v1" or window is None:
        return False
    if not MIN_WINDOW <= window <= offered or not canonical_epoch(grant.get("epoch")):
        return False
    return received == 0 and grant["epoch"] != previous_epoch


def grant(window_bytes, epoch=EPOCH, **extra):
    g = {"protocol": "wire-v1", "window_bytes": window_bytes, "epoch": epoch}
    g.update(extra)
    return {"status": "ready", "receive_flow_control": g}


def main():
    offered = 0x700000
    cases = [
        ("smallest window", offered, "", 0, grant(str(MIN_WINDOW))),
        ("window equal to the offer", offered, "", 0, grant(str(offered))),
        ("window below the smallest", offered, "", 0, grant(str(MIN_WINDOW - 1))),
        ("window above the offer", offered, "", 0, grant(str(offered + 1))),
        ("leading zero", offered, "", 0, grant("0" + str(MIN_WINDOW))),
        ("leading plus", offered, "", 0, grant("+" + str(MIN_WINDOW))),
        ("leading blank", offered, "", 0, grant(" " + str(MIN_WINDOW))),
        ("window as a number", offered, "", 0, grant(MIN_WINDOW)),
        ("upper-case epoch", offered, "", 0, grant(str(MIN_WINDOW), EPOCH.upper())),
        ("braced epoch", offered, "", 0, grant(str(MIN_WINDOW), "{" + EPOCH + "}")),
        ("nil epoch", offered, "", 0, grant(str(MIN_WINDOW), str(uuid.UUID(int=0)))),
        ("fourth member", offered, "", 0, grant(str(MIN_WINDOW), extra="x")),
        ("other protocol", offered, "", 0,
         {"status": "ready", "receive_flow_control": {"protocol": "wire-v2",
                                                      "window_bytes": str(MIN_WINDOW), "epoch": EPOCH}}),
        ("grant as text", offered, "", 0, {"status": "ready", "receive_flow_control": "wire-v1"}),
        ("epoch of the previous socket", offered, EPOCH, 0, grant(str(MIN_WINDOW))),
        ("another epoch than the previous socket's", offered, OTHER, 0, grant(str(MIN_WINDOW))),
        ("after binary bytes", offered, "", 5, grant(str(MIN_WINDOW))),
        ("no member turns the window off", offered, "", 0, {"status": "ready"}),
        ("grant without an offer", 0, "", 0, grant(str(MIN_WINDOW))),
    ]
    vectors = {
        "offers": [{"window_bytes": w, "text": compact({"protocol": "wire-v1", "window_bytes": str(w)})}
                   for w in (MIN_WINDOW, 0x700000, MAX_WINDOW)],
        "acknowledgements": [
            {"epoch": EPOCH, "consumed": c,
             "text": compact({"receive_flow_control": {"consumed_wire_bytes": str(c), "epoch": EPOCH}})}
            for c in (0, 1048604, 7340032)],
        "grants": [{"name": n, "offered": o, "previous_epoch": p, "received": r,
                    "message": m, "accepted": accepts(o, p, r, m)} for (n, o, p, r, m) in cases],
    }
    with open(OUT, "w", encoding="utf-8") as f:
        json.dump(vectors, f, indent=1, sort_keys=True, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main()
