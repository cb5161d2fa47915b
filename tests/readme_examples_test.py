#!/usr/bin/env python3
"""Checks of the README example runner itself, and that README.md and .ci/run agree.

usage: readme_examples_test.py PELK_BINARY SOURCE_DIR
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "readme_examples.py")
PELK = SOURCE = None
FENCE = "```"


def page(*blocks):
    return "\n".join(blocks) + "\n"


def console(*lines, heading="## Sums", needs=()):
    head = ([heading, ""] if heading else []) + ["<!-- needs %s -->" % n for n in needs]
    return "\n".join(head + [FENCE + "console"] + list(lines) + [FENCE])


def run(text, *extra):
    with tempfile.NamedTemporaryFile("w", suffix=".md", delete=False) as f:
        f.write(text)
    try:
        proc = subprocess.run([sys.executable, RUNNER, *extra, f.name], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
        return proc.returncode, proc.stdout.replace(f.name, "PAGE")
    finally:
        os.unlink(f.name)


def run_pelk(text, *extra):
    return run(text, "--pelk", PELK, *extra)


class Runner(unittest.TestCase):
    def test_passing_examples(self):
        cases = [
            ("input shown by cat, program by pelk on PATH",
             console("$ cat in.txt", "a 1", "b 2", "$ pelk '{ s += $2 } END { print s }' in.txt", "3")),
            ("a command continued by a backslash",
             console("$ printf 'x y\\n' | \\", "pelk '{ print $2 }'", "y")),
            ("a command that prints nothing, then one that reads what it made",
             console("$ pelk 'BEGIN { print \"made\" > \"out\" }'", "$ cat out", "made")),
            ("blank lines of output count",
             console("$ printf 'a\\n\\nb\\n'", "a", "", "b")),
            ("the environment: LANG, TZ, no LC_ALL",
             console("$ echo \"$LANG $TZ ${LC_ALL-unset}\"", "C.UTF-8 UTC unset")),
            ("other fenced blocks are not run",
             page("## Other", FENCE + "sh", "exit 1", FENCE, FENCE + "text", "$ false", FENCE,
                  console("$ true"))),
        ]
        for name, text in cases:
            with self.subTest(name):
                self.assertEqual(run_pelk(text), (0, ""))

    def test_failing_examples(self):
        cases = [
            ("wrong output", console("$ echo one", "two"), "-two\n+one\n"),
            ("missing final line", console("$ printf 'a\\nb\\n'", "a"), "+b\n"),
            ("standard error is output too", console("$ pelk 'BEGIN { print \"x\" > \"/dev/stderr\" }'"),
             "+x\n"),
            ("a status other than 0", console("$ pelk 'BEGIN { exit 3 }'"), "exit status 3\n"),
            # After a command has run, cat only reads: a file the command did not make
            # is never made up from the page.
            ("cat after a command", console("$ true", "$ cat out", "made"), "-made\n"),
            ("an error message", console("$ pelk '{'", "x"), "+pelk: "),
        ]
        for name, text, report in cases:
            with self.subTest(name):
                status, out = run_pelk(text)
                self.assertEqual(status, 1, out)
                self.assertIn("==== FAIL PAGE:", out)
                self.assertIn("example sums", out)
                self.assertIn(report, out)

    def test_needs(self):
        ok = console("$ echo ran", "ran", needs=["it: true"])
        self.assertEqual(run_pelk(ok), (0, ""))
        skipped = console("$ echo ran", "not this", needs=["it: true", "the --frob option: pelk --frob 'BEGIN { }'"])
        self.assertEqual(run_pelk(skipped), (77, "sums: skipped: needs the --frob option\n"))
        # A needs line counts for the block right below it only.
        apart = page(console("$ true", heading="## One", needs=["x: false"]), console("$ echo b", "b", heading="## Two"))
        self.assertEqual(run_pelk(apart), (0, "one: skipped: needs x\n"))
        broken = page("<!-- needs x: false -->", "Some text.", console("$ echo b", "b"))
        self.assertEqual(run_pelk(broken), (0, ""))
        # The probe runs in the example's environment.
        env = console("$ true", needs=["pelk on PATH: command -v pelk"])
        self.assertEqual(run_pelk(env), (0, ""))

    def test_names_and_selection(self):
        text = page(console("$ echo 1", "1", heading="## Sum it up!"), console("$ echo 2", "3", heading=None),
                    console("$ echo 3", "3", heading="### UTF-8 text"))
        self.assertEqual(run(text, "--list"), (0, "sum-it-up\nsum-it-up-2\nutf-8-text\n"))
        self.assertEqual(run_pelk(text, "--example", "utf-8-text"), (0, ""))
        status, out = run_pelk(text, "--example", "sum-it-up-2")
        self.assertEqual(status, 1)
        self.assertIn("example sum-it-up-2", out)
        self.assertEqual(run_pelk(text, "--example", "nope"), (1, "no example named nope in PAGE\n"))

    def test_output_before_a_command(self):
        status, out = run(console("hello", "$ true"), "--list")
        self.assertNotEqual(status, 0)
        self.assertIn("output before the first command", out)


class Agreement(unittest.TestCase):
    """CI runs the test command README.md gives, after installing the packages it names."""

    def read(self, name):
        with open(os.path.join(SOURCE, name), encoding="utf-8") as f:
            return f.read()

    def test_command_and_packages(self):
        readme, ci = self.read("README.md"), self.read(".ci/run")
        blocks = re.findall(r"^```sh\n(.*?)^```", readme, re.M | re.S)
        lines = [line for b in blocks for line in b.splitlines()]
        readme_cmd = [line for line in lines if line.startswith("cmake --workflow")]
        ci_cmd = [line for line in ci.splitlines() if line.startswith("cmake --workflow")]
        self.assertEqual(len(readme_cmd), 1, readme_cmd)
        self.assertEqual(readme_cmd, ci_cmd)
        installs = [set(line.split("install -y", 1)[1].split()) for line in lines if "apt-get install -y" in line]
        ci_packages = set(re.search(r'^packages="(.*)"', ci, re.M).group(1).split())
        self.assertIn(ci_packages, installs, "README's install lines do not give .ci/run's packages")
        # The build alone needs the compiler, CMake (with make) and Bison, nothing else.
        self.assertIn({"g++", "cmake", "make", "bison"}, installs)


if __name__ == "__main__":
    PELK, SOURCE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=1)
