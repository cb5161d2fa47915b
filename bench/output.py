#!/usr/bin/env python3
"""Output cost: print and printf to a file opened by the program (> and >>),
to standard output redirected to a file, and through an output command.

Writing through `print > f` must cost no more than writing to standard output:
both are fully buffered streams, and the table of open files finds the stream a
loop writes to with one name comparison.

    python3 bench/output.py --pelk build/pelk [--lines 1000000] [--runs 5]

Every variant writes the same bytes; the script checks them and prints the
median wall and CPU seconds of each, and its ratio to standard output.
"""

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def variants(lines, out):
    loop = "for (i = 0; i < %d; i++)" % lines
    target = '"%s"' % out
    return [
        ("print to stdout", "BEGIN { %s print i, \"some text\" }" % loop, True),
        ("print > file", "BEGIN { %s print i, \"some text\" > %s }" % (loop, target), False),
        ("print >> file", "BEGIN { %s print i, \"some text\" >> %s }" % (loop, target), False),
        ("printf to stdout", "BEGIN { %s printf \"%%d some text\\n\", i }" % loop, True),
        ("printf > file", "BEGIN { %s printf \"%%d some text\\n\", i > %s }" % (loop, target), False),
        ("print | command", "BEGIN { %s print i, \"some text\" | \"cat > %s\" }" % (loop, out), False),
    ]


def run_once(pelk, program, to_stdout, out):
    if os.path.exists(out):
        os.unlink(out)
    start = time.perf_counter()
    with open(out if to_stdout else os.devnull, "wb") as sink:
        proc = subprocess.Popen([pelk, program], stdout=sink, stdin=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit("pelk failed (%d): %s" % (status, program))
    with open(out, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return wall, usage.ru_utime + usage.ru_stime, digest


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pelk", required=True)
    ap.add_argument("--lines", type=int, default=1000000)
    ap.add_argument("--runs", type=int, default=5)
    opts = ap.parse_args()
    pelk = os.path.abspath(opts.pelk)
    work = tempfile.mkdtemp(prefix="pelk-output-bench-")
    out = os.path.join(work, "out")
    try:
        rows = []
        digests = set()
        for name, program, to_stdout in variants(opts.lines, out):
            walls, cpus = [], []
            for _ in range(opts.runs):
                wall, cpu, digest = run_once(pelk, program, to_stdout, out)
                walls.append(wall)
                cpus.append(cpu)
                digests.add(digest)
            rows.append((name, statistics.median(walls), statistics.median(cpus)))
        print("%-18s %9s %9s %11s" % ("variant", "wall s", "cpu s", "vs stdout"))
        for name, wall, cpu in rows:
            ref = rows[3][1] if name.startswith("printf") else rows[0][1]
            print("%-18s %9.3f %9.3f %10.2fx" % (name, wall, cpu, wall / ref))
        if len(digests) != 1:
            sys.exit("the variants wrote different bytes")
        print("(%d lines, median of %d runs, all outputs identical)" % (opts.lines, opts.runs))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
