#!/usr/bin/env python3
"""Writes the window's recovery word list resource and its test vectors.

A developer's step, not part of the build: it reads the EFF long word list as Debian's
`diceware` package ships it (wordlists/wordlist_en_eff.txt, a dice number and a word per line),
checks it, and writes

  src/desktop_app/qml/assets/vault_recovery_words.js
  tests/desktop_app/controller/vault_recovery_words_vectors.json

Usage: generate.py PATH/TO/wordlist_en_eff.txt [REPOSITORY_ROOT]
"""

import hashlib
import json
import os
import re
import sys

SOURCE_SHA256 = "addd35536511597a02fa0a9ff1e5284677b8883b83e986e43f15a3db996b903e"
WORDS_SHA256 = "abae49761b88f3f1ba31ef944bea1f61b795a3cd7e1cfb7d276ed45bf77967ba"
WORD_COUNT = 7776
HYPHENATED = ["drop-down", "felt-tip", "t-shirt", "yo-yo"]


def fail(message):
    sys.stderr.write("generate.py: " + message + "\n")
    sys.exit(1)


def read_words(path):
    with open(path, "rb") as handle:
        data = handle.read()
    if hashlib.sha256(data).hexdigest() != SOURCE_SHA256:
        fail("the source list is not the expected file")
    words = []
    for number, line in enumerate(data.decode("ascii").splitlines(), 1):
        parts = line.split("\t")
        if len(parts) != 2 or not re.fullmatch(r"[1-6]{5}", parts[0]):
            fail("line %d is not a dice number and a word" % number)
        words.append(parts[1])
    return words


def check(words):
    if len(words) != WORD_COUNT or len(set(words)) != WORD_COUNT:
        fail("the list does not hold %d distinct words" % WORD_COUNT)
    for word in words:
        if not re.fullmatch(r"[a-z-]{3,9}", word):
            fail("the word %r breaks the rules" % word)
    if [w for w in words if "-" in w] != HYPHENATED:
        fail("the hyphenated words differ")
    if words[0] != "abacus" or words[-1] != "zoom" or words != sorted(words):
        fail("the list is not in its published order")
    digest = hashlib.sha256("\n".join(words).encode("ascii")).hexdigest()
    if digest != WORDS_SHA256:
        fail("the words' digest differs")
    return digest


def main():
    if len(sys.argv) not in (2, 3):
        fail("usage: generate.py WORDLIST [REPOSITORY_ROOT]")
    root = sys.argv[2] if len(sys.argv) == 3 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..")
    words = read_words(sys.argv[1])
    digest = check(words)

    lines = [
        "/*",
        " * Generated from the official EFF long word list by",
        " * tools/vault_recovery_words/generate.py. Do not edit by hand.",
        " */",
        "window.vault_recovery_words = Object.freeze([",
    ]
    lines += ['    "%s",' % word for word in words]
    lines += ["]);", ""]
    resource = os.path.join(root, "src", "desktop_app", "qml", "assets", "vault_recovery_words.js")
    with open(resource, "w", encoding="ascii", newline="\n") as handle:
        handle.write("\n".join(lines))

    vectors = {
        "count": len(words),
        "first": words[0],
        "last": words[-1],
        "hyphenated": HYPHENATED,
        "sha256": digest,
    }
    path = os.path.join(root, "tests", "desktop_app", "controller",
                        "vault_recovery_words_vectors.json")
    with open(path, "w", encoding="ascii", newline="\n") as handle:
        json.dump(vectors, handle, indent=2)
        handle.write("\n")


if __name__ == "__main__":
    main()
