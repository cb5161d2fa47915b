// The program of a machine (program.h): its nodes, the facts the engines and
// the plan read off it (the injection, the bytes a match can begin with, the
// literal every match contains, whether it is a class run), its byte classes,
// and the class run, the one engine that needs nothing more than the program.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/diag.h"
#include "regex/automaton.h"
#include "regex/bytefind.h"
#include "regex/machine.h"
#include "regex/program.h"
#include "regex/regex.h"

namespace pelk {

void regex_scratch_exhausted() {
    std::fputs("out of memory for RE run time stack\n", stderr);
    exit_directly(100);
}

namespace {

// ---- building the program ---------------------------------------------------

uint32_t nodes_for(const RegexState& st) {
    bool at_end = st.kind >= AT_END;
    switch (at_end ? st.kind - AT_END : st.kind) {
    case S_LITERAL: return st.len + at_end;
    case S_CLASS:
    case S_ANY:
    case S_LINE_START: return 1 + at_end;
    case S_WORD: return 1;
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
        case S_WORD:
            put(N_WORD).byte = static_cast<uint8_t>(st.len);
            p->has_word = true;
            break;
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

}  // namespace

// ---- byte classes -------------------------------------------------------------

// Splits the bytes into classes that every consuming node treats alike.
const ByteClasses& program_byte_classes(MatchProgram* p) {
    ByteClasses& d = p->classes;
    if (d.n) return d;
    std::memset(d.of, 0, sizeof d.of);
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
                uint8_t old = d.of[b];
                if (remap[old] < 0) remap[old] = int16_t(n_cls++);
                d.of[b] = uint8_t(remap[old] & 0xff);
                // Ids above 255 wrap; they are renumbered at once below.
                d.rep[b] = uint8_t(remap[old] >> 8);
            } else {
                d.rep[b] = 0;
            }
        int16_t renum[512];
        std::fill(renum, renum + 512, int16_t(-1));
        uint32_t next = 0;
        for (int b = 0; b < 256; ++b) {
            int id = d.of[b] | (d.rep[b] << 8);
            if (renum[id] < 0) renum[id] = int16_t(next++);
            d.of[b] = uint8_t(renum[id]);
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
    // Word assertions tell word characters from the others.
    if (p->has_word) refine([](int b) { return is_word_byte(static_cast<unsigned char>(b)); });
    d.n = n_cls;
    bool have[256] = {};
    for (int b = 0; b < 256; ++b)
        if (!have[d.of[b]]) {
            have[d.of[b]] = true;
            d.rep[d.of[b]] = uint8_t(b);
        }
    return d;
}

// ---- the program -----------------------------------------------------------------

MatchProgram* build_match_program(const RegexMachine* re) {
    auto* p = new_array<MatchProgram>(1);
    p->records_sep = -1;
    p->rec_sep = -1;
    p->dfa.kind = DFA_UNANCHORED;
    p->adfa.kind = DFA_ANCHORED;
    p->rdfa.kind = DFA_RECORDS;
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
    p->nullable = closure(p, 0, Look{}, [&](uint32_t k) { p->inject[p->n_inject++] = k; });
    // Every node the closure passed is part of it (consuming or not).
    for (uint32_t k = 0; k < p->n_nodes; ++k) p->in_inject[k] = p->mark[k] == p->stamp;
    p->inject_ends = new_array<uint32_t>(p->n_inject);
    for (uint32_t i = 0; i < p->n_inject; ++i)
        if (p->nodes[p->inject[i]].op == N_END || p->nodes[p->inject[i]].op == N_WORD)
            p->inject_ends[p->n_inject_ends++] = p->inject[i];
    // The bytes a match can begin with, and whether it can be empty, with
    // every word assertion taken to hold (the characters around are not
    // known).  An empty match that depends on them can be anywhere.
    std::vector<uint32_t> begins;
    next_stamp(p);
    Look any;
    any.any_word = true;
    p->maybe_empty = closure(p, 0, any, [&](uint32_t k) { begins.push_back(k); });
    int n_first = 0;
    for (uint32_t k : begins) {
        const Node& n = p->nodes[k];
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
    if (p->maybe_empty && !p->nullable) {
        std::fill(p->first, p->first + 256, true);
        n_first = 256;
    }
    if (n_first != 1) p->first_single = -1;
    for (uint32_t k = 0; k < p->n_nodes; ++k)
        if (p->nodes[k].op == N_BEGIN) p->has_begin = true;
    const Node* nd = p->nodes;
    p->class_run = p->n_nodes == 3 && (nd[0].op == N_BYTE || nd[0].op == N_CLASS) && nd[1].op == N_SPLIT &&
                   nd[1].x == 0 && nd[1].y == 2 && nd[2].op == N_MATCH;
    p->first_finder = make_byte_finder(p->first);
    // The class run's scan (class_scan) takes a finder of bytes or a range.
    if (p->class_run && p->first_finder.kind == ByteFinder::FOLDED) p->first_finder = ByteFinder();
    find_required_literal(p, re);
    const_cast<RegexMachine*>(re)->program = p;
    return p;
}

void match_program_free(MatchProgram* p) {
    if (!p) return;
    for (int w = 0; w < 2; ++w) {
        if (!p->inject_step[w] || (w == 1 && p->inject_step[1] == p->inject_step[0])) continue;
        for (uint32_t c = 0; c < p->classes.n; ++c) std::free(p->inject_step[w][c].nodes);
        std::free(p->inject_step[w]);
    }
    for (Dfa* a : {&p->dfa, &p->adfa, &p->rdfa}) dfa_free(*a);
    std::free(p->tmp);
    std::free(p->tmp_before);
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
                   (p->tmp_cap + p->tmp_before_cap) * sizeof *p->tmp;
    for (int w = 0; w < 2; ++w) {
        if (!p->inject_step[w] || (w == 1 && p->inject_step[1] == p->inject_step[0])) continue;
        for (uint32_t c = 0; c < p->classes.n; ++c)
            bytes += sizeof(InjectStep) + p->inject_step[w][c].len * sizeof(uint32_t);
    }
    for (const Dfa* a : {&p->dfa, &p->adfa, &p->rdfa}) bytes += dfa_bytes(*a);
    return bytes;
}

const char* program_required_literal(const MatchProgram* p, size_t* len) {
    *len = p->required_len;
    return p->required;
}

bool program_single_first_byte(const MatchProgram* p) { return p->first_single >= 0 && !p->nullable; }

bool program_starts_anchored(const MatchProgram* p) { return p->n_inject == 0 && !p->nullable; }

bool program_class_run(const MatchProgram* p) { return p->class_run; }

bool program_has_word(const MatchProgram* p) { return p->has_word; }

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

bool class_run_holds(const MatchProgram* p, unsigned char b) { return p->first[b]; }

bool program_within_records(MatchProgram* p, unsigned char sep) {
    if (p->records_sep != int(sep)) {
        p->records_sep = sep;
        bool ok = !p->maybe_empty;
        for (uint32_t k = 0; ok && k < p->n_nodes; ++k) {
            const Node& n = p->nodes[k];
            // A word assertion sees the separator where a record's end
            // would be: the same when the separator is no word character.
            ok = n.op != N_BEGIN && n.op != N_END && !(n.op == N_WORD && is_word_byte(sep)) &&
                 !(consumes(n) && accepts(n, sep));
        }
        p->records_ok = ok;
    }
    return p->records_ok;
}


}  // namespace pelk
