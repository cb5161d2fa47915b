#!/usr/bin/env python3
"""Checks that the folders of src/ include one another in one direction only.

Each folder is a layer; a file may include headers of its own folder and of
the folders below it, never of a folder above it:

    driver      entry, options, start-up order
    listing     the code listing of -W dump
    compiler    scanner, grammar, code blocks, names
    interp      the execution loop, built-ins, code and its measurement
    io          input, output, commands, command-line assignments
    fields      records, fields, built-in variables, splitting
    regex       the regular-expression engine and its caches
    base        limits, diagnostics, allocator, cells, strings, conversions,
                number formatting, floating-point checks, character classes,
                arrays, the symbol table

regex, fields, io and interp form one storey, ordered as listed so that
no two of them include each other: the interpreter calls into io and fields,
io reads records into fields, and all of them use the regex engine.  A need
that points upward (the exit routine finishing output, the diagnostics'
trailer reading FILENAME and NR, the compile-error position kept by the
scanner) is met by a hook that the upper layer registers at start-up.

Usage: check_layers.py SRC_DIR.  Prints one line per offending include
(file:line: what and why) and exits 1 when there is any.
"""
import os
import re
import sys

LAYERS = ["base", "regex", "fields", "io", "interp", "compiler", "listing", "driver"]
RANK = {name: i for i, name in enumerate(LAYERS)}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def main(argv):
    if len(argv) != 2:
        print("usage: check_layers.py SRC_DIR", file=sys.stderr)
        return 2
    src = argv[1]
    faults = []
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        if folder not in RANK:
            faults.append(f"{path}: folder has no layer; add it to LAYERS in {argv[0]}")
            continue
        for name in sorted(os.listdir(path)):
            if not name.endswith((".h", ".cpp", ".y", ".def")):
                continue
            file = os.path.join(path, name)
            with open(file, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or "/" not in m.group(1):
                        continue  # generated headers (the parser's) sit outside src/
                    target = m.group(1).split("/")[0]
                    if target not in RANK:
                        faults.append(f"{file}:{number}: includes {m.group(1)}, of no known layer")
                    elif RANK[target] > RANK[folder]:
                        faults.append(f"{file}:{number}: {folder} includes {m.group(1)}, "
                                      f"of the higher layer {target}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
