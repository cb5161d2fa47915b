#!/usr/bin/env python3
"""Times the compiler: pelk -f on a generated program of about 5000 lines.

The program is function definitions of varied statements and a BEGIN that
does nothing, so the run after compiling is negligible; the start-up cost of
an empty program is measured too and subtracted.

    bench/compile_bench.py path/to/pelk [lines] [runs]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

# One function body line after another; {i} keeps names and constants apart.
BODY = [
    "x{i} = a + b * {i} - c / 2 ^ n",
    "if (x{i} > {i}) y = \"text {i}\"; else y = y \" more\"",
    "for (k = 0; k < n; k++) A[k, {i}] = A[k] + 1",
    "while (j-- > 0) if ($2 ~ /ab*c{i}/) break; else continue",
    "for (key in A) delete A[key]",
    "s = substr(y, 2, 3) length(y) index(y, \"q\") tolower(y)",
    "n = split(y, B, \",\") + sub(/x+/, \"&&\", y) + gsub(\"z\", \"w\")",
    "printf \"%d %s\\n\", x{i}, y > \"/dev/null\"",
    "do {{ m = m * 2 + (p ? q : r) }} while (m < {i} && !done || flag)",
    "getline line < \"/dev/null\"; $3 = $1 $NF; NF++",
]


def program(lines):
    out = []
    per_function = 40
    f = 0
    while len(out) < lines:
        out.append("function f%d(a, b, c, n,    x%d, y, k, j, m, s, key, line, B) {" % (f, f))
        for i in range(per_function):
            out.append("    " + BODY[i % len(BODY)].format(i=f * per_function + i))
        out.append("    return x%d" % f)
        out.append("}")
        f += 1
    out.append("BEGIN { }")
    return "\n".join(out) + "\n"


def best_time(cmd, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
        times.append(time.perf_counter() - t)
        if r.returncode != 0:
            sys.exit("pelk failed: %s" % r.stderr.decode(errors="replace"))
    return min(times), statistics.median(times)


def main():
    pelk = sys.argv[1] if len(sys.argv) > 1 else "build/pelk"
    lines = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "big.awk")
        with open(path, "w") as f:
            f.write(program(lines))
        empty = os.path.join(d, "empty.awk")
        with open(empty, "w") as f:
            f.write("BEGIN { }\n")
        n = sum(1 for _ in open(path))
        base_min, base_med = best_time([pelk, "-f", empty], runs)
        big_min, big_med = best_time([pelk, "-f", path], runs)
    print("program: %d lines" % n)
    print("start-up (empty program): min %.2f ms, median %.2f ms" % (base_min * 1e3, base_med * 1e3))
    print("compile %d lines: min %.2f ms, median %.2f ms (%.2f ms above start-up)"
          % (n, big_min * 1e3, big_med * 1e3, (big_min - base_min) * 1e3))


if __name__ == "__main__":
    main()
