// The regex lexer: cuts the text of a regular expression into tokens for the
// operator-precedence compiler.
//
// Operators come back as bare token codes; every operand comes back with a
// ready one-state machine, so the compiler never sees characters.  The lexer
// also inserts the implicit concatenation between adjacent operands, folds
// a $ that directly follows an operand into that operand (AT_END), and merges
// runs of ordinary characters into one literal state.
//
// Beyond the operators | * + ? ( ) and the anchors, it reads POSIX interval
// expressions {n}, {n,} and {n,m} (a brace that cannot begin one is an
// ordinary character) and bracket expressions with [:class:] names,
// [.c.] and [=c=], and ] as the first member of a list.
//
// Outside bracket expressions a backslash before one of s S w W < > y B ` '
// is a shorthand (shorthand_at): \s a space character, \S any other, \w a
// word character ([[:alnum:]_]), \W any other, \< and \> the start and the
// end of a word, \y either, \B neither, \` the start and \' the end of the
// text (the same as ^ and $).  With --posix (posix_dialect) a backslash
// before them is the character itself, as before them.
//
// The text is (text, length): a NUL byte in it is an ordinary character.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/alloc.h"
#include "base/mode.h"
#include "base/unicode.h"
#include "regex/machine.h"

namespace pelk {

namespace {

// One lexer for the whole program: compilations do not nest.
const char* lex_pos;
const char* lex_end;
int lex_prev = RT_NONE;
// Set between the two halves of a .+ (an S_ANY, then an S_SKIP_ANY).
bool dot_plus_pending;

// Work buffer for a literal run: never longer than the text.
char* run_buffer;
bool* run_escaped;  // which bytes of the run an escape gave
size_t run_buffer_size;

// Interned class vectors, oldest first; they live for the run.
const ClassVector** class_table;
size_t class_count;
size_t class_capacity;

int category(const char* p) {
    if (p == lex_end) return RT_DONE;
    switch (*p) {
    case '|': return RT_ALT;
    case '*': return RT_STAR;
    case '+': return RT_PLUS;
    case '?': return RT_OPTIONAL;
    case '(': return RT_OPEN;
    case ')': return RT_CLOSE;
    case '^': return RT_LINE_START;
    case '$': return RT_LINE_END;
    case '.': return RT_ANY_CHAR;
    case '[': return RT_CLASS;
    case '\\': return RT_BACKSLASH;
    default: return RT_ORDINARY;
    }
}

// Tokens after which an operand or a ( is joined by concatenation.
bool ends_operand(int prev) { return prev != RT_NONE && prev != RT_ALT && prev != RT_CONCAT && prev != RT_OPEN; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the digits at *p (at least one is there), saturating well above
// any allowed count.
int read_count(const char** p) {
    int n = 0;
    for (; *p < lex_end && is_digit(**p); ++*p) n = n < 100000 ? n * 10 + (**p - '0') : n;
    return n;
}

// Does the { at p begin an interval?  It does when digits follow it and
// then } or ,; any other { is an ordinary character (the caller has checked
// that an operand stands before it).
bool begins_interval(const char* p) {
    const char* q = p + 1;
    if (q == lex_end || !is_digit(*q)) return false;
    while (q < lex_end && is_digit(*q)) ++q;
    return q < lex_end && (*q == '}' || *q == ',');
}

// The interval at lex_pos (its { begins one): RT_INTERVAL with the counts
// in lex_interval, or RT_ERROR.
int lex_interval_token() {
    const char* p = lex_pos + 1;
    int min = read_count(&p);
    int max = min;
    if (*p == ',') {
        ++p;
        if (p < lex_end && is_digit(*p))
            max = read_count(&p);
        else
            max = -1;
    }
    if (p == lex_end || *p != '}') {
        re_error(RE_INTERVAL_OPEN);
        return RT_ERROR;
    }
    lex_pos = p + 1;
    if (min > RE_INTERVAL_MAX || max > RE_INTERVAL_MAX) {
        re_error(RE_INTERVAL_COUNT);
        return RT_ERROR;
    }
    if (max >= 0 && min > max) {
        re_error(RE_INTERVAL_ORDER);
        return RT_ERROR;
    }
    lex_interval = {min, max};
    return lex_prev = RT_INTERVAL;
}

// Does a closure or an interval start at p?  Then it applies to the last
// character of a literal run alone.
bool closure_at(const char* p) {
    if (p == lex_end) return false;
    return *p == '*' || *p == '+' || *p == '?' || (*p == '{' && begins_interval(p));
}

// The shorthand whose letter follows the backslash at p, or 0 when the
// backslash starts an ordinary escape.
char shorthand_at(const char* p) {
    if (posix_dialect || p + 1 >= lex_end) return 0;
    switch (p[1]) {
    case 's':
    case 'S':
    case 'w':
    case 'W':
    case '<':
    case '>':
    case 'y':
    case 'B':
    case '`':
    case '\'': return p[1];
    default: return 0;
    }
}

int octal_digit(char c) { return c >= '0' && c <= '7' ? c - '0' : -1; }

void set_bit(ClassVector* v, int c) { v->bits[c >> 3] |= uint8_t(1u << (c & 7)); }

// Bytes that are part of no valid UTF-8 sequence anywhere: C0, C1, F5..FF.
// Character mode's . and negated lists match each of them as a character.
// (A continuation byte on its own, or a lead byte whose sequence is cut
// short, is a character of its own for the string functions, but the
// matchers, which start only where a character may start, do not take it
// alone: that keeps every match of a valid text on character boundaries.)
ClassVector never_valid_bytes() {
    ClassVector v{};
    set_bit(&v, 0xC0);
    set_bit(&v, 0xC1);
    for (int c = 0xF5; c <= 0xFF; ++c) set_bit(&v, c);
    return v;
}

// Character mode's .: one character.
bool any_character(MachinePiece* piece) {
    CodeRange all{0, MAX_CODE_POINT};
    ClassVector broken = never_valid_bytes();
    return machine_for_characters(piece, &all, 1, &broken);
}

// ---- ignoring case ------------------------------------------------------

bool is_ascii_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Both cases of every ASCII letter the ranges (of bytes or code points) hold.
void fold_ranges(std::vector<CodeRange>& set) {
    size_t n = set.size();
    for (size_t i = 0; i < n; ++i) {
        for (uint32_t from : {uint32_t('a'), uint32_t('A')}) {
            uint32_t lo = std::max(set[i].lo, from), hi = std::min(set[i].hi, from + 25);
            if (lo <= hi) set.push_back({lo ^ 32, hi ^ 32});
        }
    }
}

// Character mode: a character that has another case.
bool has_other_case(uint32_t cp) { return unicode_lower(cp) != cp || unicode_upper(cp) != cp; }

// Character mode: the cased characters of each range in their other cases.
void fold_character_ranges(std::vector<CodeRange>& set) {
    size_t n = set.size();
    for (size_t i = 0; i < n; ++i) {
        // Cased letters lie below U+20000.
        uint32_t lo = std::max(set[i].lo, uint32_t{0x80}), hi = std::min(set[i].hi, uint32_t{0x1FFFF});
        for (uint32_t c = lo; c <= hi && lo <= hi; ++c) {
            uint32_t l = unicode_lower(c), u = unicode_upper(c);
            if (l != c) set.push_back({l, l});
            if (u != c) set.push_back({u, u});
        }
    }
}

// Character mode: one character with other cases as the class of them all.
int cased_character_class(MachinePiece* piece, uint32_t cp) {
    uint32_t forms[3] = {cp, unicode_lower(cp), unicode_upper(cp)};
    std::sort(forms, forms + 3);
    std::vector<CodeRange> set;
    for (uint32_t f : forms)
        if (set.empty() || set.back().hi != f) set.push_back({f, f});
    if (!machine_for_characters(piece, set.data(), set.size(), nullptr)) return RT_ERROR;
    return RT_CLASS;
}

// One letter as the class of its two cases.
int letter_class(MachinePiece* piece, int c) {
    auto* v = zalloc_obj<ClassVector>();
    set_bit(v, c | 32);
    set_bit(v, c & ~32);
    machine_single(piece, S_CLASS);
    piece->first->cls = class_intern(v);
    return RT_CLASS;
}

void literal_piece(MachinePiece* piece, const char* bytes, size_t n) {
    char* text = static_cast<char*>(bytes_alloc(n + 1));
    std::memcpy(text, bytes, n);
    text[n] = '\0';
    machine_single(piece, S_LITERAL);
    piece->first->len = uint32_t(n);
    piece->first->text = text;
}

// Ignoring case, the run's machine: each letter the class of its cases
// (an ASCII letter however written; in character mode a cased character
// written as itself), the bytes between them literals.  The run is cut
// where it is without case, so an operator after it (a closure after a $
// that ends it) applies to the same text either way.  False after error 5.
bool folded_run(MachinePiece* piece, const char* run, const bool* escaped, size_t n) {
    bool have = false;
    auto add = [&](MachinePiece* next) {
        if (!have) {
            *piece = *next;
            have = true;
            return true;
        }
        if (machine_concat(piece, next)) return true;
        machine_free(piece);
        return false;
    };
    size_t plain = 0;  // where the bytes not yet added begin
    auto flush = [&](size_t to) {
        if (to == plain) return true;
        MachinePiece lit;
        literal_piece(&lit, run + plain, to - plain);
        return add(&lit);
    };
    for (size_t i = 0; i < n;) {
        auto c = static_cast<unsigned char>(run[i]);
        MachinePiece cls;
        size_t len = 1;
        if (is_ascii_letter(c)) {
            letter_class(&cls, c);
        } else if (char_mode && c >= 0x80 && !escaped[i]) {
            uint32_t cp;
            len = utf8_decode(run + i, run + n, &cp);
            if ((cp & NOT_A_CHAR) || !has_other_case(cp)) {
                i += len;
                continue;
            }
            if (cased_character_class(&cls, cp) == RT_ERROR) {
                if (have) machine_free(piece);
                return false;
            }
        } else {
            ++i;
            continue;
        }
        if (!flush(i) || !add(&cls)) return false;
        i += len;
        plain = i;
    }
    return flush(n);
}

// A literal run starting with first (whose source began at first_src).
int lex_literal(MachinePiece* piece, int first, const char* first_src) {
    size_t need = size_t(lex_end - first_src) + 1;
    if (need > run_buffer_size) {
        std::free(run_buffer);
        std::free(run_escaped);
        run_buffer = static_cast<char*>(checked_alloc(need));
        run_escaped = static_cast<bool*>(checked_alloc(need));
        run_buffer_size = need;
    }
    size_t n = 0;
    run_escaped[n] = *first_src == '\\';
    run_buffer[n++] = char(first);
    const char* last_src = first_src;
    // The bytes of the run's last character (a character of several bytes
    // in character mode); its first byte is in the run already.
    size_t last_len = 1;
    if (char_mode && first >= 0x80 && *first_src != '\\') {
        last_len = utf8_length_at(reinterpret_cast<const unsigned char*>(first_src),
                                  reinterpret_cast<const unsigned char*>(lex_end));
        for (size_t k = 1; k < last_len; ++k) {
            run_escaped[n] = false;
            run_buffer[n++] = *lex_pos++;
        }
    }
    for (;;) {
        int c = category(lex_pos);
        if (c == RT_BACKSLASH && shorthand_at(lex_pos)) break;  // an operand of its own
        if (c == RT_BACKSLASH) {
            last_src = lex_pos++;
            last_len = 1;
            run_escaped[n] = true;
            run_buffer[n++] = char(re_escape(&lex_pos, lex_end));
        } else if (c == RT_ORDINARY && !(*lex_pos == '{' && begins_interval(lex_pos))) {
            last_src = lex_pos;
            last_len = char_mode ? utf8_length_at(reinterpret_cast<const unsigned char*>(lex_pos),
                                                  reinterpret_cast<const unsigned char*>(lex_end))
                                 : 1;
            for (size_t k = 0; k < last_len; ++k) {
                run_escaped[n] = false;
                run_buffer[n++] = *lex_pos++;
            }
        } else {
            // A closure after the run applies to its last character alone.
            if (n > last_len && closure_at(lex_pos)) {
                n -= last_len;
                lex_pos = last_src;
            }
            break;
        }
    }
    if (re_fold_case) return folded_run(piece, run_buffer, run_escaped, n) ? RT_LITERAL : RT_ERROR;
    literal_piece(piece, run_buffer, n);
    return RT_LITERAL;
}

// The twelve character classes of the C locale, by name.  A byte above 127
// is in none of them.
bool in_named_class(int which, int c) {
    bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
    bool graph = c > ' ' && c < 127;
    switch (which) {
    case 0: return upper || lower;                                       // alpha
    case 1: return digit;                                                // digit
    case 2: return upper || lower || digit;                              // alnum
    case 3: return upper;                                                // upper
    case 4: return lower;                                                // lower
    case 5: return c == ' ' || (c >= '\t' && c <= '\r');                 // space
    case 6: return c == ' ' || c == '\t';                                // blank
    case 7: return graph && !(upper || lower || digit);                  // punct
    case 8: return graph || c == ' ';                                    // print
    case 9: return graph;                                                // graph
    case 10: return c < ' ' || c == 127;                                 // cntrl
    case 11: return digit || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');  // xdigit
    default: return false;
    }
}
constexpr char class_names[][7] = {"alpha", "digit", "alnum", "upper", "lower", "space",
                                   "blank", "punct", "print", "graph", "cntrl", "xdigit"};

// The members a bracket list names: ranges of values (bytes in byte mode,
// code points in character mode) and, in character mode, the single bytes
// that are no character (given by escapes, or of no valid sequence).
struct BracketMembers {
    std::vector<CodeRange> ranges;
    ClassVector raw{};
    void add(uint32_t lo, uint32_t hi) { ranges.push_back({lo, hi}); }
};

// The results of bracket_item besides a value: the members of a named class
// were added; a byte that is no character, RAW_BYTE - byte; an error, -code.
constexpr int64_t CLASS_SET = 0x7fffffff;
constexpr int64_t RAW_BYTE = -0x100;

// In character mode, a value of a byte above 0x7F stands for itself, not
// for the code point.
int64_t item_value(uint32_t c) { return char_mode && c >= 0x80 ? RAW_BYTE - int64_t(c) : int64_t(c); }

// One item of a bracket list at *q, before the closing ]: a [:name:] class,
// or a single character written plainly (a UTF-8 character in character
// mode), as an escape, or as [.c.] or [=c=].
int64_t bracket_item(const char** q, BracketMembers* m) {
    const char* at = *q;
    if (*at == '\\') {
        ++at;
        int c = re_escape(&at, lex_end);
        *q = at;
        return item_value(uint32_t(c));
    }
    if (*at == '[' && at + 1 < lex_end && (at[1] == ':' || at[1] == '.' || at[1] == '=')) {
        // [: :], [. .] and [= =] end at the first delimiter followed by ]
        // (searched from after the opening pair, so [.].] is the ] itself).
        char delim = at[1];
        const char* body = at + 2;
        const char* close = body;
        while (lex_end - close >= 2 && !(close[0] == delim && close[1] == ']')) ++close;
        if (lex_end - close < 2) return -RE_CLASS_OPEN;
        size_t n = size_t(close - body);
        if (delim != ':') {
            uint32_t cp = static_cast<unsigned char>(*body);
            if (char_mode && n > 0) {
                // a character of several bytes is one element
                if (utf8_decode(body, close, &cp) != n) return -RE_CLASS_ELEMENT;
                *q = close + 2;
                return cp & NOT_A_CHAR ? RAW_BYTE - int64_t(cp & 0xFF) : int64_t(cp);
            }
            if (n != 1) return -RE_CLASS_ELEMENT;
            *q = close + 2;
            return cp;
        }
        for (int k = 0; k < 12; ++k) {
            if (std::strlen(class_names[k]) != n || std::memcmp(class_names[k], body, n) != 0) continue;
            if (char_mode) {
                size_t count;
                const CodeRange* r = unicode_class_ranges(k, &count);
                m->ranges.insert(m->ranges.end(), r, r + count);
            } else {
                for (uint32_t c = 0; c < 256; ++c)
                    if (in_named_class(k, int(c))) m->add(c, c);
            }
            *q = close + 2;
            return CLASS_SET;
        }
        return -RE_CLASS_NAME;
    }
    if (!char_mode) {
        *q = at + 1;
        return static_cast<unsigned char>(*at);
    }
    uint32_t cp;
    *q = at + utf8_decode(at, lex_end, &cp);
    return cp & NOT_A_CHAR ? RAW_BYTE - int64_t(cp & 0xFF) : int64_t(cp);
}

// The list of the bracket expression at lex_pos (on its [): its members,
// whether it is negated, and lex_pos past its ]; an error code, or 0.
int read_bracket_list(BracketMembers* m, bool* negated) {
    const char* p = lex_pos + 1;
    *negated = p < lex_end && *p == '^';
    if (*negated) ++p;
    // A ] first in the list is a member; any later one closes the list.
    bool first = true;
    int64_t last = -1;  // the previous single character, a possible range start
    for (;;) {
        if (p == lex_end) return RE_BAD_CLASS;
        if (*p == ']' && !first) break;
        first = false;
        if (*p == '-' && (last < 0 || (p + 1 < lex_end && p[1] == ']'))) {
            m->add('-', '-');
            last = '-';
            ++p;
            continue;
        }
        if (*p == '-') {
            const char* after = p + 1;
            const char* q = after;
            if (q == lex_end) return RE_BAD_CLASS;
            int64_t hi = bracket_item(&q, m);
            if (hi == CLASS_SET || hi <= RAW_BYTE) return RE_CLASS_RANGE;
            if (hi < 0) return int(-hi);
            if (last <= hi) {
                m->add(uint32_t(last), uint32_t(hi));
                last = -1;
                p = q;
            } else {
                // A reversed range: the - is a member and the bound is read
                // again as an ordinary member.
                m->add('-', '-');
                last = '-';
                p = after;
            }
            continue;
        }
        int64_t item = bracket_item(&p, m);
        if (item == CLASS_SET) {
            last = -1;
        } else if (item <= RAW_BYTE) {
            set_bit(&m->raw, int(RAW_BYTE - item));
            last = -1;
        } else if (item < 0) {
            return int(-item);
        } else {
            m->add(uint32_t(item), uint32_t(item));
            last = item;
        }
    }
    lex_pos = p + 1;
    return 0;
}

// The bracket expression at lex_pos (on its [).  In byte mode, and in
// character mode for a list of ASCII members alone not negated, it is one
// byte class.  Otherwise (character mode) ranges go by code point, the
// named classes are Unicode's, the negation is taken over every character,
// and the list becomes the byte automaton of one character of its set.
int lex_class(MachinePiece* piece) {
    BracketMembers m;
    bool negated;
    if (int err = read_bracket_list(&m, &negated)) {
        re_error(err);
        return RT_ERROR;
    }
    std::vector<CodeRange>& set = m.ranges;
    if (re_fold_case) fold_ranges(set);
    if (re_fold_case && char_mode) fold_character_ranges(set);
    std::sort(set.begin(), set.end(), [](const CodeRange& x, const CodeRange& y) { return x.lo < y.lo; });
    std::vector<CodeRange> merged;
    for (const CodeRange& r : set) {
        if (!merged.empty() && r.lo <= merged.back().hi + 1)
            merged.back().hi = std::max(merged.back().hi, r.hi);
        else
            merged.push_back(r);
    }
    bool raw_any = false;
    for (uint8_t b : m.raw.bits) raw_any = raw_any || b;
    if (!char_mode || (!negated && !raw_any && (merged.empty() || merged.back().hi < 0x80))) {
        auto* v = zalloc_obj<ClassVector>();
        for (const CodeRange& r : merged) class_set_range(v, int(r.lo), int(r.hi));
        if (negated)
            for (uint8_t& b : v->bits) b = uint8_t(~b);
        machine_single(piece, S_CLASS);
        piece->first->cls = class_intern(v);
        return RT_CLASS;
    }
    if (negated) {
        std::vector<CodeRange> rest;
        uint32_t from = 0;
        for (const CodeRange& r : merged) {
            if (r.lo > from) rest.push_back({from, r.lo - 1});
            from = r.hi + 1;
        }
        if (from <= MAX_CODE_POINT) rest.push_back({from, MAX_CODE_POINT});
        merged.swap(rest);
        // The bytes that never belong to a valid sequence are characters
        // too; those not listed are members of the negation.
        ClassVector broken = never_valid_bytes();
        for (size_t i = 0; i < sizeof m.raw.bits; ++i) m.raw.bits[i] = uint8_t(broken.bits[i] & ~m.raw.bits[i]);
    }
    if (!machine_for_characters(piece, merged.data(), merged.size(), &m.raw)) return RT_ERROR;
    return RT_CLASS;
}

int end_anchor(MachinePiece* piece, int token);

// The operand of the shorthand \sh (shorthand_at).
int lex_shorthand(MachinePiece* piece, char sh) {
    switch (sh) {
    case '`':
        machine_single(piece, S_LINE_START);
        return end_anchor(piece, RT_LINE_START);
    case '\'':
        machine_single(piece, S_LINE_END);
        return lex_prev = RT_LINE_END;
    case '<':
    case '>':
    case 'y':
    case 'B':
        machine_single(piece, S_WORD);
        piece->first->len = sh == '<' ? WORD_START : sh == '>' ? WORD_END : sh == 'y' ? WORD_BOUNDARY : WORD_INSIDE;
        return lex_prev = RT_WORD;
    default: {
        bool space = sh == 's' || sh == 'S';
        bool negated = sh == 'S' || sh == 'W';
        if (char_mode) {
            // Unicode's space characters, or its letters and digits and _;
            // a negation is every other character, the bytes of no valid
            // sequence included.
            size_t count;
            const CodeRange* r = unicode_class_ranges(space ? 5 : 2, &count);
            std::vector<CodeRange> set(r, r + count);
            if (!space) {
                set.push_back({'_', '_'});
                std::sort(set.begin(), set.end(), [](const CodeRange& x, const CodeRange& y) { return x.lo < y.lo; });
            }
            ClassVector raw{};
            if (negated) {
                std::vector<CodeRange> rest;
                uint32_t from = 0;
                for (const CodeRange& c : set) {
                    if (c.lo > from) rest.push_back({from, c.lo - 1});
                    if (c.hi + 1 > from) from = c.hi + 1;
                }
                if (from <= MAX_CODE_POINT) rest.push_back({from, MAX_CODE_POINT});
                set.swap(rest);
                raw = never_valid_bytes();
            }
            if (!machine_for_characters(piece, set.data(), set.size(), &raw)) return RT_ERROR;
            return lex_prev = RT_CLASS;
        }
        auto* v = zalloc_obj<ClassVector>();
        for (int c = 0; c < 256; ++c) {
            bool member = space ? in_named_class(5, c) : is_word_byte(static_cast<unsigned char>(c));
            if (member == (sh == 's' || sh == 'w')) set_bit(v, c);
        }
        machine_single(piece, S_CLASS);
        piece->first->cls = class_intern(v);
        return end_anchor(piece, RT_CLASS);
    }
    }
}

// If a $ follows the operand just built, it anchors the operand at the end.
int end_anchor(MachinePiece* piece, int token) {
    // A piece of several states (a class of character mode) takes its $ as
    // a state of its own at its end, so that a closure after the $ still
    // repeats the two together.
    if (lex_pos < lex_end && *lex_pos == '$' && piece_size(piece) > 2) {
        MachinePiece end;
        machine_single(&end, S_LINE_END);
        ++lex_pos;
        lex_prev = token;
        if (!machine_concat(piece, &end)) return RT_ERROR;
        return token;
    }
    if (lex_pos < lex_end && *lex_pos == '$') {
        piece->first->kind = uint8_t(piece->first->kind + AT_END);
        ++lex_pos;
    }
    lex_prev = token;
    return token;
}

}  // namespace

IntervalCounts lex_interval;
bool re_fold_case;

void re_lex_start(const char* text, size_t len) {
    lex_pos = text;
    lex_end = text + len;
    lex_prev = RT_NONE;
    // A compilation abandoned between the halves of a .+ must not leak its
    // half into the next text.
    dot_plus_pending = false;
}

int RE_lex(MachinePiece* piece) {
    int c = category(lex_pos);
    switch (c) {
    case RT_DONE:
        return RT_DONE;
    case RT_ALT:
    case RT_STAR:
    case RT_PLUS:
    case RT_OPTIONAL:
    case RT_CLOSE:
        ++lex_pos;
        lex_prev = c;
        return c;
    case RT_OPEN:
        if (ends_operand(lex_prev)) return lex_prev = RT_CONCAT;
        ++lex_pos;
        return lex_prev = RT_OPEN;
    case RT_ORDINARY:
        // A { after an operand may begin an interval; at the start, after
        // ( or |, and after ^ or a word assertion (where nothing can be
        // repeated) it is an ordinary character.
        if (*lex_pos == '{' && ends_operand(lex_prev) && lex_prev != RT_LINE_START && lex_prev != RT_WORD &&
            begins_interval(lex_pos))
            return lex_interval_token();
        break;
    case RT_LINE_START:
    case RT_LINE_END:
    case RT_ANY_CHAR:
    case RT_CLASS:
    case RT_BACKSLASH:
        break;
    default:
        re_panic("bad switch in RE_lex");
    }
    if (ends_operand(lex_prev)) return lex_prev = RT_CONCAT;

    switch (c) {
    case RT_LINE_START:
        machine_single(piece, S_LINE_START);
        ++lex_pos;
        return end_anchor(piece, RT_LINE_START);
    case RT_LINE_END:
        ++lex_pos;
        machine_single(piece, S_LINE_END);
        return lex_prev = RT_LINE_END;
    case RT_ANY_CHAR:
        ++lex_pos;
        if (lex_pos < lex_end && *lex_pos == '*') {
            ++lex_pos;
            machine_single(piece, S_SKIP_ANY);
            return lex_prev = RT_SKIP_ANY;
        }
        if (!dot_plus_pending && lex_end - lex_pos >= 2 && lex_pos[0] == '+' && lex_pos[1] == '{' &&
            begins_interval(lex_pos + 1)) {
            // .+ before an interval is the plus of a . (the interval then
            // repeats one or more characters, not the .* half alone).
            if (char_mode) {
                if (!any_character(piece)) return RT_ERROR;
                return lex_prev = RT_ANY_CHAR;
            }
            machine_single(piece, S_ANY);
            return lex_prev = RT_ANY_CHAR;
        }
        if (lex_pos < lex_end && *lex_pos == '+') {
            // .+ comes out as . followed by .*: the S_ANY now, and the
            // S_SKIP_ANY when the lexer is back on the same dot.
            if (dot_plus_pending) {
                ++lex_pos;
                dot_plus_pending = false;
                machine_single(piece, S_SKIP_ANY);
                return lex_prev = RT_SKIP_ANY;
            }
            dot_plus_pending = true;
            --lex_pos;
            if (char_mode) {
                if (!any_character(piece)) return RT_ERROR;
                return lex_prev = RT_ANY_CHAR;
            }
            machine_single(piece, S_ANY);
            return lex_prev = RT_ANY_CHAR;
        }
        if (char_mode) {
            if (!any_character(piece)) return RT_ERROR;
            return end_anchor(piece, RT_ANY_CHAR);
        }
        machine_single(piece, S_ANY);
        return end_anchor(piece, RT_ANY_CHAR);
    case RT_CLASS:
        if (lex_class(piece) == RT_ERROR) return RT_ERROR;
        return end_anchor(piece, RT_CLASS);
    case RT_BACKSLASH: {
        if (char sh = shorthand_at(lex_pos)) {
            lex_pos += 2;
            return lex_shorthand(piece, sh);
        }
        const char* src = lex_pos++;
        int e = re_escape(&lex_pos, lex_end);
        if (lex_literal(piece, e, src) == RT_ERROR) return RT_ERROR;
        return end_anchor(piece, RT_LITERAL);
    }
    default: {
        const char* src = lex_pos;
        int first = static_cast<unsigned char>(*lex_pos++);
        if (lex_literal(piece, first, src) == RT_ERROR) return RT_ERROR;
        return end_anchor(piece, RT_LITERAL);
    }
    }
}

int re_escape(const char** pos, const char* end) {
    const char* p = *pos;
    if (p == end) return '\\';  // a trailing backslash stands for itself
    switch (*p) {
    case 'n': *pos = p + 1; return '\n';
    case 't': *pos = p + 1; return '\t';
    case 'f': *pos = p + 1; return '\f';
    case 'b': *pos = p + 1; return '\b';
    case 'r': *pos = p + 1; return '\r';
    case 'a': *pos = p + 1; return '\a';
    case 'v': *pos = p + 1; return '\v';
    default: break;
    }
    if (octal_digit(*p) >= 0) {
        int value = 0;
        for (int i = 0; i < 3 && p < end && octal_digit(*p) >= 0; ++i) value = value * 8 + octal_digit(*p++);
        *pos = p;
        return value & 0xff;
    }
    int c = static_cast<unsigned char>(*p++);
    if (c == 'x' && p < end && hex_digit_value(static_cast<unsigned char>(*p)) < 16) {
        int value = hex_digit_value(static_cast<unsigned char>(*p++));
        if (p < end && hex_digit_value(static_cast<unsigned char>(*p)) < 16)
            value = value * 16 + hex_digit_value(static_cast<unsigned char>(*p++));
        c = value;
    }
    *pos = p;
    return c;
}

int hex_digit_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 16;
}

void class_set_range(ClassVector* v, int lo, int hi) {
    for (int c = lo; c <= hi; ++c) set_bit(v, c);
}

const ClassVector* class_intern(ClassVector* v) {
    for (size_t i = 0; i < class_count; ++i) {
        if (std::memcmp(class_table[i]->bits, v->bits, sizeof v->bits) == 0) {
            free_obj(v);
            return class_table[i];
        }
    }
    if (class_count == class_capacity) {
        size_t cap = class_capacity + 6;
        class_table = static_cast<const ClassVector**>(
            block_realloc(class_table, class_capacity * sizeof *class_table, cap * sizeof *class_table));
        class_capacity = cap;
    }
    class_table[class_count++] = v;
    return v;
}

}  // namespace pelk
