#!/usr/bin/env python3
"""Seeds the fuzz corpora from the end-to-end cases and a grid of crossings.

usage: seed.py CASES_DIR OUT_DIR
Writes OUT_DIR/program, OUT_DIR/regex and OUT_DIR/records: every program of the cases with
the case's input, its regex literals, its input under several separators, and the grid below.
"""

import hashlib
import itertools
import os
import re
import shlex
import sys

# The case parser is imported from the source tree, which it must not write
# its compiled form (__pycache__) into.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from run_case import parse_cases  # noqa: E402

OPTS_WITH_VALUE = {"-f", "-v", "-F", "-W"}


def program_after_options(words, i):
    """The program text of a command line whose options start at words[i], or None (-f or no program)."""
    while i < len(words) and words[i].startswith("-") and words[i] != "-":
        if words[i] == "--":
            i += 1
            break
        if words[i] == "-f":
            return None
        i += 2 if words[i] in OPTS_WITH_VALUE else 1
    return words[i] if i < len(words) else None


def shell_words(text):
    """The words of a shell script, quotes removed, operators apart; None when it will not split."""
    lexer = shlex.shlex(text, posix=True, punctuation_chars=True)
    lexer.wordchars += "$-+=.%/:,@{}[]^~*?!#"
    try:
        return list(lexer)
    except ValueError:
        return None


def programs_of(case):
    """Every program text of a case: its .awk files, the program of its command line and each program given
    to $PELK in its shell script."""
    found = [data for name, data in case["files"] if name.endswith(".awk")]
    try:
        words = shlex.split(case.get("args", "").replace("\n", " "))
    except ValueError:
        words = []
    prog = program_after_options(words, 0)
    if prog is not None:
        found.append(prog.encode("latin-1"))
    words = shell_words(case.get("shell", "")) or []
    for i, w in enumerate(words):
        if w in ("$PELK", "${PELK}"):
            prog = program_after_options(words, i + 1)
            if prog is not None and not prog.startswith("$") and prog not in (";", "|", "&&", "||", "<", ">"):
                found.append(prog.encode("latin-1"))
    return found


def input_of(case):
    """The data a case's programs read: its standard input, else its first file that is not a program."""
    if case.get("stdin"):
        return case["stdin"]
    for name, data in case["files"]:
        if not name.endswith((".awk", ".py", ".sh")):
            return data
    return b""


def put(directory, data):
    os.makedirs(directory, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def main():
    cases_dir, out = sys.argv[1], sys.argv[2]
    regex_literal = re.compile(rb"/((?:[^/\\\n]|\\.)+)/")
    for root, _, files in os.walk(cases_dir):
        for f in sorted(files):
            if not f.endswith(".case"):
                continue
            for _, case in parse_cases(os.path.join(root, f)):
                seed_case(case, out, regex_literal)
    seed_grid(out)


# The grid: programs that cross every kind of value with the operations that
# treat kinds differently (comparisons, conversions through each format,
# built-ins, assignments), every kind of separator with the record and field
# paths, every kind of regular expression with each place a program puts one,
# and numbers in every written form.  Mutation reaches such crossings only one
# at a time, hours apart; seeding them lets a run spend its time on what is
# really new.
GRID_VALUES = ("0", "1", "-1", "0.5", "-2.5", "1e30", "-1e30", "2^53", "log(-1)", "-log(0)", "log(0)", '"abc"',
               '"10"', '"1e400"', '" 12 "', "$1", "$2", "$3", "x", '""', 'substr("0x1A", 1)', '+"nan"', '+"-inf"',
               "a[1]", 'length("ab")')
GRID_DATA = b"10 1e400 abc\n-3 nan 0x10\n inf 1e-400 +5\n"
GRID_CONVERSIONS = "dioxXucsfeEgG"
GRID_FLAGS = ("", "-", "+", " ", "#", "0", "-08", "+.3", "10.4", "*", ".*", "-*.*", "%%")
GRID_FS = (" ", ",", "\\t", "", "[,;]", "a|b", "^x", ".", "\\\\|", "  ", "x*", "[[:space:]]+")
GRID_RS = ("\\n", "", ";", "x+", "^a", "\\n\\n+", "a$", "[[:digit:]]", "[[:upper:]]|z")
GRID_RECORDS = b"a b,c;d\tx\n\nxa1|b2  c3\n\n\naxyb;;\nlast"


def grid_programs():
    """(program, data) pairs of the grid."""
    vals = GRID_VALUES
    for op in ("<", "<=", "==", "!=", ">=", ">"):
        body = "; ".join("if (%s %s %s) n++; v = v (%s %s %s)" % (a, op, b, a, op, b) for a in vals for b in vals[::3])
        yield "{ %s } END { print n, v }" % body, GRID_DATA
        yield ("%s %s %s { print \"p\" } { while (k %s %s && j++ < 3) k++ }"
               % (vals[len(op)], op, vals[-len(op)], op, vals[len(op) + 3])), GRID_DATA
        for a in vals:
            yield ("{ for (i = 0; i %s %s; i++) { if (i > 3) break }; print (i %s %s), ((%s) %s i) }"
                   % (op, a, op, a, a, op)), GRID_DATA
    for c in "FaA%":  # not conversions: each ends the run with a message
        yield '{ printf "%%%s", 1; x = sprintf("%%5%s", $1) }' % (c, c), GRID_DATA
    for c in GRID_CONVERSIONS:
        for fl in GRID_FLAGS:
            f = "%" + fl + c
            args = ", 7, 2" if "*" in fl else ""
            body = "; ".join('printf "[%s]\\n"%s, %s; s = s sprintf("%s"%s, %s)' % (f, args, v, f, args, v)
                             for v in vals)
            yield "{ %s } END { print s }" % body, GRID_DATA
        for around in ("", "%%", "a%%b", "x") if c not in "sc" else ("",):
            for fmt in ("%" + c, "%.3" + c, around + "%" + c + around, "%10" + c, "%-+5" + c):
                yield ('BEGIN { OFMT = "%s"; CONVFMT = "%s" } { print %s; x = %s ""; a[%s] = 1; '
                       'for (k in a) y = y k; print x, y, $1 + 0.5, $2 * 3 }'
                       % (fmt, fmt, ", ".join(vals), vals[8], vals[3])), GRID_DATA
    for v in vals:
        yield ('{ print substr("hello", %s), substr("hello", 2, %s), index(%s, "a"), length(%s), int(%s), '
               'split(%s, A, %s) }' % ((v,) * 7)), GRID_DATA
        yield '{ a[%s] = 1; print (%s in a), a[%s]; delete a[%s]; print length(a) }' % ((v,) * 4), GRID_DATA
        yield '{ $(%s) = "f"; print NF; print $0; print $(%s), $(%s)++ }' % ((v,) * 3), GRID_DATA
        yield ('{ printf "%%*d|%%.*f|%%c\\n", %s, 3, %s, 2.5, %s; print toupper(%s) tolower(%s), sin(%s), '
               'cos(%s), atan2(%s, %s), exp(%s), sqrt(%s), srand(%s), srand() }' % ((v,) * 12)), GRID_DATA
        yield ('{ x = %s; x += %s; x -= 1; x *= %s; x /= 3; x %%= 7; x ^= 2; print x, -x, !x, x++, x--, ++x, '
               '--x, x ^ %s, %s %% 3 }' % ((v,) * 5)), GRID_DATA
        yield ('{ sub(/a|b/, %s); gsub(/[0-9]/, "&&" %s); n = match(%s, /[a-z]+|[0-9]+/); '
               'print n, RSTART, RLENGTH, $0; exit %s }' % ((v,) * 4)), GRID_DATA
    for fs in GRID_FS:
        for rs in GRID_RS:
            yield ('BEGIN { FS = "%s"; RS = "%s" } { printf "%%d:", NF; for (i = 1; i <= NF; i++) '
                   'printf "[%%s]", $i; print ""; n = split($0, A, "%s"); m = split($0, B, /%s/); '
                   '$2 = "F"; print n, m, $0; NF = 1; print } END { print NR, RT }'
                   % (fs, rs, fs, fs.replace("/", "\\/") or " ")), GRID_RECORDS
    yield ('{ $5 = "x"; print; NF = 2; print; $0 = "a b"; print $1; NF++; $(NF + 2) = 1; print; '
           '$3 = ""; print NF, length($0) }'), GRID_RECORDS
    yield ('NR == 1 { while ((getline line < FILENAME) > 0) n++; close(FILENAME); getline; getline x; '
           'getline y < FILENAME; print n, x, y, NR, FNR, $0 } END { print "e" > "o1"; printf "%s", "f" >> "o1"; '
           'close("o1"); while ((getline z < "o1") > 0) print z; print length(), NR }'), GRID_RECORDS
    yield ('function f(n, A,  i) { if (n <= 0) return A[0]; A[n] = n; return f(n - 1, A) + n } '
           'function g(s) { s = s "x"; return } function h(A, k) { delete A[k]; return length(A) } '
           '{ print f(NF, B), g($1), h(B, 1), length(B); for (k in B) delete B; print length(B) }'), GRID_RECORDS


GRID_PATTERNS = ("a", "^a", "a$", "^$", "^", "$", "x*", "ab|cd", "^(ab|x)+$", "[0-9]+", "[^a-z ]", "(a|b)c*d?",
                 "[[:alpha:]][[:digit:]]", "\\.", "a.c", "^[^;]*;", "(^|,)b", "b{2,3}", "(ab){2}|c", "")
GRID_SHAPES = ("/%s/", "!/%s/", "/%s/ { n++ } END { print n }", "$0 ~ /%s/ { print NR }", "$2 ~ /%s/",
               "/%s/, /c/", "{ if (match($0, /%s/)) print RSTART, RLENGTH; n += gsub(/%s/, \"<&>\"); print }",
               "{ print split($0, A, /%s/), sub(/%s/, \"[\\\\&]\"), $0 }", "BEGIN { RS = \"%s\" } { print NR \":\" $0 }",
               "BEGIN { FS = \"%s\" } { print NF, $1 }")
GRID_TEXT = b"abcd\nxa1\n\nab;cd,b\nbbb,abab\nc\na.c 9\n"
GRID_NUMBERS = ("0", "00", "007", "1.", ".5", "1.5", "1e5", "1E+5", "1e-5", "1e", "1e+", "1ex", "1.e3", ".e3",
                "1e400", "1e-400", "99999999999999999999", "0x1F", "1..2", "1.2.3", "5.e", "1e+x", ".", "..5",
                "1" + "0" * 320, "0." + "0" * 400 + "1")  # the last two longer than a message shows
GRID_SKIPPING = ("/x/", "/a/ { n++ } END { print n, NR }", "$0 ~ /b/", "NR == 3", "END { print NR, $0 }", "/^$/",
                 "!/a/", "/a|b/ { print FNR; next } /c/")


def profile_limit(name):
    """A compiled limit of the (large, small) profiles, as the profile header gives it."""
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "base", "profile.h")
    with open(header) as f:
        m = re.search(r"\b%s = large \? (\d+) : (\d+);" % name, f.read())
    if not m:
        sys.exit("seed.py: no %s in %s" % (name, header))
    return int(m.group(1)), int(m.group(2))


def lexical_programs():
    """Numbers in every form, in an expression and after $; record skipping under one-character RS, also set
    between files; fields of paragraph records; a loop without end; program text across the scanner's blocks,
    and ending inside each token."""
    for n in GRID_NUMBERS:
        yield "BEGIN { x = %s; print x, x + 1 }" % n, b""
        yield "{ print $%s; $%s = 1; print $0 }" % (n, n), GRID_DATA
    for rs in ("\\n", ";", "a", "\\t"):
        for shape in GRID_SKIPPING:
            for data in (b"", b"a;b\tc\nd", b"xa;" * 600 + b"end", (b"b" * 3000 + b"\n") * 2, b"\n;a\t" * 1000):
                yield 'BEGIN { RS = "%s" } %s' % (rs, shape), data
    for shape in GRID_SKIPPING:  # RS set to another byte between the files, by operands
        yield ('BEGIN { ARGV[2] = "RS=;"; ARGV[3] = "data.txt"; ARGV[4] = "RS=a"; ARGV[5] = "data.txt"; '
               'ARGV[6] = "RS=\\t"; ARGV[7] = "data.txt"; ARGC = 8 } %s' % shape, b"a;b\tc\nd;xa;bab\tc\n" * 20)
    for fs in GRID_FS:  # in paragraph mode a newline separates fields too, also in a record made empty
        yield ('BEGIN { RS = ""; FS = "%s" } { $0 = ""; print NF; $0 = "a b\\nc,d"; print NF, $2; $0 = $0 "\\n"; '
               'print NF }' % fs), GRID_RECORDS
    yield "BEGIN { while (1) n++ }", b""  # a run that uses its whole time
    # Every token across the point where the scanner reads the next block of a program file (the small
    # profile's block; the large profile's is longer than a fuzz input).
    tail = ('function fn(a, b) { return a b }\nBEGIN { abcdefgh = 12345.678e3; s = "a string\\t"; '
            'if (s ~ /re[gx]+ex/ || s != "x") n += 2; w = s \\\n fn(1, 2); print abcdefgh, s, n, w } # end\n')
    block = profile_limit("program_buffer_size")[1]
    for i in range(len(tail)):
        yield "#" + "-" * (block - 2 - i) + "\n" + tail, b""
    # And a program file that ends inside each token: at once, and where the block ends.
    for i in range(len(tail)):
        yield tail[:i], b""
        yield "#" + "-" * (block - 2 - i) + "\n" + tail[:i], b""


# Conversions beyond the grid's flags: the length modifiers, and widths and precisions (also given by
# `*`) wider than a conversion's fixed buffer; formats for OFMT and CONVFMT whose text is longer than
# their fixed buffer, that write nothing, and one too wide to be taken.
FORMAT_FLAGS = (("h", ""), ("l", ""), ("*.*h", ", 7, 2"), ("-600.300", ""), ("0600", ""), ("*", ", 600"),
                ("-*.*", ", -600, 300"), (".*l", ", -1"))
NUMBER_FORMATS = ("%.100f", "%.90e", "x%-200gy", "%.0d", "%.0x", "%c", "%5.0o%%", "%600.3f")


def format_programs():
    """printf and the number formats past the grid's widths, with the length modifiers."""
    for c in GRID_CONVERSIONS:
        for fl, args in FORMAT_FLAGS:
            f = "%" + fl + c
            # printf first: a sprintf past the small profile's buffer ends the run.
            body = "; ".join(['printf "[%s]\\n"%s, %s' % (f, args, v) for v in GRID_VALUES] +
                             ['s = s sprintf("%s"%s, %s)' % (f, args, v) for v in GRID_VALUES])
            yield "{ %s } END { print length(s) }" % body, GRID_DATA
    for prefix in ("p" * 300, "%%" * 150, "q" * 250):  # OFMT's text before its conversion past the buffer
        yield ('BEGIN { OFMT = "' + prefix + '%.3f" } { print 0.5, $2 / 3, -2.5, $1 / 7; x = 0.5 ""; print x }',
               GRID_DATA)
    for fmt in NUMBER_FORMATS:
        yield ('BEGIN { OFMT = "%s"; CONVFMT = "%s" } { print 0.5, -2.5, 1e300 / 7, $2 / 3; x = 0.25 ""; '
               'a[1.5] = 1; for (k in a) y = y k; print length(x), length(y), x (1 / 3) }' % (fmt, fmt)), GRID_DATA


# Names an operand "name=value" may assign (variables, the special ones among them), and names it may not
# (an array, a function, a keyword, built-ins, no name at all), each ending the run with a message.
OPERAND_VARIABLES = ("x", "NR", "FNR", "NF", "FS", "RS", "OFS", "ORS", "CONVFMT", "OFMT", "SUBSEP", "RSTART",
                     "FILENAME", "_9")
OPERAND_OTHERS = ("ENVIRON", "A", "f", "getline", "length", "substr", "BEGIN", "x y", "1x")


def operand_programs():
    """Assignments among the operands, set by the program through ARGV, with escapes in the values."""
    for name in OPERAND_VARIABLES + OPERAND_OTHERS:
        shown = name if name in OPERAND_VARIABLES else "x"
        yield ('function f(v) { return v } BEGIN { A[1]; ARGV[1] = "%s=a\\tb\\101\\\\"; ARGV[2] = "data.txt"; '
               'ARGV[3] = "%s=\\n3.5"; ARGV[4] = "data.txt"; ARGC = 5 } { print FNR, NR, NF, $1, %s }'
               % (name, name, shown)), GRID_DATA


def field_block_programs():
    """Fields at the edges of the fixed cells and of the blocks past them (each profile's), and at the small
    profile's largest field, reached by reference."""
    edges = {profile_limit("max_field")[1]}
    for cells in profile_limit("field_table_size"):
        edges |= {cells, 2 * cells}
    for k in sorted({e + d for e in edges for d in (-1, 0, 1)} | {200, 600}):
        line = b" ".join(b"f%d" % i for i in range(1, k + 1)) + b"\n"
        yield ('{ n = NF; sub(/f/, "g", $%d); $%d += 2; getline $%d < FILENAME; x = $n; gsub(/[0-9]/, "", $n); '
               'print NF, x, $n, $%d; $(n + 1)++; print NF; NF = 70; print $0 }'
               % (k, k // 2, k - 1, k)), line + b"a b c\n"


# What arrays do around the point where one outgrows its buckets and gets a lookup index (each profile's),
# and where that index fills and is made again: freed as a function's local, deleted whole and filled
# again, emptied in a for-in walk, keys churned through delete (the index's tombstones), integer keys
# first met after string keys, split over, passed down and deleted there.
ARRAY_SHAPES = (
    "function f(a, i) { for (i = 0; i < @; i++) a[i] = i; return length(a) } BEGIN { print f(), f(), f() }",
    'BEGIN { for (i = 0; i < @; i++) a["k" i]; a[5]; a["05"]; print (5 in a), ("05" in a), length(a); '
    "delete a; print length(a); for (i = 0; i < @; i++) a[i]; print length(a), (@ - 1 in a) }",
    "BEGIN { for (i = 0; i < @; i++) a[i]; for (r = 0; r < 3; r++) for (i = 0; i < @; i++) { delete a[i]; "
    'a[i "x"]; a[i] } n = 0; for (k in a) n++; print n, length(a) }',
    "BEGIN { for (i = 0; i < @; i++) { a[i / 2]; a[-i]; a[i, i] } for (k in a) delete a[k]; print length(a); "
    "a[1]; print length(a) }",
    "{ n = split($0, a); delete a[1]; print n, length(a), (2 in a), a[n]; n = split(\"x\", a); print n }",
    "function g(x, k) { for (k in x) if (k % 3) delete x[k]; return length(x) } function h(x) { delete x } "
    "BEGIN { for (i = 0; i < @; i++) a[i] = i; print g(a), length(a); h(a); print length(a) }",
)


def array_programs():
    """Each array shape with as many elements as each edge of the bucket threshold and the index's growth."""
    # array.cpp: an index once the elements pass 4 per bucket; made again when three quarters of its slots
    # are used, from 1024 slots.
    edges = {768, 1536}
    for buckets in profile_limit("array_hash_size"):
        edges.add(4 * buckets)
    for n in sorted({e + d for e in edges for d in (-1, 0, 1)}):
        line = b" ".join(b"%d" % i for i in range(n)) + b"\n"
        for shape in ARRAY_SHAPES:
            yield shape.replace("@", str(n)), line


# The routines and statements beyond the grid's, each with every kind of value: output routines given a name
# of each kind, a value of each kind as a subscript (also of several parts) through each way of reaching an
# element, a pattern matched against a variable (the main loop's fast path, also with the variable changed
# in the loop), getline into each kind of place, and ARGC and ARGV set to each kind of value.
GRID_PLACES = ("x", "a[1]", "a[x, 2]", "$1", "$(NF + 1)", "NF", "NR", "$0", "FS", "RS")
ARGV_SETTINGS = ("ARGC = 1", "ARGC = 0", "ARGC = -1", 'ARGC = "x"', "ARGC = 100000", "ARGC = log(-1)",
                 'ARGV[1] = ""', "delete ARGV[1]", 'ARGV[1] = "nosuch"', 'ARGV[ARGC++] = "data.txt"',
                 'ARGV[1] = "x=1"; ARGV[2] = "data.txt"; ARGC = 3', 'ARGV[1] = "-"', "delete ARGV",
                 'ARGV[2] = "data.txt"; ARGV[1] = "RS="; ARGC = 3', "ARGC = 2.5", 'ARGV[1] = "."',
                 # Keys that are not a number's own form, which the walk past a gap in ARGV passes over.
                 'ARGV[""] = ARGV["1234567890123456789"] = ARGV["07"] = ARGV["+7"] = ARGV["7x"] = "data.txt"; '
                 'ARGV[2000] = "data.txt"; ARGC = log(-1)',
                 # Where counting by one stops: 2^53.
                 'ARGV[2^53 - 1] = ARGV[2^53] = ARGV["123456789012345678"] = "data.txt"; ARGC = 2^53 + 10')


def routine_programs():
    """Output routines, subscripts, matched variables, getline places and ARGV, crossed with the values."""
    for v in GRID_VALUES:
        yield ('{ print fflush(%s), close(%s), fflush(), close(""), sprintf(%s), sprintf("%%s|%%d", %s, %s); '
               'printf %s; printf("%%s\\n", %s) > "o"; print %s >> "o"; close("o"); getline r < "o"; print r }'
               % ((v,) * 8)), GRID_DATA
        yield ('{ a[%s]; a[%s, %s] = 1; if ((%s) in a) n++; if ((%s, %s) in a) n++; for (k in a) if (k == %s) m++; '
               'delete a[%s, %s]; delete a[%s]; b[%s]++; b[%s] += 2 } END { print n, m, length(a), length(b) }'
               % ((v,) * 12)), GRID_DATA
        yield ('BEGIN { r = %s } $0 ~ r { n++ } END { print n }' % v), GRID_DATA
        yield ('BEGIN { r = %s } $0 ~ r { n++; r = r "x" } $1 ~ r { m++ } END { print n, m }' % v), GRID_DATA
    for place in GRID_PLACES:
        yield ('NR == 1 { while ((getline %s) > 0) n++; print n, %s, NR, FNR, NF } END { getline %s < FILENAME; '
               'print %s; close(FILENAME); while ((getline %s < FILENAME) > 0) m++; print m, %s }'
               % ((place,) * 6)), GRID_DATA
    for setting in ARGV_SETTINGS:
        yield ('BEGIN { %s } { print FILENAME, FNR, NR, $0 } END { print NR, ARGC, length(ARGV) }' % setting,
               GRID_DATA)


def pattern_programs():
    """Each regular expression of the grid in each place a program puts one."""
    for pattern in GRID_PATTERNS:
        for shape in GRID_SHAPES:
            yield shape.replace("%s", pattern.replace("/", "\\/")), GRID_TEXT * 3


def seed_grid(out):
    for prog, data in itertools.chain(grid_programs(), format_programs(), operand_programs(),
                                      field_block_programs(), array_programs(), routine_programs(),
                                      pattern_programs(), lexical_programs()):
        put(os.path.join(out, "program"), prog.encode("latin-1") + b"\0\0" + data)


def seed_case(case, out, regex_literal):
    stdin = input_of(case)
    programs = programs_of(case)
    for prog in programs:
        put(os.path.join(out, "program"), prog + b"\0\0" + stdin[:4096])
    # The first byte of a regex input is its subject's repeat count less one.
    subject = stdin.split(b"\n", 1)[0][:63]
    for prog in programs:
        for m in regex_literal.finditer(prog):
            put(os.path.join(out, "regex"), b"\0" + m.group(1) + b"\0" + subject)
            put(os.path.join(out, "regex"), b"\x3f" + m.group(1) + b"\0" + stdin[:1024])
    if stdin:
        # The first byte of a records input is its repeat count less one.
        for repeats, rs, fs in ((0, b"\n", b" "), (0, b"", b" "), (3, b";", b","), (0, b"[,;]+", b":"),
                                (7, b"ab", b"[ \t]+"), (0, b"x*y", b""), (31, b"\n", b"^[a-c]"),
                                (15, b"[a-z]$", b"b$|c"), (9, b"^\n", b"\\"), (0xa3, b"--csv", b",")):
            put(os.path.join(out, "records"), bytes([repeats]) + rs + b"\0" + fs + b"\0" + stdin[:8192])


if __name__ == "__main__":
    main()
