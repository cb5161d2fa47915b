#!/usr/bin/env python3
"""Runs pelk in a process group of its own, waits for a line on its
standard output, sends a signal, and reports how pelk ended.

    signal_run.py SIGNAL group|pelk MARKER -- COMMAND [ARG...]

MARKER is the line to wait for before the signal goes out (to the whole
group, as a terminal's Ctrl-C would, or to pelk alone).  A signal can fall in
the instant between two commands where neither pelk nor a command would act
on it (as a key pressed then would), so it is sent again every half second
until pelk ends.  Prints the lines pelk wrote, then "signal N" or "status
N", and "late" when pelk took more than five seconds to end after the first
signal.
"""
import os
import select
import signal
import subprocess
import sys
import time


def main():
    sig = getattr(signal, sys.argv[1])
    target = sys.argv[2]
    marker = sys.argv[3].encode()
    command = sys.argv[sys.argv.index("--") + 1:]
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, start_new_session=True)
    fd = proc.stdout.fileno()
    seen = b""
    deadline = time.monotonic() + 20
    while marker + b"\n" not in seen and time.monotonic() < deadline:
        if select.select([fd], [], [], 1)[0]:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            seen += chunk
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
