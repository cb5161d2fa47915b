#!/usr/bin/env python3
"""Runs the examples of a Markdown page (README.md) against a built pelk, so the page cannot drift.

An example is a fenced block whose info string is `console`, written as a terminal shows it:

    ```console
    $ cat people.txt
    Jo 31
    Al 45
    $ pelk '{ s += $2 } END { print s }' people.txt
    76
    ```

- A line that starts with "$ " is a command; the lines after it, up to the next command or the end of the
  block, are its expected output: standard output and standard error together, exactly, with a final newline
  (a command that prints nothing is followed directly by the next command). A command line that ends in a
  backslash goes on on the next line, as in the shell.
- "$ cat NAME" for a NAME that does not exist, before the block's first other command, creates the file NAME
  with the lines shown under it: this is how an example shows its input. Every later cat is run like any
  other command (so a file a command should have made is never made up from the page).
- The commands of a block run one by one through /bin/sh, in one scratch folder of the block's own, with the
  built pelk's folder first in PATH, HOME set to the scratch folder, LANG=C.UTF-8 (no LC_ variable), TZ=UTC.
  Each must exit with status 0.
- A line `<!-- needs FEATURE: COMMAND -->` above the block (more than one may be given, with nothing but
  blank lines and other such lines between them and the block) says what the example needs: before the
  example, COMMAND is run in the same environment in an empty scratch folder, and when it fails the example
  is skipped with "skipped: needs FEATURE". A probe says whether the feature is there at all (pelk takes
  the option, knows the function, ...), not whether it works: the example itself checks that.
- Blocks of other kinds (sh, awk, text, ...) are not run.

An example is named after the heading above it, in lower case with its words joined by "-", with "-2", "-3"
for the second and third block under the same heading.

usage: readme_examples.py --list PAGE                      the example names, one a line
       readme_examples.py --pelk PELK [--example NAME] PAGE
Exit status: 0 when every example that ran passed, 1 when one failed, 77 when all were skipped.
"""

import argparse
import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile

NEEDS = re.compile(r"<!--\s*needs\s+(.+?):\s*(.*?)\s*-->\s*$")
FENCE = re.compile(r"^(```+|~~~+)\s*(\S*)")
TIMEOUT = 60


def slug(heading):
    words = re.findall(r"[a-z0-9]+", heading.lower())
    return "-".join(words) or "example"


def parse(text):
    """The examples of a page: dicts with name, line, needs [(feature, probe)], steps [(command, output)]."""
    lines = text.split("\n")
    examples = []
    heading = "example"
    seen = {}
    needs = []
    i = 0
    while i < len(lines):
        line = lines[i]
        m = FENCE.match(line)
        if m:
            fence, kind = m.group(1), m.group(2)
            body = []
            i += 1
            while i < len(lines) and not lines[i].startswith(fence):
                body.append(lines[i])
                i += 1
            if kind == "console":
                seen[heading] = seen.get(heading, 0) + 1
                name = heading if seen[heading] == 1 else "%s-%d" % (heading, seen[heading])
                examples.append({"name": name, "line": i - len(body), "needs": needs,
                                 "steps": steps_of(body, name)})
            needs = []
        elif line.startswith("#"):
            heading = slug(line.lstrip("#"))
            needs = []
        elif NEEDS.match(line):
            m = NEEDS.match(line)
            needs.append((m.group(1), m.group(2)))
        elif line.strip():
            needs = []
        i += 1
    return examples


def steps_of(body, name):
    steps = []
    i = 0
    while i < len(body):
        if not body[i].startswith("$ "):
            raise SystemExit("example %s: output before the first command: %r" % (name, body[i]))
        command = body[i][2:]
        while command.endswith("\\") and i + 1 < len(body):
            i += 1
            command += "\n" + body[i]
        i += 1
        output = []
        while i < len(body) and not body[i].startswith("$ "):
            output.append(body[i])
            i += 1
        steps.append((command, "".join(o + "\n" for o in output)))
    return steps


def environment(pelk):
    env = {k: v for k, v in os.environ.items() if not k.startswith("LC_")}
    env["PATH"] = os.path.dirname(os.path.abspath(pelk)) + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
    env["LANG"] = "C.UTF-8"
    env["TZ"] = "UTC"
    return env


def sh(command, cwd, env):
    try:
        proc = subprocess.run(["/bin/sh", "-c", command], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return None, "timed out after %d s\n" % TIMEOUT
    return proc.returncode, proc.stdout.decode("utf-8", "surrogateescape")


def missing(example, env):
    """The first feature of the example whose probe fails, or None."""
    for feature, probe in example["needs"]:
        scratch = tempfile.mkdtemp(prefix="pelk-readme-")
        try:
            env["HOME"] = scratch
            status, _ = sh(probe, scratch, env)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        if status != 0:
            return feature
    return None


CAT = re.compile(r"cat\s+([A-Za-z0-9._/-]+)$")


def run(example, env, page):
    """True when the example passed; the report of a failure goes to standard output."""
    scratch = tempfile.mkdtemp(prefix="pelk-readme-")
    env["HOME"] = scratch
    try:
        setup = True
        for command, expected in example["steps"]:
            m = CAT.match(command)
            if setup and m and not os.path.exists(os.path.join(scratch, m.group(1))):
                path = os.path.join(scratch, m.group(1))
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
                    f.write(expected)
                continue
            setup = False
            status, got = sh(command, scratch, env)
            if got != expected or status != 0:
                print("==== FAIL %s:%d: example %s" % (page, example["line"], example["name"]))
                print("$ " + command)
                if status != 0:
                    print("exit status %s" % status)
                diff = difflib.unified_diff(expected.splitlines(True), got.splitlines(True),
                                            "expected", "got")
                sys.stdout.writelines(d if d.endswith("\n") else d + "\n" for d in diff)
                return False
        return True
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description="Runs the console examples of a Markdown page.")
    ap.add_argument("--list", action="store_true", help="print the example names")
    ap.add_argument("--pelk", help="the pelk binary to run the examples with")
    ap.add_argument("--example", help="run only the example of this name")
    ap.add_argument("page")
    args = ap.parse_args()
    with open(args.page, encoding="utf-8") as f:
        examples = parse(f.read())
    if args.list:
        for e in examples:
            print(e["name"])
        return 0
    if not args.pelk:
        ap.error("--pelk is needed to run the examples")
    if args.example:
        examples = [e for e in examples if e["name"] == args.example]
        if not examples:
            print("no example named %s in %s" % (args.example, args.page))
            return 1
    env = environment(args.pelk)
    failed = ran = 0
    for e in examples:
        feature = missing(e, env)
        if feature:
            print("%s: skipped: needs %s" % (e["name"], feature))
            continue
        ran += 1
        if not run(e, env, args.page):
            failed += 1
    if failed:
        return 1
    return 0 if ran or not examples else 77


if __name__ == "__main__":
    sys.exit(main())
