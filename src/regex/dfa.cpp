// The lazy DFA (program.h, automaton.h).
//
// A state is a set of program nodes; its transitions are computed the first
// time the text needs them and kept in a table of rows, one per state, one
// entry per byte class.  The cache of states is bounded: when it is full it
// is emptied and the walk goes on from its current state; when emptying it
// keeps paying too little (the text needs more states than fit), the DFA
// gives up for good and its callers ask the Pike VM instead.
//
// A program has up to three DFAs, each with its kind (DfaKind): unanchored
// (a match may begin anywhere: the nodes that begin one are added at every
// step), anchored (the longest match from one start), and records (the
// unanchored DFA over records ended by one byte, which has a class of its
// own: reading it ends one record, where $ holds, and starts the next,
// where ^ holds).
//
// Every scan is a walk made of one step, dfa_step, over the walk's own
// policy (what it does at a match, a dead state, a record's end).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "regex/automaton.h"
#include "regex/bytefind.h"
#include "regex/machine.h"
#include "regex/plan.h"
#include "regex/program.h"
#include "regex/regex.h"

namespace pelk {

uint32_t regex_dfa_state_limit;

namespace {

// ---- the cache's bounds ---------------------------------------------------------
//
// The transition table holds about this many bytes, whatever the alphabet:
// big enough for the states of any ordinary expression, small enough that
// a table of every cached expression still fits in memory many times over.
constexpr size_t TABLE_BYTES = size_t(4) << 20;
// Within that, at least this many states (an alphabet of many classes still
// gets room for real work) and at most this many (a small alphabet would
// otherwise let the node-set pool, which grows with the states, outweigh
// the table).
constexpr uint32_t MIN_STATES = 256, MAX_STATES = 65536;
// The node sets of the cached states, together, take at most this many
// entries (64 MB): a program of many nodes, all alive at once (a long chain
// of single characters over a text of the same character), would otherwise
// fill gigabytes before the count of states is reached.
constexpr size_t MAX_POOL_ENTRIES = size_t(16) << 20;
// A flush pays when the cache then serves many bytes: fewer than this many
// bytes read per cached state since the last flush is a bad flush.  After
// this many bad flushes in a row the text needs more states than fit, and
// computing states costs more than the Pike VM's plain walk: the DFA gives
// up for good.
constexpr size_t BYTES_PER_STATE = 16;
constexpr int BAD_FLUSHES = 3;
// dfa_match's anchored scans from the candidate starts may each read up to
// the end of the text; past this many bytes (four passes over the text,
// and a little for short texts) the Pike VM, linear in one pass, takes over.
constexpr size_t candidate_budget(size_t len) { return 4 * len + 4096; }

uint64_t hash_set(const uint32_t* v, uint32_t n) {
    uint64_t h = 1469598103934665603ULL ^ n;
    for (uint32_t i = 0; i < n; ++i) {
        h ^= v[i];
        h *= 1099511628211ULL;
    }
    return h ^ (h >> 29);
}

void dfa_clear(Dfa& d) {
    ++d.flushes;
    d.n_states = 0;
    d.pool_used = 0;
    std::memset(d.table, 0, d.table_cap * sizeof *d.table);
}

// The state holding exactly the sorted set v[0 .. n); 0 when the cache is full.
uint32_t dfa_state(Dfa& d, const uint32_t* v, uint32_t n, uint8_t flags, bool hashed = true) {
    size_t mask = d.table_cap - 1;
    size_t slot = hash_set(v, n) & mask;
    if (hashed)
        for (; d.table[slot]; slot = (slot + 1) & mask) {
            uint32_t id = d.table[slot];
            if (d.set_len[id] == n && d.flags[id] == flags &&
                (n == 0 || std::memcmp(d.pool + d.set_off[id], v, n * sizeof *v) == 0))
                return id;
        }
    if (d.n_states >= d.limit || d.pool_used + n > MAX_POOL_ENTRIES) return 0;
    uint32_t id = ++d.n_states;
    if (id >= d.cap_states) {
        size_t old = d.cap_states;
        size_t cap = old ? 2 * old : 64;
        void* t = std::realloc(d.trans, cap * d.n_cls * sizeof *d.trans);
        if (!t) regex_scratch_exhausted();
        d.trans = static_cast<int32_t*>(t);
        d.cap_states = cap;
    }
    grow_scratch(d.flags, d.cap_flags, id + 1);
    grow_scratch(d.at_end, d.cap_at_end, id + 1);
    d.at_end[id] = AT_END_UNKNOWN;
    grow_scratch(d.set_off, d.cap_off, id + 1);
    grow_scratch(d.set_len, d.cap_len, id + 1);
    grow_scratch(d.pool, d.pool_cap, d.pool_used + n);
    std::memset(d.trans + size_t(id) * d.n_cls, 0, d.n_cls * sizeof *d.trans);
    if (n) std::memcpy(d.pool + d.pool_used, v, n * sizeof *v);
    d.set_off[id] = uint32_t(d.pool_used);
    d.set_len[id] = n;
    d.pool_used += n;
    d.flags[id] = flags;
    if (hashed) d.table[slot] = id;
    if (2 * size_t(d.n_states) > d.table_cap) {
        // Rehash into a table twice as large (the initial state stays out).
        std::free(d.table);
        d.table_cap *= 2;
        d.table = new_array<uint32_t>(d.table_cap);
        mask = d.table_cap - 1;
        for (uint32_t k = 1; k <= d.n_states; ++k) {
            if (k == d.init) continue;
            size_t j = hash_set(d.pool + d.set_off[k], d.set_len[k]) & mask;
            while (d.table[j]) j = (j + 1) & mask;
            d.table[j] = k;
        }
    }
    return id;
}

// Sorts the node set in p->tmp[0 .. n) and makes or finds its state, with
// F_ENDS added when a node of it waits for what follows.
uint32_t set_state(MatchProgram* p, Dfa& d, size_t n, uint8_t flags, bool hashed = true) {
    std::sort(p->tmp, p->tmp + n);
    for (size_t i = 0; i < n; ++i)
        if (p->nodes[p->tmp[i]].op == N_END || p->nodes[p->tmp[i]].op == N_WORD) flags |= F_ENDS;
    return dfa_state(d, p->tmp, uint32_t(n), flags, hashed);
}

// The initial state (position 0, where ^ holds) and the idle states
// (unanchored: only the injection; anchored: the start where ^ does not
// hold), after a non-word character and after a word character; false when
// they do not fit.
bool dfa_start(MatchProgram* p, Dfa& d) {
    const bool anchored = d.kind == DFA_ANCHORED;
    size_t n = 0;
    next_stamp(p);
    // The unanchored DFA adds the injection at every step by itself, but a
    // word assertion waiting at the start is decided where ^ holds.
    bool matched = closure(p, 0, look_at(true, false, false, -1), [&](uint32_t k) {
        if (anchored || !p->in_inject[k] || p->nodes[k].op == N_WORD) tmp_push(p, &n, k);
    });
    uint8_t flags = matched ? F_MATCH : 0;
    if (anchored && !n) flags |= F_DEAD;
    d.init = set_state(p, d, n, flags, false);
    if (!anchored) {
        flags = p->n_inject ? 0 : F_DEAD;
        d.idle = dfa_state(d, nullptr, 0, flags);
        d.idle_word = p->has_word ? dfa_state(d, nullptr, 0, uint8_t(flags | F_AFTER_WORD)) : d.idle;
    } else {
        n = 0;
        next_stamp(p);
        matched = closure(p, 0, Look{}, [&](uint32_t k) { tmp_push(p, &n, k); });
        flags = uint8_t((matched ? F_MATCH : 0) | (n ? 0 : F_DEAD));
        d.idle = set_state(p, d, n, flags);
        d.idle_word = d.idle;
        if (p->has_word) {
            // The same nodes (set_state sorted them in place).
            d.idle_word = set_state(p, d, n, uint8_t(flags | F_AFTER_WORD));
        }
    }
    return d.init && d.idle && d.idle_word;
}

// Steps the nodes[0 .. len) of a position (after a word character when
// before_word; where ^ holds when begin) over the byte b, into p->tmp (*n is 0), under a stamp of
// its own, which the caller goes on with for the new position.  Word
// assertions among them are decided first, now that the byte after them is
// known: the nodes they lead to read b too, and a match they lead to ends
// before b (*match_before).  True when a match ends after b.
template <class NodeAt>
bool step_nodes(MatchProgram* p, uint32_t len, NodeAt&& node_at, bool begin, bool before_word, unsigned char b,
                size_t* n, bool* match_before) {
    const bool after_word = p->has_word && is_word_byte(b);
    const Look next = look_at(false, false, after_word, -1);
    bool matched = false;
    auto step = [&](uint32_t k) {
        const Node& node = p->nodes[k];
        if (consumes(node) && accepts(node, b)) matched |= closure(p, node.x, next, [&](uint32_t j) { tmp_push(p, n, j); });
    };
    // The word assertions' nodes go to a list of their own, under a stamp
    // of their own (they are at the position before b).
    size_t n_before = 0;
    next_stamp(p);
    if (p->has_word) {
        const Look here = look_at(begin, false, before_word, after_word);
        for (uint32_t i = 0; i < len; ++i) {
            uint32_t k = node_at(i);
            if (p->nodes[k].op != N_WORD || !word_assertion_holds(p->nodes[k].byte, before_word, after_word)) continue;
            *match_before |= closure(p, p->nodes[k].x, here, [&](uint32_t j) {
                if (!consumes(p->nodes[j])) return;  // a $ before b never holds
                grow_scratch(p->tmp_before, p->tmp_before_cap, n_before + 1);
                p->tmp_before[n_before++] = j;
            });
        }
        next_stamp(p);  // the new position's
    }
    // The set may move when the pool grows: the caller's node_at reads it by index.
    for (uint32_t i = 0; i < len; ++i) step(node_at(i));
    for (size_t i = 0; i < n_before; ++i) step(p->tmp_before[i]);
    return matched;
}

// The injection stepped over each byte class, which every unanchored step
// adds: computed once per program, after a non-word character and (in a
// program with word assertions) after a word character.
void prepare_inject_steps(MatchProgram* p, const ByteClasses& bc) {
    if (p->inject_step[0]) return;
    for (int w = 0; w < (p->has_word ? 2 : 1); ++w) {
        InjectStep* steps = new_array<InjectStep>(bc.n);
        for (uint32_t c = 0; c < bc.n; ++c) {
            size_t n = 0;
            bool before = false;
            bool matched = step_nodes(p, p->n_inject, [&](uint32_t i) { return p->inject[i]; }, false, w == 1,
                                      bc.rep[c], &n, &before);
            steps[c].nodes = new_array<uint32_t>(n);
            if (n) std::memcpy(steps[c].nodes, p->tmp, n * sizeof *p->tmp);
            steps[c].len = uint32_t(n);
            steps[c].match = matched;
            steps[c].match_before = before;
        }
        p->inject_step[w] = steps;
    }
    if (!p->has_word) p->inject_step[1] = p->inject_step[0];
}

void dfa_prepare(MatchProgram* p, Dfa& d) {
    const ByteClasses& bc = program_byte_classes(p);
    prepare_inject_steps(p, bc);
    d.n_cls = bc.n;
    std::memcpy(d.cls_of, bc.of, sizeof d.cls_of);
    std::memcpy(d.rep, bc.rep, sizeof d.rep);
    if (d.kind == DFA_RECORDS) {
        // The separator gets a class of its own, after the others.  The
        // class it leaves keeps its representative: every member of a
        // class steps alike, the separator included.
        auto sep = static_cast<unsigned char>(p->rec_sep);
        p->rec_sep_cls = d.n_cls++;
        d.cls_of[sep] = uint8_t(p->rec_sep_cls);
        d.rep[p->rec_sep_cls] = sep;
    }
    uint32_t limit = regex_dfa_state_limit;
    if (!limit)
        limit = std::min<uint32_t>(MAX_STATES,
                                   std::max<uint32_t>(MIN_STATES, uint32_t(TABLE_BYTES / (sizeof *d.trans * d.n_cls))));
    d.limit = limit + 3;  // room for the initial and the idle states
    d.table_cap = 64;     // grows with the states
    d.table = new_array<uint32_t>(d.table_cap);
    d.ready = true;
    if (!dfa_start(p, d)) d.failed = true;
}

bool dfa_matches_at_end(MatchProgram* p, Dfa& d, uint32_t st);

// The state after state `from` reads a byte of class c; 0 when the cache is
// full.
uint32_t dfa_compute(MatchProgram* p, Dfa& d, uint32_t from, uint32_t c) {
    if (d.kind == DFA_RECORDS && c == p->rec_sep_cls) {
        // The end of a record: a match that ends there makes the state that
        // says so; otherwise the next record starts afresh.
        if (dfa_matches_at_end(p, d, from)) return dfa_state(d, nullptr, 0, F_MATCH);
        return d.init;
    }
    size_t n = 0;
    bool match_before = false;
    const unsigned char b = d.rep[c];
    const bool before_word = d.flags[from] & F_AFTER_WORD;
    bool matched = step_nodes(
        p, d.set_len[from], [&](uint32_t i) { return d.pool[d.set_off[from] + i]; }, from == d.init, before_word, b,
        &n, &match_before);
    uint8_t flags;
    if (d.kind == DFA_ANCHORED) {
        flags = uint8_t((matched ? F_MATCH : 0) | (n ? 0 : F_DEAD));
    } else {
        const InjectStep& in = p->inject_step[before_word][c];
        for (uint32_t i = 0; i < in.len; ++i) {
            uint32_t k = in.nodes[i];
            if (p->mark[k] != p->stamp) {
                p->mark[k] = p->stamp;
                tmp_push(p, &n, k);
            }
        }
        matched |= in.match;
        match_before |= in.match_before;
        flags = matched ? F_MATCH : 0;
        if (!n && !p->n_inject && !matched) flags = F_DEAD;
    }
    if (match_before) flags |= F_MATCH_BEFORE;
    if (p->has_word && is_word_byte(b)) flags |= F_AFTER_WORD;
    return set_state(p, d, n, flags);
}

// Empties the cache and puts back the initial, the idle and the given state;
// returns the new id of that state, or 0 when the cache is thrashing.
uint32_t dfa_flush(MatchProgram* p, Dfa& d, uint32_t keep) {
    if (d.bytes_since_flush < BYTES_PER_STATE * size_t(d.limit)) {
        if (++d.bad_flushes >= BAD_FLUSHES) {
            d.failed = true;
            return 0;
        }
    } else {
        d.bad_flushes = 0;
    }
    d.bytes_since_flush = 0;
    size_t n = d.set_len[keep];
    uint8_t flags = d.flags[keep];
    bool was_init = keep == d.init;
    // The set must survive dfa_clear and dfa_start.
    auto* saved = new_array<uint32_t>(n);
    if (n) std::memcpy(saved, d.pool + d.set_off[keep], n * sizeof *saved);
    dfa_clear(d);
    uint32_t id = 0;
    if (dfa_start(p, d)) id = was_init ? d.init : dfa_state(d, saved, uint32_t(n), flags);
    std::free(saved);
    if (!id) d.failed = true;
    return id;
}

bool dfa_ends_here(MatchProgram* p, Dfa& d, uint32_t st);

// Does a match end at the end of the text, given the state there?  The
// answer is kept with the state.
bool dfa_matches_at_end(MatchProgram* p, Dfa& d, uint32_t st) {
    if (d.at_end[st] == AT_END_UNKNOWN) d.at_end[st] = dfa_ends_here(p, d, st) ? AT_END_YES : AT_END_NO;
    return d.at_end[st] == AT_END_YES;
}

bool dfa_ends_here(MatchProgram* p, Dfa& d, uint32_t st) {
    const bool anchored = d.kind == DFA_ANCHORED;
    bool begin = st == d.init;
    // Only the initial state, built without this flag, has to be looked at.
    if (!begin && !(d.flags[st] & F_ENDS) && (anchored || !p->n_inject_ends)) return false;
    next_stamp(p);
    auto ignore = [](uint32_t) {};
    const bool before_word = d.flags[st] & F_AFTER_WORD;
    const Look end = look_at(begin, true, before_word, 0);
    // A node that waited for what follows: $ holds, and a word assertion
    // sees a non-word character after.
    auto ends_here = [&](uint32_t k) {
        const Node& n = p->nodes[k];
        if (n.op == N_WORD && !word_assertion_holds(n.byte, before_word, false)) return false;
        return (n.op == N_END || n.op == N_WORD) && closure(p, n.x, end, ignore);
    };
    for (uint32_t i = 0; i < d.set_len[st]; ++i)
        if (ends_here(d.pool[d.set_off[st] + i])) return true;
    if (!anchored)
        for (uint32_t i = 0; i < p->n_inject_ends; ++i)
            if (ends_here(p->inject_ends[i])) return true;
    return false;
}

// The transition of d from *st over byte class c, computed and entered in
// the table; 0 when the cache thrashed.  *st is renumbered when the cache is
// flushed.  pos: where the walk is; the bytes from *counted to it are added
// to those the cache has served before a flush weighs them.
uint32_t dfa_fill(MatchProgram* p, Dfa& d, uint32_t* st, uint32_t c, size_t pos, size_t* counted) {
    uint32_t to = dfa_compute(p, d, *st, c);
    if (!to) {
        d.bytes_since_flush += pos - *counted;
        *counted = pos;
        *st = dfa_flush(p, d, *st);
        if (!*st) return 0;
        to = dfa_compute(p, d, *st, c);
        if (!to) return 0;
    }
    // Ordinary targets are kept as their row's offset, which saves the walk
    // a multiplication per byte.  The end of a record in a records DFA is
    // kept as a number too, so that its walk sees where each record starts.
    bool slow = (d.flags[to] & (F_MATCH | F_MATCH_BEFORE | F_DEAD)) || (d.kind == DFA_RECORDS && c == p->rec_sep_cls);
    d.trans[size_t(*st) * d.n_cls + c] = slow ? -int32_t(to) : int32_t(to * d.n_cls);
    return to;
}

// ---- the step ---------------------------------------------------------------------
//
// A walk keeps the row of its state (the state's number times the classes)
// and its position.  The fast step is one table load: an ordinary target is
// the next row.  A target that matches, is dead, or is a record's end, and
// one not computed yet, takes the slow step, which computes what is missing
// and hands the state reached to the walk's policy, `reached(to,
// computed)`: computed says the table may have moved or been flushed (so a
// policy that keeps state numbers must look again).  The policy answers
// STEP_ON to go on (it may have moved the walk), STEP_STOP when the walk has
// its answer.

enum StepResult { STEP_ON, STEP_STOP, STEP_GAVE_UP };

// The first half of a step: the table entry for the byte at pos, read from
// row; pos moves past the byte.
[[gnu::always_inline]] inline int32_t dfa_load(const Dfa& d, const int32_t* trans, const unsigned char* s, size_t& pos,
                                               size_t row) {
    return trans[row + d.cls_of[s[pos++]]];
}

// The second half: goes to the target the entry v names.  Walks of several
// lanes load every lane's entry first, so that the loads wait side by side.
template <class Reached>
[[gnu::always_inline]] inline StepResult dfa_go(MatchProgram* p, Dfa& d, const int32_t*& trans,
                                                const unsigned char* s, int32_t v, size_t pos, size_t& row,
                                                size_t& counted, Reached&& reached) {
    if (__builtin_expect(v > 0, 1)) {
        row = size_t(v);
        return STEP_ON;
    }
    uint32_t to;
    bool computed = v == 0;
    if (!computed) {
        to = uint32_t(-v);
    } else {
        uint32_t st = uint32_t(row / d.n_cls);
        to = dfa_fill(p, d, &st, d.cls_of[s[pos - 1]], pos - 1, &counted);
        if (!to) return STEP_GAVE_UP;
        trans = d.trans;
    }
    row = size_t(to) * d.n_cls;
    return reached(to, computed);
}

// One step of a walk of one lane.
template <class Reached>
[[gnu::always_inline]] inline StepResult dfa_step(MatchProgram* p, Dfa& d, const int32_t*& trans,
                                                  const unsigned char* s, size_t& pos, size_t& row, size_t& counted,
                                                  Reached&& reached) {
    int32_t v = dfa_load(d, trans, s, pos, row);
    return dfa_go(p, d, trans, s, v, pos, row, counted, reached);
}

// ---- the walks ----------------------------------------------------------------------

// The idle state after the byte before pos (after_word: the byte before
// the text when pos is 0).
inline uint32_t idle_after(const Dfa& d, const unsigned char* s, size_t pos, bool after_word) {
    return (pos ? is_word_byte(s[pos - 1]) : after_word) ? d.idle_word : d.idle;
}

// The unanchored walk: where the first match to be completed ends (*end),
// and the last position before it where no thread was alive but those that
// start there (*quiet), so that every match starts at or after *quiet.
// after_word: the text follows a word character (when not_at_start).  WORDS:
// the program has word assertions, so there are two idle states.
template <bool WORDS>
DfaAnswer dfa_earliest_walk(MatchProgram* p, Dfa& d, const unsigned char* s, size_t len, bool not_at_start,
                            bool after_word, size_t* end, size_t* quiet) {
    uint32_t st = not_at_start ? idle_after(d, s, 0, after_word) : d.init;
    if (d.flags[st] & F_MATCH) return DFA_YES;
    if (d.flags[st] & F_DEAD) return DFA_NO;
    size_t pos = 0;
    size_t counted = 0;  // bytes already added to bytes_since_flush
    const int32_t* trans = d.trans;
    size_t row = size_t(st) * d.n_cls;
    const size_t idle_row = size_t(d.idle) * d.n_cls;
    const size_t idle_word_row = size_t(d.idle_word) * d.n_cls;
    const bool skip_idle = p->first_finder.kind != ByteFinder::NONE;
    auto reached = [&](uint32_t to, bool) {
        return d.flags[to] & (F_MATCH | F_MATCH_BEFORE | F_DEAD) ? STEP_STOP : STEP_ON;
    };
    while (pos < len) {
        if (row == idle_row || (WORDS && row == idle_word_row)) {
            if (skip_idle) {
                // Only a match's first byte can leave the idle state.
                size_t q = size_t(find_byte(p->first_finder, s + pos, s + len) - s);
                if (WORDS && q != pos) row = size_t(idle_after(d, s, q, false)) * d.n_cls;
                pos = q;
                if (pos == len) break;
            }
            *quiet = pos;
        }
        StepResult r = dfa_step(p, d, trans, s, pos, row, counted, reached);
        if (r == STEP_ON) continue;
        if (r == STEP_GAVE_UP) return DFA_GAVE_UP;
        d.bytes_since_flush += pos - counted;
        uint8_t f = d.flags[row / d.n_cls];
        if (!(f & (F_MATCH | F_MATCH_BEFORE))) return DFA_NO;
        // A match that a word assertion let end just before the last byte
        // completed first.
        *end = f & F_MATCH_BEFORE ? pos - 1 : pos;
        return DFA_YES;
    }
    st = uint32_t(row / d.n_cls);
    d.bytes_since_flush += len - counted;
    if (st == d.idle || st == d.idle_word) *quiet = len;
    *end = len;
    return dfa_matches_at_end(p, d, st) ? DFA_YES : DFA_NO;
}

DfaAnswer dfa_earliest(MatchProgram* p, const unsigned char* s, size_t len, bool not_at_start, bool after_word,
                       size_t* end, size_t* quiet) {
    *end = *quiet = 0;
    if (p->nullable) return DFA_YES;  // the empty match is everywhere
    Dfa& d = p->dfa;
    if (!d.ready) dfa_prepare(p, d);
    if (d.failed) return DFA_GAVE_UP;
    return p->has_word ? dfa_earliest_walk<true>(p, d, s, len, not_at_start, after_word, end, quiet)
                       : dfa_earliest_walk<false>(p, d, s, len, not_at_start, after_word, end, quiet);
}

// The anchored walk from `from`: the end of the longest match starting
// there (*end), or DFA_NO.  begin: ^ holds at `from`.  *scanned counts the
// bytes read.  *alive: the walk reached the end of the text with threads
// still alive (waiting for a byte, or for $), so that more text could give
// a longer match, or a match where there is none.  after_word: the text
// follows a word character.
DfaAnswer dfa_longest(MatchProgram* p, const unsigned char* s, size_t len, size_t from, bool begin, bool after_word,
                      size_t* end, size_t* scanned, bool* alive) {
    Dfa& d = p->adfa;
    if (!d.ready) dfa_prepare(p, d);
    if (d.failed) return DFA_GAVE_UP;
    uint32_t st = begin ? d.init : idle_after(d, s, from, after_word);
    size_t best = d.flags[st] & F_MATCH ? from : NO_POS;
    size_t pos = from;
    size_t counted = from;
    const int32_t* trans = d.trans;
    size_t row = size_t(st) * d.n_cls;
    bool dead = d.flags[st] & F_DEAD;
    auto reached = [&](uint32_t to, bool) {
        if (d.flags[to] & F_MATCH)
            best = pos;
        else if (d.flags[to] & F_MATCH_BEFORE)
            best = pos - 1;
        dead = d.flags[to] & F_DEAD;
        return dead ? STEP_STOP : STEP_ON;
    };
    if (!dead)
        while (pos < len) {
            StepResult r = dfa_step(p, d, trans, s, pos, row, counted, reached);
            if (r == STEP_ON) continue;
            if (r == STEP_GAVE_UP) return DFA_GAVE_UP;
            break;
        }
    st = uint32_t(row / d.n_cls);
    d.bytes_since_flush += pos - counted;
    *scanned += pos - from + 1;
    *alive = pos == len && !(d.flags[st] & F_DEAD);
    if (*alive && dfa_matches_at_end(p, d, st)) best = len;
    if (best == NO_POS) return DFA_NO;
    *end = best;
    return DFA_YES;
}

// Makes rdfa for records ended by sep (again, when RS changed to another byte).
void rdfa_prepare(MatchProgram* p, unsigned char sep) {
    Dfa& d = p->rdfa;
    if (d.ready) {
        dfa_free(d);
        d = Dfa{};
        d.kind = DFA_RECORDS;
    }
    p->rec_sep = sep;
    dfa_prepare(p, d);
    // While idle, the separator may be skipped over only when it changes
    // nothing: no ^ to hold at the next record's start, no $ that an idle
    // state could meet at this record's end, and no word assertion that
    // would take the separator for the character before a record.
    p->rec_finder_skips_sep = !p->has_begin && !p->n_inject_ends && !p->has_word;
    if (p->rec_finder_skips_sep) {
        p->rec_finder = p->first_finder;
    } else {
        bool member[256];
        std::memcpy(member, p->first, sizeof member);
        member[sep] = true;
        p->rec_finder = make_byte_finder(member);
    }
}

// The row of rdfa's idle state `idle` when it skips ahead, else one no
// state has.
size_t skip_idle_row(const MatchProgram* p, const Dfa& d, uint32_t idle) {
    return p->rec_finder.kind != ByteFinder::NONE ? size_t(idle) * d.n_cls : SIZE_MAX;
}

}  // namespace

void dfa_free(Dfa& d) {
    std::free(d.trans);
    std::free(d.flags);
    std::free(d.at_end);
    std::free(d.set_off);
    std::free(d.set_len);
    std::free(d.pool);
    std::free(d.table);
}

size_t dfa_bytes(const Dfa& d) {
    return d.cap_states * d.n_cls * sizeof *d.trans + d.cap_flags + d.cap_at_end +
           (d.cap_off + d.cap_len) * sizeof(uint32_t) + (d.pool_cap + d.table_cap) * sizeof(uint32_t);
}

DfaAnswer dfa_test(MatchProgram* p, const unsigned char* s, size_t len) {
    size_t end, quiet;
    return dfa_earliest(p, s, len, false, false, &end, &quiet);
}

DfaAnswer dfa_first_end(MatchProgram* p, const unsigned char* s, size_t len, size_t* end) {
    size_t quiet;
    return dfa_earliest(p, s, len, false, false, end, &quiet);
}

namespace {

template <bool WORDS>
DfaAnswer dfa_first_record_walk(MatchProgram* p, Dfa& d, const unsigned char* s, size_t len, unsigned char sep,
                                size_t* start) {
    size_t pos = 0;
    size_t counted = 0;  // bytes already added to bytes_since_flush
    const int32_t* trans = d.trans;
    size_t row = size_t(d.init) * d.n_cls;
    size_t idle_row = skip_idle_row(p, d, d.idle);
    size_t idle_word_row = skip_idle_row(p, d, d.idle_word);
    const uint32_t sep_cls = p->rec_sep_cls;
    // The start of the record being read, while the walk has seen every
    // separator it passed.
    size_t rec_start = 0;
    bool rec_start_known = true;
    auto reached = [&](uint32_t to, bool computed) {
        // A new state may have moved the table, a flush renumbered the states.
        if (computed) {
            idle_row = skip_idle_row(p, d, d.idle);
            idle_word_row = skip_idle_row(p, d, d.idle_word);
        }
        if (d.flags[to] & (F_MATCH | F_MATCH_BEFORE)) {
            // The match ends in the record that holds byte pos - 1, or at
            // the end of the one that the separator there ends.
            if (rec_start_known) {
                *start = rec_start;
            } else {
                const void* before = memrchr(s, sep, pos - 1);
                *start = before ? size_t(static_cast<const unsigned char*>(before) - s) + 1 : 0;
            }
            return STEP_STOP;
        }
        if (d.flags[to] & F_DEAD) {
            // Nothing can match before this record ends.
            const void* q = std::memchr(s + pos, sep, len - pos);
            pos = q ? size_t(static_cast<const unsigned char*>(q) - s) + 1 : len;
            row = size_t(d.init) * d.n_cls;
            rec_start = pos;
            rec_start_known = true;
        } else if (d.cls_of[s[pos - 1]] == sep_cls) {
            rec_start = pos;
            rec_start_known = true;
        }
        return STEP_ON;
    };
    while (pos < len) {
        if (row == idle_row || (WORDS && row == idle_word_row)) {
            // The finder stops at separators in a program with word
            // assertions: the bytes skipped are inside one record.
            size_t q = size_t(find_byte(p->rec_finder, s + pos, s + len) - s);
            if (WORDS && q != pos) row = size_t(idle_after(d, s, q, false)) * d.n_cls;
            pos = q;
            if (pos == len) break;
            if (p->rec_finder_skips_sep) rec_start_known = false;
        }
        StepResult r = dfa_step(p, d, trans, s, pos, row, counted, reached);
        if (r == STEP_ON) continue;
        if (r == STEP_GAVE_UP) return DFA_GAVE_UP;
        d.bytes_since_flush += pos - counted;
        return DFA_YES;
    }
    d.bytes_since_flush += len - counted;
    return DFA_NO;
}

}  // namespace

DfaAnswer dfa_first_record(MatchProgram* p, const unsigned char* s, size_t len, unsigned char sep, size_t* start) {
    *start = 0;
    if (p->nullable) return DFA_YES;  // every record matches, an empty one too
    Dfa& d = p->rdfa;
    if (!d.ready || p->rec_sep != sep) rdfa_prepare(p, sep);
    if (d.failed) return DFA_GAVE_UP;
    if (d.flags[d.init] & F_MATCH) return DFA_YES;  // a match at every record's start (^)
    return p->has_word ? dfa_first_record_walk<true>(p, d, s, len, sep, start)
                       : dfa_first_record_walk<false>(p, d, s, len, sep, start);
}

DfaAnswer dfa_record_verdicts(MatchProgram* p, const unsigned char* s, const RecordSpan* records, size_t n,
                              unsigned char sep, bool* verdicts) {
    if (!p->n_inject && !p->nullable) {
        Dfa& d = p->rdfa;
        if (!d.ready || p->rec_sep != sep) rdfa_prepare(p, sep);
        if (d.failed) return DFA_GAVE_UP;
        if (!(d.flags[d.init] & F_MATCH)) {
            // Lanes: records walked side by side, each on its own, so that
            // the table loads of one walk wait alongside those of the
            // others.  The lanes' places are small arrays indexed only by
            // constants once unrolled, which the compiler keeps in
            // registers; three lanes measured best.
            const size_t init_row = size_t(d.init) * d.n_cls;
            const uint32_t flushes = d.flushes;
            const int32_t* trans = d.trans;
            size_t next = 0;
            // A flush voids the lanes' state numbers: the walk gives up then.
            // The records before a lane's position have all been read by
            // one lane or another, which is what the flush weighs.
            size_t counted = 0;
            // Starts a lane on the next record; false when none is left.
            auto take = [&](size_t& pos, size_t& end, size_t& row, size_t& rec) {
                if (next == n) return false;
                rec = next;
                pos = records[next].start;
                end = records[next].end;
                row = init_row;
                ++next;
                return true;
            };
            constexpr int LANES = 3;
            size_t pos[LANES] = {}, end[LANES] = {}, row[LANES] = {}, rec[LANES] = {};
            bool live[LANES];
            // A lane's step that left the fast path: the lane goes on, or
            // has its verdict and takes the next record.  A record's end is
            // always such a step (rdfa keeps it by number), and so is every
            // match and every dead end.
            auto lane_go = [&](int l, int32_t v) __attribute__((always_inline)) {
                return dfa_go(p, d, trans, s, v, pos[l], row[l], counted, [&](uint32_t to, bool computed) {
                    if (computed && d.flushes != flushes) return STEP_GAVE_UP;
                    bool matched = d.flags[to] & (F_MATCH | F_MATCH_BEFORE);
                    if (matched || (d.flags[to] & F_DEAD) || pos[l] > end[l]) {
                        verdicts[rec[l]] = matched;
                        return take(pos[l], end[l], row[l], rec[l]) ? STEP_ON : STEP_STOP;
                    }
                    return STEP_ON;
                });
            };
#pragma GCC unroll 4
            for (int l = 0; l < LANES; ++l) live[l] = take(pos[l], end[l], row[l], rec[l]);
            for (;;) {
                bool all = true;
#pragma GCC unroll 4
                for (int l = 0; l < LANES; ++l) all = all && live[l];
                if (!all) break;
                int32_t v[LANES];
#pragma GCC unroll 4
                for (int l = 0; l < LANES; ++l) v[l] = dfa_load(d, trans, s, pos[l], row[l]);
#pragma GCC unroll 4
                for (int l = 0; l < LANES; ++l) {
                    StepResult r = lane_go(l, v[l]);
                    if (r != STEP_ON) {
                        if (r == STEP_GAVE_UP) return DFA_GAVE_UP;
                        live[l] = false;
                    }
                }
            }
            // The lanes still walking finish one by one.
            for (int l = 0; l < LANES; ++l) {
                while (live[l]) {
                    StepResult r = lane_go(l, dfa_load(d, trans, s, pos[l], row[l]));
                    if (r == STEP_GAVE_UP) return DFA_GAVE_UP;
                    live[l] = r == STEP_ON;
                }
            }
            // At most the records' bytes were read, which is what a flush
            // that comes later weighs.
            if (n) d.bytes_since_flush += records[n - 1].end + 1 - records[0].start;
            return DFA_YES;
        }
    }
    // Every record matches, or no lanes: one record at a time.
    for (size_t i = 0; i < n; ++i) {
        size_t at;
        DfaAnswer a = dfa_first_record(p, s + records[i].start, records[i].end + 1 - records[i].start, sep, &at);
        if (a == DFA_GAVE_UP) return a;
        verdicts[i] = a == DFA_YES;
    }
    return DFA_YES;
}

DfaAnswer dfa_match(MatchProgram* p, const unsigned char* s, size_t len, bool not_at_start, bool after_word,
                    size_t* start, size_t* mlen, bool* open) {
    size_t end, quiet;
    *start = 0;
    *open = false;
    DfaAnswer a = dfa_earliest(p, s, len, not_at_start, after_word, &end, &quiet);
    if (a != DFA_YES) return a;
    // The leftmost match starts in [quiet, end]: the first position from
    // which the anchored walk finds a match is its start.
    size_t budget = candidate_budget(len), scanned = 0;
    for (size_t q = quiet; q <= end; ++q) {
        bool begin = q == 0 && !not_at_start;
        if (!begin && !p->nullable && q < len && !p->first[s[q]]) {
            // No match begins with this byte: on to the next that can begin one.
            if (q == end) break;
            if (p->first_finder.kind != ByteFinder::NONE)
                q = size_t(find_byte(p->first_finder, s + q + 1, s + end) - s) - 1;
            continue;
        }
        if (scanned > budget) {
            *start = q;
            return DFA_GAVE_UP;
        }
        size_t e;
        bool alive = false;
        a = dfa_longest(p, s, len, q, begin, after_word, &e, &scanned, &alive);
        if (a == DFA_GAVE_UP) {
            *start = q;
            return a;
        }
        // Every start before the quiet position died there, and a start
        // skipped for its first byte dies at once: the anchored walks are
        // all that can still be alive at the end.
        *open |= alive;
        if (a == DFA_YES) {
            *start = q;
            *mlen = e - q;
            return a;
        }
    }
    *start = quiet;
    return DFA_GAVE_UP;  // not reached: the match that ends at `end` starts in the range
}

DfaAnswer dfa_longest_from_start(MatchProgram* p, const unsigned char* s, size_t len, size_t* mlen, bool* open) {
    size_t e = 0, scanned = 0;
    *open = false;
    DfaAnswer a = dfa_longest(p, s, len, 0, true, false, &e, &scanned, open);
    if (a == DFA_YES) *mlen = e;
    return a;
}

}  // namespace pelk
