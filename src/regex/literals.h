// The multi-literal matcher: for an expression whose matches are the words
// of a finite set of plain strings (an alternation of words, possibly with a
// common prefix or suffix, optional parts, words from a file joined by |).
//
// The words go into a trie with failure links (Aho-Corasick).  A scan walks
// the text once, through rows of transitions that are filled in as the text
// needs them and kept in a bounded pool, and stops where the first word
// ends; the leftmost-longest match is then found among the few starts that
// the trie still has open there.  Compile time and memory are linear in the
// total length of the words.
#pragma once

#include <cstddef>

namespace pelk {

struct RegexMachine;
struct LiteralSet;

// The set of the machine's words, built on first use and kept with the
// machine; null when its matches are not a small enough finite set of words
// (anchors, classes, loops), and for a single literal (machine_literal).
LiteralSet* literal_set(const RegexMachine* re);
void literal_set_free(LiteralSet* set);

// Is any word in [s, s + len)?
bool literal_set_test(LiteralSet* set, const unsigned char* s, size_t len);
// The leftmost-longest occurrence of a word: its start and length.
bool literal_set_match(LiteralSet* set, const unsigned char* s, size_t len, size_t* start, size_t* mlen);
// The leftmost-longest occurrence in a text that more text may follow, as
// literal_set_match, and in *grows whether text after s + len could change
// it: a longer word at the same start, or one that starts earlier.
bool literal_set_match_open_end(LiteralSet* set, const unsigned char* s, size_t len, size_t* start, size_t* mlen,
                                bool* grows);
// Where the first occurrence to be completed ends, for a text of many
// records; false when there is none.
bool literal_set_first_end(LiteralSet* set, const unsigned char* s, size_t len, size_t* end);
// Does some word contain byte b?  (Then a match can span records ended by b.)
bool literal_set_has_byte(const LiteralSet* set, unsigned char b);
// Bytes the set holds now, its transition rows included.
size_t literal_set_bytes(const LiteralSet* set);
// Words in the set (tests).
size_t literal_set_words(const LiteralSet* set);

// Rows of transitions a set may hold at once; 0: the normal bound.  Tests
// set a tiny bound so that the pool is flushed again and again.
extern unsigned literal_set_row_limit;

}  // namespace pelk
