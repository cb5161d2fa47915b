#!/usr/bin/env python3
"""Interpreter-loop benchmarks: pelk against perl and python3 on the same loops.

    python3 bench/loop_bench.py --pelk build-rel/pelk [--runs N]

Each loop runs in BEGIN (no input), so only the execution loop is measured:
a numeric loop (10^7 iterations of s += i), a string-building loop (10^6
iterations that build a string from a constant and a number and measure it)
and an appending loop (10^6 iterations of s = s "x" i: a 6.9 MB string).
Every tool's output is checked against pelk's first, then farm-bench times
pelk against each peer and prints its A/B ratios (below 1: pelk is faster).
"""
import argparse
import subprocess
import sys

LOOPS = {
    "numeric": (
        "BEGIN { for (i = 0; i < 10000000; i++) s += i; print s }",
        "my $s = 0; for (my $i = 0; $i < 10000000; $i++) { $s += $i } print \"$s\\n\"",
        "s = 0\nfor i in range(10000000):\n    s += i\nprint(s)\n",
    ),
    "strings": (
        "BEGIN { for (i = 0; i < 1000000; i++) { s = \"item\" i \":\" (i % 7); n += length(s) } print n }",
        "my $n = 0; for (my $i = 0; $i < 1000000; $i++) { my $s = \"item\" . $i . \":\" . ($i % 7);"
        " $n += length($s) } print \"$n\\n\"",
        "n = 0\nfor i in range(1000000):\n    s = 'item' + str(i) + ':' + str(i % 7)\n    n += len(s)\nprint(n)\n",
    ),
    "append": (
        "BEGIN { for (i = 0; i < 1000000; i++) s = s \"x\" i; print length(s) }",
        "my $s = \"\"; for (my $i = 0; $i < 1000000; $i++) { $s .= \"x\" . $i } print length($s), \"\\n\"",
        # in a function: python3 appends in place to a local only
        "def main():\n    s = ''\n    for i in range(1000000):\n        s += 'x' + str(i)\n    print(len(s))\nmain()\n",
    ),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pelk", required=True)
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    ok = True
    for name, (awk, perl, py) in LOOPS.items():
        cmds = {"pelk": [args.pelk, awk], "perl": ["perl", "-e", perl], "python3": ["python3", "-c", py]}
        outs = {k: subprocess.run(v, capture_output=True).stdout for k, v in cmds.items()}
        if len(set(outs.values())) != 1:
            print("%s: outputs differ: %r" % (name, outs))
            ok = False
            continue
        for peer in ("perl", "python3"):
            vs = " ".join("'%s'" % a.replace("'", "'\\''") for a in cmds[peer])
            r = subprocess.run(["farm-bench", "-n", str(args.runs), "--vs", vs, "--"] + cmds["pelk"],
                               capture_output=True, text=True)
            lines = [l for l in r.stdout.splitlines() if l.startswith(("A wall", "B wall", "A/B wall"))]
            print("%s vs %s:" % (name, peer))
            for l in lines:
                print("   ", l)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
