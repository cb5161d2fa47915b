// The plan of a regular expression: which engine answers it and what leads
// that engine, decided once, the first time the expression is matched, from
// the facts of its machine and its program (match.cpp, make_plan).  Every
// entry point of regex.h is a switch on the same plan, so that a fact true
// of the expression (it is one literal, a set of words, a class run; every
// match holds a literal; every match begins where ^ holds) serves all of
// them.
//
// Adding an engine: a value of RegexEngine, the rule that chooses it in
// make_plan, and its case in each entry point of match.cpp (regex_test,
// regex_match, regex_match_open_end, regex_first_record; the record batch
// goes through regex_first_record); then a row in the unit tests' table of
// plan choices, which checks each engine against the reference matcher.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelk {

struct MatchProgram;
struct LiteralSet;

enum RegexEngine : uint8_t {
    ENGINE_LITERAL,    // the expression is one literal: a substring search
    ENGINE_WORDS,      // a finite set of words: the trie scan (literals.h)
    ENGINE_CLASS_RUN,  // one byte or class repeated (c+, [0-9]+): the first run of its members
    ENGINE_DFA,        // the lazy DFA, and the Pike VM where its cache thrashes
    ENGINE_PIKE,       // the Pike VM alone (the tests choose it)
};

// What runs ahead of the DFA on a subject that may well hold no match.
enum RegexLead : uint8_t {
    LEAD_NONE,
    // The required literal (the longest literal on every path through the
    // expression): one substring search rejects a subject without it.
    LEAD_REQUIRED,
    // Every match begins with one byte: the DFA's idle state skips to it by
    // itself, as fast as a search would.
    LEAD_FIRST_BYTE,
};

// How the record scan (regex_first_record) finds the first record that
// matches, in a text of whole records ended by one byte.
enum RecordLead : uint8_t {
    RECORDS_BY_ENGINE,  // the engine's own scan over the records
    // A search for the needle, then a test of each record that holds it:
    // every match holds the needle, and no needle holds the separator.
    RECORDS_BY_NEEDLE,
    // Every match begins a record (^): records are walked side by side
    // through the records DFA, several at once (regex_matching_records).
    RECORDS_BY_LANES,
    RECORDS_ONE_BY_ONE,  // no quick scan: the caller tests each record
};

struct RegexPlan {
    bool made;
    RegexEngine engine;
    RegexLead lead;
    RecordLead records;
    // Every match begins where ^ holds (at the start of the subject): the
    // leftmost-longest match is one anchored walk from the start, and there
    // is none in a subject that does not begin the target.
    bool anchored_start;
    // The open-ended match (a record separator being read) leads with the
    // required literal only when the DFA cannot skip to a match's one first
    // byte itself: a separator is expected in every record, so the search
    // seldom rejects anything and would only read the text twice.
    bool open_end_lead;
    // The literal every match holds (the expression itself for
    // ENGINE_LITERAL), or null.
    const char* needle;
    size_t needle_len;
    bool needle_folded;  // in lower case, to be found in either case (IGNORECASE)
    MatchProgram* program;  // null for ENGINE_LITERAL
    LiteralSet* words;      // ENGINE_WORDS
};

// ---- test knobs ----------------------------------------------------------------
// The switches the tests turn to reach every engine; pelk never changes them.

// Which engines make_plan may choose.  Read when a plan is made, so a
// machine compiled after the knob is set keeps the choice.
enum RegexMatcherChoice : int {
    MATCHER_AUTO,  // the plan as pelk makes it
    MATCHER_DFA,   // the lazy DFA for every expression, with no lead (the Pike VM where it thrashes)
    MATCHER_PIKE,  // the Pike VM for every expression
};
extern RegexMatcherChoice regex_matcher;
// How often a DFA gave up on a subject and the Pike VM answered instead.
extern uint64_t regex_dfa_fallbacks;
// The bounds on the DFA's states (regex_dfa_state_limit, automaton.h) and on
// the word set's rows (literal_set_row_limit, literals.h) are the other two.

}  // namespace pelk
