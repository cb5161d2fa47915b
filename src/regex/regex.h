// The regular-expression engine as the rest of pelk sees it.
//
// Everything works on (text, length): a NUL byte in a subject or a pattern
// is an ordinary character.  Compiled expressions and replacements obtained
// through the caches live for the whole run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelk {

struct Cell;
struct StringObj;
struct RegexMachine;

// Compiled expression for the text, from the cache (compiled on first use).
// A text that does not compile is reported here: at compile time as a
// counted compile error (the result is then a machine that matches nothing
// useful; the program never runs), at run time as a run-time error.
RegexMachine* compile_cached_regex(const StringObj* source);
// The compiled expression for the text when the cache holds one, else null
// (nothing is compiled).
const RegexMachine* cached_regex(const StringObj* source);
// A machine kept beyond the statement that asked for it (the FS and RS
// separators): held, the cache never drops it; unheld again when the
// separator changes.
void regex_hold(const RegexMachine* re, bool hold);
// Entries in the cache of expressions and in that of replacements (tests).
size_t regex_cache_entries();
// Drops the expressions made while running that nothing holds (a test that
// changes character mode between runs in one process).
void regex_cache_drop_unheld();
size_t replacement_cache_entries();
// Bound on the bytes of the expressions compiled at run time; 0: the normal
// bound.  Tests set a small one.  The bytes those expressions hold now, their
// automata included (tests).
extern size_t regex_cache_byte_limit;
size_t regex_cache_machine_bytes();

// Conversions of a cell in place, through the caches: to a compiled
// expression (CELL_REGEX); to a field separator (a single space gives
// CELL_SPACE_SPLIT, the empty text CELL_NULL_SPLIT, a single character is
// taken literally, anything else is an expression); to a replacement.
void to_regex(Cell* c);
void to_separator(Cell* c);
void to_replacement(Cell* c);

// Yes/no: does the expression match anywhere in the subject?
bool regex_test(const RegexMachine* re, const char* s, size_t len);

// Leftmost-longest match.  Returns the start of the match, or null when
// there is none; *match_len receives its length.  not_at_start: the subject
// does not begin at the start of the whole target (so ^ cannot match at s).
// before: the character before s in the whole target, for the word
// assertions (\< \> \y \B), as regex_char_before gives it; -1 when there
// is none or it is not known, which counts as a non-word character.
const char* regex_match(const RegexMachine* re, const char* s, size_t len, size_t* match_len,
                        bool not_at_start = false, int before = -1);

// The leftmost-longest match of a subject that more text may follow (a
// record separator read from an input), as regex_match, and in *grows
// whether text after s + len could change it: a longer match, or one that
// starts earlier.  With no match, *grows is true.  The lazy DFA answers it
// in the same scans that find the match: an attempt is open when its
// automaton is still alive at the end of the text.
const char* regex_match_open_end(const RegexMachine* re, const char* s, size_t len, size_t* match_len, bool* grows,
                                 bool not_at_start = false, int before = -1);

// The character before `at` in a text that starts at `text`, for the
// before of regex_match: the byte, or in character mode the code point of
// the UTF-8 character that ends there; -1 at the start.
int regex_char_before(const char* text, const char* at);

// A literal that every match of the expression contains (the expression
// itself when it is one literal), or null; *len receives its length.
const char* regex_needle(const RegexMachine* re, size_t* len);

// For a text of whole records, each ended by sep (so is the last): the
// start of the first record that matches the expression, *sure set; null
// when none does.  When that cannot be told quickly, a record start before
// which no record matches, *sure clear.  ^ and $ refer to the ends of each
// record, as when the records are matched one by one.
const char* regex_first_record(const RegexMachine* re, const char* s, size_t n, char sep, bool* sure);
// The same text's records that match, in order, as offsets of their start
// and of the separator that ends them, at most max of them; returns their
// count.  *scanned receives how far the text is known: a record that ends
// before it and is not listed does not match.
struct RecordSpan {
    size_t start;
    size_t end;
};
size_t regex_matching_records(const RegexMachine* re, const char* s, size_t n, char sep, RecordSpan* out, size_t max,
                              size_t* scanned);

// When the expression is exactly one literal string: its text
// (NUL-terminated, *len characters), so that callers can search for the
// string instead.  Otherwise null.
const char* machine_literal(const RegexMachine* re, size_t* len);

// First occurrence of [t, t+m) in [s, s+n), or null.  m > 0.
const char* find_substring(const char* s, size_t n, const char* t, size_t m);

// The source text of a compiled expression, for the listing and messages.
const char* regex_source_of(const RegexMachine* re);

// Capture groups of a match that regex_match found: the subject [s, s+len)
// (the same as given to regex_match, with the same not_at_start), the match
// at offset at, mlen bytes long.  Returns a vector of regex_group_count + 1
// spans, valid until the next call: [0] the match, [g] group g, by POSIX's
// rules (see groups.cpp); a group that takes no part has start NO_GROUP.
constexpr size_t NO_GROUP = SIZE_MAX;
struct GroupSpan {
    size_t start;
    size_t len;
};
const GroupSpan* regex_groups(RegexMachine* re, const char* s, size_t len, size_t at, size_t mlen,
                              bool not_at_start);
// The number of parenthesized subexpressions of the expression.
size_t regex_group_count(RegexMachine* re);
// The source text of a cached expression and its length (a NUL byte in it
// is an ordinary character), or null.
const StringObj* regex_source_string(const RegexMachine* re);

// Replacement strings for sub and gsub.  The cell returned lives in the
// cache: CELL_REPL (no &) or CELL_REPLV (pieces split around &).
const Cell* compile_cached_replacement(const StringObj* source);
// A new split form of the replacement text (what the cache keeps): \& is a
// plain &, every other backslash stays; more than the "replacement pieces"
// limit ends the run.
Cell split_replacement(const char* text, size_t len);
// Releases what a replacement cell holds (piece vector or string).
void release_replacement(Cell* c);
// The replacement text with & standing for the matched text.
StringObj* expand_replacement(const Cell* repl, const char* match, size_t match_len);
// The replacement's source text, for the listing.
const char* replacement_source_of(const Cell* c);

}  // namespace pelk
