// The compiled form of a regular expression, and the pieces and tokens it is
// built from.
//
// A machine is one flat array of states ending in its only S_ACCEPT state.
// The matchers step through it with index arithmetic (state + 1, state +
// offset) and never follow links.  Branch kinds carry the preferred
// direction: S_BRANCH_NEXT tries the next state first and keeps the target
// as the alternative, S_BRANCH_JUMP tries the target first.
//
// The lexer builds one-state machines for the operands it reads, the
// operator-precedence compiler combines them with the construction
// primitives, the matchers run the result, and the cache keeps every
// finished machine for the whole run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/chars.h"
#include "regex/plan.h"

namespace pelk {

struct StringObj;

// State kinds.
enum : uint8_t {
    S_LITERAL = 0,      // the literal text must follow
    S_CLASS = 1,        // one member of the class must follow
    S_ANY = 2,          // any one character must follow
    S_LINE_START = 3,   // at the start of the subject
    S_LINE_END = 4,     // at the end of the subject
    S_SKIP_ANY = 5,     // .* : the next state may match anywhere further on
    S_JUMP = 6,         // continue offset states away
    S_BRANCH_NEXT = 7,  // next state first, the target as the alternative
    S_BRANCH_JUMP = 8,  // the target first, the next state as the alternative
    S_ACCEPT = 9,       // matched; the last state of every machine
    S_WORD = 10,        // a word assertion (len: which, WORD_*), between two characters
};
// The word assertions of S_WORD, by the sides of the position: a word
// character is a letter, a digit or _ (is_word_byte); the ends of the
// subject count as non-word characters.
enum : uint8_t {
    WORD_START,     // \<  a non-word character before, a word character after
    WORD_END,       // \>  a word character before, a non-word character after
    WORD_BOUNDARY,  // \y  either
    WORD_INSIDE,    // \B  neither: both sides alike
};
inline bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// Does the word assertion `which` hold between characters whose wordness
// is before and after?
inline bool word_assertion_holds(uint8_t which, bool before, bool after) {
    switch (which) {
    case WORD_START: return !before && after;
    case WORD_END: return before && !after;
    case WORD_BOUNDARY: return before != after;
    default: return before == after;
    }
}
// Added to the kind of a one-state operand directly followed by $: the
// operand must end exactly at the end of the subject.  Used with S_LITERAL,
// S_CLASS, S_ANY and S_LINE_START only.
constexpr uint8_t AT_END = 20;

// A set of characters: c is a member when bit (c & 7) of bits[c >> 3] is set.
// Equal sets share one interned vector, which lives for the run.
struct ClassVector {
    uint8_t bits[32];
};
inline bool class_member(const ClassVector* v, unsigned char c) { return (v->bits[c >> 3] >> (c & 7)) & 1; }

struct RegexState {
    uint8_t kind;  // S_* possibly plus AT_END
    // S_LITERAL: the length of the literal text.  S_WORD: which assertion
    // (WORD_START ...).  S_BRANCH_JUMP: non-zero
    // when it closes a loop whose body can finish without advancing; in a
    // finished machine it is then the loop's guard number plus one.
    uint32_t len;
    union {
        char* text;              // S_LITERAL: owned, with a NUL after the len characters
        const ClassVector* cls;  // S_CLASS: interned
        int32_t offset;          // S_JUMP, S_BRANCH_*: distance in states from this state
    };
};

// A machine under construction: its states are first .. last, last is its
// S_ACCEPT.  The piece owns its array (room for capacity states) and the
// literal texts of its states.
struct MachinePiece {
    RegexState* first;
    RegexState* last;
    uint32_t capacity;  // states in the array, counted from first - front
    // Can the piece reach its accept without advancing the position?  Loops
    // over such a body are guarded against empty iterations.
    bool may_stay;
    // Unused states before first: an alternation puts its branch there, so
    // that a|b|c|... grows in place and compiles in linear time.
    uint32_t front;
};

// A finished machine, handed out by the compiler and kept by the cache.
struct RegexMachine {
    RegexState* states;
    uint32_t n_states;
    uint32_t n_guards;  // guarded loops (numbered in their S_BRANCH_JUMP)
    // What the matchers compute from the states on first use (automaton.h).
    struct MatchProgram* program;
    // The word set, when the expression is one (literals.h); made on first
    // use, null when it is not a set.
    struct LiteralSet* literals;
    bool literals_tried;
    // Which engine answers the expression (plan.h); made on first use.
    RegexPlan plan;
    size_t own_bytes;  // the machine, its states and their texts
    // The expression's tree for finding capture groups (groups.cpp); made
    // on first use.
    struct GroupTree* groups;
    // The source text (the cache's, which lives as long as the machine),
    // and the machine of the same text compiled ignoring case (made on
    // first use while IGNORECASE is set; a folded machine is its own).
    const StringObj* source;
    RegexMachine* folded;
    // A folded machine's: the expression it was made for, and the
    // required literal of that one in lower case (made with the plan).
    const RegexMachine* unfolded;
    char* folded_needle;
};

// The first place of the lower-case t (m > 0) in s, letters of s in either case.
const char* find_substring_folded(const char* s, size_t n, const char* t, size_t m);

// While IGNORECASE is set the entry points of regex.h answer for the
// expression's case-folded machine.
RegexMachine* folded_machine(const RegexMachine* re);
inline const RegexMachine* in_case(const RegexMachine* re) { return ignore_case ? folded_machine(re) : re; }

inline uint32_t piece_size(const MachinePiece* m) { return static_cast<uint32_t>(m->last - m->first + 1); }

// ---- construction primitives --------------------------------------------
// Each works in place on its first argument and releases the storage of a
// second one after copying its states.  The ones that can outgrow the state
// limit return false after raising error 5.

// 2 states: [0] of the given kind (the caller fills len and payload), [1] S_ACCEPT.
void machine_single(MachinePiece* m, uint8_t kind);
// The body of m followed by all of n.
bool machine_concat(MachinePiece* m, MachinePiece* n);
// [0] BRANCH_NEXT +|m|+1, body of m, JUMP +|n|, all of n.
bool machine_alternate(MachinePiece* m, MachinePiece* n);
// [0] BRANCH_NEXT +|m|+1, body of m, BRANCH_JUMP -(|m|-1), ACCEPT.
bool machine_star(MachinePiece* m);
// body of m, BRANCH_JUMP -(|m|-1), ACCEPT.
bool machine_plus(MachinePiece* m);
// [0] BRANCH_JUMP +|m|, all of m.
bool machine_optional(MachinePiece* m);
// m{min,max} (max -1: no upper bound), written out as copies of m's body:
// min copies, then either a plus loop over the last copy ({n,}, n > 0), a
// star loop ({0,}), or max - min nested optional copies whose branches all
// skip to the accept.  m{0} is the one no-op state S_JUMP +1.
bool machine_repeat(MachinePiece* m, int min, int max);
// n states, all S_ACCEPT, for the caller to fill (its last state stays the
// accept); false after error 5 when n is over the state limit.
bool machine_states(MachinePiece* m, uint32_t n);
// Releases the piece's states and literal texts (interned classes stay).
void machine_free(MachinePiece* m);

// ---- lexer ----------------------------------------------------------------

// Token codes; also the previous-token values and the character categories.
enum : int {
    RT_ERROR = -2,  // an error was raised (re_error_code holds it)
    RT_NONE = -1,   // no previous token
    RT_DONE = 0,
    RT_ALT = 1,
    RT_CONCAT = 2,
    RT_STAR = 3,
    RT_PLUS = 4,
    RT_OPTIONAL = 5,
    RT_OPEN = 6,
    RT_CLOSE = 7,
    RT_LINE_START = 8,
    RT_LINE_END = 9,
    RT_ANY_CHAR = 10,
    RT_CLASS = 11,
    RT_BACKSLASH = 12,  // category of \ only
    RT_ORDINARY = 13,   // category of every other character
    RT_LITERAL = 14,
    RT_SKIP_ANY = 15,
    // {n}, {n,} or {n,m} after an operand; its counts are in lex_interval.
    RT_INTERVAL = 16,
    RT_WORD = 17,  // a word assertion (\< \> \y \B)
};

// Interval counts: at most this many repetitions either side.
constexpr int RE_INTERVAL_MAX = 255;
// The counts of the last RT_INTERVAL token; max is -1 for {n,}.
struct IntervalCounts {
    int min;
    int max;
};
extern IntervalCounts lex_interval;

// Set while the folded machine of an expression is compiled: each ASCII
// letter, alone or in a bracket expression, stands for both its cases.
extern bool re_fold_case;

// Starts lexing [text, text + len).
void re_lex_start(const char* text, size_t len);
// The next token; operand tokens store their one-state machine in *piece.
int RE_lex(MachinePiece* piece);
// Decodes the escape at *pos (just after a backslash), advancing *pos; end
// bounds the text.
int re_escape(const char** pos, const char* end);
// 0-15, or 16 when c is not a hex digit.
int hex_digit_value(int c);
void class_set_range(ClassVector* v, int lo, int hi);
// The shared vector equal to v (v itself when it is new; otherwise v is released).
const ClassVector* class_intern(ClassVector* v);

// ---- character mode -------------------------------------------------------

// A set of code points for one character of character mode: sorted,
// disjoint ranges, and single bytes (0x80..0xFF) that stand for themselves
// outside any valid sequence.
struct CodeRange {
    uint32_t lo, hi;
};
// Word characters for the word assertions, around position p of the
// subject s (len bytes): the character that ends at p and the one that
// starts there; an end of the subject has none.  In character mode a
// character is a UTF-8 sequence and the word characters are Unicode's
// letters and digits and _; otherwise they are bytes (is_word_byte).
bool word_char_before(const unsigned char* s, size_t p);
bool word_char_after(const unsigned char* s, size_t len, size_t p);
// Is the code point a word character of character mode?
bool word_code_point(uint32_t cp);
// Is position p inside a character of character mode (between the bytes
// of one UTF-8 sequence)?  Never outside character mode.
bool inside_character(const unsigned char* s, size_t len, size_t p);

// The ranges of named class `which` (in the order of the class names of
// lex.cpp) in character mode; made once.
const CodeRange* unicode_class_ranges(int which, size_t* n);
// The machine of one character of the set: the UTF-8 sequences of its code
// points (surrogates have none) as a byte automaton whose equal tails are
// shared, and each of the single bytes.  False after error 5.
bool machine_for_characters(MachinePiece* m, const CodeRange* ranges, size_t n, const ClassVector* bytes);

// ---- compiler --------------------------------------------------------------

// Regex error codes; re_error_message gives their texts.
enum : int {
    RE_MISSING_OPEN = 1,
    RE_MISSING_CLOSE = 2,
    RE_BAD_CLASS = 3,
    RE_MISSING_OPERAND = 4,
    RE_TOO_LARGE = 5,
    RE_INTERVAL_ORDER = 6,
    RE_INTERVAL_COUNT = 7,
    RE_INTERVAL_OPEN = 8,
    RE_CLASS_NAME = 9,
    RE_CLASS_ELEMENT = 10,
    RE_CLASS_OPEN = 11,
    RE_CLASS_RANGE = 12,
};
extern int re_error_code;
const char* re_error_message(int code);
// Records an error code; the caller abandons the compilation.
void re_error(int code);
// "REcompile() - panic:  %s\n" on standard error, exit status 100.
[[noreturn]] void re_panic(const char* message);

// The machine of the text, or null with re_error_code set.  The machine is
// new (not cached).
RegexMachine* regex_compile(const char* text, size_t len);

// Releases a machine's group tree (null: nothing).
void group_tree_free(struct GroupTree* t);
// Releases a machine that no cache holds (the caches keep theirs for the run).
void machine_release(RegexMachine* re);
// Bytes the machine holds now: its states and texts, and what its matchers
// have built from them so far (which grows as texts are matched).
size_t machine_bytes(const RegexMachine* re);

}  // namespace pelk
