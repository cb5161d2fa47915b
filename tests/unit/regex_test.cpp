// The regular-expression engine: machine layouts, lexer, compiler errors,
// both matchers (checked against each other and against the reference
// matcher of regex_reference.h), the caches and replacement strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/cell.h"
#include "base/diag.h"
#include "base/mode.h"
#include "base/profile.h"
#include "regex/automaton.h"
#include "regex/plan.h"
#include "regex/bytefind.h"
#include "regex/literals.h"
#include "regex/machine.h"
#include "base/mode.h"
#include "base/unicode.h"
#include "regex/regex.h"
#include "regex_backtrack.h"
#include "regex_reference.h"

using namespace pelk;

namespace {

// Machines and strings made by the tests, released after the last test so
// that the leak checker sees only what the engine itself keeps.
std::vector<RegexMachine*> test_machines;
std::vector<StringObj*> test_strings;

struct ReleaseTestObjects : testing::Environment {
    void TearDown() override {
        for (RegexMachine* re : test_machines) machine_release(re);
        for (StringObj* s : test_strings) string_unref(s);
    }
};
testing::Environment* const release_test_objects = testing::AddGlobalTestEnvironment(new ReleaseTestObjects);

RegexMachine* compile(std::string_view text) {
    RegexMachine* re = regex_compile(text.data(), text.size());
    if (re) test_machines.push_back(re);
    return re;
}

StringObj* str(std::string_view s) {
    StringObj* obj = make_string(s.data(), s.size());
    test_strings.push_back(obj);
    return obj;
}

std::string signed_text(int n) { return (n >= 0 ? "+" : "") + std::to_string(n); }

// The states of a machine as text, e.g. "BN+3 L(a) BJ-1 ACC".
std::string states_of(const RegexMachine* re) {
    std::string out;
    for (uint32_t i = 0; i < re->n_states; ++i) {
        const RegexState& s = re->states[i];
        if (i) out += ' ';
        int kind = s.kind >= AT_END ? s.kind - AT_END : s.kind;
        switch (kind) {
        case S_LITERAL: out += "L(" + std::string(s.text, s.len) + ")"; break;
        case S_CLASS: out += "C"; break;
        case S_ANY: out += "ANY"; break;
        case S_LINE_START: out += "^"; break;
        case S_LINE_END: out += "$"; break;
        case S_SKIP_ANY: out += "SKIP"; break;
        case S_JUMP: out += "J" + signed_text(s.offset); break;
        case S_BRANCH_NEXT: out += "BN" + signed_text(s.offset); break;
        case S_BRANCH_JUMP: out += "BJ" + signed_text(s.offset); break;
        case S_ACCEPT: out += "ACC"; break;
        case S_WORD: out += std::string("W") + "<>yB"[s.len]; break;
        default: out += "?";
        }
        if (s.kind >= AT_END) out += "@END";
    }
    return out;
}

std::string show(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 32 && c < 127) {
            out += char(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}


// Every matcher, so that each table runs through all of them.  "auto" takes
// the word-set matcher for expressions that are sets of words; "words-flush"
// does too, with room for five rows of transitions (the fewest with which
// two scans run side by side), so that the pool is emptied again and again.  "dfa-thrash" bounds the DFA's cache at
// three states: it flushes, gives up, and the Pike VM answers instead.
struct MatcherConfig {
    const char* name;
    RegexMatcherChoice choice;
    uint32_t dfa_limit;
    unsigned word_rows;
};
constexpr MatcherConfig matchers[] = {
    {"auto", MATCHER_AUTO, 0, 0},      {"words-flush", MATCHER_AUTO, 0, 5}, {"dfa", MATCHER_DFA, 0, 0},
    {"dfa-thrash", MATCHER_DFA, 3, 0}, {"pike", MATCHER_PIKE, 0, 0},
};

// The backtracking walk of regex_backtrack.h on a machine: (start, length),
// (-1, 0) when there is none, as match_of.
std::pair<long, size_t> backtrack_match_of(const RegexMachine* re, std::string_view subject,
                                           bool not_at_start = false) {
    size_t start = 0, len = 0;
    auto a = regex_backtrack::match(re, subject.data(), subject.size(), &start, &len, not_at_start);
    EXPECT_NE(a, regex_backtrack::GAVE_UP);
    return a == regex_backtrack::YES ? std::make_pair(long(start), len) : std::make_pair(-1L, size_t(0));
}
bool backtrack_test(const RegexMachine* re, std::string_view subject) {
    auto a = regex_backtrack::test(re, subject.data(), subject.size());
    EXPECT_NE(a, regex_backtrack::GAVE_UP);
    return a == regex_backtrack::YES;
}

// Selects a matcher for the life of the object.  The bounds are read when a
// machine's program or word set is built, so machines compiled under them
// keep them.
struct UseMatcher {
    explicit UseMatcher(const MatcherConfig& m) {
        regex_matcher = m.choice;
        regex_dfa_state_limit = m.dfa_limit;
        literal_set_row_limit = m.word_rows;
    }
    ~UseMatcher() {
        regex_matcher = MATCHER_AUTO;
        regex_dfa_state_limit = 0;
        literal_set_row_limit = 0;
    }
};

// The leftmost-longest match as (start, length); (-1, 0) when there is none.
std::pair<long, size_t> match_of(const RegexMachine* re, std::string_view subject, bool not_at_start = false) {
    size_t len = 99;
    const char* at = regex_match(re, subject.data(), subject.size(), &len, not_at_start);
    return {at ? long(at - subject.data()) : -1, len};
}


// ---- machines ------------------------------------------------------------

TEST(RegexMachine, LayoutsOfThePrimitives) {
    struct Case {
        const char* regex;
        const char* states;
    };
    const Case cases[] = {
        {"", "ACC"},
        {"a", "L(a) ACC"},
        {"(a)", "L(a) ACC"},
        {"((((a))))", "L(a) ACC"},
        {"a*", "BN+3 L(a) BJ-1 ACC"},
        {"a|b", "BN+3 L(a) J+2 L(b) ACC"},
        {"a?", "BJ+2 L(a) ACC"},
        {"a+", "L(a) BJ-1 ACC"},
        {"ab*", "L(a) BN+3 L(b) BJ-1 ACC"},
        {"a**", "BN+5 BN+3 L(a) BJ-1 BJ-3 ACC"},
        // Alternation and concatenation group to the left; closures bind tightest.
        {"a|b|c", "BN+6 BN+3 L(a) J+2 L(b) J+2 L(c) ACC"},
        {"ab|cd", "BN+3 L(ab) J+2 L(cd) ACC"},
        {"a|b*", "BN+3 L(a) J+4 BN+3 L(b) BJ-1 ACC"},
        {"(ab)+c", "L(ab) BJ-1 L(c) ACC"},
        {"ab$", "L(ab)@END ACC"},
        {"(ab)$", "L(ab) $ ACC"},
        {"^$", "^@END ACC"},
        {"a.+", "L(a) ANY SKIP ACC"},
        {".*", "SKIP ACC"},
        {"$(b)", "$ L(b) ACC"},
    };
    for (const Case& c : cases) {
        RegexMachine* re = compile(c.regex);
        ASSERT_NE(re, nullptr) << c.regex;
        EXPECT_EQ(states_of(re), c.states) << c.regex;
    }
}

// Intervals are written out as copies of the repeated machine: matchers see
// only ordinary states.
TEST(RegexMachine, IntervalsAreCopiesOfTheirOperand) {
    struct Case {
        const char* regex;
        const char* states;
    };
    const Case cases[] = {
        {"a{3}", "L(a) L(a) L(a) ACC"},
        {"a{1}", "L(a) ACC"},
        {"a{0}", "J+1 ACC"},
        {"a{0,0}b", "J+1 L(b) ACC"},
        {"a{0,}", "BN+3 L(a) BJ-1 ACC"},
        {"a{1,}", "L(a) BJ-1 ACC"},
        {"a{2,}", "L(a) L(a) BJ-1 ACC"},
        // The optional copies nest: every branch skips to the accept.
        {"a{1,3}", "L(a) BJ+4 L(a) BJ+2 L(a) ACC"},
        {"a{0,2}", "BJ+4 L(a) BJ+2 L(a) ACC"},
        {"(ab){2}", "L(ab) L(ab) ACC"},
        {"(a|b){2}", "BN+3 L(a) J+2 L(b) BN+3 L(a) J+2 L(b) ACC"},
        // The interval applies to the last character of a literal run.
        {"xa{2}", "L(x) L(a) L(a) ACC"},
        {"(a*){2,}", "BN+3 L(a) BJ-1 BN+3 L(a) BJ-1 BJ-3 ACC"},
        {"a{2}{2}", "L(a) L(a) L(a) L(a) ACC"},
        {"[ab]{2}$", "C C $ ACC"},
        // .+ before an interval is the plus of a single .
        {".+{2}", "ANY BJ-1 ANY BJ-1 ACC"},
    };
    for (const Case& c : cases) {
        RegexMachine* re = compile(c.regex);
        ASSERT_NE(re, nullptr) << c.regex;
        EXPECT_EQ(states_of(re), c.states) << c.regex;
    }
    // Each copy of a literal owns its text: the copies are released one by one.
    RegexMachine* re = compile("(abc|de){3,5}");
    ASSERT_NE(re, nullptr);
    for (uint32_t i = 0; i < re->n_states; ++i)
        for (uint32_t j = i + 1; j < re->n_states; ++j)
            if (re->states[i].kind == S_LITERAL && re->states[j].kind == S_LITERAL) {
                EXPECT_NE(re->states[i].text, re->states[j].text);
            }
}

TEST(RegexMachine, LongLiteralKeepsItsLength) {
    std::string text(300, 'x');
    text[299] = 'y';
    RegexMachine* re = compile(text);
    ASSERT_EQ(re->n_states, 2u);
    EXPECT_EQ(re->states[0].len, 300u);
    std::string subject = "--" + text;
    size_t len;
    EXPECT_EQ(regex_match(re, subject.data(), subject.size(), &len), subject.data() + 2);
    subject[301] = 'x';  // the last character differs
    EXPECT_FALSE(regex_test(re, subject.data(), subject.size()));
}

// ---- lexer -----------------------------------------------------------------

std::string tokens_of(std::string_view text) {
    static const char* names[] = {"DONE", "ALT", "CAT", "STAR", "PLUS", "OPT", "OPEN", "CLOSE", "^",
                                  "$",    "ANY", "CLASS", "", "",   "L",   "SKIP", "INT"};
    re_lex_start(text.data(), text.size());
    std::string out;
    for (;;) {
        MachinePiece piece{};
        int t = RE_lex(&piece);
        if (t == RT_ERROR) return out + " ERROR";
        if (!out.empty()) out += ' ';
        out += names[t];
        if (t == RT_LITERAL) out += "(" + show(std::string_view(piece.first->text, piece.first->len)) + ")";
        if (t == RT_INTERVAL)
            out += "{" + std::to_string(lex_interval.min) + "," +
                   (lex_interval.max < 0 ? "" : std::to_string(lex_interval.max)) + "}";
        if (piece.first) {
            if (piece.first->kind >= AT_END) out += "@END";
            machine_free(&piece);
        }
        if (t == RT_DONE) return out;
    }
}

TEST(RegexLexer, TokenSequences) {
    struct Case {
        const char* regex;
        const char* tokens;
    };
    const Case cases[] = {
        {"ab*", "L(a) CAT L(b) STAR DONE"},
        {"a*", "L(a) STAR DONE"},
        {"ab\\.*", "L(ab) CAT L(.) STAR DONE"},
        {"ab\\101*", "L(ab) CAT L(A) STAR DONE"},
        {"abc", "L(abc) DONE"},
        {"ab$", "L(ab)@END DONE"},
        {"(ab)$", "OPEN L(ab) CLOSE CAT $ DONE"},
        {"^$", "^@END DONE"},
        {"a.+", "L(a) CAT ANY CAT SKIP DONE"},
        {".*", "SKIP DONE"},
        {"$(b)", "$ CAT OPEN L(b) CLOSE DONE"},
        {"a|^b", "L(a) ALT ^ CAT L(b) DONE"},
        {"[ab]$x", "CLASS@END CAT L(x) DONE"},
        {"x*$", "L(x) STAR CAT $ DONE"},
        {"{}]", "L({}]) DONE"},
        {"a\\", "L(a\\) DONE"},
        {"\\x41\\xg", "L(Axg) DONE"},
        {"\\0", "L(\\x00) DONE"},
        {"\\n\\t\\f\\b\\r\\a\\v\\q\\$", "L(\\x0a\\x09\\x0c\\x08\\x0d\\x07\\x0bq$) DONE"},
        {"\\777\\1234", "L(\\xffS4) DONE"},
        {"[abc", " ERROR"},
        // Intervals, and braces that cannot begin one.
        {"a{2}", "L(a) INT{2,2} DONE"},
        {"ab{2,}c", "L(a) CAT L(b) INT{2,} CAT L(c) DONE"},
        {"ab\\.{0,3}", "L(ab) CAT L(.) INT{0,3} DONE"},
        {"(a){1,2}$", "OPEN L(a) CLOSE INT{1,2} CAT $ DONE"},
        {"a{2}{3}", "L(a) INT{2,2} INT{3,3} DONE"},
        {"{2}", "L({2}) DONE"},
        {"x|{2}", "L(x) ALT L({2}) DONE"},
        {"({2})", "OPEN L({2}) CLOSE DONE"},
        {"a{", "L(a{) DONE"},
        {"a{1", "L(a{1) DONE"},
        {"a{x}", "L(a{x}) DONE"},
        {"a{,2}", "L(a{,2}) DONE"},
        {"a}", "L(a}) DONE"},
        {"a\\{2}", "L(a{2}) DONE"},
        {"a{1,2", "L(a) ERROR"},
        {"a{1,x}", "L(a) ERROR"},
        {"^{2}", "^ CAT L({2}) DONE"},
        {"(^){2}", "OPEN ^ CLOSE INT{2,2} DONE"},
        {"[a]{2}$", "CLASS INT{2,2} CAT $ DONE"},
    };
    for (const Case& c : cases) EXPECT_EQ(tokens_of(c.regex), c.tokens) << c.regex;
}

TEST(RegexLexer, ClassMembers) {
    struct Case {
        const char* regex;
        const char* members;  // every member among the printable characters, in order
    };
    const Case cases[] = {
        {"[a-c-e]", "-abce"},
        {"[z-a]", "-az"},
        {"[-a]", "-a"},
        {"[a-]", "-a"},
        {"[\\]a]", "]a"},
        {"[a\\\\]", "\\a"},
        {"[\\x41-C]", "ABC"},
        {"[.*+?]", "*+.?"},
        {"[0-9]", "0123456789"},
        {"[^ -z]", "{|}~"},
        // ] first in a list is a member.
        {"[]a]", "]a"},
        {"[^]a]", " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\^_`bcdefghijklmnopqrstuvwxyz{|}~"},
        {"[]]", "]"},
        {"[]-a]", "]^_`a"},
        {"[a]]", "a"},
        // Named classes, alone, mixed and negated.
        {"[[:digit:]]", "0123456789"},
        {"[[:xdigit:]]", "0123456789ABCDEFabcdef"},
        {"[[:upper:][:digit:]]", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
        {"[[:lower:]_-]", "-_abcdefghijklmnopqrstuvwxyz"},
        {"[x[:blank:]]", " x"},
        {"[[:space:]]", " "},
        {"[[:punct:]]", "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~"},
        {"[[:graph:]]",
         "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~"},
        {"[^[:alnum:][:punct:]]", " "},
        {"[[:alpha:]-]", "-ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
        {"[[:alpha:]-z]", "-ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
        // Collating symbols and equivalence classes of one character.
        {"[[.-.]a]", "-a"},
        {"[[.a.]-c]", "abc"},
        {"[[=x=]y]", "xy"},
        {"[[.].]]", "]"},
        {"[[.[.]]", "["},
        // [ alone is an ordinary member; :alpha: without brackets is a list.
        {"[[]", "["},
        {"[a[]", "[a"},
        {"[:alpha:]", ":ahlp"},
    };
    for (const Case& c : cases) {
        RegexMachine* re = compile(c.regex);
        ASSERT_NE(re, nullptr) << c.regex;
        ASSERT_EQ(re->states[0].kind, S_CLASS) << c.regex;
        std::string members;
        for (int ch = 32; ch < 127; ++ch)
            if (class_member(re->states[0].cls, static_cast<unsigned char>(ch))) members += char(ch);
        EXPECT_EQ(members, c.members) << c.regex;
    }
}

TEST(RegexLexer, NegatedClassHoldsEveryOtherByte) {
    RegexMachine* re = compile("[^\\n]");
    const ClassVector* v = re->states[0].cls;
    for (int ch = 0; ch < 256; ++ch) EXPECT_EQ(class_member(v, static_cast<unsigned char>(ch)), ch != '\n') << ch;
}

// The named classes by byte, in the C locale: a byte above 127 is in none.
TEST(RegexLexer, NamedClassesByByte) {
    struct Case {
        const char* name;
        int (*is)(int);
    };
    const Case cases[] = {
        {"alpha", isalpha}, {"digit", isdigit}, {"alnum", isalnum}, {"upper", isupper},
        {"lower", islower}, {"space", isspace}, {"blank", isblank}, {"punct", ispunct},
        {"print", isprint}, {"graph", isgraph}, {"cntrl", iscntrl}, {"xdigit", isxdigit},
    };
    for (const Case& c : cases) {
        for (bool negated : {false, true}) {
            std::string regex = std::string(negated ? "[^" : "[") + "[:" + c.name + ":]]";
            RegexMachine* re = compile(regex);
            ASSERT_NE(re, nullptr) << regex;
            for (int ch = 0; ch < 256; ++ch) {
                bool member = ch < 128 && c.is(ch);
                EXPECT_EQ(class_member(re->states[0].cls, static_cast<unsigned char>(ch)), member != negated)
                    << regex << " byte " << ch;
            }
        }
    }
}

TEST(RegexLexer, EqualClassesShareOneVector) {
    RegexMachine* a = compile("[abc]");
    RegexMachine* b = compile("x[cba]");
    EXPECT_EQ(a->states[0].cls, b->states[1].cls);
    RegexMachine* c = compile("[abd]");
    EXPECT_NE(a->states[0].cls, c->states[0].cls);
}

// ---- compiler errors ---------------------------------------------------------

TEST(RegexCompiler, ErrorCodes) {
    struct Case {
        const char* regex;
        int code;
    };
    const Case cases[] = {
        {"a)", RE_MISSING_OPEN},     {")", RE_MISSING_OPEN},      {"(a", RE_MISSING_CLOSE},
        {"((a)", RE_MISSING_CLOSE},  {"[]", RE_BAD_CLASS},        {"[^]", RE_BAD_CLASS},
        {"[]", RE_BAD_CLASS},        {"[abc", RE_BAD_CLASS},      {"[", RE_BAD_CLASS},
        {"a[\\]", RE_BAD_CLASS},     {"*a", RE_MISSING_OPERAND},  {"a|", RE_MISSING_OPERAND},
        {"|a", RE_MISSING_OPERAND},  {"a||b", RE_MISSING_OPERAND}, {"(*)", RE_MISSING_OPERAND},
        {"()", RE_MISSING_OPERAND},  {"a|*b", RE_MISSING_OPERAND}, {"(a|)", RE_MISSING_OPERAND},
        {"+", RE_MISSING_OPERAND},
        // Intervals: once digits and a comma follow the brace, the interval
        // must be complete; counts are at most 255 and in order.
        {"a{2,1}", RE_INTERVAL_ORDER}, {"a{256}", RE_INTERVAL_COUNT}, {"a{0,256}", RE_INTERVAL_COUNT},
        {"a{99999999999}", RE_INTERVAL_COUNT}, {"a{1,2", RE_INTERVAL_OPEN}, {"a{1,", RE_INTERVAL_OPEN},
        {"a{1,x}", RE_INTERVAL_OPEN}, {"(a|b){3,2}", RE_INTERVAL_ORDER}, {"({2})*{1,2", RE_INTERVAL_OPEN},
        // Bracket expressions.
        {"[]a", RE_BAD_CLASS},        {"[^]", RE_BAD_CLASS},        {"[[:alpha:]", RE_BAD_CLASS},
        {"[[:foo:]]", RE_CLASS_NAME}, {"[[:ALPHA:]]", RE_CLASS_NAME}, {"[[::]]", RE_CLASS_NAME},
        {"[[.ab.]]", RE_CLASS_ELEMENT}, {"[[==]]", RE_CLASS_ELEMENT}, {"[[:alpha]", RE_CLASS_OPEN},
        {"[[.a]", RE_CLASS_OPEN},     {"[[=", RE_CLASS_OPEN},       {"[a-[:digit:]]", RE_CLASS_RANGE},
        {"[a-", RE_BAD_CLASS},
    };
    for (const Case& c : cases) {
        re_error_code = 0;
        EXPECT_EQ(compile(c.regex), nullptr) << c.regex;
        EXPECT_EQ(re_error_code, c.code) << c.regex;
    }
    EXPECT_STREQ(re_error_message(RE_MISSING_OPEN), "missing '('");
    EXPECT_STREQ(re_error_message(RE_MISSING_CLOSE), "missing ')'");
    EXPECT_STREQ(re_error_message(RE_BAD_CLASS), "bad class -- [], [^] or [");
    EXPECT_STREQ(re_error_message(RE_MISSING_OPERAND), "missing operand");
    EXPECT_STREQ(re_error_message(RE_TOO_LARGE), "resource exhaustion -- regular expression too large");
    EXPECT_STREQ(re_error_message(RE_INTERVAL_ORDER), "bad interval -- {n,m} with n greater than m");
    EXPECT_STREQ(re_error_message(RE_INTERVAL_COUNT), "bad interval -- count over 255");
    EXPECT_STREQ(re_error_message(RE_INTERVAL_OPEN), "bad interval -- missing '}'");
    EXPECT_STREQ(re_error_message(RE_CLASS_NAME), "bad class -- unknown name in [: :]");
    EXPECT_STREQ(re_error_message(RE_CLASS_ELEMENT), "bad class -- [. .] or [= =] must hold one character");
    EXPECT_STREQ(re_error_message(RE_CLASS_OPEN), "bad class -- [: :], [. .] or [= =] not closed");
    EXPECT_STREQ(re_error_message(RE_CLASS_RANGE), "bad class -- a range cannot end in [: :]");
}

TEST(RegexCompiler, StackLimits) {
    // The small profile: at most 63 operators can be pending, and a ) is
    // pushed onto its (: 62 nested groups compile, 64 do not.  The large
    // profile has no cap.
    EXPECT_NE(compile(std::string(62, '(') + "a" + std::string(62, ')')), nullptr);
    re_error_code = 0;
    RegexMachine* deeper = compile(std::string(64, '(') + "a" + std::string(64, ')'));
    EXPECT_EQ(deeper != nullptr, profile::large);
    EXPECT_EQ(re_error_code, profile::large ? 0 : RE_TOO_LARGE);
    re_error_code = 0;
    EXPECT_EQ(compile(std::string(10000, '(')), nullptr);
    EXPECT_EQ(re_error_code, profile::large ? RE_MISSING_CLOSE : RE_TOO_LARGE);
}

// The large profile nests as deep as memory allows, and every shape of a
// deep nest compiles in time linear in its depth (each of these took tens
// of seconds when a construct copied the whole piece it wrapped): groups
// in groups, a(b(c(...))), a|(b|(c|...)), a run of closures, x(x)?... .
TEST(RegexCompiler, DeepNestsCompileInLinearTime) {
    if (!profile::large) GTEST_SKIP() << "the small profile caps the nesting";
    constexpr int depth = 100000;
    auto repeat = [](const std::string& piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    };
    struct Case {
        std::string regex;
        const char* subject;
        long start;
        size_t len;
    };
    const Case cases[] = {
        {repeat("(", depth) + "a" + repeat(")", depth), "xay", 1, 1},
        {repeat("a(", depth) + "b" + repeat(")", depth), "ab", -1, 0},
        {repeat("b|(", depth) + "a" + repeat(")", depth), "xay", 1, 1},
        {"a" + repeat("*", depth) + "b", "xaab", 1, 3},
        {repeat("(x?)", depth) + "y", "xxy", 0, 3},
    };
    for (const Case& c : cases) {
        RegexMachine* re = compile(c.regex);
        ASSERT_NE(re, nullptr) << c.regex.substr(0, 12);
        EXPECT_EQ(match_of(re, c.subject), std::make_pair(c.start, c.len)) << c.regex.substr(0, 12);
    }
}

TEST(RegexCompiler, HugeExpressionsFailQuickly) {
    // An alternation of a million bytes built at run time: the large profile
    // compiles it (in time linear in its size) and matches with it; the
    // small profile's state limit refuses it.
    std::string alt;
    int words = 0;
    for (; alt.size() < 1000000; ++words) alt += (words ? "|w" : "w") + std::to_string(words) + "x";
    re_error_code = 0;
    RegexMachine* huge = compile(alt);
    if (profile::large) {
        ASSERT_NE(huge, nullptr);
        EXPECT_EQ(huge->n_states, 3u * words - 1);
        std::string hit = "..w" + std::to_string(words - 1) + "x..";
        EXPECT_EQ(match_of(huge, hit), std::make_pair(2L, hit.size() - 4));
        EXPECT_FALSE(regex_test(huge, "w12y w7", 7));
    } else {
        EXPECT_EQ(huge, nullptr);
        EXPECT_EQ(re_error_code, RE_TOO_LARGE);
    }
    // A long concatenation of classes under the limit compiles and matches.
    std::string cat;
    for (int i = 0; i < 2000; ++i) cat += "[ab]";
    RegexMachine* re = compile(cat);
    ASSERT_NE(re, nullptr);
    std::string subject(2000, 'a');
    EXPECT_TRUE(regex_test(re, subject.data(), subject.size()));
    // Intervals multiply: the size is known before anything is built, so
    // nested intervals past the state limit fail at once.
    for (const char* big : {"(a{255}){255}", "((a{255}){255}){255}", "([[:alnum:]]{1,255}x){1,255}"}) {
        re_error_code = 0;
        EXPECT_EQ(compile(big), nullptr) << big;
        EXPECT_EQ(re_error_code, RE_TOO_LARGE) << big;
    }
    EXPECT_NE(compile("(a{255}){20}"), nullptr);
    // A failed compilation leaves the next one unharmed (.+ is split in two).
    EXPECT_EQ(compile(std::string(64, '(') + ".+"), nullptr);
    EXPECT_EQ(states_of(compile(".+")), "ANY SKIP ACC");
}

// ---- matching ------------------------------------------------------------------

struct MatchCase {
    const char* regex;
    std::string_view subject;
    int start;  // -1: no match
    int len;
};

constexpr MatchCase match_cases[] = {
    // Literals (the single-literal fast path and literals inside machines).
    {"abc", "xxabcabc", 2, 3},
    {"abc", "ab", -1, 0},
    {"ab|abc", "xabcd", 1, 3},
    {"x(abc)", "abcxabc", 3, 4},
    // Closures: leftmost first, then longest.
    {"a*", "baaa", 0, 0},
    {"a*", "aaab", 0, 3},
    {"b+", "abbbc", 1, 3},
    {"ab?c", "xacabc", 1, 2},
    {"(a|ab)(c|bcd)", "abcd", 0, 4},
    {"(ab|a)*b", "ababab", 0, 6},
    {"a**", "aa", 0, 2},
    {"(a*)*", "baa", 0, 0},
    {"(a*)+b", "aab", 0, 3},
    {"(a|b?)*c", "aac", 0, 3},
    {"(^|a)*x", "aax", 0, 3},
    {"($)*a", "ba", 1, 1},
    {"(.*)*y", "azzy", 0, 4},
    // Any character, and .* and .+.
    {"x.*", "axbc", 1, 3},
    {".*", "", 0, 0},
    {".", "", -1, 0},
    {"a.c", "abbc abc", 5, 3},
    {"a.+c", "ac abc", 0, 6},
    {"a.+c", "ac", -1, 0},
    {".+", "", -1, 0},
    {"a.*b.*c", "xaxbxcxc", 1, 7},
    // Classes.
    {"[0-9]+", "ab123c45", 2, 3},
    {"[^a-z]+", "abc123def", 3, 3},
    {"[abc]$", "xa", 1, 1},
    {"[abc]$", "ax", -1, 0},
    // Anchors, in and out of alternatives.
    {"^a", "ab", 0, 1},
    {"^a", "ba", -1, 0},
    {"a$", "ba", 1, 1},
    {"a$", "ab", -1, 0},
    {"^$", "", 0, 0},
    {"^$", "a", -1, 0},
    {"x^", "x", -1, 0},
    {"x|^a", "ab", 0, 1},
    {"x|^a", "bx", 1, 1},
    {"x|^a", "ba", -1, 0},
    {"a|b$", "bba", 2, 1},
    {"$", "abc", 3, 0},
    {"a$|b", "ab", 1, 1},
    {"(a$)*", "aa", 0, 0},
    {"ab$*", "ab", 0, 2},
    {"ab$*", "abab", 0, 0},
    {"^*a", "ba", 1, 1},
    {".+*", "", -1, 0},
    // The empty pattern matches at the start.
    {"", "abc", 0, 0},
    // NUL is an ordinary character.
    {"b", std::string_view("a\0b", 3), 2, 1},
    {"a.b", std::string_view("a\0b", 3), 0, 3},
    {"[^x]+", std::string_view("\0\0x", 3), 0, 2},
    {"\\0+", std::string_view("a\0\0", 3), 1, 2},
    {"b$", std::string_view("b\0", 2), -1, 0},
    // Intervals.
    {"^a{2,3}$", "aa", 0, 2},
    {"^a{2,3}$", "aaaa", -1, 0},
    {"^a{2,3}$", "a{2,3}", -1, 0},
    {"a{2,3}", "aaaaa", 0, 3},
    {"a{2}", "abaab", 2, 2},
    {"a{0}b", "aab", 2, 1},
    {"xa{0,}y", "xaaay", 0, 5},
    {"(ab){2,}", "abababx", 0, 6},
    {"(a|bc){2}d", "abcbcd", 1, 5},
    {"(a{1,5}){1,5}b", "aaaaaaaaaaab", 0, 12},
    {"(x{2,}){2,}y", "xxxy", -1, 0},
    {"(x{2,}){2,}y", "xxxxxy", 0, 6},
    {"[0-9]{3}-[0-9]{4}", "call 555-1234 now", 5, 8},
    {"(a*){2}b", "b", 0, 1},
    {".{3}$", "abcdef", 3, 3},
    {".+{2}", "a", -1, 0},
    {".+{2}", "ab", 0, 2},
    // Braces that cannot begin an interval are ordinary.
    {"{", "a{b", 1, 1},
    {"^}", "}x", 0, 1},
    {"a{b", "xa{b", 1, 3},
    {"a{,2}", "a{,2}", 0, 5},
    {"a{1", "aa{1", 1, 3},
    // Bracket expressions.
    {"^[[:alpha:]]+$", ":]", -1, 0},
    {"^[[:alpha:]]+$", "Word", 0, 4},
    {"[[:digit:][:upper:]]+", "abC12d", 2, 3},
    {"[^[:space:]]+", "  \t xy z", 4, 2},
    {"[]a]+", "b]a]c", 1, 3},
    {"[^]a]+", "]]bc]", 2, 2},
    {"[[:alnum:]]{1,255}$", "--ab9", 2, 3},
    {"[[:punct:]]", "ab.c", 2, 1},
    {"[[:alpha:]]", "\xe9", -1, 0},
    {"[^[:alpha:]]", "\xe9", 0, 1},
    {"[[:cntrl:]]", std::string_view("a\0", 2), 1, 1},
    // One byte or class repeated: the first run of members, to the end too,
    // for a class searched byte by byte as well as one searched 16 at a time.
    {"[0-9]+", "ab12", 2, 2},
    {"[0-9]+", "ab", -1, 0},
    {"[a-c0-9]+", "zz9ab", 2, 3},
    {"a+", "", -1, 0},
    {"a+", "baab", 1, 2},
    {"[0-9]+", "abcdefghijklmnopqrstuvwxyz0123456789012345678901x", 26, 22},
    {"[0-9]+", "xxxxxxxxxxxxxxxxxxxxx0123456789yyyyyyyyyyyyyyyyyyyy", 21, 10},
    {"[ab]+", "xxxxxxxxxxxxxxxxxxxxbababababababababab", 20, 19},
    {"[ab]+", "xxxxxxxxxxxxxxxxxxxxbabyyyyyyyyyyyyyyyyyyyyy", 20, 3},
    // Sets of words: the leftmost start wins, then the longest word there.
    {"ab|abc", "abcd", 0, 3},
    {"b|abc", "abc", 0, 3},
    {"abcd|bc", "abce", 1, 2},
    {"bcd|abcx|c", "abcd", 1, 3},
    {"a|ab|abc", "xabab", 1, 2},
    {"aab|ab", "aaab", 1, 3},
    {"he|she|his|hers", "ushers", 1, 3},
    {"x(ab|a)(bc|c)y", "zxabcy", 1, 5},
    {"(ab)?c|b", "abc", 0, 3},
    {"(a|b)?", "xa", 0, 0},
    {"ab|cd", "xxabcd", 2, 2},
    {"\\.|a\\*", "za*x.", 1, 2},
    {"\\||\\(", "a(|", 1, 1},
    {"\xe9t\xe9|t\xe9", "et\xe9t\xe9", 1, 2},
    {"a\\0b|b", std::string_view("xa\0b", 4), 1, 3},
};

TEST(RegexMatch, TableOfCases) {
    for (const MatchCase& c : match_cases) {
        SCOPED_TRACE(std::string("/") + c.regex + "/ on \"" + show(c.subject) + "\"");
        // The reference agrees with the table.
        regex_reference::Regex ref = regex_reference::parse(c.regex);
        size_t rs = 0, rl = 0;
        bool found = regex_reference::match(ref, c.subject, &rs, &rl);
        EXPECT_EQ(found, c.start >= 0);
        if (found && c.start >= 0) {
            EXPECT_EQ(rs, size_t(c.start));
            EXPECT_EQ(rl, size_t(c.len));
        }
        for (const MatcherConfig& m : matchers) {
            SCOPED_TRACE(m.name);
            UseMatcher use(m);
            RegexMachine* re = compile(c.regex);
            ASSERT_NE(re, nullptr);
            EXPECT_EQ(regex_test(re, c.subject.data(), c.subject.size()), c.start >= 0);
            auto [at, len] = match_of(re, c.subject);
            EXPECT_EQ(at, c.start);
            EXPECT_EQ(len, c.start < 0 ? 0u : size_t(c.len));
        }
    }
}

TEST(RegexMatch, CharactersAfterTheSubjectAreNeverExamined) {
    const char text[] = "aaab";
    RegexMachine* re = compile("ab");
    EXPECT_FALSE(regex_test(re, text, 3));
    RegexMachine* star = compile("a*b|a+$");
    size_t len;
    EXPECT_EQ(regex_match(star, text, 3, &len), text);
    EXPECT_EQ(len, 3u);
}

TEST(RegexMatch, NotAtStartDisablesTheStartAnchor) {
    struct Case {
        const char* regex;
        const char* subject;
        int start;
        int len;
    };
    const Case cases[] = {
        {"^a", "aaa", -1, 0},
        {"^a|a", "aaa", 0, 1},
        {"^$", "", -1, 0},
        {"(^a)*b", "ab", 1, 1},
        {"a$", "ba", 1, 1},
        {"a*", "baaa", 0, 0},  // the empty match at the start of the rest
        {"b*c", "xbbc", 1, 3},
    };
    for (const MatcherConfig& m : matchers) {
        UseMatcher use(m);
        for (const Case& c : cases) {
            auto [at, len] = match_of(compile(c.regex), c.subject, true);
            EXPECT_EQ(at, c.start) << c.regex << " " << m.name;
            EXPECT_EQ(len, size_t(c.len)) << c.regex << " " << m.name;
        }
    }
}

TEST(RegexMatch, FindSubstring) {
    std::string_view s("xxab\0abcab", 10);
    EXPECT_EQ(find_substring(s.data(), s.size(), "a", 1), s.data() + 2);
    EXPECT_EQ(find_substring(s.data(), s.size(), "abc", 3), s.data() + 5);
    EXPECT_EQ(find_substring(s.data(), s.size(), "b\0a", 3), s.data() + 3);
    EXPECT_EQ(find_substring(s.data(), s.size(), "abd", 3), nullptr);
    EXPECT_EQ(find_substring(s.data(), 4, "abc", 3), nullptr);
    EXPECT_EQ(find_substring(s.data(), s.size(), "", 0), nullptr);
    size_t len;
    EXPECT_STREQ(machine_literal(compile("a\\.b"), &len), "a.b");
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(machine_literal(compile("a.b"), &len), nullptr);
    EXPECT_EQ(machine_literal(compile("ab$"), &len), nullptr);
}

// The vectorised searches against plain loops, with keys and candidate bytes
// on both sides of every 16-byte block edge and at the very end.
TEST(RegexMatch, VectorisedSearchesAgreeWithPlainLoops) {
    std::mt19937 rng(17);
    for (int n = 0; n < 3000; ++n) {
        size_t len = rng() % 80;
        std::string s;
        for (size_t i = 0; i < len; ++i) s += "ab\0c"[rng() % 4];
        std::string key;
        size_t m = 1 + rng() % 5;
        for (size_t i = 0; i < m; ++i) key += "ab\0c"[rng() % 4];
        size_t want = s.find(key);
        const char* got = find_substring(s.data(), s.size(), key.data(), key.size());
        ASSERT_EQ(got ? size_t(got - s.data()) : std::string::npos, want) << show(key) << " in " << show(s);
    }
    for (size_t at : {0, 14, 15, 16, 17, 31, 32, 47, 63}) {
        std::string s(64, 'x');
        s.replace(at, 1, "y");
        EXPECT_EQ(find_substring(s.data(), s.size(), "y", 1), s.data() + at);
        if (at + 3 <= s.size()) {
            s.replace(at, 3, "yzw");
            EXPECT_EQ(find_substring(s.data(), s.size(), "yzw", 3), s.data() + at) << at;
            EXPECT_EQ(find_substring(s.data(), at + 2, "yzw", 3), nullptr) << at;  // cut short by one byte
        }
    }
    struct Set {
        const char* members;
        ByteFinder::Kind kind;
    };
    const Set sets[] = {{"a", ByteFinder::BYTES},    {"ab", ByteFinder::BYTES},  {"a\x01c", ByteFinder::BYTES},
                        {"0123456789", ByteFinder::RANGE}, {"abcx", ByteFinder::NONE}};
    for (const Set& set : sets) {
        bool member[256] = {};
        for (const char* c = set.members; *c; ++c) member[static_cast<unsigned char>(*c)] = true;
        ByteFinder f = make_byte_finder(member);
        EXPECT_EQ(f.kind, set.kind) << set.members;
        if (f.kind == ByteFinder::NONE) continue;
        for (int n = 0; n < 500; ++n) {
            std::string s;
            size_t len = rng() % 70;
            for (size_t i = 0; i < len; ++i) s += char(rng() % 4 ? 'z' : "a0b9c\x01x"[rng() % 7]);
            auto* u = reinterpret_cast<const unsigned char*>(s.data());
            size_t want = 0;
            while (want < len && !member[u[want]]) ++want;
            EXPECT_EQ(size_t(find_byte(f, u, u + len) - u), want) << set.members << " in " << show(s);
        }
    }
}

// Patterns that make a naive backtracker take exponential time or loop
// forever finish, with the right answer.
TEST(RegexMatch, PathologicalPatternsFinish) {
    std::string as(3000, 'a');
    struct Case {
        const char* regex;
        bool found;
    };
    const Case cases[] = {
        {"(a|aa)*c", false}, {"(a*)*c", false}, {"(a|a)*c", false}, {"a*a*a*a*c", false},
        {"(a*)*$", true},    {"(.*)*c", false}, {"(a?)*c", false},
    };
    for (const MatcherConfig& m : matchers) {
        UseMatcher use(m);
        for (const Case& c : cases) {
            RegexMachine* re = compile(c.regex);
            EXPECT_EQ(regex_test(re, as.data(), as.size()), c.found) << c.regex << " " << m.name;
            EXPECT_EQ(match_of(re, as).first >= 0, c.found) << c.regex << " " << m.name;
        }
        // Long runs need no deep backtracking stack.
        std::string digits = "x" + std::string(100000, '7') + "y";
        EXPECT_EQ(match_of(compile("[0-9]+"), digits), std::make_pair(1L, size_t(100000))) << m.name;
        EXPECT_EQ(match_of(compile("7*y"), digits), std::make_pair(1L, size_t(100001))) << m.name;
    }
    // The backtracking reference too: its loop guards and its memory of
    // explored configurations keep it polynomial.
    for (const Case& c : cases) {
        RegexMachine* re = compile(c.regex);
        EXPECT_EQ(backtrack_test(re, as), c.found) << c.regex;
        EXPECT_EQ(backtrack_match_of(re, as).first >= 0, c.found) << c.regex;
    }
}

// The automata take time linear in the text: over a megabyte these answer at
// once, where a backtracker takes exponential time or runs out of stack.
TEST(RegexMatch, MegabyteTextsInLinearTime) {
    struct Case {
        const char* regex;
        char fill;
        const char* tail;  // appended to a megabyte of fill
        long start;        // of the leftmost-longest match; -1: none
        bool whole;        // the match runs to the end of the subject (else it is empty)
    };
    const Case cases[] = {
        {"(x+x+)+y", 'x', "", -1, false},  {"(x+x+)+y", 'x', "y", 0, true},    {"(a|aa)+c", 'a', "", -1, false},
        {"(a|aa)*c", 'a', "c", 0, true},   {"a*a*a*a*a*b", 'a', "", -1, false}, {"a*a*a*a*a*b", 'a', "b", 0, true},
        {"(ab|a)*$", 'a', "", 0, true},    {"(a|b)*ab", 'a', "b", 0, true},     {"(a|aa)*c", 'a', "", -1, false},
    };
    for (const MatcherConfig& m : matchers) {
        if (m.dfa_limit) continue;
        UseMatcher use(m);
        for (const Case& c : cases) {
            // A megabyte through the normal path; a quarter of it through the others.
            std::string subject = std::string(m.choice == MATCHER_AUTO ? 1 << 20 : 1 << 18, c.fill) + c.tail;
            RegexMachine* re = compile(c.regex);
            SCOPED_TRACE(std::string(c.regex) + " + \"" + c.tail + "\" " + m.name);
            EXPECT_EQ(regex_test(re, subject.data(), subject.size()), c.start >= 0);
            auto [at, len] = match_of(re, subject);
            EXPECT_EQ(at, c.start);
            EXPECT_EQ(len, c.whole ? subject.size() - size_t(c.start) : 0u);
        }
    }
}

// The DFA of (a|b)*a(a|b){n} has 2^(n+1) states: a small cache bound keeps
// its memory flat, the cache thrashes, and the Pike VM answers instead.
TEST(RegexMatch, ExplodingDfaFallsBackToThePikeVm) {
    std::string regex = "(a|b)*a";
    for (int i = 0; i < 16; ++i) regex += "(a|b)";
    std::mt19937 rng(5);
    std::string subject;
    for (int i = 0; i < 200000; ++i) subject += "ab"[rng() % 2];
    uint64_t before = regex_dfa_fallbacks;
    for (uint32_t limit : {64u, 0u}) {
        regex_dfa_state_limit = limit;
        RegexMachine* re = compile(regex + "$");
        RegexMachine* never = compile(regex + "c");
        EXPECT_EQ(regex_test(re, subject.data(), subject.size()), subject[subject.size() - 17] == 'a') << limit;
        EXPECT_FALSE(regex_test(never, subject.data(), subject.size())) << limit;
    }
    regex_dfa_state_limit = 0;
    EXPECT_GT(regex_dfa_fallbacks, before);
}

// The stack that alternatives wait on grows as long as memory allows: no
// length of subject makes a matcher give up.
TEST(RegexMatch, NoFixedStackLimit) {
    std::string subject;
    for (int i = 0; i < 5000; ++i) subject += "ab";
    for (const MatcherConfig& m : matchers) {
        UseMatcher use(m);
        EXPECT_EQ(match_of(compile("(ab|a)*"), subject), std::make_pair(0L, subject.size())) << m.name;
    }
    EXPECT_EQ(backtrack_match_of(compile("(ab|a)*"), subject), std::make_pair(0L, subject.size()));
}

// The literal that every match contains, found from the states alone.
TEST(RegexMatch, RequiredLiterals) {
    struct Case {
        const char* regex;
        const char* literal;  // null: none
    };
    const Case cases[] = {
        {"v[12]/[a-z]+/[0-9]+/edit", "/edit"},
        {"(ab)?cd", "cd"},
        {"x(abc|abd)", "x"},
        {"(xyz)*q", "q"},
        {"(abc)+d", "abc"},
        {"a|bc", nullptr},
        {"(ab)?", nullptr},
        {"[0-9]+", nullptr},
        {"^ERROR.*timeout$", "timeout"},
    };
    for (const Case& c : cases) {
        RegexMachine* re = compile(c.regex);
        ASSERT_NE(re, nullptr) << c.regex;
        size_t len = 0;
        const char* lit = program_required_literal(match_program(re), &len);
        EXPECT_EQ(lit ? std::string(lit, len) : "(none)", c.literal ? c.literal : "(none)") << c.regex;
    }
}

// The prefilter rejects subjects without the literal and must never reject
// one that has it, wherever it stands.
TEST(RegexMatch, PrefilterEdges) {
    struct Case {
        const char* regex;
        std::string_view subject;
        long start;
        size_t len;
    };
    const Case cases[] = {
        {"ab[0-9]", "ab1", 0, 3},            // the literal at the very start
        {"[0-9]ab", "xx1ab", 2, 3},          // at the very end
        {"[0-9]+abab", "1ababab", 0, 5},     // overlapping candidates
        {"[0-9]+abab$", "ab12abab", 2, 6},
        {"[0-9]abab$", "1abababa", -1, 0},
        {"x(aab)*y", "xy", 0, 2},            // the literal is optional: no prefilter
        {"(ab)?cd", "abcd", 0, 4},
        {"(ab)?cd", "acd", 1, 2},
        {"q[^q]*edit", "q edi", -1, 0},
        {"e.it$", "ab\nedit", 3, 4},
    };
    for (const MatcherConfig& m : matchers) {
        UseMatcher use(m);
        for (const Case& c : cases) {
            RegexMachine* re = compile(c.regex);
            EXPECT_EQ(regex_test(re, c.subject.data(), c.subject.size()), c.start >= 0) << c.regex << " " << m.name;
            EXPECT_EQ(match_of(re, c.subject), std::make_pair(c.start, c.len)) << c.regex << " " << m.name;
        }
    }
}

// An alternation of thousands of words: the leftmost-longest match is the
// longest word at the first position where any word occurs.
TEST(RegexMatch, LargeAlternations) {
    std::mt19937 rng(11);
    std::vector<std::string> words;
    std::string regex;
    // The small profile's state limit holds a thousand words.
    for (int i = 0; i < (profile::large ? 3000 : 1000); ++i) {
        std::string w;
        int n = 2 + int(rng() % 6);
        for (int k = 0; k < n; ++k) w += char('a' + rng() % 8);
        words.push_back(w);
        regex += (i ? "|" : "") + w;
    }
    auto expected = [&](const std::string& s) -> std::pair<long, size_t> {
        for (size_t p = 0; p < s.size(); ++p) {
            size_t best = 0;
            for (const std::string& w : words)
                if (w.size() > best && s.compare(p, w.size(), w) == 0) best = w.size();
            if (best) return {long(p), best};
        }
        return {-1, 0};
    };
    for (const MatcherConfig& m : matchers) {
        UseMatcher use(m);
        RegexMachine* re = compile(regex);
        ASSERT_NE(re, nullptr);
        std::mt19937 srng(3);
        for (int k = 0; k < 40; ++k) {
            std::string s;
            int n = int(srng() % 40);
            for (int i = 0; i < n; ++i) s += char('a' + srng() % 12);
            auto want = expected(s);
            EXPECT_EQ(regex_test(re, s.data(), s.size()), want.first >= 0) << s << " " << m.name;
            EXPECT_EQ(match_of(re, s), want) << s << " " << m.name;
        }
    }
}

// ---- sets of words -------------------------------------------------------------------

// Which expressions the word-set matcher takes, and how many distinct words
// it reads off their states.  The others stay with the automata.
TEST(RegexWords, WhichExpressionsAreWordSets) {
    struct Case {
        const char* regex;
        long words;  // -1: not a set of words
    };
    std::string many = "(a|b)";
    for (int i = 0; i < 12; ++i) many += "(a|b)";
    const Case cases[] = {
        {"ab|abc", 2},
        {"ab|cd|ab", 2},
        {"foo(bar|baz)qux", 2},
        {"(foo|ba)(r|z)", 4},
        {"ab(c|d)?", 3},
        {"(a|b)?", 3},  // with the empty word
        {"(ab|cd){2}", 4},
        {"x{0}ab|cd", 2},
        {"a{2,3}|b", 3},
        {"a\\.|\\|\\*", 2},
        {"ab(c)", 1},
        {many.c_str(), -1},  // 8192 words: too many for the expression's size
        {"abc", -1},         // a single literal has its own search
        {"a|b*", -1},
        {"a|b+", -1},
        {"^ab|cd", -1},
        {"ab|cd$", -1},
        {"a|[bc]", -1},
        {"a|.", -1},
        {"a|.*b", -1},
        {"(a|b)*", -1},
    };
    for (const Case& c : cases) {
        RegexMachine* re = compile(c.regex);
        ASSERT_NE(re, nullptr) << c.regex;
        LiteralSet* set = literal_set(re);
        EXPECT_EQ(set ? long(literal_set_words(set)) : -1L, c.words) << c.regex;
        EXPECT_EQ(literal_set(re), set) << c.regex;  // built once
    }
}

// A regex text that matches exactly the word w.
std::string escaped(const std::string& w) {
    std::string out;
    for (char c : w) {
        if (std::strchr("\\^$.[]|()*+?{", c) && c) out += '\\';
        out += c;
    }
    return out;
}

// Generated sets of words against the reference: words that are prefixes
// and suffixes of each other, one-byte words, bytes above 127 and NUL, the
// metacharacters escaped; around them a common prefix or suffix, an
// optional part, or one branch that is not a word, which leaves the
// expression to the automata with the same answers.  Subjects are built
// from the words and their pieces, so that occurrences overlap, and from
// single bytes, so that some have none.  The search for a separator on a
// stream (is the match final?) agrees with the Pike VM's.
TEST(RegexWords, AgreeWithTheReferenceOnGeneratedSets) {
    std::mt19937 rng(424242);
    // Words over "abdf" begin with more bytes than a first-byte search
    // takes, so long subjects are scanned in two halves side by side.
    const std::string alphabets[] = {"ab", "abc", std::string("a\0b\xe9\xff", 5), "a.|*b(", "xyz", "abdf", "abdf"};
    int sets = 0;
    for (int n = 0; n < 500; ++n) {
        const std::string& abc = alphabets[rng() % (sizeof alphabets / sizeof *alphabets)];
        auto byte = [&] { return abc[rng() % abc.size()]; };
        std::vector<std::string> words;
        int k = n % 25 == 0 ? 150 : 1 + int(rng() % 10);
        for (int i = 0; i < k; ++i) {
            std::string w;
            if (!words.empty() && rng() % 3 == 0) {
                // A prefix or a suffix of an earlier word, or one with a byte more.
                const std::string& o = words[rng() % words.size()];
                size_t cut = rng() % o.size();
                switch (rng() % 3) {
                case 0: w = o.substr(0, cut + 1); break;
                case 1: w = o.substr(cut); break;
                default: w = o + byte();
                }
            } else {
                int len = 1 + int(rng() % (rng() % 4 == 0 ? 1 : 5));
                for (int j = 0; j < len; ++j) w += byte();
            }
            words.push_back(w);
        }
        std::string alt;
        for (const std::string& w : words) alt += (alt.empty() ? "" : "|") + escaped(w);
        int shape = int(rng() % 5);
        bool non_word = shape == 4;
        std::string regex = shape == 0   ? alt
                            : shape == 1 ? escaped(words[0]) + "(" + alt + ")"
                            : shape == 2 ? "(" + alt + ")" + escaped(words.back())
                            : shape == 3 ? "(" + alt + ")?" + escaped(words[0])
                                         : alt + "|a[" + abc.substr(0, 1) + "b]";
        regex_reference::Regex ref = regex_reference::parse(regex);
        ASSERT_TRUE(ref.ok) << show(regex);
        std::vector<std::string> subjects;
        for (int j = 0; j < 12; ++j) {
            // Long ones too, which the yes/no test scans in two halves side by side.
            std::string subject;
            int parts = j < 10 ? int(rng() % 6) : 20 + int(rng() % 80);
            for (int p = 0; p < parts; ++p) {
                const std::string& w = words[rng() % words.size()];
                switch (rng() % 3) {
                case 0: subject += w; break;
                case 1: subject += w.substr(rng() % w.size()); break;
                default: subject += byte();
                }
            }
            subjects.push_back(subject);
        }
        // A separator search on a stream: the match, and whether more text
        // could change it, as the Pike VM tells.
        auto open_end = [](const RegexMachine* re, const std::string& subject) {
            size_t len = 0;
            bool grows = false;
            const char* at = regex_match_open_end(re, subject.data(), subject.size(), &len, &grows);
            return at ? std::make_tuple(long(at - subject.data()), len, grows) : std::make_tuple(-1L, size_t(0), true);
        };
        std::vector<std::tuple<long, size_t, bool>> open_want;
        {
            UseMatcher use({"pike", MATCHER_PIKE, 0, 0});
            RegexMachine* re = compile(regex);
            for (const std::string& subject : subjects) open_want.push_back(open_end(re, subject));
        }
        for (const MatcherConfig& m : matchers) {
            if (m.choice != MATCHER_AUTO && m.choice != MATCHER_DFA) continue;
            UseMatcher use(m);
            RegexMachine* re = compile(regex);
            ASSERT_NE(re, nullptr) << show(regex);
            size_t lit_len;
            bool single = machine_literal(re, &lit_len) != nullptr;
            ASSERT_EQ(literal_set(re) != nullptr, !non_word && !single) << show(regex);
            if (&m == matchers && literal_set(re)) ++sets;
            for (size_t j = 0; j < subjects.size(); ++j) {
                const std::string& subject = subjects[j];
                SCOPED_TRACE("/" + show(regex) + "/ on \"" + show(subject) + "\" " + m.name);
                ASSERT_EQ(open_end(re, subject), open_want[j]);
                ASSERT_EQ(regex_test(re, subject.data(), subject.size()), regex_reference::test(ref, subject));
                for (bool not_at_start : {false, true}) {
                    size_t rs = 0, rl = 0;
                    bool found = regex_reference::match(ref, subject, &rs, &rl, not_at_start);
                    auto want = found ? std::make_pair(long(rs), rl) : std::make_pair(-1L, size_t(0));
                    ASSERT_EQ(match_of(re, subject, not_at_start), want);
                }
            }
        }
    }
    EXPECT_GT(sets, 300);
}

// The yes/no test of a long subject scans its two halves side by side, and
// the search for the first record that matches does so block by block.  The
// words begin with four bytes (too many for a first-byte search) and are
// longer than the runs of the filler, whose runs lead the scans deep into
// the trie and, with the small pool, empty it again and again; one word is
// placed at the start, before, across and after the middle, across the
// ends of the blocks and their halves, at the end.
TEST(RegexWords, LongSubjectsInTwoHalves) {
    std::mt19937 rng(31);
    std::vector<std::string> words;
    std::string regex;
    for (int i = 0; i < 200; ++i) {
        std::string w(1, "abdf"[i % 4]);
        for (int k = 0; k < 5; ++k) w += "abdf"[rng() % 4];
        words.push_back(w);
        regex += (i ? "|" : "") + w;
    }
    for (const MatcherConfig& m : matchers) {
        if (m.choice != MATCHER_AUTO) continue;
        UseMatcher use(m);
        RegexMachine* re = compile(regex);
        ASSERT_NE(literal_set(re), nullptr);
        for (size_t len : {64u, 101u, 1000u, 4096u, 9000u}) {
            // Runs of the filler are set apart by x, or by the newline that
            // ends a record.
            std::string filler;
            while (filler.size() < len) {
                filler += rng() % 4 ? 'x' : '\n';
                for (int k = int(rng() % 5); k > 0; --k) filler += "abdf"[rng() % 4];
            }
            filler.resize(len - 1);
            filler += '\n';
            size_t mid = len / 2;
            std::vector<long> places = {-1L, 0L, long(mid) - 9, long(mid) - 3, long(mid), long(len) - 8};
            if (len > 8192) places.insert(places.end(), {2040L, 2046L, 4090L, 4093L, 6140L, 8190L});
            for (long at : places) {
                std::string subject = filler;
                const std::string& w = words[rng() % words.size()];
                if (at >= 0) subject.replace(size_t(at), 7, "\n" + w);
                SCOPED_TRACE(std::to_string(len) + " bytes, word at " + std::to_string(at) + " " + m.name);
                EXPECT_EQ(regex_test(re, subject.data(), subject.size()), at >= 0);
                EXPECT_EQ(match_of(re, subject), at >= 0 ? std::make_pair(at + 1, w.size()) : std::make_pair(-1L, size_t(0)));
                bool sure = false;
                const char* first = regex_first_record(re, subject.data(), subject.size(), '\n', &sure);
                EXPECT_EQ(first ? first - subject.data() : -1L, at >= 0 ? at + 1 : -1L);
                EXPECT_TRUE(sure || !first);
            }
        }
    }
}

// The machine of the text ignoring case, as the cache makes one for
// IGNORECASE: each letter the class of its two cases, led by the machine of
// the same text.
RegexMachine* compile_folded(std::string_view text) {
    RegexMachine* plain = compile(text);
    re_fold_case = true;
    RegexMachine* f = regex_compile(text.data(), text.size());
    re_fold_case = false;
    if (!f) return nullptr;
    test_machines.push_back(f);
    f->folded = f;
    f->unfolded = plain;
    return f;
}

// A case-folded expression of words keeps the word-set matcher: its words
// in lower case, the text's letters matched in either case, and nothing
// else folded (bytes that differ from a letter's other case by the same
// bit, @ and `, [ and {, bytes above 127 in byte mode).  In character mode
// a word with a character of several cases is left to the automata, which
// fold it; an uncased character of several bytes is no hindrance.
TEST(RegexWords, FoldedSetsMatchEitherCase) {
    struct Case {
        const char* regex;
        const char* subject;
        long start;  // -1: no match
        size_t len;
        long words;  // the folded set's words; -1: no set, the automata answer
        bool chars = false;
    };
    const Case cases[] = {
        {"timeout|refused|denied|reset", "conn REFUSED by peer", 5, 7, 4},
        {"TimeOut|RESET", "a timeout", 2, 7, 2},
        {"TimeOut|RESET", "ReSeT", 0, 5, 2},
        {"ab|abc|abcd", "xABCd", 1, 4, 3},
        {"ab|abc|abcd", "xaBx", 1, 2, 3},
        {"abcd|bc", "aBCx", 1, 2, 2},
        {"a\\.b|a-b", "xA-B", 1, 3, 2},
        {"a\\.b|a-b", "A.b", 0, 3, 2},
        {"a\\.b|a-b", "AxB", -1, 0, 2},
        {"@x|\\[y", "`X {Y", -1, 0, 2},
        {"@x|\\[y", "`X [Y", 3, 2, 2},
        {"1a|2b|3c|4d", "x4D", 1, 2, 4},
        // Bytes above 127 stay as they are in byte mode: \xe9 and \xc9 differ in bit 5.
        {"\xe9t\xe9|zz", "\xc9T\xc9 \xe9T\xe9", 4, 3, 2},
        {"\xe9t\xe9|zz", "\xc9T\xc9", -1, 0, 2},
        // One word: the folded single-word search.
        {"(Hello)", "say hELLo", 4, 5, 1},
        {"(@b)", "`B @B", 3, 2, 1},
        // First bytes t r d in both cases: the finder of folded bytes, over a long subject.
        {"tx|rx|dx", "..............................................................DX", 62, 2, 3},
        {"tx|rx|dx", "...............................T..R..D..t.r.d.......... rX", 56, 2, 3},
        {"a|[bc]", "B", 0, 1, -1},
        {"été|x", "ÉTÉ", 0, 5, -1, true},
        {"a→b|c", "A→B", 0, 5, 2, true},
        {"a→b|c", "a→c", 4, 1, 2, true},
    };
    for (const Case& c : cases) {
        bool saved = char_mode;
        char_mode = c.chars;
        for (const MatcherConfig& m : matchers) {
            UseMatcher use(m);
            RegexMachine* re = compile_folded(c.regex);
            ASSERT_NE(re, nullptr) << c.regex;
            SCOPED_TRACE(show(c.regex) + " on " + show(c.subject) + " " + m.name);
            if (m.choice == MATCHER_AUTO) {
                LiteralSet* set = literal_set(re);
                EXPECT_EQ(set ? long(literal_set_words(set)) : -1L, c.words);
            }
            std::string_view subject(c.subject);
            EXPECT_EQ(match_of(re, subject), std::make_pair(c.start, c.start >= 0 ? c.len : size_t(0)));
            EXPECT_EQ(regex_test(re, subject.data(), subject.size()), c.start >= 0);
            if (m.choice == MATCHER_AUTO && c.words >= 0) {
                EXPECT_EQ(re->plan.engine, ENGINE_WORDS);
            }
        }
        char_mode = saved;
    }
}

// Generated sets of words with letters in both cases, among non-letters and
// bytes above 127, ignoring case: the same answers as the reference gives
// for the words and the subject in lower case.
TEST(RegexWords, FoldedSetsAgreeWithTheReferenceInLowerCase) {
    std::mt19937 rng(5150);
    const std::string alphabets[] = {"aB", "xYz@`", std::string("a\xe9\xc9[{", 5), "TrDx", "abDF"};
    auto lower = [](std::string t) {
        for (char& c : t) c = static_cast<char>(fold_case(static_cast<unsigned char>(c)));
        return t;
    };
    auto flip = [&](std::string t) {
        for (char& c : t)
            if (((c | 32) >= 'a' && (c | 32) <= 'z') && rng() % 2) c = static_cast<char>(c ^ 32);
        return t;
    };
    for (int n = 0; n < 200; ++n) {
        const std::string& abc = alphabets[rng() % (sizeof alphabets / sizeof *alphabets)];
        auto byte = [&] { return abc[rng() % abc.size()]; };
        std::vector<std::string> words;
        int k = 1 + int(rng() % 8);
        for (int i = 0; i < k; ++i) {
            std::string w;
            if (!words.empty() && rng() % 3 == 0) {
                const std::string& o = words[rng() % words.size()];
                w = rng() % 2 ? o.substr(0, 1 + rng() % o.size()) : o + byte();
            } else {
                for (int j = 1 + int(rng() % 4); j > 0; --j) w += byte();
            }
            words.push_back(w);
        }
        std::string regex;
        for (const std::string& w : words) regex += (regex.empty() ? "" : "|") + escaped(w);
        if (words.size() == 1) regex = "(" + regex + ")";
        regex_reference::Regex ref = regex_reference::parse(lower(regex));
        ASSERT_TRUE(ref.ok) << show(regex);
        for (const MatcherConfig& m : matchers) {
            if (m.choice != MATCHER_AUTO) continue;
            UseMatcher use(m);
            RegexMachine* re = compile_folded(regex);
            size_t lit_len;  // a word without letters is a literal of its own
            ASSERT_TRUE(literal_set(re) || machine_literal(re, &lit_len)) << show(regex);
            for (int j = 0; j < 10; ++j) {
                std::string subject;
                for (int p = int(rng() % (j < 8 ? 6 : 60)); p > 0; --p)
                    subject += rng() % 2 ? flip(words[rng() % words.size()]) : std::string(1, byte());
                SCOPED_TRACE("/" + show(regex) + "/ on \"" + show(subject) + "\" " + m.name);
                std::string low = lower(subject);
                ASSERT_EQ(regex_test(re, subject.data(), subject.size()), regex_reference::test(ref, low));
                size_t rs = 0, rl = 0;
                bool found = regex_reference::match(ref, low, &rs, &rl, false);
                ASSERT_EQ(match_of(re, subject), found ? std::make_pair(long(rs), rl) : std::make_pair(-1L, size_t(0)));
                std::string recs = subject + "\n";
                bool sure = false;
                const char* first = regex_first_record(re, recs.data(), recs.size(), '\n', &sure);
                ASSERT_EQ(first != nullptr, found);
            }
        }
    }
}

// ---- the reference and every matcher on generated patterns --------------------------

// Every matcher and the backtracking walk against the reference.  remember:
// the walk remembers explored configurations from the first step (otherwise
// only long walks do that).
void check_generated_patterns(bool remember) {
    regex_backtrack::remember_always = remember;
    std::mt19937 rng(remember ? 77 : 20240613);
    const char* pieces[] = {"a", "b", "ab", "|", "*", "+", "?", "(", ")", "^", "$", ".",
                            "[ab]", "[^a]", "\\.", "(a|b)", "a*", ")*", "b$", ".*", ".+", "\\0",
                            // intervals, and braces that are ordinary characters
                            "{2}", "{0,1}", "{1,}", "{0}", "{1,3}", "a{2,}", "){2}", "{", "}", "{1", "{,2}",
                            // bracket expressions
                            "[[:alpha:]]", "[^[:digit:]b]", "[]a]", "[^]b]", "[[:punct:]]", "[[.a.]-c]",
                            // shorthands
                            "\\s", "\\S", "\\w", "\\W", "\\<", "\\>", "\\y", "\\B", "\\`", "\\'", "a\\w"};
    const char subject_chars[] = {'a', 'b', '.', '\0', 'c', '1', '{', ']', ' ', '_'};
    int compiled = 0;
    for (int n = 0; n < (remember ? 1500 : 3000); ++n) {
        std::string regex;
        int count = 1 + int(rng() % 8);
        for (int k = 0; k < count; ++k) regex += pieces[rng() % (sizeof pieces / sizeof *pieces)];
        regex_reference::Regex ref = regex_reference::parse(regex);
        std::vector<std::string> subjects;
        for (int k = 0; k < 12; ++k) {
            std::string subject;
            int len = int(rng() % 9);
            for (int i = 0; i < len; ++i) subject += subject_chars[rng() % (k < 6 ? 2 : sizeof subject_chars)];
            subjects.push_back(subject);
        }
        for (const MatcherConfig& m : matchers) {
            UseMatcher use(m);
            RegexMachine* re = compile(regex);
            ASSERT_EQ(re != nullptr, ref.ok) << "compiles: /" << regex << "/";
            if (!re) break;
            if (&m == matchers) ++compiled;
            for (const std::string& subject : subjects) {
                SCOPED_TRACE("/" + regex + "/ on \"" + show(subject) + "\" " + m.name);
                bool ref_found = regex_reference::test(ref, subject);
                ASSERT_EQ(regex_test(re, subject.data(), subject.size()), ref_found);
                if (&m == matchers) {
                    ASSERT_EQ(backtrack_test(re, subject), ref_found) << "backtrack";
                }
                for (bool not_at_start : {false, true}) {
                    size_t rs = 0, rl = 0;
                    bool rf = regex_reference::match(ref, subject, &rs, &rl, not_at_start);
                    auto want = rf ? std::make_pair(long(rs), rl) : std::make_pair(-1L, size_t(0));
                    ASSERT_EQ(match_of(re, subject, not_at_start), want) << "not_at_start " << not_at_start;
                    if (&m == matchers) {
                        ASSERT_EQ(backtrack_match_of(re, subject, not_at_start), want)
                            << "backtrack, not_at_start " << not_at_start;
                    }
                }
            }
        }
    }
    regex_backtrack::remember_always = false;
    EXPECT_GT(compiled, 250);  // the generator must not produce mostly errors
}

// Character mode against the reference by transliteration: over an
// alphabet of characters of one to four bytes, each character stands for
// one byte of the same named classes (a b é ж € 𝄞 for a b x y % &), so the
// byte-mode reference run on the transliterated expression and subject
// gives the character-mode answer in characters.  (Ranges by code point,
// which would need the order kept too, have cases of their own.)  Every matcher must find it, in bytes that start and end on
// character boundaries.
TEST(RegexMatch, CharacterModeAgreesWithTheReferenceByTransliteration) {
    struct Char {
        const char* utf8;
        const char* byte;  // as the reference reads it in a pattern
        char subject_byte;
    } alphabet[] = {{"a", "a", 'a'}, {"b", "b", 'b'}, {"é", "x", 'x'}, {"ж", "y", 'y'}, {"€", "%", '%'}, {"𝄞", "&", '&'}};
    const int n_chars = sizeof alphabet / sizeof *alphabet;
    // Pattern pieces: each is a list of tokens, a character of the alphabet
    // (its index) or an operator text common to both forms.
    const char* ops[] = {"|", "*", "+", "?", "(", ")", "^", "$", ".", ".*", ".+", "{2}", "{0,1}", "{1,}", "[^", "[", "]",
                         "[[:alpha:]]", "[[:punct:]]", "[^[:alpha:]]", "[[:lower:]]"};
    bool saved = char_mode;
    char_mode = true;
    std::mt19937 rng(4242);
    int compiled = 0;
    for (int n = 0; n < 800; ++n) {
        std::string chars_re, bytes_re;
        int count = 1 + int(rng() % 8);
        for (int k = 0; k < count; ++k) {
            if (rng() % 2) {
                const Char& c = alphabet[rng() % n_chars];
                chars_re += c.utf8;
                bytes_re += c.byte;
            } else {
                const char* op = ops[rng() % (sizeof ops / sizeof *ops)];
                chars_re += op;
                bytes_re += op;
            }
        }
        regex_reference::Regex ref = regex_reference::parse(bytes_re);
        std::vector<std::pair<std::string, std::string>> subjects;  // (UTF-8, transliterated)
        for (int k = 0; k < 10; ++k) {
            std::string u, b;
            int len = int(rng() % 8);
            for (int i = 0; i < len; ++i) {
                const Char& c = alphabet[rng() % n_chars];
                u += c.utf8;
                b += c.subject_byte;
            }
            subjects.push_back({u, b});
        }
        for (const MatcherConfig& m : matchers) {
            UseMatcher use(m);
            RegexMachine* re = compile(chars_re);
            ASSERT_EQ(re != nullptr, ref.ok) << "compiles: /" << chars_re << "/ as /" << bytes_re << "/";
            if (!re) break;
            if (&m == matchers) ++compiled;
            for (const auto& [u, b] : subjects) {
                SCOPED_TRACE("/" + chars_re + "/ on \"" + u + "\" " + m.name);
                ASSERT_EQ(regex_test(re, u.data(), u.size()), regex_reference::test(ref, b));
                for (bool not_at_start : {false, true}) {
                    size_t rs = 0, rl = 0;
                    bool rf = regex_reference::match(ref, b, &rs, &rl, not_at_start);
                    auto got = match_of(re, u, not_at_start);
                    if (!rf) {
                        ASSERT_EQ(got.first, -1L);
                        continue;
                    }
                    ASSERT_GE(got.first, 0L);
                    size_t start = size_t(got.first);
                    ASSERT_EQ(utf8_count(u.data(), start), rs) << "start";
                    ASSERT_EQ(utf8_offset(u.data(), u.size(), rs), start) << "a character boundary";
                    ASSERT_EQ(utf8_count(u.data() + start, got.second), rl) << "length";
                }
            }
        }
    }
    char_mode = saved;
    EXPECT_GT(compiled, 80);
}

TEST(RegexMatch, AgreesWithTheReferenceOnGeneratedPatterns) { check_generated_patterns(false); }
TEST(RegexMatch, AgreesWithTheReferenceWhenRemembering) { check_generated_patterns(true); }

// Long subjects (up to 64 KB): the matchers against the backtracking walk
// (remembering explored configurations).
TEST(RegexMatch, MatchersAgreeOnLongSubjects) {
    regex_backtrack::remember_always = true;
    std::mt19937 rng(99);
    const char* pieces[] = {"a", "b", "ab", "|", "*", "+", "?", "(", ")", "^", "$", ".",
                            "[ab]", "[^a]", "(a|b)", "a*", ")*", "b$", ".*", "c", "ca", "\\<", "\\>", "\\B", "\\w"};
    int compiled = 0;
    for (int n = 0; n < 150; ++n) {
        std::string regex;
        int count = 1 + int(rng() % 8);
        for (int k = 0; k < count; ++k) regex += pieces[rng() % (sizeof pieces / sizeof *pieces)];
        std::string subject;
        size_t len = size_t(1) << (6 + rng() % 11);  // 64 bytes .. 64 KB
        for (size_t i = 0; i < len; ++i) subject += "aabbc"[rng() % (i % 1000 < 990 ? 4 : 5)];
        bool not_at_start = n % 2 == 1;
        RegexMachine* walked = compile(regex);
        if (!walked) continue;
        ++compiled;
        const std::pair<long, size_t> want = backtrack_match_of(walked, subject, not_at_start);
        const bool want_test = backtrack_test(walked, subject);
        for (const MatcherConfig& m : matchers) {
            UseMatcher use(m);
            RegexMachine* re = compile(regex);
            SCOPED_TRACE("/" + regex + "/ on " + std::to_string(len) + " bytes, " + m.name);
            ASSERT_EQ(regex_test(re, subject.data(), subject.size()), want_test);
            ASSERT_EQ(match_of(re, subject, not_at_start), want);
        }
    }
    regex_backtrack::remember_always = false;
    EXPECT_GT(compiled, 20);
}

// The first matching record of a text of whole records, as the main input's
// buffer scan asks it, against matching the records one by one: ^ and $ at
// each record's ends, classes and . that hold the separator, needles of one
// and more bytes, literals that hold the separator, empty records, and a
// DFA bound so small that the scan gives up (then the answer is only a
// record before which none matches).
TEST(RegexMatch, FirstMatchingRecordAgreesWithRecordByRecord) {
    std::mt19937 rng(4242);
    const char* pieces[] = {"a", "b", "ab", "|", "*", "+", "?", "(", ")", "^", "$", ".", "[ab]", "[^a]",
                            "a*", "b$", "^a", ".*", "c", "\\n", ";", "[^;]", "abc", "(a|b)", "\\<", "\\>",
                            "\\y", "\\B", "\\s", "\\W"};
    int sure_answers = 0;
    for (uint32_t limit : {0u, 3u}) {
        for (int n = 0; n < 1500; ++n) {
            std::string regex;
            int count = 1 + int(rng() % 6);
            for (int k = 0; k < count; ++k) regex += pieces[rng() % (sizeof pieces / sizeof *pieces)];
            char sep = n % 3 == 0 ? ';' : '\n';
            regex_dfa_state_limit = limit;
            RegexMachine* re = compile(regex);
            regex_dfa_state_limit = 0;
            if (!re) continue;
            std::vector<std::string> records;
            std::string text;
            int n_records = 1 + int(rng() % 12);
            for (int r = 0; r < n_records; ++r) {
                std::string rec;
                int len = int(rng() % 7);
                for (int i = 0; i < len; ++i) rec += "aabbc;\n"[rng() % 8];
                // A record holds no separator: the byte ends it.
                for (char& ch : rec)
                    if (ch == sep) ch = 'c';
                records.push_back(rec);
                text += rec + sep;
            }
            long want = -1;
            std::vector<size_t> starts, matching;
            for (size_t r = 0, at = 0; r < records.size(); at += records[r].size() + 1, ++r) {
                starts.push_back(at);
                if (regex_test(re, records[r].data(), records[r].size())) {
                    if (want < 0) want = long(at);
                    matching.push_back(at);
                }
            }
            SCOPED_TRACE("/" + regex + "/ on \"" + show(text) + "\" dfa limit " + std::to_string(limit));
            // All the matching records, in batches of at most five: every
            // record up to where each batch is known is accounted for.
            std::vector<size_t> listed;
            for (size_t from = 0; from < text.size();) {
                RecordSpan spans[5];
                size_t scanned = 0;
                size_t k = regex_matching_records(re, text.data() + from, text.size() - from, sep, spans, 5, &scanned);
                for (size_t i = 0; i < k; ++i) {
                    ASSERT_EQ(text[from + spans[i].end], sep);
                    listed.push_back(from + spans[i].start);
                }
                if (scanned == 0) {
                    // It could not tell: that record is tested on its own.
                    size_t stop = text.find(sep, from);
                    if (regex_test(re, text.data() + from, stop - from)) listed.push_back(from);
                    scanned = stop + 1 - from;
                }
                from += scanned;
            }
            ASSERT_EQ(listed, matching);
            bool sure = false;
            const char* got = regex_first_record(re, text.data(), text.size(), sep, &sure);
            if (!got) {
                ASSERT_EQ(want, -1);
                continue;
            }
            long at = long(got - text.data());
            ASSERT_NE(std::find(starts.begin(), starts.end(), size_t(at)), starts.end()) << "a record start";
            if (sure) {
                ++sure_answers;
                ASSERT_EQ(at, want);
            } else {
                ASSERT_TRUE(want < 0 || at <= want);
            }
        }
    }
    EXPECT_GT(sure_answers, 500);
}

// ---- matches in text that more text may follow ------------------------------------

// regex_match_open_end on a subject, as (start, length, grows); (-1, 0, grows)
// when there is no match.
struct OpenMatch {
    long start;
    size_t len;
    bool grows;
    bool operator==(const OpenMatch&) const = default;
};
OpenMatch open_match_of(const RegexMachine* re, std::string_view subject) {
    size_t len = 99;
    bool grows = false;
    const char* at = regex_match_open_end(re, subject.data(), subject.size(), &len, &grows);
    return {at ? long(at - subject.data()) : -1, at ? len : 0, grows};
}

// ---- shorthands ------------------------------------------------------------------

// Each shorthand at the start, in the middle and at the end of the text,
// next to punctuation, digits, _ and spaces, through every engine and the
// backtracking walk, against both the table and the reference.
TEST(RegexShorthands, EveryEngineAgrees) {
    struct Case {
        const char* regex;
        const char* subject;
        long start;  // -1: no match
        size_t len;
    };
    const Case cases[] = {
        {"\\s", " ab", 0, 1},       {"\\s", "a b", 1, 1},       {"\\s", "ab\t", 2, 1},     {"\\s", "a\vb\r", 1, 1},
        {"\\s", "ab", -1, 0},       {"\\S+", " a_1. ", 1, 4},   {"\\S", " \t\n", -1, 0},   {"\\w+", "..ab_9..", 2, 4},
        {"\\w", "_", 0, 1},         {"\\w", "-+ ", -1, 0},      {"\\W+", "ab.-c", 2, 2},   {"\\W", "a_9", -1, 0},
        {"\\<x", "x", 0, 1},        {"\\<x", ".x", 1, 1},       {"\\<x", "ax x", 3, 1},    {"\\<x", "_x9x", -1, 0},
        {"x\\>", "x", 0, 1},        {"x\\>", "xa x.", 3, 1},    {"x\\>", "x_ x9", -1, 0},  {"\\yx\\y", "a x b", 2, 1},
        {"\\yx\\y", "axb", -1, 0},  {"\\Bx\\B", "axb", 1, 1},   {"\\Bx\\B", " x ", -1, 0}, {"\\Bx\\B", "_x_", 1, 1},
        {"\\`a", "ab", 0, 1},       {"\\`a", "ba", -1, 0},      {"a\\'", "ba", 1, 1},      {"a\\'", "ab", -1, 0},
        {"\\<", "  ab", 2, 0},      {"\\<", " .,", -1, 0},      {"\\>", "ab  ", 2, 0},     {"\\>", "", -1, 0},
        {"\\B", "ab", 1, 0},        {"\\B", " ", 0, 0},         {"\\B", "a", -1, 0},       {"\\y", "a", 0, 0},
        {"\\y", "", -1, 0},         {"\\w\\s\\w", "a b", 0, 3}, {"a\\sb", "asb a b", 4, 3}, {"\\<\\w+\\>", "-- ab_1 --", 3, 4},
        {"\\w+\\>$", "ab cd", 3, 2}, {"(\\<a|b\\>)+", "ab a", 0, 2}, {"\\<(a|b)*\\>", ". ab.", 2, 2},
        {"\\s[0-9]+\\s", "a 12 b", 1, 4}, {"\\<{2}", "{{", -1, 0},  {"\\<{", "a{", -1, 0},
    };
    for (const Case& c : cases) {
        regex_reference::Regex ref = regex_reference::parse(c.regex);
        ASSERT_TRUE(ref.ok) << c.regex;
        std::string_view subject(c.subject);
        size_t rs = 0, rl = 0;
        bool rf = regex_reference::match(ref, subject, &rs, &rl);
        auto want = c.start >= 0 ? std::make_pair(c.start, c.len) : std::make_pair(-1L, size_t(0));
        SCOPED_TRACE(std::string("/") + c.regex + "/ on \"" + show(c.subject) + "\"");
        EXPECT_EQ(rf ? std::make_pair(long(rs), rl) : std::make_pair(-1L, size_t(0)), want) << "the reference";
        for (const MatcherConfig& m : matchers) {
            UseMatcher use(m);
            RegexMachine* re = compile(c.regex);
            ASSERT_NE(re, nullptr) << m.name;
            EXPECT_EQ(regex_test(re, subject.data(), subject.size()), c.start >= 0) << m.name;
            EXPECT_EQ(match_of(re, subject), want) << m.name;
            if (&m == matchers) {
                EXPECT_EQ(backtrack_match_of(re, subject), want) << "backtrack";
            }
        }
    }
}

// The byte before the subject decides the word assertions at its start:
// given, or taken for a non-word character.
TEST(RegexShorthands, TheByteBeforeTheSubject) {
    for (const MatcherConfig& m : matchers) {
        UseMatcher use(m);
        RegexMachine* start = compile("\\<b");
        RegexMachine* inside = compile("\\Bb");
        size_t len = 0;
        std::string_view sub = "b";
        EXPECT_NE(regex_match(start, sub.data(), 1, &len, true, ' '), nullptr) << m.name;
        EXPECT_EQ(regex_match(start, sub.data(), 1, &len, true, 'a'), nullptr) << m.name;
        EXPECT_NE(regex_match(start, sub.data(), 1, &len, true), nullptr) << m.name;
        EXPECT_NE(regex_match(inside, sub.data(), 1, &len, true, '_'), nullptr) << m.name;
        EXPECT_EQ(regex_match(inside, sub.data(), 1, &len, true, '.'), nullptr) << m.name;
        bool grows = false;
        EXPECT_EQ(regex_match_open_end(start, sub.data(), 1, &len, &grows, true, '9'), nullptr) << m.name;
        EXPECT_NE(regex_match_open_end(start, sub.data(), 1, &len, &grows, true, '-'), nullptr) << m.name;
    }
}

// With --posix a backslash before a shorthand's letter is the letter.
TEST(RegexShorthands, PosixKeepsTheLetters) {
    posix_dialect = true;
    const std::pair<const char*, const char*> cases[] = {
        {"\\s", "s"}, {"\\w", "w"}, {"\\<a\\>", "<a>"}, {"\\y\\B", "yB"}, {"\\`\\'", "`'"}, {"a\\Sb", "aSb"},
    };
    for (auto [regex, subject] : cases) {
        RegexMachine* re = compile(regex);
        ASSERT_NE(re, nullptr) << regex;
        std::string_view sv(subject);
        EXPECT_EQ(match_of(re, sv), std::make_pair(0L, sv.size())) << regex;
    }
    posix_dialect = false;
    EXPECT_EQ(match_of(compile("\\s"), "s"), std::make_pair(-1L, size_t(0)));
}

// ---- plans ------------------------------------------------------------------------

// Each plan choice, made for an expression of the shape that calls for it,
// and every entry point answering through it as the reference does: the
// test, the match (at and after the start), the open-ended match of a
// prefix (its match is the prefix's own; a final one stays when the text
// goes on), the first matching record and the list of matching records.
TEST(RegexPlan, EachChoiceAnswersEveryEntryPoint) {
    struct Case {
        const char* regex;
        RegexMatcherChoice choice;
        bool fast;  // fast_paths when the plan is made
        RegexEngine engine;
        RegexLead lead;
        RecordLead records;
        bool anchored;
    };
    const Case cases[] = {
        {"ERROR", MATCHER_AUTO, true, ENGINE_LITERAL, LEAD_NONE, RECORDS_BY_NEEDLE, false},
        {"timeout|refused", MATCHER_AUTO, true, ENGINE_WORDS, LEAD_NONE, RECORDS_BY_ENGINE, false},
        {"(ab|ac)d", MATCHER_AUTO, true, ENGINE_WORDS, LEAD_REQUIRED, RECORDS_BY_NEEDLE, false},
        {"[0-9]+", MATCHER_AUTO, true, ENGINE_CLASS_RUN, LEAD_NONE, RECORDS_BY_ENGINE, false},
        {"[^a]+", MATCHER_AUTO, true, ENGINE_CLASS_RUN, LEAD_NONE, RECORDS_BY_ENGINE, false},
        {"v[12]/[a-z]+/edit", MATCHER_AUTO, true, ENGINE_DFA, LEAD_REQUIRED, RECORDS_BY_NEEDLE, false},
        {"(xa|xb)[0-9]", MATCHER_AUTO, true, ENGINE_DFA, LEAD_FIRST_BYTE, RECORDS_BY_ENGINE, false},
        {"[a-c][0-9]|b$", MATCHER_AUTO, true, ENGINE_DFA, LEAD_NONE, RECORDS_BY_ENGINE, false},
        {"^[a-z]+ [0-9]", MATCHER_AUTO, true, ENGINE_DFA, LEAD_REQUIRED, RECORDS_BY_LANES, true},
        {"^(ab|c)*$", MATCHER_AUTO, true, ENGINE_DFA, LEAD_NONE, RECORDS_BY_LANES, true},
        {"\\<(timeout|refused)\\>", MATCHER_AUTO, true, ENGINE_DFA, LEAD_NONE, RECORDS_BY_ENGINE, false},
        {"\\<ab\\w*", MATCHER_AUTO, true, ENGINE_DFA, LEAD_REQUIRED, RECORDS_BY_NEEDLE, false},
        {"\\B", MATCHER_AUTO, true, ENGINE_DFA, LEAD_NONE, RECORDS_BY_ENGINE, false},
        {"a{0}", MATCHER_AUTO, true, ENGINE_DFA, LEAD_NONE, RECORDS_BY_ENGINE, false},  // empty everywhere
        {"timeout|refused", MATCHER_AUTO, false, ENGINE_DFA, LEAD_NONE, RECORDS_BY_ENGINE, false},
        {"[0-9]+", MATCHER_AUTO, false, ENGINE_DFA, LEAD_NONE, RECORDS_BY_ENGINE, false},
        {"ERROR", MATCHER_DFA, true, ENGINE_DFA, LEAD_NONE, RECORDS_BY_ENGINE, false},
        {"^[a-z]+ [0-9]", MATCHER_DFA, true, ENGINE_DFA, LEAD_NONE, RECORDS_BY_LANES, true},
        {"a(b|c)*d", MATCHER_PIKE, true, ENGINE_PIKE, LEAD_NONE, RECORDS_ONE_BY_ONE, false},
        {"^[a-z]+ [0-9]", MATCHER_PIKE, true, ENGINE_PIKE, LEAD_NONE, RECORDS_ONE_BY_ONE, true},
    };
    const std::vector<std::string> subjects = {
        "", "ERROR", "an ERROR here", "ab 12 timeout", "x refused", "abd acd", "12 34", "aaab", "v2/page/edit",
        "v3/x/edit v1/ab/edit", "xa1 xc2", "c7 b", "ab", "abcab", "ababc", "word 9 more", "Word 9", "b", "---",
    };
    for (const Case& c : cases) {
        regex_matcher = c.choice;
        fast_paths = c.fast;
        RegexMachine* re = compile(c.regex);
        ASSERT_NE(re, nullptr) << c.regex;
        regex_test(re, "", 0);  // the plan is made at the first match, under the knobs
        regex_matcher = MATCHER_AUTO;
        fast_paths = true;
        SCOPED_TRACE(std::string("/") + c.regex + "/ knob " + std::to_string(c.choice) + (c.fast ? "" : " general"));
        EXPECT_EQ(re->plan.engine, c.engine);
        EXPECT_EQ(re->plan.lead, c.lead);
        EXPECT_EQ(re->plan.records, c.records);
        EXPECT_EQ(re->plan.anchored_start, c.anchored);
        regex_reference::Regex ref = regex_reference::parse(c.regex);
        std::string text;  // every subject as a record
        std::vector<size_t> starts;
        std::vector<bool> matching;
        for (const std::string& subject : subjects) {
            SCOPED_TRACE("on \"" + subject + "\"");
            EXPECT_EQ(regex_test(re, subject.data(), subject.size()), regex_reference::test(ref, subject));
            for (bool not_at_start : {false, true}) {
                size_t rs = 0, rl = 0;
                bool found = regex_reference::match(ref, subject, &rs, &rl, not_at_start);
                EXPECT_EQ(match_of(re, subject, not_at_start),
                          found ? std::make_pair(long(rs), rl) : std::make_pair(-1L, size_t(0)));
            }
            for (size_t cut = 0; cut <= subject.size(); ++cut) {
                std::string_view prefix(subject.data(), cut);
                size_t rs = 0, rl = 0, len = 0;
                bool found = regex_reference::match(ref, prefix, &rs, &rl, false);
                bool grows = false;
                const char* at = regex_match_open_end(re, prefix.data(), prefix.size(), &len, &grows);
                ASSERT_EQ(at != nullptr, found) << "prefix " << cut;
                if (!at) continue;
                EXPECT_EQ(std::make_pair(size_t(at - prefix.data()), len), std::make_pair(rs, rl)) << "prefix " << cut;
                size_t ws = 0, wl = 0;
                if (!grows) {
                    EXPECT_TRUE(regex_reference::match(ref, subject, &ws, &wl, false) && ws == rs && wl == rl)
                        << "a final match of prefix " << cut << " changed";
                }
            }
            starts.push_back(text.size());
            matching.push_back(regex_reference::test(ref, subject));
            text += subject + "\n";
        }
        long first = -1;
        for (size_t r = 0; r < starts.size() && first < 0; ++r)
            if (matching[r]) first = long(starts[r]);
        bool sure = false;
        const char* hit = regex_first_record(re, text.data(), text.size(), '\n', &sure);
        if (sure) {
            EXPECT_EQ(hit ? hit - text.data() : -1L, first);
        } else {
            EXPECT_TRUE(hit && (first < 0 || hit - text.data() <= first));
        }
        std::vector<bool> listed(starts.size(), false);
        for (size_t from = 0; from < text.size();) {
            RecordSpan spans[8];
            size_t scanned = 0;
            size_t k = regex_matching_records(re, text.data() + from, text.size() - from, '\n', spans, 8, &scanned);
            for (size_t i = 0; i < k; ++i) {
                size_t r = size_t(std::find(starts.begin(), starts.end(), from + spans[i].start) - starts.begin());
                ASSERT_LT(r, starts.size());
                listed[r] = true;
            }
            if (scanned == 0) {  // one record the caller tests itself
                size_t r = size_t(std::find(starts.begin(), starts.end(), from) - starts.begin());
                listed[r] = regex_test(re, text.data() + from, text.find('\n', from) - from);
                scanned = text.find('\n', from) + 1 - from;
            }
            from += scanned;
        }
        EXPECT_EQ(listed, matching);
    }
}

TEST(RegexOpenEnd, TableOfCases) {
    struct Case {
        const char* regex;
        std::string_view subject;
        OpenMatch want;
    };
    const Case cases[] = {
        // Nothing alive after the match: final wherever it lies.
        {"\\r?\n", "ab\n", {2, 1, false}},
        {"[;,]", "a;b", {1, 1, false}},
        {"\n+", "a\n\nb", {1, 2, false}},
        {"abc|b", "xabcd", {1, 3, false}},
        // The match reaches the end and could take more.
        {"\n+", "a\n\n", {1, 2, true}},
        // The attempt from the match's start is still alive at the end.
        {".*\377", "a\377b\377cc", {0, 4, true}},
        {"<[^>]*>|<", "x<a>y<bc", {1, 3, false}},
        {"ab*c", "xacyabbb", {1, 2, false}},
        // An attempt that starts earlier is alive at the end: it could
        // still become a match to the left of the one found.
        {"x[ab]*y|b", "0xabab", {3, 1, true}},
        {"x[ab]*y|b", "0xa;ab", {5, 1, false}},
        // $ holds at the end of the text only if no more text comes.
        {"a$|;", "b;a", {1, 1, false}},
        {"a$|b", "xa", {1, 1, true}},
        {"b|a$", "ba", {0, 1, false}},
        // No match: more text may always bring one.
        {"[;,]", "abc", {-1, 0, true}},
        {"x[ab]*y", "0xab", {-1, 0, true}},
        // The empty match: it could become a longer one.
        {"x*", "", {0, 0, true}},
        {"x*", "xxa", {0, 2, false}},
        {"x*", "ab", {0, 0, false}},
        // A literal found is final.
        {"abc", "xxabcab", {2, 3, false}},
    };
    for (const MatcherConfig& m : matchers) {
        UseMatcher use(m);
        for (const Case& c : cases) {
            RegexMachine* re = compile(c.regex);
            ASSERT_NE(re, nullptr);
            OpenMatch got = open_match_of(re, c.subject);
            SCOPED_TRACE(std::string("/") + c.regex + "/ on \"" + show(c.subject) + "\" " + m.name);
            EXPECT_EQ(got.start, c.want.start);
            EXPECT_EQ(got.len, c.want.len);
            EXPECT_EQ(got.grows, c.want.grows);
            // The match is regex_match's.
            EXPECT_EQ(match_of(re, c.subject), std::make_pair(c.want.start, c.want.len));
        }
    }
}

// A match said to be final is the match of the subject with any text
// after it; one said to grow is checked to be so by some extension, for
// patterns without $ (whose matches a following text may simply undo).
TEST(RegexOpenEnd, FinalMatchesSurviveEveryExtension) {
    std::mt19937 rng(4242);
    const char* pieces[] = {"a", "b", "ab", "|", "*", "+", "?", "(", ")", "^", "$", ".", "[ab]", "[^a]",
                            "(a|b)", "a*", ".*", "b$", "c", "{2}", "{0,1}", "[ab]{1,3}"};
    int compiled = 0, final_seen = 0, open_seen = 0;
    for (int n = 0; n < 1500; ++n) {
        std::string regex;
        int count = 1 + int(rng() % 7);
        for (int k = 0; k < count; ++k) regex += pieces[rng() % (sizeof pieces / sizeof *pieces)];
        std::vector<std::string> subjects, extensions;
        for (int k = 0; k < 6; ++k) {
            std::string subject;
            for (int i = int(rng() % 10); i > 0; --i) subject += "abc"[rng() % 3];
            subjects.push_back(subject);
        }
        // Every extension of up to three bytes, and some longer ones.
        for (std::string e : {"", "a", "b", "c"})
            for (std::string f : {"", "a", "b", "c"})
                for (std::string g : {"", "a", "b", "c"}) extensions.push_back(e + f + g);
        for (int k = 0; k < 8; ++k) {
            std::string e;
            for (int i = 4 + int(rng() % 8); i > 0; --i) e += "abc"[rng() % 3];
            extensions.push_back(e);
        }
        for (const MatcherConfig& m : matchers) {
            UseMatcher use(m);
            RegexMachine* re = compile(regex);
            if (!re) break;
            if (&m == matchers) ++compiled;
            for (const std::string& subject : subjects) {
                SCOPED_TRACE("/" + regex + "/ on \"" + subject + "\" " + m.name);
                OpenMatch got = open_match_of(re, subject);
                auto plain = match_of(re, subject);
                ASSERT_EQ(std::make_pair(got.start, got.len), plain);
                bool changed = false;
                for (const std::string& e : extensions) {
                    auto longer = match_of(re, subject + e);
                    if (longer == plain) continue;
                    changed = true;
                    ASSERT_TRUE(got.grows) << "said final, but \"" << e << "\" after it gives (" << longer.first
                                           << ", " << longer.second << ")";
                }
                (got.grows ? open_seen : final_seen)++;
                // Without anchors, an attempt alive at the end is one that
                // some text completes, and these short patterns are
                // completed by short texts: the answer "grows" is not a
                // needless one.
                if (got.grows && got.start >= 0 && regex.find_first_of("^$") == std::string::npos) {
                    ASSERT_TRUE(changed) << "said to grow, but no extension changes the match";
                }
            }
        }
    }
    EXPECT_GT(compiled, 300);
    EXPECT_GT(final_seen, 1000);
    EXPECT_GT(open_seen, 1000);
}

// ---- caches ------------------------------------------------------------------------

TEST(RegexCache, SameTextSameMachine) {
    StringObj* a = str("x[0-9]+");
    StringObj* b = str("x[0-9]+");
    StringObj* other = str("y+");
    RegexMachine* first = compile_cached_regex(a);
    EXPECT_EQ(compile_cached_regex(other), compile_cached_regex(other));
    EXPECT_EQ(compile_cached_regex(b), first);
    EXPECT_STREQ(regex_source_of(first), "x[0-9]+");
    EXPECT_EQ(regex_source_of(compile("x")), nullptr);  // not from the cache
    // Texts that differ only after a NUL are different expressions.
    StringObj* n1 = str(std::string_view("a\0b", 3));
    StringObj* n2 = str(std::string_view("a\0c", 3));
    EXPECT_NE(compile_cached_regex(n1), compile_cached_regex(n2));
    EXPECT_TRUE(regex_test(compile_cached_regex(n1), "xa\0b", 4));
}

// Expressions compiled while the program runs are bounded: the least recently
// used go, the ones compiled with the program and the held ones stay, and a
// dropped text compiles again to a working machine.
TEST(RegexCache, DynamicEntriesAreBounded) {
    int saved = in_execution;
    in_execution = 0;
    RegexMachine* kept = compile_cached_regex(str("kept[0-9]"));
    in_execution = 1;
    RegexMachine* held = compile_cached_regex(str("held[0-9]"));
    regex_hold(held, true);
    const Cell* repl = compile_cached_replacement(str("<&>"));
    size_t before = regex_cache_entries();
    for (int i = 0; i < 5000; ++i) {
        std::string text = "x" + std::to_string(i) + "[ab]";
        StringObj* s = make_string(text.data(), text.size());
        RegexMachine* re = compile_cached_regex(s);
        std::string subject = "--x" + std::to_string(i) + "b";
        ASSERT_TRUE(regex_test(re, subject.data(), subject.size())) << text;
        string_unref(s);
        std::string r = "&" + std::to_string(i);
        s = make_string(r.data(), r.size());
        compile_cached_replacement(s);
        string_unref(s);
    }
    EXPECT_LT(regex_cache_entries(), before + 2000);
    EXPECT_LT(replacement_cache_entries(), 2000u);
    EXPECT_EQ(compile_cached_regex(str("kept[0-9]")), kept);
    EXPECT_EQ(compile_cached_regex(str("held[0-9]")), held);
    EXPECT_TRUE(regex_test(held, "held7", 5));
    regex_hold(held, false);
    // The first replacement was dropped; its text splits the same again.
    const Cell* again = compile_cached_replacement(str("<&>"));
    EXPECT_EQ(again->kind, CELL_REPLV);
    EXPECT_EQ(again->piece_count, 3u);
    (void)repl;
    in_execution = saved;
}

// A few expressions used in turn are found again by their strings (the
// last four looked up are kept apart, latest first): in any order, each text
// gives its own machine, the same every time, and a second string of the
// same text gives that machine too.
TEST(RegexCache, ExpressionsUsedInTurn) {
    int saved = in_execution;
    in_execution = 1;
    std::vector<StringObj*> texts;
    std::vector<RegexMachine*> first;
    for (int i = 0; i < 6; ++i) {
        texts.push_back(str("turn" + std::to_string(i) + "[ab]"));
        first.push_back(compile_cached_regex(texts.back()));
    }
    std::mt19937 rng(4);
    for (int k = 0; k < 300; ++k) {
        size_t i = k < 12 ? size_t(k % 3) : rng() % (k % 2 ? 3 : texts.size());
        RegexMachine* re = compile_cached_regex(texts[i]);
        ASSERT_EQ(re, first[i]) << "look-up " << k;
        std::string hit = "-turn" + std::to_string(i) + "b";
        ASSERT_TRUE(regex_test(re, hit.data(), hit.size())) << "look-up " << k;
    }
    EXPECT_EQ(compile_cached_regex(str("turn2[ab]")), first[2]);
    in_execution = saved;
}

// The bound on dynamic expressions counts what their automata hold: each of
// these builds a DFA of some hundreds of states over a long text, their
// texts are tiny, and memory stays within the bound all the same.  The few
// used last stay however large they are.
TEST(RegexCache, AutomataCountAgainstTheBound) {
    int saved = in_execution;
    in_execution = 1;
    // With a bound of one byte, the eight used last are all that stay.
    regex_cache_byte_limit = 1;
    compile_cached_regex(str("v[0-9]"));
    const size_t base = regex_cache_entries();
    regex_cache_byte_limit = 1 << 20;
    std::mt19937 rng(8);
    std::string subject;
    for (int i = 0; i < 20000; ++i) subject += "ab"[rng() % 2];
    size_t largest = 0;
    for (int i = 0; i < 300; ++i) {
        // No literal every match needs: the DFAs scan the whole subject.
        std::string text = "x" + std::to_string(i) + "y|(a|b)*a(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)(a|b)c";
        StringObj* s = make_string(text.data(), text.size());
        RegexMachine* re = compile_cached_regex(s);
        string_unref(s);
        ASSERT_FALSE(regex_test(re, subject.data(), subject.size())) << text;
        std::string hit = subject.substr(0, 500) + "x" + std::to_string(i) + "y";
        ASSERT_EQ(match_of(re, hit), std::make_pair(500L, text.find('|'))) << text;
        largest = std::max(largest, machine_bytes(re));
    }
    // A last lookup counts what the machine used before it holds now.
    StringObj* s = str("z[0-9]");
    RegexMachine* last = compile_cached_regex(s);
    EXPECT_GT(largest, size_t(16) << 10);  // the DFAs did grow
    EXPECT_LE(regex_cache_machine_bytes(), size_t(1 << 20) + machine_bytes(last));
    EXPECT_LT(regex_cache_entries(), base + 100);  // of 300
    regex_cache_byte_limit = 1;
    compile_cached_regex(str("w[0-9]"));
    EXPECT_EQ(regex_cache_entries(), base);
    regex_cache_byte_limit = 0;
    in_execution = saved;
}

TEST(RegexCacheDeathTest, RunTimeCompileFailureEndsTheRun) {
    StringObj* bad = str("[");
    EXPECT_EXIT(
        {
            in_execution = 1;
            compile_cached_regex(bad);
        },
        testing::ExitedWithCode(1),
        "regular expression compile failed \\(bad class -- \\[\\], \\[\\^\\] or \\[\\)\n\\[");
}

TEST(RegexCache, CompileTimeFailureIsCountedAndGoesOn) {
    int before = compile_errors;
    in_execution = 0;
    testing::internal::CaptureStderr();
    RegexMachine* re = compile_cached_regex(str("a("));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(re, nullptr);
    EXPECT_FALSE(regex_test(re, "a(", 2));
    EXPECT_EQ(compile_errors, before + 1);
    EXPECT_NE(err.find("regular expression compile failed (missing ')')\na("), std::string::npos) << err;
    compile_errors = before;
}

// ---- replacements ---------------------------------------------------------------------

// The pieces of a split form: "x|&|y" for x, the matched text, y.
std::string pieces_of(const Cell* c) {
    if (c->kind == CELL_REPL) return "REPL " + std::string(cell_string(c)->text, cell_string(c)->len);
    std::string out = "REPLV";
    auto** v = static_cast<StringObj**>(c->ref);
    for (uint32_t i = 0; i < c->piece_count; ++i) out += v[i] ? " [" + std::string(v[i]->text, v[i]->len) + "]" : " &";
    return out;
}

TEST(RegexReplacement, SplitAroundMatchedText) {
    struct Case {
        const char* text;
        const char* pieces;
    };
    const Case cases[] = {
        {"x&y", "REPLV [x] & [y]"}, {"&&", "REPLV & &"},   {"a\\&b", "REPL a&b"}, {"a\\b", "REPL a\\b"},
        {"", "REPL "},              {"&", "REPLV &"},      {"&\\", "REPLV & [\\]"},
        // Two backslashes are one: before & the match follows it.
        {"\\\\&", "REPLV [\\] &"}, {"a\\\\b", "REPL a\\b"}, {"\\\\\\&", "REPL \\&"},
    };
    for (const Case& c : cases) {
        Cell cell = split_replacement(c.text, std::strlen(c.text));
        EXPECT_EQ(pieces_of(&cell), c.pieces) << c.text;
        release_replacement(&cell);
    }
}

TEST(RegexReplacement, ExpandCopyAndCache) {
    StringObj* src = str("<&-&>");
    const Cell* cached = compile_cached_replacement(src);
    EXPECT_EQ(compile_cached_replacement(str("<&-&>")), cached);
    StringObj* out = expand_replacement(cached, "ab", 2);
    EXPECT_EQ(std::string(out->text, out->len), "<ab-ab>");
    string_unref(out);
    out = expand_replacement(cached, "", 0);
    EXPECT_EQ(std::string(out->text, out->len), "<->");
    string_unref(out);

    Cell copy{};
    copy_replacement(&copy, cached);
    EXPECT_NE(copy.ref, cached->ref);  // its own piece vector
    EXPECT_EQ(pieces_of(&copy), pieces_of(cached));
    EXPECT_STREQ(replacement_source_of(&copy), "<&-&>");
    release_replacement(&copy);
    EXPECT_EQ(pieces_of(cached), "REPLV [<] & [-] & [>]");  // the cached form is intact

    const Cell* plain = compile_cached_replacement(str("p\\&q"));
    out = expand_replacement(plain, "zz", 2);
    EXPECT_EQ(std::string(out->text, out->len), "p&q");
    string_unref(out);
    EXPECT_STREQ(replacement_source_of(plain), "p\\&q");
}

TEST(RegexReplacementDeathTest, TooManyPieces) {
    std::string ok(profile::replacement_pieces, '&');
    Cell cell = split_replacement(ok.data(), ok.size());
    EXPECT_EQ(cell.piece_count, uint32_t(profile::replacement_pieces));
    release_replacement(&cell);
    std::string over = ok + "&";
    std::string message = "program limit exceeded: replacement pieces size=" + std::to_string(profile::replacement_pieces);
    EXPECT_EXIT(split_replacement(over.data(), over.size()), testing::ExitedWithCode(1), message);
}

}  // namespace
