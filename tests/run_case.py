#!/usr/bin/env python3
"""Runs the cases of one end-to-end case file against a pelk binary (format: tests/README.md).

usage: run_case.py --pelk BINARY --profile large|small [--case NAME] FILE.case

Exit status: 0 when every case that ran passed, 1 when one failed, 77 when every case was skipped.
"""

import argparse
import difflib
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
FLAGS = ("-n", "esc")
# Sections that name one thing each: a case that has one replaces the shared one.
TEXT_SECTIONS = ("args", "shell", "profile", "status", "after", "skip-if")


class CaseError(Exception):
    """A case file that does not follow the format."""


def decode(text, flags):
    if "esc" in flags:
        return text.encode("latin-1").decode("unicode_escape").encode("latin-1")
    return text.encode("latin-1")


def split_sections(lines, path, first_line):
    """The sections (name, argument, flags, text) of a run of lines; text before the first header is a comment."""
    sections = []
    current = None
    for number, line in enumerate(lines, first_line):
        if line.startswith("--- "):
            words = line[4:].split()
            if not words:
                raise CaseError("%s:%d: section header without a name" % (path, number))
            rest = words[1:]
            others = [w for w in rest if w not in FLAGS]
            current = [words[0], others[0] if others else None, tuple(w for w in rest if w in FLAGS), []]
            sections.append(current)
        elif current is not None:
            current[3].append(line)
    return [(name, arg, flags, "".join(text)) for name, arg, flags, text in sections]


def apply_sections(case, sections):
    """Adds sections to a case; a later section of the same name (or file of the same name) replaces the earlier."""
    for name, arg, flags, text in sections:
        if "-n" in flags and text.endswith("\n"):
            text = text[:-1]
        if name == "file":
            case["files"] = [(n, d) for n, d in case["files"] if n != arg] + [(arg, decode(text, flags))]
        elif name == "env":
            for line in text.splitlines():
                if line.strip():
                    k, _, v = line.partition("=")
                    case["env"][k] = v
        elif name in TEXT_SECTIONS:
            case[name] = text
        else:
            case[name] = decode(text, flags)
        # A stream checked exactly in a case is no longer checked by a shared pattern, and the other way round.
        for stream in ("stdout", "stderr"):
            if name == stream:
                case.pop(stream + "-re", None)
            elif name == stream + "-re":
                case.pop(stream, None)


def new_case():
    return {"files": [], "env": {}}


def parse_cases(path):
    """The cases of a file as a list of (name, case). A file without `===` lines is one case named after the file."""
    with open(path, "rb") as f:
        lines = f.read().decode("latin-1").splitlines(keepends=True)
    starts = [i for i, line in enumerate(lines) if line.startswith("=== ")]
    shared = split_sections(lines[:starts[0]] if starts else lines, path, 1)
    if not starts:
        case = new_case()
        apply_sections(case, shared)
        return [(os.path.splitext(os.path.basename(path))[0], case)]
    cases = []
    seen = set()
    for k, start in enumerate(starts):
        name = lines[start][4:].strip()
        if not name:
            raise CaseError("%s:%d: case without a name" % (path, start + 1))
        if name in seen:
            raise CaseError("%s:%d: second case named %r" % (path, start + 1, name))
        seen.add(name)
        end = starts[k + 1] if k + 1 < len(starts) else len(lines)
        case = new_case()
        apply_sections(case, shared)
        apply_sections(case, split_sections(lines[start + 1:end], path, start + 2))
        cases.append((name, case))
    return cases


def parse(path):
    """The first case of a file (kept for callers that take one case per file)."""
    return parse_cases(path)[0][1]


def visible(data):
    """Text of a stream for a report: bytes a terminal would not show as themselves are written \\xNN."""
    out = []
    for b in data:
        if b in (9, 10) or 32 <= b < 127:
            out.append(chr(b))
        else:
            out.append("\\x%02x" % b)
    return "".join(out)


def show(label, data):
    sys.stdout.write("---- %s ----\n" % label)
    sys.stdout.write(visible(data))
    if not data.endswith(b"\n"):
        sys.stdout.write("\n(no final newline)\n")


def show_diff(label, want, got):
    """A unified diff from the expected stream to the one pelk gave."""
    def lines(data):
        text = visible(data).splitlines(keepends=True)
        if text and not text[-1].endswith("\n"):
            text[-1] += "\n\\ no final newline\n"
        return text
    sys.stdout.write("---- %s differs (- expected, + got) ----\n" % label)
    diff = list(difflib.unified_diff(lines(want), lines(got), "expected", "got", n=3))
    sys.stdout.writelines(diff[2:] if diff else ["(the same text)\n"])


def check(label, got, case, report):
    if label + "-re" in case:
        pattern = case[label + "-re"].decode("latin-1")
        if re.fullmatch(pattern, got.decode("latin-1"), re.DOTALL):
            return True
        report()
        show("expected %s matching" % label, pattern.encode("latin-1"))
        show("got %s" % label, got)
        return False
    want = case.get(label, b"")
    if got == want:
        return True
    report()
    show_diff(label, want, got)
    return False


def run_one(case, pelk, profile, report):
    """Runs one case; True when it passed, None when it was skipped."""
    if "profile" in case and case["profile"].strip() != profile:
        return None
    scratch = tempfile.mkdtemp(prefix="pelk-case-")
    try:
        for name, data in case["files"]:
            path = os.path.join(scratch, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": scratch, "LC_ALL": "C",
               "PELK": pelk, "PROFILE": profile, "TESTS": os.path.dirname(os.path.abspath(__file__))}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "PELK_GENERAL_PATHS"):
            if k in os.environ:
                env[k] = os.environ[k]
        env.update(case["env"])
        if "skip-if" in case:
            probe = subprocess.run(["/bin/sh", "-c", case["skip-if"]], cwd=scratch, env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if probe.returncode == 0:
                return None
        if "shell" in case:
            cmd = ["/bin/sh", "-c", case["shell"].encode("latin-1")]
        else:
            # The case file's bytes were read as Latin-1: each argument goes
            # back to exactly those bytes.
            words = shlex.split(case.get("args", "").replace("\n", " "))
            cmd = [pelk] + [w.encode("latin-1") for w in words]
        try:
            proc = subprocess.run(cmd, input=case.get("stdin", b""), cwd=scratch, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        except subprocess.TimeoutExpired:
            report()
            print("timed out after 60 seconds")
            return False
        ok = check("stdout", proc.stdout, case, report)
        ok = check("stderr", proc.stderr, case, report) and ok
        want_status = int(case.get("status", "0").strip() or 0)
        if proc.returncode != want_status:
            report()
            print("expected status %d, got %d" % (want_status, proc.returncode))
            ok = False
        if "after" in case:
            after = subprocess.run(["/bin/sh", "-c", case["after"]], cwd=scratch, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
            if after.stdout != case.get("after-stdout", b""):
                report()
                show_diff("after-stdout", case.get("after-stdout", b""), after.stdout)
                ok = False
        return ok
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pelk", required=True)
    ap.add_argument("--profile", required=True, choices=["large", "small"])
    ap.add_argument("--case", help="run only the case of this name")
    ap.add_argument("file")
    opts = ap.parse_args()
    try:
        cases = parse_cases(opts.file)
    except CaseError as e:
        print("bad case file: %s" % e)
        return 1
    if opts.case is not None:
        cases = [(n, c) for n, c in cases if n == opts.case]
        if not cases:
            print("%s: no case named %r" % (opts.file, opts.case))
            return 1
    pelk = os.path.abspath(opts.pelk)
    failed, ran = [], 0
    for name, case in cases:
        reported = []

        def report(name=name, reported=reported):
            # The heading of a failure is written once, before its first difference.
            if not reported:
                reported.append(True)
                print("==== FAIL %s: case %s (profile %s)" % (opts.file, name, opts.profile))
        result = run_one(case, pelk, opts.profile, report)
        if result is None:
            continue
        ran += 1
        if not result:
            failed.append(name)
    if len(cases) > 1 or failed:
        print("%s: %d of %d cases passed, %d skipped%s" % (
            opts.file, ran - len(failed), ran, len(cases) - ran,
            "; failed: " + ", ".join(failed) if failed else ""))
    if failed:
        return 1
    return SKIP if ran == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
