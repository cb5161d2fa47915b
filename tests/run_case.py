#!/usr/bin/env python3
"""Runs one end-to-end case file against a pelk binary (format: tests/README.md)."""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def decode(text, flags):
    if "esc" in flags:
        return text.encode("latin-1").decode("unicode_escape").encode("latin-1")
    return text.encode("latin-1")


def parse(path):
    with open(path, "rb") as f:
        data = f.read().decode("latin-1")
    sections = []
    name = None
    arg = None
    flags = ()
    lines = []
    for line in data.splitlines(keepends=True):
        if line.startswith("--- "):
            if name is not None:
                sections.append((name, arg, flags, "".join(lines)))
            words = line[4:].split()
            name = words[0]
            rest = words[1:]
            flags = tuple(w for w in rest if w in ("-n", "esc"))
            others = [w for w in rest if w not in ("-n", "esc")]
            arg = others[0] if others else None
            lines = []
        elif name is not None:
            lines.append(line)
    if name is not None:
        sections.append((name, arg, flags, "".join(lines)))
    case = {"files": [], "env": {}}
    for name, arg, flags, text in sections:
        if "-n" in flags and text.endswith("\n"):
            text = text[:-1]
        if name == "file":
            case["files"].append((arg, decode(text, flags)))
        elif name == "env":
            for line in text.splitlines():
                if line.strip():
                    k, _, v = line.partition("=")
                    case["env"][k] = v
        elif name in ("args", "shell", "profile", "status", "after", "skip-if"):
            case[name] = text
        else:
            case[name] = decode(text, flags)
    return case


def show(label, data):
    sys.stdout.write("---- %s ----\n" % label)
    sys.stdout.write(data.decode("latin-1", "replace"))
    if not data.endswith(b"\n"):
        sys.stdout.write("\n(no final newline)\n")


def check(label, got, case, key):
    if key + "-re" in case:
        pattern = case[key + "-re"].decode("latin-1")
        if re.fullmatch(pattern, got.decode("latin-1"), re.DOTALL):
            return True
        show("expected %s matching" % label, pattern.encode("latin-1"))
        show("got %s" % label, got)
        return False
    want = case.get(key, b"")
    if got == want:
        return True
    show("expected %s" % label, want)
    show("got %s" % label, got)
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pelk", required=True)
    ap.add_argument("--profile", required=True, choices=["large", "small"])
    ap.add_argument("case")
    opts = ap.parse_args()
    case = parse(opts.case)
    if "profile" in case and case["profile"].strip() != opts.profile:
        return SKIP
    pelk = os.path.abspath(opts.pelk)
    scratch = tempfile.mkdtemp(prefix="pelk-case-")
    try:
        for name, data in case["files"]:
            path = os.path.join(scratch, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": scratch, "LC_ALL": "C",
               "PELK": pelk, "PROFILE": opts.profile}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        env.update(case["env"])
        if "skip-if" in case:
            probe = subprocess.run(["/bin/sh", "-c", case["skip-if"]], cwd=scratch, env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if probe.returncode == 0:
                return SKIP
        if "shell" in case:
            cmd = ["/bin/sh", "-c", case["shell"]]
        else:
            cmd = [pelk] + shlex.split(case.get("args", "").replace("\n", " "))
        try:
            proc = subprocess.run(cmd, input=case.get("stdin", b""), cwd=scratch, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        except subprocess.TimeoutExpired:
            print("timed out")
            return 1
        ok = check("stdout", proc.stdout, case, "stdout")
        ok = check("stderr", proc.stderr, case, "stderr") and ok
        want_status = int(case.get("status", "0").strip() or 0)
        if proc.returncode != want_status:
            print("expected status %d, got %d" % (want_status, proc.returncode))
            ok = False
        if "after" in case:
            after = subprocess.run(["/bin/sh", "-c", case["after"]], cwd=scratch, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
            if after.stdout != case.get("after-stdout", b""):
                show("expected after-stdout", case.get("after-stdout", b""))
                show("got after-stdout", after.stdout)
                ok = False
        return 0 if ok else 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
