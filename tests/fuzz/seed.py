#!/usr/bin/env python3
"""Seeds the fuzz corpora from the end-to-end cases.

usage: seed.py CASES_DIR OUT_DIR
Writes OUT_DIR/program, OUT_DIR/regex and OUT_DIR/records.
"""

import hashlib
import os
import re
import shlex
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from run_case import parse_cases  # noqa: E402

OPTS_WITH_VALUE = {"-f", "-v", "-F", "-W"}


def program_of(case):
    """The program text and the input of a case, or None."""
    for name, data in case["files"]:
        if name.endswith(".awk"):
            return data, case.get("stdin", b"")
    try:
        words = shlex.split(case.get("args", "").replace("\n", " "))
    except ValueError:
        return None
    i = 0
    while i < len(words) and words[i].startswith("-") and words[i] != "-":
        if words[i] == "--":
            i += 1
            break
        i += 2 if words[i] in OPTS_WITH_VALUE else 1
    if i < len(words):
        return words[i].encode("latin-1"), case.get("stdin", b"")
    return None


def put(directory, data):
    os.makedirs(directory, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def main():
    cases_dir, out = sys.argv[1], sys.argv[2]
    regex_literal = re.compile(rb"/((?:[^/\\\n]|\\.)+)/")
    for root, _, files in os.walk(cases_dir):
        for f in sorted(files):
            if not f.endswith(".case"):
                continue
            for _, case in parse_cases(os.path.join(root, f)):
                seed_case(case, out, regex_literal)


def seed_case(case, out, regex_literal):
    found = program_of(case)
    if not found:
        return
    prog, stdin = found
    put(os.path.join(out, "program"), prog + b"\0\0" + stdin[:4096])
    # The first byte of a regex input is its subject's repeat count less one.
    subject = stdin.split(b"\n", 1)[0][:63]
    for m in regex_literal.finditer(prog):
        put(os.path.join(out, "regex"), b"\0" + m.group(1) + b"\0" + subject)
        put(os.path.join(out, "regex"), b"\x3f" + m.group(1) + b"\0" + stdin[:1024])
    if stdin:
        # The first byte of a records input is its repeat count less one.
        for repeats, rs, fs in ((0, b"\n", b" "), (0, b"", b" "), (3, b";", b","), (0, b"[,;]+", b":"),
                                (7, b"ab", b"[ \t]+"), (0, b"x*y", b""), (31, b"\n", b"^[a-c]"),
                                (15, b"[a-z]$", b"b$|c"), (9, b"^\n", b"\\")):
            put(os.path.join(out, "records"), bytes([repeats]) + rs + b"\0" + fs + b"\0" + stdin[:8192])


if __name__ == "__main__":
    main()
