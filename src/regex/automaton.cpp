// The program computed from a machine, its lazy DFA and its Pike VM.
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
#include "regex/automaton.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "regex/bytefind.h"
#include "regex/machine.h"
#include "regex/regex.h"

namespace pelk {

RegexMatcherChoice regex_matcher = MATCHER_AUTO;
uint32_t regex_dfa_state_limit;
uint64_t regex_dfa_fallbacks;

void regex_scratch_exhausted() {
    std::fputs("out of memory for RE run time stack\n", stderr);
    std::exit(100);
}

namespace {

constexpr size_t NONE = SIZE_MAX;

enum : uint8_t { N_BYTE, N_CLASS, N_ANY, N_SPLIT, N_JUMP, N_BEGIN, N_END, N_MATCH };

struct Node {
    uint8_t op;
    uint8_t byte;  // N_BYTE
    uint32_t x;    // successor (N_SPLIT: one of the two)
    uint32_t y;    // N_SPLIT: the other successor
    const ClassVector* cls;  // N_CLASS
};

inline bool consumes(const Node& n) { return n.op <= N_ANY; }
inline bool accepts(const Node& n, unsigned char c) {
    return n.op == N_ANY || (n.op == N_BYTE ? n.byte == c : class_member(n.cls, c));
}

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

struct Dfa {
    uint32_t n_cls;
    uint8_t cls_of[256];
    uint8_t rep[256];  // one byte of each class
    uint32_t limit;    // most states held at once
    // States 1 .. n_states (0 means "not yet computed" in a transition).
    uint32_t n_states;
    size_t cap_states;
    int32_t* trans;  // row per state; negative: -(target) when the target matches or is dead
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
    uint32_t init, idle;
    size_t bytes_since_flush;
    int bad_flushes;
    bool failed;  // thrashed: the Pike VM answers from now on
    bool ready;
    // Anchored: matches start only where the scan starts (no injection);
    // idle is then the start state where ^ does not hold.
    bool anchored;
    uint32_t flushes;  // times the cache was emptied: state numbers held before are void
};

enum : uint8_t { AT_END_UNKNOWN, AT_END_NO, AT_END_YES };

// F_ENDS: the set holds an N_END node, so a match may end at the end of the
// text.  Transitions into F_MATCH or F_DEAD states take the slow path.
enum : uint8_t { F_MATCH = 1, F_DEAD = 2, F_ENDS = 4 };

}  // namespace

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
    uint32_t* inject_ends;  // its N_END nodes
    uint32_t n_inject_ends;
    bool* in_inject;
    bool nullable;
    bool has_end;  // some node is an N_END ($)
    bool first[256];
    int first_single;  // the only first byte, or -1
    ByteFinder first_finder;
    // For program_within_records: the separator last asked about, and the answer.
    int records_sep;
    bool records_ok;
    // The literal every match contains, or none.
    char* required;
    size_t required_len;
    // Pike VM thread lists.
    Thread* list_a;
    Thread* list_b;
    // DFA: the injection stepped over each byte class.
    uint32_t** inject_step;
    uint32_t* inject_step_len;
    bool* inject_step_match;
    uint32_t* tmp;
    size_t tmp_cap;
    Dfa dfa;   // unanchored: a match may begin anywhere
    Dfa adfa;  // anchored, for the longest match from a given start
    // Records ended by one byte (dfa_first_record): an unanchored DFA whose
    // classes keep that byte apart; reading it ends one record (where $
    // holds) and starts the next (where ^ holds).
    Dfa rdfa;
    int rec_sep;           // the byte rdfa was made for, -1 before
    uint32_t rec_sep_cls;  // its class
    // rdfa's idle state skips to the next byte that can begin a match, or
    // to the separator when a record start or end can matter while idle.
    ByteFinder rec_finder;
    bool rec_finder_skips_sep;  // rec_finder may pass over a separator
    bool has_begin;  // the program holds a ^
    // The program is one byte or class repeated (c+, [0-9]+): a match is a
    // run of its members, found without an automaton.
    bool class_run;
};

namespace {

// ---- building the program ---------------------------------------------------

uint32_t nodes_for(const RegexState& st) {
    bool at_end = st.kind >= AT_END;
    switch (at_end ? st.kind - AT_END : st.kind) {
    case S_LITERAL: return st.len + at_end;
    case S_CLASS:
    case S_ANY:
    case S_LINE_START: return 1 + at_end;
    case S_SKIP_ANY: return 2;
    case S_LINE_END:
    case S_JUMP:
    case S_BRANCH_NEXT:
    case S_BRANCH_JUMP:
    case S_ACCEPT: return 1;
    default: re_panic("unexpected case in REmatch");
    }
}

void build_nodes(MatchProgram* p, const RegexMachine* re) {
    uint32_t n = re->n_states;
    auto* first = new_array<uint32_t>(n + 1);
    for (uint32_t i = 0; i < n; ++i) first[i + 1] = first[i] + nodes_for(re->states[i]);
    p->n_nodes = first[n];
    p->nodes = new_array<Node>(p->n_nodes);
    for (uint32_t i = 0; i < n; ++i) {
        const RegexState& st = re->states[i];
        Node* out = p->nodes + first[i];
        uint32_t k = first[i];
        auto put = [&](uint8_t op) -> Node& {
            Node& node = *out++;
            node.op = op;
            node.x = k + 1;
            ++k;
            return node;
        };
        bool at_end = st.kind >= AT_END;
        switch (at_end ? st.kind - AT_END : st.kind) {
        case S_LITERAL:
            for (uint32_t j = 0; j < st.len; ++j) put(N_BYTE).byte = static_cast<unsigned char>(st.text[j]);
            break;
        case S_CLASS: put(N_CLASS).cls = st.cls; break;
        case S_ANY: put(N_ANY); break;
        case S_LINE_START: put(N_BEGIN); break;
        case S_LINE_END:
            put(N_END);
            p->has_end = true;
            break;
        case S_SKIP_ANY: {
            uint32_t split = k;
            put(N_SPLIT).y = split + 2;
            put(N_ANY).x = split;
            break;
        }
        case S_JUMP: put(N_JUMP).x = first[i + st.offset]; break;
        case S_BRANCH_NEXT: {
            Node& s = put(N_SPLIT);
            s.x = first[i + 1];
            s.y = first[i + st.offset];
            break;
        }
        case S_BRANCH_JUMP: {
            Node& s = put(N_SPLIT);
            s.x = first[i + st.offset];
            s.y = first[i + 1];
            break;
        }
        case S_ACCEPT: put(N_MATCH); break;
        }
        if (at_end) {
            put(N_END);
            p->has_end = true;
        }
    }
    std::free(first);
}

// Visits the nodes reached from `from` without consuming, at a position
// where ^ holds when `begin` and $ holds when `end`.  Consuming nodes, and
// N_END nodes when $ does not hold, are handed to emit.  Nodes already
// visited under the current stamp are skipped; with skip_inject, so are the
// injection's nodes (and what lies behind them, which the injection holds
// too).  True when N_MATCH is reached.
template <class Emit>
bool closure(MatchProgram* p, uint32_t from, bool begin, bool end, bool skip_inject, Emit&& emit) {
    bool matched = false;
    uint32_t* stack = p->stack;
    size_t sp = 0;
    stack[sp++] = from;
    while (sp) {
        uint32_t k = stack[--sp];
        if (p->mark[k] == p->stamp || (skip_inject && p->in_inject[k])) continue;
        p->mark[k] = p->stamp;
        const Node& n = p->nodes[k];
        switch (n.op) {
        case N_SPLIT:
            stack[sp++] = n.y;
            stack[sp++] = n.x;
            break;
        case N_JUMP: stack[sp++] = n.x; break;
        case N_BEGIN:
            if (begin) stack[sp++] = n.x;
            break;
        case N_END:
            if (end)
                stack[sp++] = n.x;
            else
                emit(k);
            break;
        case N_MATCH: matched = true; break;
        default: emit(k);
        }
    }
    return matched;
}

void next_stamp(MatchProgram* p) {
    if (++p->stamp == 0) {
        std::memset(p->mark, 0, p->n_nodes * sizeof *p->mark);
        p->stamp = 1;
    }
}

// ---- the literal every match contains ---------------------------------------

// A state lies on every path from the first state to the accept exactly
// when no jump or branch leads from before it to after it: the layout keeps
// every construct contiguous, and moving forward past a state without such
// an edge means stepping onto it.  One pass over the forward edges finds
// them all; the longest literal among them is the one to look for.
void find_required_literal(MatchProgram* p, const RegexMachine* re) {
    uint32_t n = re->n_states;
    auto* covered = new_array<int32_t>(n + 1);  // difference array of spanned states
    for (uint32_t i = 0; i < n; ++i) {
        const RegexState& st = re->states[i];
        if (st.kind != S_JUMP && st.kind != S_BRANCH_NEXT && st.kind != S_BRANCH_JUMP) continue;
        uint32_t to = i + st.offset;
        if (st.offset > 1) {
            ++covered[i + 1];
            --covered[to];
        }
    }
    int32_t depth = 0;
    const RegexState* best = nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        depth += covered[i];
        const RegexState& st = re->states[i];
        if (depth == 0 && (st.kind == S_LITERAL || st.kind == S_LITERAL + AT_END) && st.len &&
            (!best || st.len > best->len))
            best = &st;
    }
    std::free(covered);
    if (!best) return;
    p->required = static_cast<char*>(std::malloc(best->len));
    if (!p->required) regex_scratch_exhausted();
    std::memcpy(p->required, best->text, best->len);
    p->required_len = best->len;
}

// ---- byte classes -------------------------------------------------------------

// Splits the bytes into classes that every consuming node treats alike.
void build_byte_classes(MatchProgram* p) {
    Dfa& d = p->dfa;
    std::memset(d.cls_of, 0, sizeof d.cls_of);
    uint32_t n_cls = 1;
    bool byte_seen[256] = {};
    const ClassVector* last_cls = nullptr;
    auto refine = [&](auto&& member) {
        int16_t remap[256];
        std::fill(remap, remap + 256, int16_t(-1));
        // Members move to a new class of their own per old class; then the
        // classes are renumbered by first occurrence to stay below 256.
        for (int b = 0; b < 256; ++b)
            if (member(b)) {
                uint8_t old = d.cls_of[b];
                if (remap[old] < 0) remap[old] = int16_t(n_cls++);
                d.cls_of[b] = uint8_t(remap[old] & 0xff);
                // Ids above 255 wrap; they are renumbered at once below.
                d.rep[b] = uint8_t(remap[old] >> 8);
            } else {
                d.rep[b] = 0;
            }
        int16_t renum[512];
        std::fill(renum, renum + 512, int16_t(-1));
        uint32_t next = 0;
        for (int b = 0; b < 256; ++b) {
            int id = d.cls_of[b] | (d.rep[b] << 8);
            if (renum[id] < 0) renum[id] = int16_t(next++);
            d.cls_of[b] = uint8_t(renum[id]);
        }
        n_cls = next;
    };
    for (uint32_t k = 0; k < p->n_nodes; ++k) {
        const Node& n = p->nodes[k];
        if (n.op == N_BYTE && !byte_seen[n.byte]) {
            byte_seen[n.byte] = true;
            refine([&](int b) { return b == n.byte; });
        } else if (n.op == N_CLASS && n.cls != last_cls) {
            last_cls = n.cls;
            refine([&](int b) { return class_member(n.cls, static_cast<unsigned char>(b)); });
        }
    }
    d.n_cls = n_cls;
    bool have[256] = {};
    for (int b = 0; b < 256; ++b)
        if (!have[d.cls_of[b]]) {
            have[d.cls_of[b]] = true;
            d.rep[d.cls_of[b]] = uint8_t(b);
        }
}

// ---- the DFA ------------------------------------------------------------------------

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
    if (d.n_states >= d.limit) return 0;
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

void tmp_push(MatchProgram* p, size_t* n, uint32_t k) {
    grow_scratch(p->tmp, p->tmp_cap, *n + 1);
    p->tmp[(*n)++] = k;
}

// The initial state (position 0, where ^ holds) and the idle state
// (unanchored: only the injection; anchored: the start where ^ does not
// hold); false when they do not fit.
bool dfa_start(MatchProgram* p, Dfa& d) {
    size_t n = 0;
    next_stamp(p);
    bool matched = closure(p, 0, true, false, false, [&](uint32_t k) {
        if (d.anchored || !p->in_inject[k]) tmp_push(p, &n, k);
    });
    std::sort(p->tmp, p->tmp + n);
    uint8_t flags = matched ? F_MATCH : 0;
    if (d.anchored && !n) flags |= F_DEAD;
    d.init = dfa_state(d, p->tmp, uint32_t(n), flags, false);
    if (!d.anchored) {
        d.idle = dfa_state(d, nullptr, 0, p->n_inject ? 0 : F_DEAD);
    } else {
        n = 0;
        next_stamp(p);
        matched = closure(p, 0, false, false, false, [&](uint32_t k) { tmp_push(p, &n, k); });
        std::sort(p->tmp, p->tmp + n);
        uint8_t idle_flags = uint8_t((matched ? F_MATCH : 0) | (n ? 0 : F_DEAD));
        for (size_t i = 0; i < n; ++i)
            if (p->nodes[p->tmp[i]].op == N_END) idle_flags |= F_ENDS;
        d.idle = dfa_state(d, p->tmp, uint32_t(n), idle_flags);
    }
    return d.init && d.idle;
}

void dfa_prepare(MatchProgram* p, Dfa& d) {
    if (!p->dfa.n_cls) {
        build_byte_classes(p);
        Dfa& u = p->dfa;
        p->inject_step = new_array<uint32_t*>(u.n_cls);
        p->inject_step_len = new_array<uint32_t>(u.n_cls);
        p->inject_step_match = new_array<bool>(u.n_cls);
        for (uint32_t c = 0; c < u.n_cls; ++c) {
            next_stamp(p);
            size_t n = 0;
            bool matched = false;
            for (uint32_t i = 0; i < p->n_inject; ++i) {
                const Node& node = p->nodes[p->inject[i]];
                if (consumes(node) && accepts(node, u.rep[c]))
                    matched |= closure(p, node.x, false, false, false, [&](uint32_t k) { tmp_push(p, &n, k); });
            }
            p->inject_step[c] = new_array<uint32_t>(n);
            if (n) std::memcpy(p->inject_step[c], p->tmp, n * sizeof *p->tmp);
            p->inject_step_len[c] = uint32_t(n);
            p->inject_step_match[c] = matched;
        }
    }
    if (&d != &p->dfa) {
        d.n_cls = p->dfa.n_cls;
        std::memcpy(d.cls_of, p->dfa.cls_of, sizeof d.cls_of);
        std::memcpy(d.rep, p->dfa.rep, sizeof d.rep);
        d.anchored = &d == &p->adfa;
    }
    if (&d == &p->rdfa) {
        // The separator gets a class of its own, after the others.  The
        // class it leaves keeps its representative: every member of a
        // class steps alike, the separator included.
        auto sep = static_cast<unsigned char>(p->rec_sep);
        p->rec_sep_cls = d.n_cls++;
        d.cls_of[sep] = uint8_t(p->rec_sep_cls);
        d.rep[p->rec_sep_cls] = sep;
    }
    // The cache holds about 4 MB of transitions, whatever the alphabet.
    uint32_t limit = regex_dfa_state_limit;
    if (!limit) limit = std::min<uint32_t>(65536, std::max<uint32_t>(256, (4u << 20) / (4 * d.n_cls)));
    d.limit = limit + 2;  // room for the initial and the idle state
    d.table_cap = 64;  // grows with the states
    d.table = new_array<uint32_t>(d.table_cap);
    d.ready = true;
    if (!dfa_start(p, d)) d.failed = true;
}

bool dfa_matches_at_end(MatchProgram* p, Dfa& d, uint32_t st);

// The state after state `from` reads a byte of class c; 0 when the cache is
// full.
uint32_t dfa_step(MatchProgram* p, Dfa& d, uint32_t from, uint32_t c) {
    if (&d == &p->rdfa && c == p->rec_sep_cls) {
        // The end of a record: a match that ends there makes the state that
        // says so; otherwise the next record starts afresh.
        if (dfa_matches_at_end(p, d, from)) return dfa_state(d, nullptr, 0, F_MATCH);
        return d.init;
    }
    next_stamp(p);
    size_t n = 0;
    bool matched = false;
    unsigned char b = d.rep[c];
    // The set may move when the pool grows: walk it by index.
    uint32_t len = d.set_len[from];
    for (uint32_t i = 0; i < len; ++i) {
        const Node& node = p->nodes[d.pool[d.set_off[from] + i]];
        if (consumes(node) && accepts(node, b))
            matched |= closure(p, node.x, false, false, false, [&](uint32_t k) { tmp_push(p, &n, k); });
    }
    uint8_t flags;
    if (d.anchored) {
        flags = uint8_t((matched ? F_MATCH : 0) | (n ? 0 : F_DEAD));
    } else {
        for (uint32_t i = 0; i < p->inject_step_len[c]; ++i) {
            uint32_t k = p->inject_step[c][i];
            if (p->mark[k] != p->stamp) {
                p->mark[k] = p->stamp;
                tmp_push(p, &n, k);
            }
        }
        matched |= p->inject_step_match[c];
        flags = matched ? F_MATCH : 0;
        if (!n && !p->n_inject && !matched) flags = F_DEAD;
    }
    std::sort(p->tmp, p->tmp + n);
    for (size_t i = 0; i < n; ++i)
        if (p->nodes[p->tmp[i]].op == N_END) flags |= F_ENDS;
    return dfa_state(d, p->tmp, uint32_t(n), flags);
}

// Empties the cache and puts back the initial, the idle and the given state;
// returns the new id of that state, or 0 when the cache is thrashing.
uint32_t dfa_flush(MatchProgram* p, Dfa& d, uint32_t keep) {
    if (d.bytes_since_flush < 16 * size_t(d.limit)) {
        if (++d.bad_flushes >= 3) {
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
    bool begin = st == d.init;
    // Only the initial state, built without this flag, has to be looked at.
    if (!begin && !(d.flags[st] & F_ENDS) && (d.anchored || !p->n_inject_ends)) return false;
    next_stamp(p);
    auto ignore = [](uint32_t) {};
    auto ends_here = [&](uint32_t k) {
        return p->nodes[k].op == N_END && closure(p, p->nodes[k].x, begin, true, false, ignore);
    };
    for (uint32_t i = 0; i < d.set_len[st]; ++i)
        if (ends_here(d.pool[d.set_off[st] + i])) return true;
    if (!d.anchored)
        for (uint32_t i = 0; i < p->n_inject_ends; ++i)
            if (ends_here(p->inject_ends[i])) return true;
    return false;
}

}  // namespace

// ---- the program -----------------------------------------------------------------

MatchProgram* build_match_program(const RegexMachine* re) {
    auto* p = new_array<MatchProgram>(1);
    p->records_sep = -1;
    p->rec_sep = -1;
    build_nodes(p, re);
    p->mark = new_array<uint32_t>(p->n_nodes);
    p->stamp = 1;
    p->stack = new_array<uint32_t>(2 * size_t(p->n_nodes) + 2);
    p->in_inject = new_array<bool>(p->n_nodes);
    p->inject = new_array<uint32_t>(p->n_nodes);
    p->list_a = new_array<Thread>(p->n_nodes);
    p->list_b = new_array<Thread>(p->n_nodes);
    // The injection: what a match beginning after the start can do first.
    next_stamp(p);
    p->nullable = closure(p, 0, false, false, false, [&](uint32_t k) { p->inject[p->n_inject++] = k; });
    // Every node the closure passed is part of it (consuming or not).
    for (uint32_t k = 0; k < p->n_nodes; ++k) p->in_inject[k] = p->mark[k] == p->stamp;
    p->inject_ends = new_array<uint32_t>(p->n_inject);
    for (uint32_t i = 0; i < p->n_inject; ++i)
        if (p->nodes[p->inject[i]].op == N_END) p->inject_ends[p->n_inject_ends++] = p->inject[i];
    int n_first = 0;
    for (uint32_t i = 0; i < p->n_inject; ++i) {
        const Node& n = p->nodes[p->inject[i]];
        if (!consumes(n)) continue;
        auto add_first = [&](int b) {
            if (p->first[b]) return;
            p->first[b] = true;
            p->first_single = b;
            ++n_first;
        };
        if (n.op == N_BYTE)
            add_first(n.byte);
        else
            for (int b = 0; b < 256; ++b)
                if (accepts(n, static_cast<unsigned char>(b))) add_first(b);
    }
    if (n_first != 1) p->first_single = -1;
    for (uint32_t k = 0; k < p->n_nodes; ++k)
        if (p->nodes[k].op == N_BEGIN) p->has_begin = true;
    const Node* nd = p->nodes;
    p->class_run = p->n_nodes == 3 && (nd[0].op == N_BYTE || nd[0].op == N_CLASS) && nd[1].op == N_SPLIT &&
                   nd[1].x == 0 && nd[1].y == 2 && nd[2].op == N_MATCH;
    p->first_finder = make_byte_finder(p->first);
    find_required_literal(p, re);
    const_cast<RegexMachine*>(re)->program = p;
    return p;
}

void match_program_free(MatchProgram* p) {
    if (!p) return;
    Dfa& d = p->dfa;
    if (p->inject_step)
        for (uint32_t c = 0; c < d.n_cls; ++c) std::free(p->inject_step[c]);
    std::free(p->inject_step);
    std::free(p->inject_step_len);
    std::free(p->inject_step_match);
    for (Dfa* a : {&p->dfa, &p->adfa, &p->rdfa}) {
        std::free(a->trans);
        std::free(a->flags);
        std::free(a->at_end);
        std::free(a->set_off);
        std::free(a->set_len);
        std::free(a->pool);
        std::free(a->table);
    }
    std::free(p->tmp);
    std::free(p->nodes);
    std::free(p->mark);
    std::free(p->stack);
    std::free(p->in_inject);
    std::free(p->inject);
    std::free(p->inject_ends);
    std::free(p->list_a);
    std::free(p->list_b);
    std::free(p->required);
    std::free(p);
}

size_t match_program_bytes(const MatchProgram* p) {
    if (!p) return 0;
    size_t n = p->n_nodes;
    size_t bytes = sizeof *p + n * (sizeof(Node) + 2 * sizeof(uint32_t) + sizeof(bool) + 2 * sizeof(Thread)) +
                   (2 * n + 2) * sizeof(uint32_t) + p->n_inject * sizeof(uint32_t) + p->required_len +
                   p->tmp_cap * sizeof *p->tmp;
    if (p->inject_step)
        for (uint32_t c = 0; c < p->dfa.n_cls; ++c)
            bytes += sizeof(uint32_t*) + sizeof(uint32_t) + sizeof(bool) + p->inject_step_len[c] * sizeof(uint32_t);
    for (const Dfa* a : {&p->dfa, &p->adfa, &p->rdfa})
        bytes += a->cap_states * a->n_cls * sizeof *a->trans + a->cap_flags + a->cap_at_end +
                 (a->cap_off + a->cap_len) * sizeof(uint32_t) +
                 (a->pool_cap + a->table_cap) * sizeof(uint32_t);
    return bytes;
}

const char* program_required_literal(const MatchProgram* p, size_t* len) {
    *len = p->required_len;
    return p->required;
}

bool program_single_first_byte(const MatchProgram* p) { return p->first_single >= 0 && !p->nullable; }

namespace {

// A transition of d from st over byte class c, computed when not yet known;
// 0 when the cache thrashed.  *st is renumbered when the cache is flushed.
inline uint32_t dfa_next(MatchProgram* p, Dfa& d, uint32_t* st, uint32_t c, size_t pos, size_t* counted) {
    int32_t v = d.trans[size_t(*st) * d.n_cls + c];
    if (v > 0) return uint32_t(v) / d.n_cls;
    if (v < 0) return uint32_t(-v);
    uint32_t to = dfa_step(p, d, *st, c);
    if (!to) {
        d.bytes_since_flush += pos - *counted;
        *counted = pos;
        *st = dfa_flush(p, d, *st);
        if (!*st) return 0;
        to = dfa_step(p, d, *st, c);
        if (!to) return 0;
    }
    // Ordinary targets are kept as their row's offset, which saves the scan
    // a multiplication per byte.  The end of a record in rdfa is kept as a
    // number too, so that its scan sees where each record starts.
    bool slow = (d.flags[to] & (F_MATCH | F_DEAD)) || (&d == &p->rdfa && c == p->rec_sep_cls);
    d.trans[size_t(*st) * d.n_cls + c] = slow ? -int32_t(to) : int32_t(to * d.n_cls);
    return to;
}

// The unanchored scan: where the first match to be completed ends (*end),
// and the last position before it where no thread was alive but those that
// start there (*quiet), so that every match starts at or after *quiet.
DfaAnswer dfa_earliest(MatchProgram* p, const unsigned char* s, size_t len, bool not_at_start, size_t* end,
                       size_t* quiet) {
    *end = *quiet = 0;
    if (p->nullable) return DFA_YES;  // the empty match is everywhere
    Dfa& d = p->dfa;
    if (!d.ready) dfa_prepare(p, d);
    if (d.failed) return DFA_GAVE_UP;
    uint32_t st = not_at_start ? d.idle : d.init;
    if (d.flags[st] & F_MATCH) return DFA_YES;
    if (d.flags[st] & F_DEAD) return DFA_NO;
    size_t pos = 0;
    size_t counted = 0;  // bytes already added to bytes_since_flush
    const int32_t* trans = d.trans;
    const uint32_t n_cls = d.n_cls;
    size_t row = size_t(st) * n_cls;
    const size_t idle_row = size_t(d.idle) * n_cls;
    const bool skip_idle = p->first_finder.kind != ByteFinder::NONE;
    while (pos < len) {
        if (row == idle_row) {
            if (skip_idle) {
                // Only a match's first byte can leave the idle state.
                pos = size_t(find_byte(p->first_finder, s + pos, s + len) - s);
                if (pos == len) break;
            }
            *quiet = pos;
        }
        uint32_t c = d.cls_of[s[pos]];
        int32_t v = trans[row + c];
        ++pos;
        if (v > 0) {
            row = size_t(v);
            continue;
        }
        if (v < 0) {
            st = uint32_t(-v);  // a known target that matches or is dead
        } else {
            st = uint32_t(row / n_cls);
            st = dfa_next(p, d, &st, c, pos - 1, &counted);
            if (!st) return DFA_GAVE_UP;
            trans = d.trans;
        }
        row = size_t(st) * n_cls;
        if (d.flags[st] & F_MATCH) {
            *end = pos;
            d.bytes_since_flush += pos - counted;
            return DFA_YES;
        }
        if (d.flags[st] & F_DEAD) return DFA_NO;
    }
    st = uint32_t(row / n_cls);
    d.bytes_since_flush += len - counted;
    if (st == d.idle) *quiet = len;
    *end = len;
    return dfa_matches_at_end(p, d, st) ? DFA_YES : DFA_NO;
}

// The anchored scan from `from`: the end of the longest match starting
// there (*end), or DFA_NO.  begin: ^ holds at `from`.  *scanned counts the
// bytes read.  *alive: the scan reached the end of the text with threads
// still alive (waiting for a byte, or for $), so that more text could give
// a longer match, or a match where there is none.
DfaAnswer dfa_longest(MatchProgram* p, const unsigned char* s, size_t len, size_t from, bool begin, size_t* end,
                      size_t* scanned, bool* alive) {
    Dfa& d = p->adfa;
    if (!d.ready) dfa_prepare(p, d);
    if (d.failed) return DFA_GAVE_UP;
    uint32_t st = begin ? d.init : d.idle;
    size_t best = d.flags[st] & F_MATCH ? from : NONE;
    size_t pos = from;
    size_t counted = from;
    // As in dfa_earliest, the walk keeps the row of the state: only a
    // target that matches, is dead or is not yet known needs its number.
    const uint32_t n_cls = d.n_cls;
    const int32_t* trans = d.trans;
    size_t row = size_t(st) * n_cls;
    bool dead = d.flags[st] & F_DEAD;
    while (pos < len && !dead) {
        uint32_t c = d.cls_of[s[pos]];
        int32_t v = trans[row + c];
        ++pos;
        if (v > 0) {
            row = size_t(v);
            continue;
        }
        if (v < 0) {
            st = uint32_t(-v);
        } else {
            st = uint32_t(row / n_cls);
            st = dfa_next(p, d, &st, c, pos - 1, &counted);
            if (!st) return DFA_GAVE_UP;
            trans = d.trans;
        }
        row = size_t(st) * n_cls;
        if (d.flags[st] & F_MATCH) best = pos;
        dead = d.flags[st] & F_DEAD;
    }
    st = uint32_t(row / n_cls);
    d.bytes_since_flush += pos - counted;
    *scanned += pos - from + 1;
    *alive = pos == len && !(d.flags[st] & F_DEAD);
    if (*alive && dfa_matches_at_end(p, d, st)) best = len;
    if (best == NONE) return DFA_NO;
    *end = best;
    return DFA_YES;
}

}  // namespace

DfaAnswer dfa_test(MatchProgram* p, const unsigned char* s, size_t len) {
    size_t end, quiet;
    return dfa_earliest(p, s, len, false, &end, &quiet);
}

DfaAnswer dfa_first_end(MatchProgram* p, const unsigned char* s, size_t len, size_t* end) {
    size_t quiet;
    return dfa_earliest(p, s, len, false, end, &quiet);
}

bool program_starts_anchored(const MatchProgram* p) { return p->n_inject == 0; }

bool program_class_run(const MatchProgram* p) { return p->class_run; }

namespace {

// The first position in [s, end) whose byte is a member of the class run's
// class (MEMBER) or is not: sixteen bytes at a time where the finder can.
// Runs and the gaps between them are short, so there is no set-up to pay.
template <bool MEMBER>
const unsigned char* class_scan(const MatchProgram* p, const unsigned char* s, const unsigned char* end) {
#if defined(__SSE2__)
    if (p->first_finder.kind != ByteFinder::NONE)
        for (; end - s >= 16; s += 16)
            if (unsigned m = (MEMBER ? byte_mask16(p->first_finder, s) : ~byte_mask16(p->first_finder, s)) & 0xffffu)
                return s + __builtin_ctz(m);
#endif
    while (s < end && p->first[*s] != MEMBER) ++s;
    return s;
}

}  // namespace

bool class_run_match(const MatchProgram* p, const unsigned char* s, size_t len, size_t* start, size_t* mlen) {
    const unsigned char* end = s + len;
    const unsigned char* at = class_scan<true>(p, s, end);
    if (at == end) return false;
    const unsigned char* e = class_scan<false>(p, at + 1, end);
    *start = size_t(at - s);
    *mlen = size_t(e - at);
    return true;
}

bool program_within_records(MatchProgram* p, unsigned char sep) {
    if (p->records_sep != int(sep)) {
        p->records_sep = sep;
        bool ok = !p->nullable;
        for (uint32_t k = 0; ok && k < p->n_nodes; ++k) {
            const Node& n = p->nodes[k];
            ok = n.op != N_BEGIN && n.op != N_END && !(consumes(n) && accepts(n, sep));
        }
        p->records_ok = ok;
    }
    return p->records_ok;
}

namespace {

// Makes rdfa for records ended by sep (again, when RS changed to another byte).
void rdfa_prepare(MatchProgram* p, unsigned char sep) {
    Dfa& d = p->rdfa;
    if (d.ready) {
        std::free(d.trans);
        std::free(d.flags);
        std::free(d.at_end);
        std::free(d.set_off);
        std::free(d.set_len);
        std::free(d.pool);
        std::free(d.table);
        d = Dfa{};
    }
    p->rec_sep = sep;
    dfa_prepare(p, d);
    // While idle, the separator may be skipped over only when it changes
    // nothing: no ^ to hold at the next record's start, and no $ that an
    // idle state could meet at this record's end.
    p->rec_finder_skips_sep = !p->has_begin && !p->n_inject_ends;
    if (p->rec_finder_skips_sep) {
        p->rec_finder = p->first_finder;
    } else {
        bool member[256];
        std::memcpy(member, p->first, sizeof member);
        member[sep] = true;
        p->rec_finder = make_byte_finder(member);
    }
}

// The row of rdfa's idle state when it skips ahead, else one no state has.
size_t skip_idle_row(const MatchProgram* p, const Dfa& d) {
    return p->rec_finder.kind != ByteFinder::NONE ? size_t(d.idle) * d.n_cls : SIZE_MAX;
}

}  // namespace

DfaAnswer dfa_first_record(MatchProgram* p, const unsigned char* s, size_t len, unsigned char sep, size_t* start) {
    *start = 0;
    if (p->nullable) return DFA_YES;  // every record matches, an empty one too
    Dfa& d = p->rdfa;
    if (!d.ready || p->rec_sep != sep) rdfa_prepare(p, sep);
    if (d.failed) return DFA_GAVE_UP;
    if (d.flags[d.init] & F_MATCH) return DFA_YES;  // a match at every record's start (^)
    size_t pos = 0;
    size_t counted = 0;  // bytes already added to bytes_since_flush
    const uint32_t n_cls = d.n_cls;
    const int32_t* trans = d.trans;
    size_t row = size_t(d.init) * n_cls;
    size_t idle_row = skip_idle_row(p, d);
    const uint32_t sep_cls = p->rec_sep_cls;
    // The start of the record being read, while the scan has seen every
    // separator it passed.
    size_t rec_start = 0;
    bool rec_start_known = true;
    while (pos < len) {
        if (row == idle_row) {
            pos = size_t(find_byte(p->rec_finder, s + pos, s + len) - s);
            if (pos == len) break;
            if (p->rec_finder_skips_sep) rec_start_known = false;
        }
        uint32_t c = d.cls_of[s[pos]];
        int32_t v = trans[row + c];
        ++pos;
        if (v > 0) {
            row = size_t(v);
            continue;
        }
        uint32_t to;
        if (v < 0) {
            to = uint32_t(-v);  // a known target that matches or is dead
        } else {
            uint32_t st = uint32_t(row / n_cls);
            to = dfa_next(p, d, &st, c, pos - 1, &counted);
            if (!to) return DFA_GAVE_UP;
            // A new state may have moved the table, a flush renumbered the states.
            trans = d.trans;
            idle_row = skip_idle_row(p, d);
        }
        row = size_t(to) * n_cls;
        if (d.flags[to] & F_MATCH) {
            // The match ends in the record that holds byte pos - 1, or at
            // the end of the one that the separator there ends.
            d.bytes_since_flush += pos - counted;
            if (rec_start_known) {
                *start = rec_start;
            } else {
                const void* before = memrchr(s, sep, pos - 1);
                *start = before ? size_t(static_cast<const unsigned char*>(before) - s) + 1 : 0;
            }
            return DFA_YES;
        }
        if (d.flags[to] & F_DEAD) {
            // Nothing can match before this record ends.
            const void* q = std::memchr(s + pos, sep, len - pos);
            if (!q) break;
            pos = size_t(static_cast<const unsigned char*>(q) - s) + 1;
            row = size_t(d.init) * n_cls;
            rec_start = pos;
            rec_start_known = true;
        } else if (c == sep_cls) {
            rec_start = pos;
            rec_start_known = true;
        }
    }
    d.bytes_since_flush += len - counted;
    return DFA_NO;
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
            const uint32_t n_cls = d.n_cls;
            const size_t init_row = size_t(d.init) * n_cls;
            const uint32_t flushes = d.flushes;
            const int32_t* trans = d.trans;
            size_t next = 0, zero = 0;
            bool gave_up = false;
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
            // The step that left the fast walk, v its table entry: the lane
            // goes on, or has its verdict and takes the next record.  A
            // record's end is always such a step (rdfa keeps it by number),
            // and so is every match and every dead end.
            auto slow = [&](int32_t v, size_t& pos, size_t& end, size_t& row, size_t& rec) {
                uint32_t to;
                if (v < 0) {
                    to = uint32_t(-v);
                } else {
                    uint32_t st = uint32_t(row / n_cls);
                    to = dfa_next(p, d, &st, d.cls_of[s[pos - 1]], 0, &zero);
                    if (!to || d.flushes != flushes) {
                        gave_up = true;
                        return false;
                    }
                    trans = d.trans;
                }
                bool matched = d.flags[to] & F_MATCH;
                if (matched || (d.flags[to] & F_DEAD) || pos > end) {
                    verdicts[rec] = matched;
                    return take(pos, end, row, rec);
                }
                row = size_t(to) * n_cls;
                return true;
            };
            constexpr int LANES = 3;
            size_t pos[LANES] = {}, end[LANES] = {}, row[LANES] = {}, rec[LANES] = {};
            bool live[LANES];
#pragma GCC unroll 4
            for (int l = 0; l < LANES; ++l) live[l] = take(pos[l], end[l], row[l], rec[l]);
            for (;;) {
                bool all = true;
#pragma GCC unroll 4
                for (int l = 0; l < LANES; ++l) all = all && live[l];
                if (!all) break;
                int32_t v[LANES];
#pragma GCC unroll 4
                for (int l = 0; l < LANES; ++l) v[l] = trans[row[l] + d.cls_of[s[pos[l]++]]];
#pragma GCC unroll 4
                for (int l = 0; l < LANES; ++l) {
                    if (v[l] > 0)
                        row[l] = size_t(v[l]);
                    else
                        live[l] = slow(v[l], pos[l], end[l], row[l], rec[l]);
                }
                if (gave_up) return DFA_GAVE_UP;
            }
            // The lanes still walking finish one by one.
            for (int l = 0; l < LANES; ++l) {
                while (live[l]) {
                    int32_t v0 = trans[row[l] + d.cls_of[s[pos[l]]]];
                    ++pos[l];
                    if (v0 > 0)
                        row[l] = size_t(v0);
                    else
                        live[l] = slow(v0, pos[l], end[l], row[l], rec[l]);
                    if (gave_up) return DFA_GAVE_UP;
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

DfaAnswer dfa_match(MatchProgram* p, const unsigned char* s, size_t len, bool not_at_start, size_t* start,
                    size_t* mlen, bool* open) {
    size_t end, quiet;
    *start = 0;
    *open = false;
    DfaAnswer a = dfa_earliest(p, s, len, not_at_start, &end, &quiet);
    if (a != DFA_YES) return a;
    // The leftmost match starts in [quiet, end]: the first position from
    // which the anchored scan finds a match is its start.  Should the
    // candidates cost much more than the text, the Pike VM takes over.
    size_t budget = 4 * len + 4096, scanned = 0;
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
        a = dfa_longest(p, s, len, q, begin, &e, &scanned, &alive);
        if (a == DFA_GAVE_UP) {
            *start = q;
            return a;
        }
        // Every start before the quiet position died there, and a start
        // skipped for its first byte dies at once: the anchored scans are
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

// ---- the Pike VM ---------------------------------------------------------------------

namespace {

template <bool TEST>
bool pike_run(MatchProgram* p, const unsigned char* s, size_t len, bool not_at_start, size_t from, size_t* out_start,
              size_t* out_len, bool* grows = nullptr) {
    Thread* cur = p->list_a;
    Thread* nxt = p->list_b;
    size_t nc = 0, nn = 0;
    size_t best_start = NONE, best_end = 0;
    bool found = false;
    auto candidate = [&](size_t start, size_t end) {
        if (best_start == NONE || start < best_start || (start == best_start && end > best_end)) {
            best_start = start;
            best_end = end;
        }
        found = true;
    };
    size_t pos = from;
    next_stamp(p);
    if (closure(p, 0, from == 0 && !not_at_start, from == len, false, [&](uint32_t k) { cur[nc++] = {k, from}; })) {
        if (TEST) return true;
        candidate(from, from);
    }
    for (;;) {
        if (nc == 0) {
            if (found || pos >= len) break;
            // Nothing is alive: the next match begins at a byte that can
            // begin one, or at the end.
            size_t q = pos + 1;
            if (!p->nullable) {
                if (p->first_finder.kind != ByteFinder::NONE) {
                    q = size_t(find_byte(p->first_finder, s + q, s + len) - s);
                } else {
                    while (q < len && !p->first[s[q]]) ++q;
                }
            }
            pos = q;
            next_stamp(p);
            if (closure(p, 0, false, pos == len, false, [&](uint32_t k) { cur[nc++] = {k, pos}; })) {
                if (TEST) return true;
                candidate(pos, pos);
            }
            continue;
        }
        if (pos == len) break;
        unsigned char c = s[pos];
        size_t at = pos + 1;
        bool at_end = at == len;
        next_stamp(p);
        nn = 0;
        for (size_t i = 0; i < nc; ++i) {
            const Thread t = cur[i];
            if (found && t.start > best_start) continue;
            const Node& node = p->nodes[t.node];
            if (!consumes(node) || !accepts(node, c)) continue;
            if (closure(p, node.x, false, at_end, false, [&](uint32_t k) { nxt[nn++] = {k, t.start}; })) {
                if (TEST) return true;
                candidate(t.start, at);
            }
        }
        if (!found && closure(p, 0, false, at_end, false, [&](uint32_t k) { nxt[nn++] = {k, at}; })) {
            if (TEST) return true;
            candidate(at, at);
        }
        std::swap(cur, nxt);
        nc = nn;
        pos = at;
    }
    if (grows) {
        // A thread still alive at the end wants more text: with it, it could
        // give a longer match, or one that starts earlier.
        *grows = false;
        for (size_t i = 0; i < nc; ++i)
            if (consumes(p->nodes[cur[i].node]) && (!found || cur[i].start <= best_start)) *grows = true;
    }
    if (!found) return false;
    *out_start = best_start;
    *out_len = best_end - best_start;
    return true;
}

}  // namespace

bool pike_test(MatchProgram* p, const unsigned char* s, size_t len) {
    return pike_run<true>(p, s, len, false, 0, nullptr, nullptr);
}

bool pike_match(MatchProgram* p, const unsigned char* s, size_t len, bool not_at_start, size_t from, size_t* start,
                size_t* mlen) {
    return pike_run<false>(p, s, len, not_at_start, from, start, mlen);
}

bool pike_match_open(MatchProgram* p, const unsigned char* s, size_t len, bool not_at_start, size_t from, size_t* start, size_t* mlen,
                     bool* open) {
    bool grows = false;
    bool found = pike_run<false>(p, s, len, not_at_start, from, start, mlen, &grows);
    // The VM takes $ to hold at the end of the text: a match that ends
    // there through $ may not be one once more text follows.
    *open = grows || (found && p->has_end && *start + *mlen == len);
    return found;
}

}  // namespace pelk
