// The matchers: regex_test (is there a match anywhere?) and regex_match (the
// leftmost-longest match), two backtracking walks over the state array.
//
// Both start in FLOATING mode, where the next state may match at the current
// position or anywhere after it: a literal or class state then searches
// forward by itself and records "search again one character further" as its
// alternative, so the machine is not restarted at every position.  Consuming
// states switch to FIXED mode; S_SKIP_ANY switches back to FLOATING.
// Alternatives go on one shared backtracking stack.
//
// The subject is (s, len); a NUL byte in it is an ordinary character.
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
//   has already been explored is not explored again (regex_match: unless it now
//   carries an earlier match start).  That keeps backtracking polynomial.
// Each floating search also remembers its last answer, so a search that
// resumes inside an already searched stretch costs nothing.
#include <cstdlib>
#include <cstring>

#include "base/cell.h"
#include "base/profile.h"
#include "regex/automaton.h"
#include "regex/literals.h"
#include "regex/machine.h"
#include "regex/regex.h"

namespace pelk {

namespace {

constexpr size_t NONE = SIZE_MAX;
constexpr uint32_t FIXED = 0, FLOATING = 10;  // modes, added to the state kind

struct BacktrackEntry {
    const RegexState* state;  // null: an undo record for loop guard `mode`
    size_t pos;
    size_t start;         // match start (regex_match), or NONE
    uint32_t mode;        // FIXED or FLOATING; the guard number for an undo record
    uint32_t saved_mode;  // undo record: the guard's mode to restore
};

BacktrackEntry* backtrack_stack;
size_t backtrack_capacity;

// The register of a guarded loop: where its last iteration began.
struct LoopGuard {
    size_t pos;
    size_t start;
    uint32_t mode;
};
LoopGuard* guards;
size_t guards_capacity;

// The last floating search of a state: from `from`, the first occurrence is
// at `found` (NONE: none up to the end).  Valid when stamp is the call's.
struct SearchCache {
    size_t from;
    size_t found;
    uint64_t stamp;
};
SearchCache* searches;
size_t searches_capacity;
uint64_t call_stamp;

// Explored configurations: open addressing on key (state, position, mode).
// regex_test needs only presence; regex_match keeps the earliest match start seen
// (MEMO_NONE_SEEN: explored with no start yet).
struct MemoSlot {
    uint64_t key;  // EMPTY_KEY when free
    uint64_t value;
};
constexpr uint64_t EMPTY_KEY = UINT64_MAX;
constexpr uint64_t MEMO_NONE_SEEN = uint64_t(1) << 63;
MemoSlot* memo;
size_t memo_capacity;  // a power of two
size_t memo_used;

void grow_backtrack_stack() {
    size_t limit = profile::regex_stack_entries;
    if (limit && backtrack_capacity >= limit) regex_scratch_exhausted();
    size_t cap = backtrack_capacity * 2;
    if (limit && cap > limit) cap = limit;
    void* p = std::realloc(backtrack_stack, cap * sizeof(BacktrackEntry));
    if (!p) regex_scratch_exhausted();
    backtrack_stack = static_cast<BacktrackEntry*>(p);
    backtrack_capacity = cap;
}

uint64_t hash_key(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return k;
}

void memo_reset() {
    if (memo_capacity > (size_t(1) << 16)) {
        std::free(memo);
        memo = nullptr;
        memo_capacity = 0;
    }
    if (!memo) {
        memo_capacity = 1024;
        memo = static_cast<MemoSlot*>(std::malloc(memo_capacity * sizeof(MemoSlot)));
        if (!memo) regex_scratch_exhausted();
    }
    std::memset(memo, 0xff, memo_capacity * sizeof(MemoSlot));
    memo_used = 0;
}

// The slot for key, inserted (value 0) when absent.
MemoSlot* memo_slot(uint64_t key) {
    if (2 * (memo_used + 1) > memo_capacity) {
        MemoSlot* old = memo;
        size_t old_cap = memo_capacity;
        memo_capacity *= 2;
        memo = static_cast<MemoSlot*>(std::malloc(memo_capacity * sizeof(MemoSlot)));
        if (!memo) regex_scratch_exhausted();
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
        if (regex_remember_always) {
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
                re_panic(LONGEST ? "unexpected case in REmatch" : "unexpected case in REtest");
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
    ensure_backtrack_stack();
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

}  // namespace

bool regex_remember_always;

void ensure_backtrack_stack() {
    if (backtrack_stack) return;
    backtrack_capacity = 16;
    backtrack_stack = static_cast<BacktrackEntry*>(std::malloc(backtrack_capacity * sizeof(BacktrackEntry)));
    if (!backtrack_stack) regex_scratch_exhausted();
}

const char* machine_literal(const RegexMachine* re, size_t* len) {
    if (re->n_states == 2 && re->states[0].kind == S_LITERAL) {
        *len = re->states[0].len;
        return re->states[0].text;
    }
    return nullptr;
}

const char* regex_needle(const RegexMachine* re, size_t* len) {
    if (const char* lit = machine_literal(re, len)) return lit;
    return program_required_literal(match_program(re), len);
}

namespace {

// The word set of the machine, when it is one and the automatic choice of
// matcher (with its fast paths) is on.
LiteralSet* words_matcher(const RegexMachine* re) {
    if (regex_matcher != MATCHER_AUTO || !fast_paths) return nullptr;
    // Asked once per record of a separator search: the answer kept with
    // the machine is read here without a call.
    return re->literals_tried ? re->literals : literal_set(re);
}

}  // namespace

const char* regex_first_record(const RegexMachine* re, const char* s, size_t n, char sep, bool* sure) {
    *sure = false;
    if (regex_matcher != MATCHER_AUTO) return s;
    const char* end = s + n;
    // The start of the record that holds position q.
    auto record_of = [&](const char* q) {
        const void* before = memrchr(s, sep, static_cast<size_t>(q - s));
        return before ? static_cast<const char*>(before) + 1 : s;
    };
    if (LiteralSet* words = words_matcher(re)) {
        // Words without the separator: the record that holds the end of
        // the first occurrence holds all of it.
        size_t at;
        if (!literal_set_has_byte(words, static_cast<unsigned char>(sep))) {
            if (!literal_set_first_end(words, reinterpret_cast<const unsigned char*>(s), n, &at)) return nullptr;
            *sure = true;
            return at ? record_of(s + at - 1) : s;
        }
    }
    size_t len;
    const char* needle = regex_needle(re, &len);
    // A needle of one byte hardly narrows the search when every match
    // starts a record: the scan of each record's start does better.
    size_t lit_len;
    if (needle && len == 1 && !machine_literal(re, &lit_len) && program_starts_anchored(match_program(re)))
        needle = nullptr;
    if (needle) {
        // No record holds its separator, and every match holds the needle.
        if (std::memchr(needle, sep, len)) return nullptr;
        bool literal = machine_literal(re, &lit_len) != nullptr;
        for (const char* from = s;;) {
            const char* hit = find_substring(from, static_cast<size_t>(end - from), needle, len);
            if (!hit) return nullptr;
            const char* start = record_of(hit);
            // The text ends with a separator, so the record has its end.
            auto* stop = static_cast<const char*>(std::memchr(hit + len, sep, static_cast<size_t>(end - hit - len)));
            if (literal || regex_test(re, start, static_cast<size_t>(stop - start))) {
                *sure = true;
                return start;
            }
            from = stop + 1;
        }
    }
    MatchProgram* p = match_program(re);
    auto* u = reinterpret_cast<const unsigned char*>(s);
    size_t at;
    DfaAnswer a;
    if (program_within_records(p, static_cast<unsigned char>(sep))) {
        // Matches cannot reach across a separator nor depend on one: the
        // scan of the whole text finds the first that ends, in the first
        // record that holds one.
        a = dfa_first_end(p, u, n, &at);
        if (a == DFA_YES) at = static_cast<size_t>(record_of(s + at - 1) - s);  // never an empty match here
    } else {
        a = dfa_first_record(p, u, n, static_cast<unsigned char>(sep), &at);
    }
    switch (a) {
    case DFA_NO: return nullptr;
    case DFA_YES: *sure = true; return s + at;
    default: return s;
    }
}

size_t regex_matching_records(const RegexMachine* re, const char* s, size_t n, char sep, RecordSpan* out, size_t max,
                              size_t* scanned) {
    size_t count = 0, at = 0;
    if (regex_matcher == MATCHER_AUTO && max <= 64) {
        // Where every match starts a record and no needle narrows the
        // search, the records' verdicts come from one walk over them all.
        MatchProgram* p = match_program(re);
        size_t len;
        const char* needle = regex_needle(re, &len);
        if (program_starts_anchored(p) && (!needle || len == 1)) {
            RecordSpan records[64];
            bool verdicts[64];
            size_t k = 0;
            for (; k < max && at < n; ++k) {
                auto* stop = static_cast<const char*>(std::memchr(s + at, sep, n - at));  // the text ends with sep
                records[k] = {at, static_cast<size_t>(stop - s)};
                at = records[k].end + 1;
            }
            if (dfa_record_verdicts(p, reinterpret_cast<const unsigned char*>(s), records, k,
                                    static_cast<unsigned char>(sep), verdicts) == DFA_YES) {
                for (size_t i = 0; i < k; ++i)
                    if (verdicts[i]) out[count++] = records[i];
                *scanned = at;
                return count;
            }
            at = 0;  // the walk gave up: one record at a time, below
        }
    }
    while (count < max && at < n) {
        bool sure;
        const char* hit = regex_first_record(re, s + at, n - at, sep, &sure);
        if (!hit) {
            at = n;
            break;
        }
        if (!sure) {
            at = static_cast<size_t>(hit - s);
            break;
        }
        size_t start = static_cast<size_t>(hit - s);
        auto* stop = static_cast<const char*>(std::memchr(hit, sep, n - start));  // the text ends with sep
        out[count++] = {start, static_cast<size_t>(stop - s)};
        at = static_cast<size_t>(stop - s) + 1;
    }
    *scanned = at;
    return count;
}

bool regex_test(const RegexMachine* re, const char* s, size_t len) {
    size_t lit_len;
    if (const char* lit = machine_literal(re, &lit_len)) return find_substring(s, len, lit, lit_len) != nullptr;
    if (LiteralSet* words = words_matcher(re))
        return literal_set_test(words, reinterpret_cast<const unsigned char*>(s), len);
    if (regex_matcher == MATCHER_BACKTRACK) {
        Walk<false> w;
        prepare(w, re, s, len, false);
        return w.run();
    }
    MatchProgram* p = match_program(re);
    auto* u = reinterpret_cast<const unsigned char*>(s);
    if (regex_matcher == MATCHER_PIKE) return pike_test(p, u, len);
    if (regex_matcher == MATCHER_AUTO) {
        const char* req = program_required_literal(p, &lit_len);
        if (req && !find_substring(s, len, req, lit_len)) return false;
    }
    DfaAnswer a = dfa_test(p, u, len);
    if (a == DFA_GAVE_UP) {
        ++regex_dfa_fallbacks;
        return pike_test(p, u, len);
    }
    return a == DFA_YES;
}

const char* regex_match(const RegexMachine* re, const char* s, size_t len, size_t* match_len, bool not_at_start) {
    size_t lit_len;
    if (const char* lit = machine_literal(re, &lit_len)) {
        const char* p = find_substring(s, len, lit, lit_len);
        *match_len = p ? lit_len : 0;
        return p;
    }
    *match_len = 0;
    auto* u = reinterpret_cast<const unsigned char*>(s);
    size_t start = 0, mlen = 0;
    // One byte or class repeated is a run of its members (the program that
    // tells is made below on the first call; a set of words never is one).
    if (regex_matcher == MATCHER_AUTO && fast_paths && re->program && program_class_run(re->program)) {
        if (!class_run_match(re->program, u, len, &start, &mlen)) return nullptr;
        *match_len = mlen;
        return s + start;
    }
    if (LiteralSet* words = words_matcher(re)) {
        if (!literal_set_match(words, u, len, &start, &mlen)) return nullptr;
        *match_len = mlen;
        return s + start;
    }
    if (regex_matcher == MATCHER_BACKTRACK) {
        Walk<true> w;
        prepare(w, re, s, len, not_at_start);
        w.run();
        if (w.best_start == NONE) return nullptr;
        *match_len = w.best_end - w.best_start;
        return s + w.best_start;
    }
    MatchProgram* p = match_program(re);
    if (regex_matcher == MATCHER_AUTO) {
        if (fast_paths && program_class_run(p)) {
            if (!class_run_match(p, u, len, &start, &mlen)) return nullptr;
            *match_len = mlen;
            return s + start;
        }
        const char* req = program_required_literal(p, &lit_len);
        if (req && !find_substring(s, len, req, lit_len)) return nullptr;
    }
    if (regex_matcher != MATCHER_PIKE) {
        bool open;
        DfaAnswer a = dfa_match(p, u, len, not_at_start, &start, &mlen, &open);
        if (a == DFA_NO) return nullptr;
        if (a == DFA_YES) {
            *match_len = mlen;
            return s + start;
        }
        ++regex_dfa_fallbacks;
    }
    if (!pike_match(p, u, len, not_at_start, start, &start, &mlen)) return nullptr;
    *match_len = mlen;
    return s + start;
}

const char* regex_match_open_end(const RegexMachine* re, const char* s, size_t len, size_t* match_len, bool* grows,
                                 bool not_at_start) {
    *match_len = 0;
    *grows = true;
    size_t lit_len;
    if (const char* lit = machine_literal(re, &lit_len)) {
        // An occurrence that started earlier would lie wholly before this
        // one: a literal found is final.
        const char* p = find_substring(s, len, lit, lit_len);
        if (!p) return nullptr;
        *match_len = lit_len;
        *grows = false;
        return p;
    }
    if (LiteralSet* words = words_matcher(re)) {
        size_t start, mlen;
        bool open;
        if (!literal_set_match_open_end(words, reinterpret_cast<const unsigned char*>(s), len, &start, &mlen, &open))
            return nullptr;
        *match_len = mlen;
        *grows = open;
        return s + start;
    }
    MatchProgram* p = match_program(re);
    // No match can do without the required literal.  A search for it pays
    // only when the DFA could not skip to a match's one first byte itself
    // (a record separator is searched for in every record).
    const char* req = program_required_literal(p, &lit_len);
    if (req && !program_single_first_byte(p) && !find_substring(s, len, req, lit_len)) return nullptr;
    auto* u = reinterpret_cast<const unsigned char*>(s);
    size_t start = 0, mlen = 0;
    bool open_before = false;
    if (regex_matcher == MATCHER_AUTO || regex_matcher == MATCHER_DFA) {
        DfaAnswer a = dfa_match(p, u, len, not_at_start, &start, &mlen, &open_before);
        if (a == DFA_NO) return nullptr;
        if (a == DFA_YES) {
            *match_len = mlen;
            *grows = open_before;
            return s + start;
        }
        ++regex_dfa_fallbacks;
    }
    bool open;
    if (!pike_match_open(p, u, len, not_at_start, start, &start, &mlen, &open)) return nullptr;
    *match_len = mlen;
    *grows = open_before || open;
    return s + start;
}


}  // namespace pelk
