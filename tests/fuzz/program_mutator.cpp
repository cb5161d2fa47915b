// Mutations that know the shape of a program, for the program target.
//
// Byte-level mutation alone mostly breaks the syntax, and the run then ends
// in the parser.  Half of the mutations here are libFuzzer's own (with the
// token dictionary); the others work on the program text as statements,
// rules, lines and tokens: a whole statement put where a statement may
// stand, a rule at the top level, an operand in place of an operand, a
// statement range wrapped in a loop or a condition, lines duplicated,
// dropped or swapped, and the data the program reads grown by a line.  The
// cross-over splices lines of one program into another.  The input's shape
// (program, two NUL bytes, data) is kept.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Turns one fuzz input into a related one for libFuzzer, through a mutation hook and a cross-over
// hook. Each splits the input into program and data, edits string copies of them, and joins the
// result into libFuzzer's buffer. The program edits first scan the text for candidate offsets,
// tokens or lines, then choose among them at random; an edit that finds no fitting spot falls back
// to a simpler one. Scanned offsets hold only until the string changes, so each edit scans afresh.
// Random choices here come from a generator seeded on each call, and no state is kept between
// calls.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

// Statements: each valid wherever a statement may stand.
const char* const statements[] = {
    "print",
    "print $1, $NF",
    "print NR, FNR, NF, FILENAME",
    "printf \"%d|%5.2f|%-4s|%c|%x|%o|%e|%g|%i|%u|%%\\n\", $1, $2, $3, 65, 255, 8, 1e5, 0.1, -3, 7",
    "printf \"%*d|%.*s|%c\\n\", 5, 42, 2, \"abc\", \"xyz\"",
    "x = substr($0, 2, 3)",
    "n = split($0, A, /[,:]/); for (k in A) print k, A[k]",
    "n = split($0, A, \"\", S)",
    "A[$1] += $2; A[$1]++",
    "A[NR, $1] = $0; for (k in A) { split(k, P, SUBSEP); print P[1] }",
    "delete A[$1]",
    "delete A",
    "if ((1, 2) in A) print \"yes\"; else print \"no\"",
    "s = $0; gsub(/[0-9]+/, \"<&>\", s); print s",
    "s = $0; n = sub(/^ */, \"\", s); print n, s",
    "print gensub(/(a+)(b*)/, \"\\\\2-\\\\1\", \"g\", $0)",
    "if (match($0, /([a-z]+)([0-9]*)/, M)) print RSTART, RLENGTH, M[1], M[2], M[1, \"start\"]",
    "print index($0, \"a\"), length($0), length(), length(A)",
    "print toupper($1) tolower($2)",
    "print sprintf(\"%s-%s\", $1, $2), sprintf(\"%c\", 256)",
    "print int(-3.7), sqrt(16), exp(1), log(10), sin(0), cos(0), atan2(0, -1)",
    "srand(1); print rand() < 1",
    "print and(12, 10), or(12, 10), xor(12, 10), lshift(1, 4), rshift(256, 2), compl(0)",
    "print strtonum(\"0x1F\"), strtonum(\"017\"), strtonum(\"1e3\")",
    "print strftime(\"%Y-%m-%d %H:%M:%S %j %a %b\", 86400 * 365, 1)",
    "print mktime(\"2024 02 29 12 30 00\"), systime() > 0",
    "n = asort(A, B); for (i = 1; i <= n; i++) print B[i]",
    "n = asorti(A, B, \"@ind_num_desc\")",
    "PROCINFO[\"sorted_in\"] = \"@val_num_asc\"; for (k in A) print k",
    "PROCINFO[\"sorted_in\"] = \"@ind_str_desc\"",
    "IGNORECASE = 1",
    "IGNORECASE = 0",
    "FS = \",\"",
    "FS = \"[:;]+\"",
    "FPAT = \"([^,]*)|(\\\"[^\\\"]*\\\")\"",
    "FIELDWIDTHS = \"2 3:1 *\"",
    "RS = \"\"",
    "RS = \"[0-9]+\"; print RT",
    "OFS = \"-\"; $1 = $1; print",
    "ORS = \"\\0\"",
    "$3 = \"new\"; print NF, $0",
    "NF = 2; print",
    "$(NF + 2) = \"far\"",
    "$0 = \"a b c\"; print $2",
    "CONVFMT = \"%.2g\"; x = 3.14159 \"\"; print x",
    "OFMT = \"%.3f\"; print 2 / 3",
    "SUBSEP = \":\"",
    "while ((getline line < \"data.txt\") > 0) n++",
    "getline; print",
    "getline x; print x",
    "close(\"data.txt\")",
    "print \"out\" > \"out.txt\"; close(\"out.txt\")",
    "print \"more\" >> \"out.txt\"",
    "printf \"%s\", $0 > \"/dev/stderr\"",
    "fflush()",
    "next",
    "nextfile",
    "exit 3",
    "return",
    "x = (y = 2) * (z += 3)",
    "x = y ? \"a\" : z ~ /b/ ? \"c\" : \"d\"",
    "x = !y || z && w",
    "x = -\"3x\" + +\"0x10\" + \"1e2\"",
    "x = 2 ^ 3 ^ 2 % 5",
    "x = $1 < $2; y = $1 \"\" < $2 \"\"",
    "x++; --y; z = x-- + ++y",
    "x = \"a\" \"b\" 1 2",
    "x = 1e308 * 10; y = -x; print x, y, x + y, log(-1)",
    "x = 9007199254740993; print x, x + 1, x % 7",
    "print length(\"\\u00e9\\t\\x41\\101\\/\\\"\")",
    "print substr(\"h\\303\\251llo\", 2, 2), length(\"\\342\\202\\254\")",
    "for (i = 0; i < 3; i++) s = s i",
    "for (;;) { if (++i > 3) break }",
    "do { i-- } while (i > 0)",
    "while (i < 5) { i++; if (i == 2) continue; print i }",
    "f(1, 2)",
    "print f($1, A)",
    "system(\"\")",
    "print x | \"cat\"",
    "\"date\" | getline d",
};

// Rules: each valid at the top level.
const char* const rules[] = {
    "BEGIN { x = 1 }",
    "END { print NR, x }",
    "BEGINFILE { print \"start\", FILENAME, FNR }",
    "ENDFILE { print \"end\", FILENAME, FNR }",
    "{ print }",
    "NR == 1",
    "NR == 2, /c/ { print NR }",
    "/a|b/ { n++ }",
    "$1 ~ /^[0-9]+$/ { s += $1 }",
    "!/x/",
    "NF > 2 && $2 != \"\"",
    "function f(a, b,    c) { c = a b; return c }",
    "function g(A, k) { A[k]++; return length(A) }",
    "function h(n) { return n <= 1 ? 1 : n * h(n - 1) }",
    "BEGIN { getline; print \"first\", $0 }",
    "END { for (k in A) print k, A[k] }",
    "BEGIN { while ((getline l < \"data.txt\") > 0) print l }",
};

// Operands: each valid where an operand may stand.
const char* const operands[] = {
    "$0",       "$1",        "$NF",       "$(NF-1)",  "NF",        "NR",           "FNR",
    "x",        "A[1]",      "A[$1]",     "\"\"",     "\"abc\"",   "\"10\"",       "\" 1e3 \"",
    "0",        "-1",        "0.1",       "1e308",    "2^53",      "0x1A",         "\"nan\"",
    "\"+inf\"", "length()",  "substr($0, 2)", "(1, 2) in A", "f(1)", "RSTART",     "RLENGTH",
    "FILENAME", "SUBSEP",    "ENVIRON[\"HOME\"]", "PROCINFO[\"FS\"]", "RT", "/re/", "($1 > 0)",
};

// Lines for the data the program reads.
const char* const data_lines[] = {
    "a b c\n",
    "1 2 3\n",
    "  lead  and  trail  \n",
    "x,y,\"q,r\",\"s\"\"t\"\n",
    "10:20;30\n",
    "\n",
    "\303\251t\303\251 \320\266 \342\202\254 \360\235\204\236\n",
    "0x1F 1e3 -0 +5 .5 nan inf\n",
    "A\tB\tC\r\n",
    "word word WORD Word\n",
};

// Taking the array by reference lets the compiler deduce its length N, so a table can gain entries
// without a count to update.
template <size_t N>
const char* pick(const char* const (&table)[N], std::mt19937& rng) {
    return table[rng() % N];
}

// has_data is kept apart from data because a separator with nothing after it differs from no
// separator: joining must write the two NUL bytes back in the first case only.
struct Parts {
    std::string program, data;
    bool has_data;
};

// The first pair of NUL bytes is the cut, and later pairs belong to the data. For the four bytes
// a, NUL, NUL, b the cut is 1, so the program is "a" and the data is the one byte from offset 3.
Parts split_input(const uint8_t* data, size_t size) {
    Parts p;
    const char* s = reinterpret_cast<const char*>(data);
    size_t cut = size;
    // Written as i + 1 < size, not i < size - 1, which would wrap around for an empty input.
    for (size_t i = 0; i + 1 < size; i++)
        if (data[i] == 0 && data[i + 1] == 0) {
            cut = i;
            break;
        }
    p.program.assign(s, cut);
    p.has_data = cut < size;
    // The loop found cut + 1 < size, so size - cut - 2 cannot go below zero.
    if (p.has_data) p.data.assign(s + cut + 2, size - cut - 2);
    return p;
}

// Returns 0 both for a result that is too big and for an empty one. The size is checked before the
// copy, so on a result that is too big the buffer keeps its old content, which the mutation hook
// relies on.
size_t join_input(const Parts& p, uint8_t* out, size_t max_size) {
    std::string all = p.program;
    if (p.has_data) {
        all.append(2, '\0');
        all += p.data;
    }
    if (all.size() > max_size) return 0;
    std::memcpy(out, all.data(), all.size());
    return all.size();
}

// Places where a statement may start, with the brace depth there: after
// `{`, `;`, `}` or a newline, outside strings.  Depth 0 is the top level.
struct Place {
    // An offset to insert at, from 0 up to and including the length of the text.
    size_t at;
    int depth;
};

// The list is in ascending order and starts with offset 0 at depth 0, so it is never empty. For "{
// x; }" it holds offsets 0, 1, 4 and 6 with depths 0, 1, 1 and 0.
std::vector<Place> places(const std::string& p) {
    std::vector<Place> v{{0, 0}};
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < p.size(); i++) {
        char c = p[i];
        if (quoted) {
            // Steps over the escaped character, so that an escaped quote does not end the string.
            if (c == '\\') i++;
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        else if (c == '{') depth++;
        else if (c == '}') depth = depth > 0 ? depth - 1 : 0;
        // Runs after the depth is updated: the place behind an opening brace counts as inside the
        // block, the one behind a closing brace as outside it.
        if (c == '{' || c == ';' || c == '}' || c == '\n') v.push_back({i + 1, depth});
    }
    return v;
}

// Tokens that an operand may replace: names, numbers and string literals.
std::vector<std::pair<size_t, size_t>> operand_tokens(const std::string& p) {
    std::vector<std::pair<size_t, size_t>> v;
    for (size_t i = 0; i < p.size();) {
        // The character tests of the C library take values of unsigned char; a plain char may be
        // negative for UTF-8 bytes.
        unsigned char c = static_cast<unsigned char>(p[i]);
        size_t j = i + 1;
        if (c == '"') {
            while (j < p.size() && p[j] != '"' && p[j] != '\n') j += p[j] == '\\' ? 2 : 1;
            // The string has no closing quote on its line, so it is no token and the scan resumes
            // where it stopped. An escape at the very end can carry j one past the length, hence
            // the bounds test before p[j] is read.
            if (j >= p.size() || p[j] != '"') {
                i = j;
                continue;
            }
            j++;
        } else if (std::isalnum(c) || c == '_' || c == '$') {
            while (j < p.size() && (std::isalnum(static_cast<unsigned char>(p[j])) || p[j] == '_' || p[j] == '.'))
                j++;
        } else {
            i = j;
            continue;
        }
        v.push_back({i, j - i});
        i = j;
    }
    return v;
}

// Each line keeps its newline, and the last may have none, so joined() gives back exactly the same
// text. An empty text gives no lines.
std::vector<std::string> lines_of(const std::string& p) {
    std::vector<std::string> v;
    size_t i = 0;
    while (i < p.size()) {
        size_t e = p.find('\n', i);
        if (e == std::string::npos) e = p.size();
        else e++;
        v.push_back(p.substr(i, e - i));
        i = e;
    }
    return v;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& l : v) s += l;
    return s;
}

// Also the fallback of the operand and wrapping edits, so it has to work on a program without
// braces.
void insert_statement(std::string& p, std::mt19937& rng) {
    std::vector<Place> v = places(p);
    std::vector<Place> inner;
    for (const Place& pl : v)
        if (pl.depth > 0) inner.push_back(pl);
    if (inner.empty()) {
        // The leading newline keeps the new action apart from an unfinished last line, where a
        // bare pattern would otherwise take it as its own action.
        p += std::string("\n{ ") + pick(statements, rng) + " }\n";
        return;
    }
    const Place& pl = inner[rng() % inner.size()];
    // The added semicolon separates the new statement from the one that followed this place.
    p.insert(pl.at, std::string(" ") + pick(statements, rng) + ";");
}

void insert_rule(std::string& p, std::mt19937& rng) {
    std::vector<Place> top;
    for (const Place& pl : places(p))
        if (pl.depth == 0) top.push_back(pl);
    // The modulus is never zero, because places() lists offset 0 at depth 0 even for an empty
    // program.
    const Place& pl = top[rng() % top.size()];
    // A place can lie in the middle of a line, after a semicolon or a closing brace, so the rule
    // brings newlines on both sides.
    p.insert(pl.at, std::string("\n") + pick(rules, rng) + "\n");
}

void replace_operand(std::string& p, std::mt19937& rng) {
    auto v = operand_tokens(p);
    if (v.empty()) return insert_statement(p, rng);
    auto [at, len] = v[rng() % v.size()];
    p.replace(at, len, pick(operands, rng));
}

// Wraps the statements between two places of the same depth in a loop or a
// condition.
void wrap_statements(std::string& p, std::mt19937& rng) {
    // Each head leaves one brace open for the tail to close. The index of "do {" is used below, so
    // a new head belongs after it or that index must change too.
    static const char* const heads[] = {"if (x) {", "if ($1 > 1) {", "while (i++ < 3) {", "for (k in A) {",
                                        "for (j = 0; j < 2; j++) {", "do {", "if (NR % 2) {} else {"};
    std::vector<Place> v = places(p);
    std::vector<Place> inner;
    for (const Place& pl : v)
        if (pl.depth > 0) inner.push_back(pl);
    if (inner.size() < 2) return insert_statement(p, rng);
    size_t a = rng() % inner.size();
    // b stays equal to a until a later place of the same depth is taken. Each such place is taken
    // on a coin toss and replaces the one before, which favours far ones: of three candidates the
    // last is chosen with chance 1/2, the middle 1/4, the first 1/8, and none 1/8.
    size_t b = a;
    for (size_t i = a + 1; i < inner.size(); i++)
        if (inner[i].depth == inner[a].depth && rng() % 2) b = i;
    if (b == a) return insert_statement(p, rng);
    size_t h = rng() % (sizeof heads / sizeof heads[0]);
    const char* tail = h == 5 ? "} while (0);" : "}";
    // The later offset goes first: inserting the head at a would shift the text and make the
    // offset of b stale.
    p.insert(inner[b].at, tail);
    p.insert(inner[a].at, heads[h]);
}

void change_lines(std::string& p, std::mt19937& rng) {
    std::vector<std::string> v = lines_of(p);
    if (v.empty()) return insert_rule(p, rng);
    // Without this, a last line that is copied or moved up would run into the next: swapping the
    // lines of "a\nb" would give "ba".
    if (!v.back().empty() && v.back().back() != '\n') v.back() += '\n';
    size_t i = rng() % v.size(), j = rng() % v.size();
    switch (rng() % 3) {
    // Copies line j in front of line i, so it need not land beside its original.
    case 0: v.insert(v.begin() + static_cast<ptrdiff_t>(i), v[j]); break;
    case 1:
        // A program of a single line keeps it, so this edit never leaves the program empty.
        if (v.size() > 1) v.erase(v.begin() + static_cast<ptrdiff_t>(i));
        break;
    default: std::swap(v[i], v[j]);
    }
    p = joined(v);
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
    std::mt19937 rng(seed);
    // Of the 14 values, 0 to 6 go to libFuzzer's own mutator, 7 and 8 both insert a statement, and
    // 9 to 13 have one edit each. A new edit needs both a larger modulus and a case, or it ends in
    // the default.
    unsigned how = rng() % 14;
    if (how < 7 || size == 0) return LLVMFuzzerMutate(data, size, max_size);
    Parts p = split_input(data, size);
    switch (how) {
    case 7:
    case 8: insert_statement(p.program, rng); break;
    case 9: insert_rule(p.program, rng); break;
    case 10: replace_operand(p.program, rng); break;
    case 11: wrap_statements(p.program, rng); break;
    case 12: change_lines(p.program, rng); break;
    default:
        // Only value 13 gets here. An input without data gains the separator along with its first
        // data line.
        p.has_data = true;
        p.data += pick(data_lines, rng);
    }
    size_t n = join_input(p, data, max_size);
    // On 0 the buffer still holds the original input, since the edit worked on copies, so
    // libFuzzer's mutator can start from it.
    return n ? n : LLVMFuzzerMutate(data, size, max_size);
}

// Lines of the second program spliced into the first: put in at a line
// boundary, or in place of a line.
extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1, const uint8_t* data2, size_t size2,
                                            uint8_t* out, size_t max_out_size, unsigned int seed) {
    std::mt19937 rng(seed);
    Parts a = split_input(data1, size1), b = split_input(data2, size2);
    std::vector<std::string> la = lines_of(a.program), lb = lines_of(b.program);
    if (lb.empty()) return 0;
    size_t from = rng() % lb.size();
    // Takes one to four lines without running past the end. With five lines and from at 3, the
    // minimum is 2, so count is 1 or 2; from is below the size, so the modulus is at least 1.
    size_t count = 1 + rng() % std::min<size_t>(4, lb.size() - from);
    // The extra value is the position after the last line, where the lines are appended.
    size_t at = la.empty() ? 0 : rng() % (la.size() + 1);
    // Ends the line before the splice, so that the first spliced line does not continue it.
    if (at > 0 && !la[at - 1].empty() && la[at - 1].back() != '\n') la[at - 1] += '\n';
    // One line goes, however many come in. At the end position there is nothing to erase;
    // elsewhere at is still a valid insert position after the erase.
    if (rng() % 3 == 0 && at < la.size()) la.erase(la.begin() + static_cast<ptrdiff_t>(at));
    la.insert(la.begin() + static_cast<ptrdiff_t>(at), lb.begin() + static_cast<ptrdiff_t>(from),
              lb.begin() + static_cast<ptrdiff_t>(from + count));
    a.program = joined(la);
    // The first input's data wins, even when it is empty behind its separator; the second's is
    // used only when the first has no separator.
    if (!a.has_data && b.has_data) {
        a.has_data = true;
        a.data = b.data;
    }
    return join_input(a, out, max_out_size);
}
