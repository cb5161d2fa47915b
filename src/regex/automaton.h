// The engines behind the entry points of regex.h, built from a finished
// machine; match.cpp chooses among them once per expression (plan.h).
//
// The machine's states stay the one description of an expression.  On first
// use each machine gets a MatchProgram computed from them (program.cpp): a
// byte-at-a-time program (one node per character of a literal, explicit
// splits and assertions), the literal every match must contain when there
// is one, and the set of bytes a match can begin with.  Two engines run it:
// - the lazy DFA (dfa.cpp), whose states are sets of program nodes built as
//   the text needs them and kept in a bounded cache;
// - the Pike VM (pike.cpp), the same program run as a set of threads, each
//   carrying the start of its match, for the leftmost-longest match when the
//   DFA's cache thrashes.
// Both take time linear in the text.  The class run (program.cpp) needs no
// automaton at all.  The tests check all of them against a reference
// matcher and a backtracking walk of the states (tests/unit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "regex/machine.h"

namespace pelk {

struct MatchProgram;

// Bound on the DFA's cached states per machine; 0: the normal bound.  Tests
// set a tiny bound so that the cache thrashes and the Pike VM takes over.
// Read when a DFA is made.
extern uint32_t regex_dfa_state_limit;

// The matchers' scratch areas.  A failed allocation ends the run at once
// with "out of memory for RE run time stack" and status 100.
[[noreturn]] void regex_scratch_exhausted();
// Makes area (capacity entries of T) hold at least need entries, at least
// doubling it, and keeps its contents.
template <class T>
void grow_scratch(T*& area, size_t& capacity, size_t need) {
    if (need <= capacity) return;
    size_t cap = capacity ? capacity : 16;
    while (cap < need) cap *= 2;
    void* p = std::realloc(area, cap * sizeof(T));
    if (!p) regex_scratch_exhausted();
    area = static_cast<T*>(p);
    capacity = cap;
}

// The program of a machine, built on first use and kept with the machine.
MatchProgram* build_match_program(const RegexMachine* re);
inline MatchProgram* match_program(const RegexMachine* re) {
    return re->program ? re->program : build_match_program(re);
}
void match_program_free(MatchProgram* p);
// Bytes the program holds now, its automata's states included (0 for null).
size_t match_program_bytes(const MatchProgram* p);

// The literal every match contains (null when there is none), so that a
// subject without it is rejected at once.
const char* program_required_literal(const MatchProgram* p, size_t* len);
// Can a match begin with one byte only?  The DFA then skips to that byte as
// fast as a search for the required literal would.
bool program_single_first_byte(const MatchProgram* p);

enum DfaAnswer { DFA_NO, DFA_YES, DFA_GAVE_UP };
// Does the expression match anywhere in [s, s + len)?  DFA_GAVE_UP when the
// state cache thrashed; the caller then asks the Pike VM.
DfaAnswer dfa_test(MatchProgram* p, const unsigned char* s, size_t len);

// Where the first match to complete ends (*end), for a text of many
// records; DFA_GAVE_UP when the cache thrashed.
DfaAnswer dfa_first_end(MatchProgram* p, const unsigned char* s, size_t len, size_t* end);
// For a text of whole records, each ended by sep (the text's last byte is
// one): the start of the first record that holds a match, in *start.  ^
// and $ refer to each record's ends, as when the records are matched one by
// one.
DfaAnswer dfa_first_record(MatchProgram* p, const unsigned char* s, size_t len, unsigned char sep, size_t* start);
// Is the expression one byte or class repeated (c+, [0-9]+)?  Then
// class_run_match finds its leftmost-longest match, the first run of its
// members, and false when there is none.
bool program_class_run(const MatchProgram* p);
bool class_run_match(const MatchProgram* p, const unsigned char* s, size_t len, size_t* start, size_t* mlen);
// Is b a member of the class run's class?
bool class_run_holds(const MatchProgram* p, unsigned char b);
// For records of a text, each ended by sep (records[i].end is its
// separator's position): whether each matches, into verdicts[i].  Where
// every match starts a record, the records are walked side by side.
struct RecordSpan;
DfaAnswer dfa_record_verdicts(MatchProgram* p, const unsigned char* s, const RecordSpan* records, size_t n,
                              unsigned char sep, bool* verdicts);
// Does the program hold a word assertion (\< \> \y \B)?
bool program_has_word(const MatchProgram* p);
// Does every match begin where ^ holds (at the start of a subject)?  (The
// empty match, which is everywhere, does not.)
bool program_starts_anchored(const MatchProgram* p);
// Does every match lie within one record ended by sep?  True when no
// matched byte can be sep, there are no anchors (they refer to a record's
// ends) and the empty string does not match.
bool program_within_records(MatchProgram* p, unsigned char sep);

// The leftmost-longest match by the DFAs: an unanchored scan finds where the
// first match to complete ends, and an anchored one the longest match from
// the first start that has one.  not_at_start: ^ cannot match at s;
// after_word: a word character comes before s (for the word assertions).
// DFA_GAVE_UP leaves in *start a position the leftmost match cannot precede.
// *open: an attempt starting at or before the match's start was still alive
// at the end of the text, so more text could change the answer (a longer
// match, or one that starts earlier); with DFA_GAVE_UP, of the attempts
// before *start.
DfaAnswer dfa_match(MatchProgram* p, const unsigned char* s, size_t len, bool not_at_start, bool after_word,
                    size_t* start, size_t* mlen, bool* open);

// dfa_match for an expression whose every match begins where ^ holds: one
// anchored walk from the start of the text.
DfaAnswer dfa_longest_from_start(MatchProgram* p, const unsigned char* s, size_t len, size_t* mlen, bool* open);

// The Pike VM.  pike_test: is there a match?  pike_match: the leftmost-longest
// match starting at or after `from`, its start in *start and its length in
// *mlen; false when none.
bool pike_test(MatchProgram* p, const unsigned char* s, size_t len);
bool pike_match(MatchProgram* p, const unsigned char* s, size_t len, bool not_at_start, bool after_word, size_t from,
                size_t* start, size_t* mlen);
// pike_match at the start of a subject that more text may follow, and in
// *open whether that text could change the answer (as dfa_match).
bool pike_match_open(MatchProgram* p, const unsigned char* s, size_t len, bool not_at_start, bool after_word,
                     size_t from, size_t* start, size_t* mlen, bool* open);

}  // namespace pelk
