#!/usr/bin/env python3
"""Checks that the folders of src/ include one another in one direction only.

Each folder is a layer; a file may include headers of its own folder and of
the folders below it, never of a folder above it:

    driver      entry, options, start-up order
    compiler    scanner, grammar, code blocks, names
    listing     the code listing of -W dump (the compiler calls it)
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

The same holds for what the code links against: given the object files
(--objects), every symbol an object uses that is defined in another
object must be defined in its own layer or a lower one, so that a
function declared low and defined high is found too.

Usage: check_layers.py SRC_DIR [--objects OBJECT...].  Prints one line per
offending include (file:line: what and why) or use of a symbol and exits 1
when there is any.
"""
import os
import re
import subprocess
import sys

LAYERS = ["base", "regex", "fields", "io", "interp", "listing", "compiler", "driver"]
RANK = {name: i for i, name in enumerate(LAYERS)}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def include_faults(src):
    faults = []
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        if folder not in RANK:
            faults.append(f"{path}: folder has no layer; add it to LAYERS in {__file__}")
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
    return faults


def object_layer(path):
    if os.path.basename(path).startswith("grammar.tab."):
        return "compiler"  # the parser generated from compiler/grammar.y
    m = re.search(r"/src/([^/]+)/[^/]+$", path)
    return m.group(1) if m and m.group(1) in RANK else None


def nm(args):
    return subprocess.run(["nm", "-C"] + args, check=True, capture_output=True, text=True).stdout


def object_faults(objects):
    defined = {}  # symbol -> layer of the object defining it
    used = []     # (object, layer, symbol)
    for obj in objects:
        layer = object_layer(obj)
        if layer is None:
            continue
        for line in nm(["--defined-only", "-g", obj]).splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[1] in "TDBRVW":
                defined.setdefault(parts[2], layer)
        for line in nm(["-u", obj]).splitlines():
            used.append((obj, layer, line.strip().split(" ", 1)[-1]))
    faults = []
    for obj, layer, symbol in used:
        owner = defined.get(symbol)
        if owner and RANK[owner] > RANK[layer]:
            faults.append(f"{obj}: {layer} uses {symbol}, defined in the higher layer {owner}")
    return faults


def main(argv):
    if len(argv) < 2 or (len(argv) > 2 and argv[2] != "--objects"):
        print("usage: check_layers.py SRC_DIR [--objects OBJECT...]", file=sys.stderr)
        return 2
    faults = include_faults(argv[1]) + object_faults(argv[3:])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
