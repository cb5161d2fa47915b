// The byte-at-a-time program of a machine, shared by the engines that run it
// (program.cpp builds it, dfa.cpp and pike.cpp run it).  Nothing outside
// those three files includes this header: the rest of the engine sees the
// program through automaton.h.
//
// Program nodes consume one byte (N_BYTE, N_CLASS, N_ANY) or none (splits,
// jumps, the two anchors and the final N_MATCH).  A literal of n characters
// becomes n byte nodes; .* becomes a split looping over an any-byte node; an
// operand anchored at the end is followed by an N_END node.  Every node's
// default successor is the next node, so only splits and jumps carry targets.
//
// AWK needs no captures, only where the leftmost-longest match starts and
// ends.  Two threads in the same node at the same position have the same
// future, so the one with the earlier start is all that matters: the Pike VM
// keeps its threads ordered by start and lets the first claim each node; the
// DFA, which only answers yes or no, keeps plain sets of nodes.
//
// A new kind of node (an assertion, say) is added to the enum below, built
// in build_nodes, followed in closure() (an assertion decides there whether
// the walk goes on), consumed in accepts() when it reads a byte, and
// weighed by build_byte_classes when its bytes must stay apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "regex/automaton.h"
#include "regex/bytefind.h"
#include "regex/machine.h"

namespace pelk {

constexpr size_t NO_POS = SIZE_MAX;

// N_WORD: a word assertion (byte: which, WORD_* of machine.h), decided by
// the characters on either side of the position.
enum : uint8_t { N_BYTE, N_CLASS, N_ANY, N_SPLIT, N_JUMP, N_BEGIN, N_END, N_MATCH, N_WORD };

struct Node {
    uint8_t op;
    uint8_t byte;            // N_BYTE; N_WORD: which assertion
    uint32_t x;              // successor (N_SPLIT: one of the two)
    uint32_t y;              // N_SPLIT: the other successor
    const ClassVector* cls;  // N_CLASS
};

inline bool consumes(const Node& n) { return n.op <= N_ANY; }
inline bool accepts(const Node& n, unsigned char c) {
    return n.op == N_ANY || (n.op == N_BYTE ? n.byte == c : class_member(n.cls, c));
}

// A zeroed array of n (at least one) T; a failed allocation ends the run.
template <class T>
T* new_array(size_t n) {
    void* p = std::calloc(n ? n : 1, sizeof(T));
    if (!p) regex_scratch_exhausted();
    return static_cast<T*>(p);
}

struct Thread {
    uint32_t node;
    size_t start;
};

// The bytes split into classes that every consuming node treats alike: the
// DFAs' alphabet.
struct ByteClasses {
    uint32_t n;        // 0 until computed
    uint8_t of[256];   // the class of each byte
    uint8_t rep[256];  // one byte of each class
};

// The three DFAs a program may have, each for one kind of walk.
enum DfaKind : uint8_t {
    DFA_UNANCHORED,  // a match may begin anywhere: the injection is added at every step
    DFA_ANCHORED,    // matches begin only where the scan begins (the longest match from a start)
    DFA_RECORDS,     // unanchored over records ended by one byte, which ends one and starts the next
};

// A lazy DFA: states are sets of program nodes, made as the text needs them
// and kept in a bounded cache (dfa.cpp).
struct Dfa {
    DfaKind kind;
    uint32_t n_cls;
    uint8_t cls_of[256];
    uint8_t rep[256];  // one byte of each class
    uint32_t limit;    // most states held at once
    // States 1 .. n_states (0 means "not yet computed" in a transition).
    uint32_t n_states;
    size_t cap_states;
    // Row per state.  An ordinary target is kept as its row's offset (state
    // times n_cls); a target that matches or is dead (and in a records DFA
    // the step over the separator) as -(state); 0: not yet computed.
    int32_t* trans;
    uint8_t* flags;
    uint32_t* set_off;
    uint32_t* set_len;
    size_t cap_off, cap_len, cap_flags, cap_at_end;
    // Whether a match ends at the end of the text in each state, once asked
    // (dfa_matches_at_end): AT_END_* below.
    uint8_t* at_end;
    uint32_t* pool;  // the node sets of all states
    size_t pool_used, pool_cap;
    uint32_t* table;  // open hash of state ids, 0 free
    size_t table_cap;
    // idle_word: idle after a word character (the same state as idle in a
    // program without word assertions).
    uint32_t init, idle, idle_word;
    size_t bytes_since_flush;
    int bad_flushes;
    bool failed;  // thrashed: the Pike VM answers from now on
    bool ready;
    uint32_t flushes;  // times the cache was emptied: state numbers held before are void
};

enum : uint8_t { AT_END_UNKNOWN, AT_END_NO, AT_END_YES };

// F_ENDS: the set holds an N_END or N_WORD node, waiting for what follows,
// so a match may end at the end of the text.  F_MATCH_BEFORE: a word
// assertion that waited for the byte that led here let a match end just
// before that byte (F_MATCH: after it).  F_AFTER_WORD: that byte is a word
// character (set only in programs with word assertions, whose states the
// side a word assertion sees).  Transitions into F_MATCH, F_MATCH_BEFORE or
// F_DEAD states take the slow path.
enum : uint8_t { F_MATCH = 1, F_DEAD = 2, F_ENDS = 4, F_MATCH_BEFORE = 8, F_AFTER_WORD = 16 };

// The injection stepped over one byte class, from a position after a word
// character or not: the nodes it leads to, and whether a match ends after
// the byte or (through a word assertion of the injection) before it.
struct InjectStep {
    uint32_t* nodes;
    uint32_t len;
    bool match;
    bool match_before;
};

struct MatchProgram {
    Node* nodes;
    uint32_t n_nodes;
    // Closure work areas: a node is visited in the current closure when
    // mark[node] == stamp.
    uint32_t* mark;
    uint32_t stamp;
    uint32_t* stack;
    // What a match can begin with, at a position after the start: the
    // nodes reached from node 0 without consuming (the injection), the bytes
    // they accept, and whether they reach N_MATCH (an empty match).
    uint32_t* inject;
    uint32_t n_inject;
    uint32_t* inject_ends;  // its N_END and N_WORD nodes, which wait for what follows
    uint32_t n_inject_ends;
    bool* in_inject;
    // The empty string matches everywhere (whatever the characters around).
    bool nullable;
    // The empty string matches somewhere: where word assertions hold.  Then
    // a match may begin with any byte, and first[] says so.
    bool maybe_empty;
    bool has_end;    // some node is an N_END ($)
    bool has_begin;  // some node is an N_BEGIN (^)
    bool has_word;   // some node is an N_WORD
    // Set by a closure at the end of the text that met a word assertion
    // (the Pike VM's open-ended match: what follows could change it).
    bool word_at_end;
    bool first[256];
    int first_single;  // the only first byte, or -1
    ByteFinder first_finder;
    // For program_within_records: the separator last asked about, and the answer.
    int records_sep;
    bool records_ok;
    // The literal every match contains, or none.
    char* required;
    size_t required_len;
    // The program is one byte or class repeated (c+, [0-9]+): a match is a
    // run of its members, found without an automaton.
    bool class_run;
    ByteClasses classes;  // made when the first DFA is
    uint32_t* tmp;        // a node set being built
    size_t tmp_cap;
    uint32_t* tmp_before;  // the nodes a step's word assertions lead to, before its byte
    size_t tmp_before_cap;
    // Pike VM thread lists.
    Thread* list_a;
    Thread* list_b;
    // DFA: the injection stepped over each byte class, after a non-word
    // character [0] and after a word character [1] (the same rows in a
    // program without word assertions).
    InjectStep* inject_step[2];
    Dfa dfa;   // DFA_UNANCHORED
    Dfa adfa;  // DFA_ANCHORED
    Dfa rdfa;  // DFA_RECORDS
    int rec_sep;           // the byte rdfa was made for, -1 before
    uint32_t rec_sep_cls;  // its class
    // rdfa's idle state skips to the next byte that can begin a match, or
    // to the separator when a record start or end can matter while idle.
    ByteFinder rec_finder;
    bool rec_finder_skips_sep;  // rec_finder may pass over a separator
};

// A position as a closure sees it: whether ^ holds there (begin) and $
// (end), and whether the characters before and after it are word
// characters.  after < 0: the character after is not known yet, which
// leaves word assertions waiting (they are handed to emit, as N_END is
// where $ does not hold).  any_word: every word assertion holds (what a
// match may begin with, whatever the characters around).
struct Look {
    bool begin = false;
    bool end = false;
    bool before = false;
    int8_t after = -1;
    bool any_word = false;
    bool mid_char = false;  // inside a character of character mode: no word assertion holds
};

inline Look look_at(bool begin, bool end, bool before, int after) { return {begin, end, before, int8_t(after), false}; }

// Visits the nodes reached from `from` without consuming, at the position
// `at`.  Consuming nodes, N_END nodes when $ does not hold, and N_WORD
// nodes whose after side is not known are handed to emit.  Nodes already
// visited under the current stamp are skipped.  True when N_MATCH is
// reached.
template <class Emit>
bool closure(MatchProgram* p, uint32_t from, Look at, Emit&& emit) {
    bool matched = false;
    uint32_t* stack = p->stack;
    size_t sp = 0;
    stack[sp++] = from;
    while (sp) {
        uint32_t k = stack[--sp];
        if (p->mark[k] == p->stamp) continue;
        p->mark[k] = p->stamp;
        const Node& n = p->nodes[k];
        switch (n.op) {
        case N_SPLIT:
            stack[sp++] = n.y;
            stack[sp++] = n.x;
            break;
        case N_JUMP: stack[sp++] = n.x; break;
        case N_BEGIN:
            if (at.begin) stack[sp++] = n.x;
            break;
        case N_END:
            if (at.end)
                stack[sp++] = n.x;
            else
                emit(k);
            break;
        case N_MATCH: matched = true; break;
        case N_WORD:
            if (at.any_word) {
                stack[sp++] = n.x;
            } else if (at.after < 0) {
                emit(k);
            } else {
                if (at.end) p->word_at_end = true;
                if (!at.mid_char && word_assertion_holds(n.byte, at.before, at.after > 0)) stack[sp++] = n.x;
            }
            break;
        default: emit(k);
        }
    }
    return matched;
}

// Starts a new closure: every mark is stale.
inline void next_stamp(MatchProgram* p) {
    if (++p->stamp == 0) {
        std::memset(p->mark, 0, p->n_nodes * sizeof *p->mark);
        p->stamp = 1;
    }
}

// Appends k to the node set being built in p->tmp.
inline void tmp_push(MatchProgram* p, size_t* n, uint32_t k) {
    grow_scratch(p->tmp, p->tmp_cap, *n + 1);
    p->tmp[(*n)++] = k;
}

// The byte classes of the program, computed on first use (program.cpp).
const ByteClasses& program_byte_classes(MatchProgram* p);

// What a DFA holds (dfa.cpp): released, and its bytes.
void dfa_free(Dfa& d);
size_t dfa_bytes(const Dfa& d);

}  // namespace pelk
