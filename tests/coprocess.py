#!/usr/bin/env python3
"""Drives a command as a coprocess, one step at a time, without sleeps.

    coprocess.py [--timeout S] STEP... -- COMMAND [ARG...]

Steps, in order:
    >TEXT   write TEXT and a newline to the command's standard input
    <TEXT   wait (at most the timeout) for the next line of its standard
            output, which must be TEXT
    .       close the command's standard input
After the steps the helper waits for the command and prints its status
("status N", or "signal N").  The lines received are echoed as "< TEXT", so
that a case compares the whole dialogue; a line that does not come in time
is reported as "timeout waiting for TEXT" and the command is killed.
"""
import os
import select
import subprocess
import sys
import time


def main():
    args = sys.argv[1:]
    timeout = 20.0
    if args[:1] == ["--timeout"]:
        timeout = float(args[1])
        args = args[2:]
    split = args.index("--")
    steps, command = args[:split], args[split + 1:]
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    out_fd = proc.stdout.fileno()
    pending = b""
    ok = True
    for step in steps:
        if step.startswith(">"):
            proc.stdin.write(step[1:].encode() + b"\n")
            proc.stdin.flush()
        elif step == ".":
            proc.stdin.close()
        elif step.startswith("<"):
            want = step[1:]
            deadline = time.monotonic() + timeout
            while b"\n" not in pending:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([out_fd], [], [], left)[0]:
                    break
                chunk = os.read(out_fd, 65536)
                if not chunk:
                    break
                pending += chunk
            if b"\n" not in pending:
                print("timeout waiting for %s" % want)
                ok = False
                break
            line, pending = pending.split(b"\n", 1)
            print("< %s" % line.decode("latin-1"))
            if line.decode("latin-1") != want:
                ok = False
                break
    if not ok:
        proc.kill()
    rest = pending + proc.stdout.read()
    for line in rest.decode("latin-1").splitlines():
        print("< %s" % line)
    if proc.stdin and not proc.stdin.closed:
        try:
            proc.stdin.close()
        except BrokenPipeError:
            pass
    code = proc.wait()
    print("status %d" % code if code >= 0 else "signal %d" % -code)


if __name__ == "__main__":
    main()
