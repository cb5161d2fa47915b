// A backtracking walk over a machine's states: the first matcher pelk had,
// kept for the tests as a second reference beside regex_reference.h.  That
// one parses the pattern text itself; this one runs the compiled states, so
// the two together check the compiler and the engines independently.
//
// Both walks start in FLOATING mode, where the next state may match at the
// current position or anywhere after it: a literal or class state then
// searches forward by itself and records "search again one character
// further" as its alternative, so the machine is not restarted at every
// position.  Consuming states switch to FIXED mode; S_SKIP_ANY switches back
// to FLOATING.  Alternatives go on one shared backtracking stack.
//
// Beyond the plain walk, three things keep the work bounded:
// - An alternative that would fail at once (a literal or class that does not
//   match where it would be tried) is never pushed, and an alternative that
//   goes straight to S_ACCEPT is settled at once instead of being pushed.
// - A loop whose body can finish without advancing remembers where its last
//   iteration began; an iteration that ends where it began (same position,
//   same match start, no wider mode) is not repeated.  So (a*)* terminates.
// - When a call has taken many more steps than the subject is long, every
//   further configuration (state, position, mode) is remembered, and one that
//   has already been explored is not explored again (match: unless it now
//   carries an earlier match start).  That keeps backtracking polynomial.
// Each floating search also remembers its last answer, so a search that
// resumes inside an already searched stretch costs nothing.
//
// A state kind the walk does not know makes it give up, as does a stack
// past STACK_LIMIT: test() and match() then return GAVE_UP.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "regex/automaton.h"
#include "regex/machine.h"
#include "regex/regex.h"

namespace regex_backtrack {

using namespace pelk;

// Remember explored configurations from the first step of every walk,
// instead of only once a walk has run long.
inline bool remember_always;

constexpr size_t NONE = SIZE_MAX;
constexpr uint32_t FIXED = 0, FLOATING = 64;  // modes, added to the state kind (which is below 64)

struct BacktrackEntry {
    const RegexState* state;  // null: an undo record for loop guard `mode`
    size_t pos;
    size_t start;         // match start (regex_match), or NONE
    uint32_t mode;        // FIXED or FLOATING; the guard number for an undo record
    uint32_t saved_mode;  // undo record: the guard's mode to restore
};

inline BacktrackEntry* backtrack_stack;
inline size_t backtrack_capacity;

// The register of a guarded loop: where its last iteration began.
struct LoopGuard {
    size_t pos;
    size_t start;
    uint32_t mode;
};
inline LoopGuard* guards;
inline size_t guards_capacity;

// The last floating search of a state: from `from`, the first occurrence is
// at `found` (NONE: none up to the end).  Valid when stamp is the call's.
struct SearchCache {
    size_t from;
    size_t found;
    uint64_t stamp;
};
inline SearchCache* searches;
inline size_t searches_capacity;
inline uint64_t call_stamp;

// Explored configurations: open addressing on key (state, position, mode).
// regex_test needs only presence; regex_match keeps the earliest match start seen
// (MEMO_NONE_SEEN: explored with no start yet).
struct MemoSlot {
    uint64_t key;  // EMPTY_KEY when free
    uint64_t value;
};
constexpr uint64_t EMPTY_KEY = UINT64_MAX;
constexpr uint64_t MEMO_NONE_SEEN = uint64_t(1) << 63;
inline MemoSlot* memo;
inline size_t memo_capacity;  // a power of two
inline size_t memo_used;

// Past this many pending alternatives the walk gives up (GaveUp): it is a
// reference for the tests, not meant for subjects that need more.
constexpr size_t STACK_LIMIT = size_t(1) << 22;
struct GaveUp {};

inline void grow_backtrack_stack() {
    if (backtrack_capacity >= STACK_LIMIT) throw GaveUp{};
    size_t cap = backtrack_capacity ? backtrack_capacity * 2 : 16;
    void* p = std::realloc(backtrack_stack, cap * sizeof(BacktrackEntry));
    if (!p) throw GaveUp{};
    backtrack_stack = static_cast<BacktrackEntry*>(p);
    backtrack_capacity = cap;
}

inline uint64_t hash_key(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return k;
}

inline void memo_reset() {
    if (memo_capacity > (size_t(1) << 16)) {
        std::free(memo);
        memo = nullptr;
        memo_capacity = 0;
    }
    if (!memo) {
        memo_capacity = 1024;
        memo = static_cast<MemoSlot*>(std::malloc(memo_capacity * sizeof(MemoSlot)));
        if (!memo) throw GaveUp{};
    }
    std::memset(memo, 0xff, memo_capacity * sizeof(MemoSlot));
    memo_used = 0;
}

// The slot for key, inserted (value 0) when absent.
inline MemoSlot* memo_slot(uint64_t key) {
    if (2 * (memo_used + 1) > memo_capacity) {
        MemoSlot* old = memo;
        size_t old_cap = memo_capacity;
        memo_capacity *= 2;
        memo = static_cast<MemoSlot*>(std::malloc(memo_capacity * sizeof(MemoSlot)));
        if (!memo) throw GaveUp{};
        std::memset(memo, 0xff, memo_capacity * sizeof(MemoSlot));
        for (size_t i = 0; i < old_cap; ++i) {
            if (old[i].key == EMPTY_KEY) continue;
            size_t j = hash_key(old[i].key) & (memo_capacity - 1);
            while (memo[j].key != EMPTY_KEY) j = (j + 1) & (memo_capacity - 1);
            memo[j] = old[i];
        }
        std::free(old);
    }
    size_t j = hash_key(key) & (memo_capacity - 1);
    while (memo[j].key != EMPTY_KEY) {
        if (memo[j].key == key) return &memo[j];
        j = (j + 1) & (memo_capacity - 1);
    }
    memo[j].key = key;
    memo[j].value = 0;
    ++memo_used;
    return &memo[j];
}

// One match attempt.  LONGEST: regex_match (leftmost-longest, reports through
// best_start/best_end); otherwise regex_test (stops at the first accept).
template <bool LONGEST>
struct Walk {
    const RegexState* base;
    const unsigned char* s;
    size_t end;
    bool not_at_start;
    size_t sp = 0;
    size_t best_start = NONE;
    size_t best_end = 0;
    size_t n_states;

    // Would state t fail at once at pos in mode?  Only then is an
    // alternative not worth recording.
    bool fails_at_once(const RegexState* t, size_t pos, uint32_t mode) const {
        size_t rest = end - pos;
        switch (t->kind + mode) {
        case S_LITERAL + FIXED:
            return rest < t->len || s[pos] != static_cast<unsigned char>(t->text[0]);
        case S_LITERAL + FLOATING:
        case S_LITERAL + AT_END + FLOATING:
            return rest < t->len;
        case S_LITERAL + AT_END + FIXED:
            return rest != t->len || s[pos] != static_cast<unsigned char>(t->text[0]);
        case S_CLASS + FIXED:
            return rest == 0 || !class_member(t->cls, s[pos]);
        case S_CLASS + AT_END + FIXED:
            return rest != 1 || !class_member(t->cls, s[pos]);
        case S_CLASS + FLOATING:
        case S_ANY + FIXED:
        case S_ANY + FLOATING:
        case S_ANY + AT_END + FLOATING:
            return rest == 0;
        case S_CLASS + AT_END + FLOATING:
            return rest == 0 || !class_member(t->cls, s[end - 1]);
        case S_ANY + AT_END + FIXED:
            return rest != 1;
        case S_LINE_END + FIXED:
            return rest != 0;
        case S_LINE_START + FIXED:
        case S_LINE_START + FLOATING:
            return pos != 0 || not_at_start;
        case S_LINE_START + AT_END + FIXED:
        case S_LINE_START + AT_END + FLOATING:
            return pos != 0 || end != 0 || not_at_start;
        default:
            return false;
        }
    }

    void push(const RegexState* t, size_t pos, size_t start, uint32_t mode) {
        if (sp == backtrack_capacity) grow_backtrack_stack();
        backtrack_stack[sp++] = {t, pos, start, mode, 0};
    }

    // An accept reached at pos: a candidate (regex_match).
    void candidate(size_t start, size_t pos, uint32_t mode) {
        if (start == NONE)
            start = pos;
        else if (mode == FLOATING)
            pos = end;  // the machine ended with .*: it takes the rest
        if (best_start == NONE || start < best_start || (start == best_start && pos > best_end)) {
            best_start = start;
            best_end = pos;
        }
    }

    // Records the alternative (t, pos, mode); false when t is S_ACCEPT and
    // regex_test is thereby done.
    bool record(const RegexState* t, size_t pos, size_t start, uint32_t mode) {
        if (t->kind == S_ACCEPT) {
            if (!LONGEST) return false;
            candidate(start, pos, mode);
            return true;
        }
        if (!fails_at_once(t, pos, mode)) push(t, pos, start, mode);
        return true;
    }

    // First position at or after pos where state t (a literal or a class)
    // matches, or NONE.
    size_t search(const RegexState* t, size_t pos) {
        SearchCache& c = searches[t - base];
        if (c.stamp == call_stamp && c.from <= pos && (c.found == NONE || pos <= c.found)) return c.found;
        size_t found = NONE;
        if (t->kind == S_LITERAL) {
            if (end - pos >= t->len) {
                const char* p = find_substring(reinterpret_cast<const char*>(s) + pos, end - pos, t->text, t->len);
                if (p) found = size_t(reinterpret_cast<const unsigned char*>(p) - s);
            }
        } else {
            for (size_t q = pos; q < end; ++q)
                if (class_member(t->cls, s[q])) {
                    found = q;
                    break;
                }
        }
        c = {pos, found, call_stamp};
        return found;
    }

    // The walk; regex_test: true on a match.  regex_match: fills best_start/best_end.
    bool run() {
        const RegexState* state = base;
        size_t pos = 0;
        size_t start = NONE;
        uint32_t mode = FLOATING;
        uint64_t steps = 0;
        uint64_t budget = uint64_t(n_states + 8) * (end + 1) + 1024;
        bool memo_on = false;
        if (remember_always) {
            memo_reset();
            memo_on = true;
        }

        for (;;) {
            if (memo_on) {
                uint64_t key = (uint64_t(pos) * n_states + uint64_t(state - base)) * 2 + (mode == FLOATING);
                MemoSlot* slot = memo_slot(key);
                if (!LONGEST) {
                    if (slot->value) goto fail;
                    slot->value = 1;
                } else if (start == NONE) {
                    if (slot->value & MEMO_NONE_SEEN) goto fail;
                    slot->value |= MEMO_NONE_SEEN;
                } else {
                    uint64_t seen = slot->value & ~MEMO_NONE_SEEN;  // earliest start + 1, or 0
                    if (seen && seen - 1 <= start) goto fail;
                    slot->value = (slot->value & MEMO_NONE_SEEN) | (start + 1);
                }
            } else if (++steps > budget) {
                memo_reset();
                memo_on = true;
                continue;
            }

            switch (state->kind + mode) {
            case S_LITERAL + FIXED:
                if (end - pos < state->len || std::memcmp(s + pos, state->text, state->len) != 0) goto fail;
                if (LONGEST && !note_start(&start, pos)) goto fail;
                pos += state->len;
                ++state;
                continue;
            case S_LITERAL + FLOATING: {
                size_t p = search(state, pos);
                if (p == NONE) goto fail;
                size_t before = start;
                if (LONGEST && !note_start(&start, p)) goto fail;
                if (end - (p + 1) >= state->len) push(state, p + 1, before, FLOATING);
                pos = p + state->len;
                mode = FIXED;
                ++state;
                continue;
            }
            case S_LITERAL + AT_END + FIXED:
                if (end - pos != state->len || std::memcmp(s + pos, state->text, state->len) != 0) goto fail;
                if (LONGEST && !note_start(&start, pos)) goto fail;
                pos = end;
                ++state;
                continue;
            case S_LITERAL + AT_END + FLOATING:
                if (end - pos < state->len || std::memcmp(s + end - state->len, state->text, state->len) != 0)
                    goto fail;
                if (LONGEST && !note_start(&start, end - state->len)) goto fail;
                pos = end;
                mode = FIXED;
                ++state;
                continue;
            case S_CLASS + FIXED:
                if (pos == end || !class_member(state->cls, s[pos])) goto fail;
                if (LONGEST && !note_start(&start, pos)) goto fail;
                ++pos;
                ++state;
                continue;
            case S_CLASS + FLOATING: {
                size_t p = search(state, pos);
                if (p == NONE) goto fail;
                size_t before = start;
                if (LONGEST && !note_start(&start, p)) goto fail;
                if (p + 1 < end) push(state, p + 1, before, FLOATING);
                pos = p + 1;
                mode = FIXED;
                ++state;
                continue;
            }
            case S_CLASS + AT_END + FIXED:
                if (end - pos != 1 || !class_member(state->cls, s[pos])) goto fail;
                if (LONGEST && !note_start(&start, pos)) goto fail;
                pos = end;
                ++state;
                continue;
            case S_CLASS + AT_END + FLOATING:
                if (pos == end || !class_member(state->cls, s[end - 1])) goto fail;
                if (LONGEST && !note_start(&start, end - 1)) goto fail;
                pos = end;
                mode = FIXED;
                ++state;
                continue;
            case S_ANY + FIXED:
                if (pos == end) goto fail;
                if (LONGEST && !note_start(&start, pos)) goto fail;
                ++pos;
                ++state;
                continue;
            case S_ANY + FLOATING: {
                if (pos == end) goto fail;
                size_t before = start;
                if (LONGEST && !note_start(&start, pos)) goto fail;
                ++pos;
                if (pos < end) push(state, pos, before, FLOATING);
                mode = FIXED;
                ++state;
                continue;
            }
            case S_ANY + AT_END + FIXED:
                if (end - pos != 1) goto fail;
                if (LONGEST && !note_start(&start, pos)) goto fail;
                pos = end;
                ++state;
                continue;
            case S_ANY + AT_END + FLOATING:
                if (pos == end) goto fail;
                if (LONGEST && !note_start(&start, end - 1)) goto fail;
                pos = end;
                mode = FIXED;
                ++state;
                continue;
            case S_LINE_START + FIXED:
            case S_LINE_START + FLOATING:
                if (pos != 0 || not_at_start) goto fail;
                start = pos;
                mode = FIXED;
                ++state;
                continue;
            case S_LINE_START + AT_END + FIXED:
            case S_LINE_START + AT_END + FLOATING:
                if (pos != 0 || end != 0 || not_at_start) goto fail;
                start = pos;
                mode = FIXED;
                ++state;
                continue;
            case S_LINE_END + FIXED:
                if (pos != end) goto fail;
                if (LONGEST && !note_start(&start, pos)) goto fail;
                ++state;
                continue;
            case S_LINE_END + FLOATING:
                pos = end;
                if (LONGEST && !note_start(&start, pos)) goto fail;
                mode = FIXED;
                ++state;
                continue;
            case S_WORD + FIXED:
                if (!word_here(state->len, pos)) goto fail;
                if (LONGEST && !note_start(&start, pos)) goto fail;
                ++state;
                continue;
            case S_WORD + FLOATING: {
                size_t q = pos;
                while (q <= end && !word_here(state->len, q)) ++q;
                if (q > end) goto fail;
                size_t before = start;
                if (LONGEST && !note_start(&start, q)) goto fail;
                if (q < end) push(state, q + 1, before, FLOATING);
                pos = q;
                mode = FIXED;
                ++state;
                continue;
            }
            case S_SKIP_ANY + FIXED:
            case S_SKIP_ANY + FLOATING:
                if (LONGEST && !note_start(&start, pos)) goto fail;
                mode = FLOATING;
                ++state;
                continue;
            case S_JUMP + FIXED:
            case S_JUMP + FLOATING:
                state += state->offset;
                continue;
            case S_BRANCH_NEXT + FIXED:
            case S_BRANCH_NEXT + FLOATING:
                if (!record(state + state->offset, pos, start, mode)) return true;
                ++state;
                continue;
            case S_BRANCH_JUMP + FIXED:
            case S_BRANCH_JUMP + FLOATING:
                if (state->len && !enter_iteration(state->len - 1, pos, start, mode)) goto fail;
                if (!record(state + 1, pos, start, mode)) return true;
                state += state->offset;
                continue;
            case S_ACCEPT + FIXED:
            case S_ACCEPT + FLOATING:
                if (!LONGEST) return true;
                candidate(start, pos, mode);
                goto fail;
            default:
                throw GaveUp{};  // a state kind the walk does not know
            }

        fail:
            for (;;) {
                if (sp == 0) return false;
                const BacktrackEntry& e = backtrack_stack[--sp];
                if (!e.state) {
                    guards[e.mode] = {e.pos, e.start, e.saved_mode};
                    continue;
                }
                // An alternative that can only start after the best start loses.
                if (LONGEST && best_start != NONE && (e.start != NONE ? e.start : e.pos) > best_start) continue;
                state = e.state;
                pos = e.pos;
                start = e.start;
                mode = e.mode;
                break;
            }
        }
    }

    // Does word assertion `which` hold at q?  The subject's ends count as
    // non-word characters.
    bool word_here(uint32_t which, size_t q) const {
        bool before = q > 0 && is_word_byte(s[q - 1]);
        bool after = q < end && is_word_byte(s[q]);
        return word_assertion_holds(uint8_t(which), before, after);
    }

    // Notes the match start at p unless one is noted; false when a match
    // starting at p cannot beat the best one.
    bool note_start(size_t* start, size_t p) const {
        if (*start != NONE) return true;
        if (best_start != NONE && p > best_start) return false;
        *start = p;
        return true;
    }

    // Guarded loop g begins another iteration at (pos, start, mode); false
    // when the iteration that ends here began at the same place, so that
    // repeating it can find nothing new.
    bool enter_iteration(uint32_t g, size_t pos, size_t start, uint32_t mode) {
        LoopGuard& guard = guards[g];
        if (guard.pos == pos && guard.start == start && (guard.mode == mode || mode == FIXED)) return false;
        if (sp == backtrack_capacity) grow_backtrack_stack();
        backtrack_stack[sp++] = {nullptr, guard.pos, guard.start, g, guard.mode};
        guard = {pos, start, mode};
        return true;
    }
};

template <bool LONGEST>
void prepare(Walk<LONGEST>& w, const RegexMachine* re, const char* s, size_t len, bool not_at_start) {
    if (!backtrack_stack) grow_backtrack_stack();
    w.base = re->states;
    w.s = reinterpret_cast<const unsigned char*>(s);
    w.end = len;
    w.not_at_start = not_at_start;
    w.n_states = re->n_states;
    grow_scratch(guards, guards_capacity, re->n_guards);
    for (uint32_t g = 0; g < re->n_guards; ++g) guards[g] = {NONE, NONE, FIXED};
    grow_scratch(searches, searches_capacity, re->n_states);
    ++call_stamp;
}


enum Answer { NO, YES, GAVE_UP };

// Is there a match in [s, s + len)?
inline Answer test(const RegexMachine* re, const char* s, size_t len) {
    try {
        Walk<false> w;
        prepare(w, re, s, len, false);
        return w.run() ? YES : NO;
    } catch (GaveUp&) {
        return GAVE_UP;
    }
}

// The leftmost-longest match: its start and length.
inline Answer match(const RegexMachine* re, const char* s, size_t len, size_t* start, size_t* mlen,
                    bool not_at_start = false) {
    try {
        Walk<true> w;
        prepare(w, re, s, len, not_at_start);
        w.run();
        if (w.best_start == NONE) return NO;
        *start = w.best_start;
        *mlen = w.best_end - w.best_start;
        return YES;
    } catch (GaveUp&) {
        return GAVE_UP;
    }
}

}  // namespace regex_backtrack
