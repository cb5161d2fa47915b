#!/usr/bin/env python3
"""Times a dynamic alternation of many words: compile time, match time and peak memory.

For each count of words (random lower-case words of 5 to 12 letters), the
expression is the words joined with | and read whole with getline; it is
matched against 25,000 and 1,000,000 lines of twelve words each, one line in
ten holding a word of the set.  The compile time is a run on a one-line input
(start-up, reading the expression, compiling it and its first match).  With
--join, the expression is built as a program would from a file of words,
NR == FNR { re = re sep $0; sep = "|"; next }, which adds the cost of the
concatenations.  Each figure is the median of the runs; peak memory is the
largest resident size of the runs (GNU time, /usr/bin/time, measures it).

    bench/words_bench.py path/to/pelk [other/pelk] [--runs N] [--join] [--words 1000,10000,100000]
"""

import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

GETLINE = 'BEGIN { getline re < ARGV[1]; ARGV[1] = "" } $0 ~ re { n++ } END { print n + 0 }'
JOIN = 'NR == FNR { re = re sep $0; sep = "|"; next } $0 ~ re { n++ } END { print n + 0 }'


def make_inputs(folder, counts):
    r = random.Random(7)

    def word():
        return ''.join(r.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(r.randint(5, 12)))

    words = [word() for _ in range(max(counts))]
    for n in counts:
        with open(os.path.join(folder, 'words%d' % n), 'w') as f:
            f.write('\n'.join(words[:n]) + '\n')
        with open(os.path.join(folder, 'alt%d' % n), 'w') as f:
            f.write('|'.join(words[:n]) + '\n')
    vocab = [word() for _ in range(5000)]
    for name, lines in (('one', 1), ('lines25k', 25000), ('lines1m', 1000000)):
        with open(os.path.join(folder, name), 'w') as f:
            for i in range(lines):
                ws = [r.choice(vocab) for _ in range(12)]
                if i % 10 == 0 and lines > 1:
                    ws[r.randrange(12)] = r.choice(words[:min(counts)])
                f.write(' '.join(ws) + '\n')


def run(argv):
    """Wall seconds and peak resident KiB of one run (GNU time measures the
    latter: a child forked from this script would count the script's pages)."""
    with tempfile.NamedTemporaryFile('r') as report:
        start = time.perf_counter()
        done = subprocess.run(['/usr/bin/time', '-f', '%M', '-o', report.name] + argv, stdout=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        if done.returncode != 0:
            sys.exit('%s failed with status %d' % (argv[0], done.returncode))
        return elapsed, int(report.read().split()[-1])


def main():
    args = sys.argv[1:]
    runs, join, counts = 3, False, [1000, 10000, 100000]
    if '--runs' in args:
        i = args.index('--runs')
        runs = int(args[i + 1])
        del args[i:i + 2]
    if '--words' in args:
        i = args.index('--words')
        counts = [int(x) for x in args[i + 1].split(',')]
        del args[i:i + 2]
    if '--join' in args:
        join = True
        args.remove('--join')
    if not args:
        sys.exit(__doc__)
    binaries = [os.path.abspath(a) for a in args]
    with tempfile.TemporaryDirectory() as folder:
        make_inputs(folder, counts)
        os.chdir(folder)
        print('%-8s %-28s %10s %12s %12s %10s' % ('words', 'pelk', 'compile s', '25,000 s', '1,000,000 s', 'peak MiB'))
        for n in counts:
            for pelk in binaries:
                figures, peak = [], 0
                for data in ('one', 'lines25k', 'lines1m'):
                    times = []
                    for _ in range(runs):
                        argv = [pelk, JOIN, 'words%d' % n, data] if join else [pelk, GETLINE, 'alt%d' % n, data]
                        t, rss = run(argv)
                        times.append(t)
                        peak = max(peak, rss)
                    figures.append(statistics.median(times))
                print('%-8d %-28s %10.2f %12.2f %12.2f %10.1f' % (n, pelk[-28:], figures[0], figures[1], figures[2],
                                                               peak / 1024))


if __name__ == '__main__':
    main()
