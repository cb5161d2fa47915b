#!/usr/bin/env python3
"""Runs pelk in a process group of its own, waits for a line on its
standard output, sends a signal, and reports how pelk ended.

    signal_run.py SIGNAL group|pelk MARKER -- COMMAND [ARG...]
    signal_run.py --once RUNS SIGNAL group|pelk MARKER -- COMMAND [ARG...]
    signal_run.py --once RUNS [--spread S] [--feed BYTES] SIGNAL group|pelk MARKER -- COMMAND [ARG...]

MARKER is the line to wait for before the signal goes out (to the whole
group, as a terminal's Ctrl-C would, or to pelk alone).  A signal can fall in
the instant between two commands where neither pelk nor a command would act
on it (as a key pressed then would), so it is sent again every half second
until pelk ends.  Prints the lines pelk wrote, then "signal N" or "status
N", and "late" when pelk took more than five seconds to end after the first
signal.

With --once, the command runs RUNS times and each run gets one signal, sent
once at a random moment within 0.25 s (or S) after the marker (not waiting
for pelk to be asleep), so that it also falls between the calls where pelk
waits; a spread of a few of the loop's rounds is enough.
Each run must end within a second of it; the report is the marker line and
one line per distinct ending: "signal N" or "status N", then "late" for a
run that took longer, "x K" for how many runs ended so.  With --feed, BYTES
bytes of lines are written to the command's standard input in one write as
it starts (which stays open), so that pelk reads a bulk of data first.
"""
import os
import random
import select
import signal
import subprocess
import sys
import time


def default_interrupts():
    # A test run in the background of a shell starts with SIGINT and SIGQUIT
    # ignored, which pelk would keep: the command gets them at their default,
    # as from a terminal.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)


def wait_marker(fd, marker):
    seen = b""
    deadline = time.monotonic() + 20
    while marker + b"\n" not in seen and time.monotonic() < deadline:
        if select.select([fd], [], [], 1)[0]:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            seen += chunk
    return seen


def once(runs, sig, target, marker, command, feed=0, spread=0.25):
    endings = {}
    first = None
    for _ in range(runs):
        proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, start_new_session=True,
                                preexec_fn=default_interrupts)
        if feed:
            proc.stdin.write((b"x" * 99 + b"\n") * (feed // 100))
            proc.stdin.flush()
        seen = wait_marker(proc.stdout.fileno(), marker)
        if first is None:
            first = seen.split(b"\n")[0].decode("latin-1")
        time.sleep(random.uniform(0, spread))
        sent = time.monotonic()
        if target == "group":
            os.killpg(proc.pid, sig)
        else:
            proc.send_signal(sig)
        try:
            code = proc.wait(5)
        except subprocess.TimeoutExpired:
            code = None
        took = time.monotonic() - sent
        try:
            os.killpg(proc.pid, signal.SIGKILL)  # nothing left behind
        except ProcessLookupError:
            pass
        proc.wait()
        proc.stdout.close()
        if code is None:
            ending = "still running"
        else:
            ending = "signal %d" % -code if code < 0 else "status %d" % code
        if took > 1:
            ending += " late"
        endings[ending] = endings.get(ending, 0) + 1
    print(first)
    for ending, count in endings.items():
        print("%s x %d" % (ending, count))


def main():
    if sys.argv[1] == "--once":
        runs = int(sys.argv[2])
        del sys.argv[1:3]
        feed, spread = 0, 0.25
        while sys.argv[1] in ("--feed", "--spread"):
            if sys.argv[1] == "--feed":
                feed = int(sys.argv[2])
            else:
                spread = float(sys.argv[2])
            del sys.argv[1:3]
        once(runs, getattr(signal, sys.argv[1]), sys.argv[2], sys.argv[3].encode(),
             sys.argv[sys.argv.index("--") + 1:], feed, spread)
        return
    sig = getattr(signal, sys.argv[1])
    target = sys.argv[2]
    marker = sys.argv[3].encode()
    command = sys.argv[sys.argv.index("--") + 1:]
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, start_new_session=True,
                            preexec_fn=default_interrupts)
    seen = wait_marker(proc.stdout.fileno(), marker)
    # pelk acts on a signal at once only where it waits (for input or for a
    # command): let it get there, asleep in the kernel.
    settle = time.monotonic() + 5
    while time.monotonic() < settle:
        try:
            with open("/proc/%d/stat" % proc.pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "S":
                    break
        except OSError:
            break
        time.sleep(0.01)
    sent = time.monotonic()
    for _ in range(40):
        if target == "group":
            os.killpg(proc.pid, sig)
        else:
            proc.send_signal(sig)
        try:
            proc.wait(0.5)
            break
        except subprocess.TimeoutExpired:
            pass
    rest = proc.stdout.read()
    code = proc.wait()
    late = time.monotonic() - sent > 5
    sys.stdout.write((seen + rest).decode("latin-1"))
    print("signal %d" % -code if code < 0 else "status %d" % code)
    if late:
        print("late")
    try:
        os.killpg(proc.pid, signal.SIGKILL)  # nothing left behind
    except ProcessLookupError:
        pass


if __name__ == "__main__":
    main()
