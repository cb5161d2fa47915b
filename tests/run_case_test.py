#!/usr/bin/env python3
"""Checks of the case runner itself: shared and per-case sections, named failures, skips and bad files.

usage: run_case_test.py PELK_BINARY
"""

import os
import subprocess
import sys
import tempfile
import unittest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_case.py")
PELK = None


def run(text, profile="large", *extra):
    with tempfile.NamedTemporaryFile("w", suffix=".case", delete=False) as f:
        f.write(text)
    try:
        proc = subprocess.run([sys.executable, RUNNER, "--pelk", PELK, "--profile", profile, *extra, f.name],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return proc.returncode, proc.stdout.replace(f.name, "FILE")
    finally:
        os.unlink(f.name)


SHARED = """\
Comment of the file.
--- args
-f p.awk data
--- file data
a b
c d
--- file p.awk
{ print $1 }
"""


class RunnerTest(unittest.TestCase):
    def test_single_case_file_is_one_case(self):
        status, out = run(SHARED + "--- stdout\na\nc\n")
        self.assertEqual((status, out), (0, ""))

    def test_shared_sections_and_overrides(self):
        status, out = run(SHARED + """\
--- stdout
a
c
=== shared program and expected output
=== own program replaces the shared file of the same name
--- file p.awk
{ print $2 }
--- stdout
b
d
=== own env and status
--- file p.awk
BEGIN { print ENVIRON["X"]; exit 3 }
--- env
X=y
--- stdout
y
--- status
3
""")
        self.assertEqual(status, 0, out)
        self.assertIn("3 of 3 cases passed, 0 skipped", out)

    def test_failure_names_the_case_and_shows_a_diff(self):
        status, out = run(SHARED + """\
=== passes
--- stdout
a
c
=== second line wrong
--- stdout
a
e
=== pattern and status wrong
--- stderr-re
nothing like this
--- status
2
""")
        self.assertEqual(status, 1)
        self.assertIn("==== FAIL FILE: case second line wrong (profile large)", out)
        self.assertIn(" a\n-e\n+c\n", out)
        self.assertIn("==== FAIL FILE: case pattern and status wrong", out)
        self.assertIn("expected status 2, got 0", out)
        self.assertNotIn("case passes", out)
        self.assertIn("failed: second line wrong, pattern and status wrong", out)

    def test_invisible_bytes_and_missing_newline_are_shown(self):
        status, out = run(SHARED + """\
--- file p.awk
END { printf "x\\001" }
--- stdout -n
x
""")
        self.assertEqual(status, 1)
        self.assertIn("-x\n\\ no final newline\n+x\\x01\n\\ no final newline\n", out)

    def test_skips(self):
        text = SHARED + "=== large only\n--- profile\nlarge\n--- stdout\na\nc\n=== skipped\n--- skip-if\ntrue\n"
        self.assertEqual(run(text, "small")[0], 77)
        status, out = run(text, "large")
        self.assertEqual(status, 0, out)
        self.assertIn("1 of 1 cases passed, 1 skipped", out)

    def test_one_case_by_name(self):
        text = SHARED + "=== good\n--- stdout\na\nc\n=== bad\n--- stdout\nz\n"
        self.assertEqual(run(text, "large", "--case", "good")[0], 0)
        self.assertEqual(run(text, "large", "--case", "bad")[0], 1)
        status, out = run(text, "large", "--case", "none")
        self.assertEqual(status, 1)
        self.assertIn("no case named 'none'", out)

    def test_bad_files(self):
        for text, message in (
            (SHARED + "=== twice\n=== twice\n", "second case named 'twice'"),
            (SHARED + "===  \n", "case without a name"),
            (SHARED + "--- \n", "section header without a name"),
        ):
            with self.subTest(message=message):
                status, out = run(text)
                self.assertEqual(status, 1)
                self.assertIn(message, out)


if __name__ == "__main__":
    PELK = os.path.abspath(sys.argv.pop(1))
    unittest.main()
