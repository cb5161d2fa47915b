// The Pike VM (automaton.h): the program run as a list of threads, each
// carrying the start of its match, all advanced one byte at a time.  The
// threads are kept in order of their start and the first to reach a node
// claims it, so the list never holds more threads than the program has
// nodes and the walk is linear in the text.  It answers whatever the lazy
// DFA cannot: the leftmost-longest match when the DFA's cache thrashes, and
// every question when the tests choose it.
#include <utility>

#include "regex/automaton.h"
#include "regex/bytefind.h"
#include "regex/program.h"

namespace pelk {

namespace {

// after_word: a word character comes before s.
template <bool TEST>
bool pike_run(MatchProgram* p, const unsigned char* s, size_t len, bool not_at_start, bool after_word, size_t from,
              size_t* out_start, size_t* out_len, bool* grows = nullptr) {
    Thread* cur = p->list_a;
    Thread* nxt = p->list_b;
    size_t nc = 0, nn = 0;
    size_t best_start = NO_POS, best_end = 0;
    bool found = false;
    auto candidate = [&](size_t start, size_t end) {
        if (best_start == NO_POS || start < best_start || (start == best_start && end > best_end)) {
            best_start = start;
            best_end = end;
        }
        found = true;
    };
    // The position q as a closure sees it: the VM knows the characters on
    // both sides.
    auto look = [&](size_t q, bool begin) {
        bool before = q ? word_char_before(s, q) : after_word;
        Look at = look_at(begin, q == len, before, word_char_after(s, len, q));
        at.mid_char = p->has_word && inside_character(s, len, q);
        return at;
    };
    p->word_at_end = false;
    size_t pos = from;
    next_stamp(p);
    if (closure(p, 0, look(from, from == 0 && !not_at_start), [&](uint32_t k) { cur[nc++] = {k, from}; })) {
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
            if (closure(p, 0, look(pos, false), [&](uint32_t k) { cur[nc++] = {k, pos}; })) {
                if (TEST) return true;
                candidate(pos, pos);
            }
            continue;
        }
        if (pos == len) break;
        unsigned char c = s[pos];
        size_t at = pos + 1;
        const Look after = look(at, false);
        next_stamp(p);
        nn = 0;
        for (size_t i = 0; i < nc; ++i) {
            const Thread t = cur[i];
            if (found && t.start > best_start) continue;
            const Node& node = p->nodes[t.node];
            if (!consumes(node) || !accepts(node, c)) continue;
            if (closure(p, node.x, after, [&](uint32_t k) { nxt[nn++] = {k, t.start}; })) {
                if (TEST) return true;
                candidate(t.start, at);
            }
        }
        if (!found && closure(p, 0, after, [&](uint32_t k) { nxt[nn++] = {k, at}; })) {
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
    return pike_run<true>(p, s, len, false, false, 0, nullptr, nullptr);
}

bool pike_match(MatchProgram* p, const unsigned char* s, size_t len, bool not_at_start, bool after_word, size_t from,
                size_t* start, size_t* mlen) {
    return pike_run<false>(p, s, len, not_at_start, after_word, from, start, mlen);
}

bool pike_match_open(MatchProgram* p, const unsigned char* s, size_t len, bool not_at_start, bool after_word,
                     size_t from, size_t* start, size_t* mlen, bool* open) {
    bool grows = false;
    bool found = pike_run<false>(p, s, len, not_at_start, after_word, from, start, mlen, &grows);
    // The VM takes $ to hold at the end of the text, and a word assertion
    // there to see a non-word character after it: either may change once
    // more text follows.
    *open = grows || p->word_at_end || (found && p->has_end && *start + *mlen == len);
    return found;
}

}  // namespace pelk
