// The entry points of regex.h: each is a switch on the expression's plan
// (plan.h), made here once, the first time the expression is matched.
//
// The subject is (s, len); a NUL byte in it is an ordinary character.
#include <cstdlib>
#include <cstring>

#include "base/cell.h"
#include "base/mode.h"
#include "regex/automaton.h"
#include "regex/literals.h"
#include "regex/machine.h"
#include "regex/plan.h"
#include "regex/regex.h"

namespace pelk {

RegexMatcherChoice regex_matcher = MATCHER_AUTO;
uint64_t regex_dfa_fallbacks;

namespace {

const char* own_literal(const RegexMachine* re, size_t* len) {
    if (re->n_states == 2 && re->states[0].kind == S_LITERAL) {
        *len = re->states[0].len;
        return re->states[0].text;
    }
    return nullptr;
}

}  // namespace

const char* machine_literal(const RegexMachine* re, size_t* len) { return own_literal(in_case(re), len); }

namespace {

// Is the byte before a subject (regex_match's before) a word character?
inline bool word_before(int before) {
    if (before < 0) return false;
    return char_mode ? word_code_point(uint32_t(before)) : is_word_byte(static_cast<unsigned char>(before));
}

// A folded machine's letters are classes, which no literal holds: its
// needle is the required literal of the expression it was made for, in
// lower case, when that is longer than its own.
void adopt_folded_needle(const RegexMachine* re, RegexPlan* pl) {
    const RegexMachine* orig = re->unfolded;
    size_t len;
    const char* lit = own_literal(orig, &len);
    if (!lit) lit = program_required_literal(match_program(orig), &len);
    if (!lit || (pl->needle && pl->needle_len >= len)) return;
    // The needle is searched with ASCII letters folded: in character mode a
    // literal with other letters would miss their other cases.
    if (char_mode)
        for (size_t i = 0; i < len; i++)
            if (static_cast<unsigned char>(lit[i]) >= 0x80) return;
    auto* lower = static_cast<char*>(std::malloc(len + 1));
    if (!lower) return;
    for (size_t i = 0; i < len; i++) lower[i] = static_cast<char>(fold_case(static_cast<unsigned char>(lit[i])));
    lower[len] = 0;
    std::free(re->folded_needle);
    const_cast<RegexMachine*>(re)->folded_needle = lower;
    pl->needle = lower;
    pl->needle_len = len;
    pl->needle_folded = true;
}

// The plan of an expression: the first engine whose shape the expression
// has, from the cheapest to the most general.  The word set and the class
// run are fast paths, which the general-paths run (fast_paths off) leaves
// to the DFA, so that the DFA's answers are checked on the same programs.
void make_plan(const RegexMachine* re) {
    RegexPlan& pl = const_cast<RegexMachine*>(re)->plan;
    pl = RegexPlan{};
    pl.made = true;
    const bool automatic = regex_matcher == MATCHER_AUTO;
    if (automatic && (pl.needle = own_literal(re, &pl.needle_len))) {
        pl.engine = ENGINE_LITERAL;
        pl.records = RECORDS_BY_NEEDLE;
        return;
    }
    MatchProgram* p = match_program(re);
    pl.program = p;
    pl.anchored_start = program_starts_anchored(p);
    pl.needle = program_required_literal(p, &pl.needle_len);
    if (re->unfolded) adopt_folded_needle(re, &pl);
    if (regex_matcher == MATCHER_PIKE) {
        pl.engine = ENGINE_PIKE;
        pl.records = RECORDS_ONE_BY_ONE;
        return;
    }
    pl.engine = ENGINE_DFA;
    // In character mode a word character may take several bytes, which the
    // DFA's states do not tell apart: the Pike VM, which looks at the
    // characters around each position, answers word assertions there.
    if (char_mode && program_has_word(p)) {
        pl.engine = ENGINE_PIKE;
        pl.records = RECORDS_ONE_BY_ONE;
        return;
    }
    if (!automatic) {
        // The DFA alone: no lead, and the records through its own walks.
        pl.records = pl.anchored_start ? RECORDS_BY_LANES : RECORDS_BY_ENGINE;
        return;
    }
    if (fast_paths && (pl.words = literal_set(re))) {
        pl.engine = ENGINE_WORDS;
    } else if (fast_paths && program_class_run(p)) {
        pl.engine = ENGINE_CLASS_RUN;
    }
    if (pl.needle)
        pl.lead = LEAD_REQUIRED;
    else if (program_single_first_byte(p))
        pl.lead = LEAD_FIRST_BYTE;
    pl.open_end_lead = pl.needle && !program_single_first_byte(p);
    // A needle of one byte hardly narrows the search when every match
    // starts a record: the walk over each record's start does better.
    if (pl.anchored_start && (!pl.needle || pl.needle_len == 1))
        pl.records = RECORDS_BY_LANES;
    else if (pl.needle)
        pl.records = RECORDS_BY_NEEDLE;
    else
        pl.records = RECORDS_BY_ENGINE;
}

inline const RegexPlan& plan_of(const RegexMachine* re) {
    if (!re->plan.made) make_plan(re);
    return re->plan;
}

// A subject without the required literal has no match.
inline const char* find_needle(const RegexPlan& pl, const char* s, size_t len) {
    return pl.needle_folded ? find_substring_folded(s, len, pl.needle, pl.needle_len)
                            : find_substring(s, len, pl.needle, pl.needle_len);
}

inline bool lacks_needle(const RegexPlan& pl, const char* s, size_t len) { return !find_needle(pl, s, len); }

const char* found_at(const char* s, size_t start, size_t mlen, size_t* match_len) {
    *match_len = mlen;
    return s + start;
}

// The first record that matches, by the needle: every match holds it, so
// only the records that hold it are tested.
const char* first_record_by_needle(const RegexMachine* re, const RegexPlan& pl, const char* s, size_t n, char sep,
                                   bool* sure) {
    const char* end = s + n;
    // No record holds its separator.
    if (std::memchr(pl.needle, sep, pl.needle_len)) return nullptr;
    for (const char* from = s;;) {
        const char* hit = find_needle(pl, from, static_cast<size_t>(end - from));
        if (!hit) return nullptr;
        const void* before = memrchr(s, sep, static_cast<size_t>(hit - s));
        const char* start = before ? static_cast<const char*>(before) + 1 : s;
        // The text ends with a separator, so the record has its end.
        auto* stop = static_cast<const char*>(
            std::memchr(hit + pl.needle_len, sep, static_cast<size_t>(end - hit - pl.needle_len)));
        if (pl.engine == ENGINE_LITERAL || regex_test(re, start, static_cast<size_t>(stop - start))) {
            *sure = true;
            return start;
        }
        from = stop + 1;
    }
}

// The first record that matches, by the DFA's walks over the records.
const char* first_record_by_dfa(const RegexPlan& pl, const char* s, size_t n, char sep, bool* sure) {
    MatchProgram* p = pl.program;
    auto* u = reinterpret_cast<const unsigned char*>(s);
    size_t at;
    DfaAnswer a;
    if (program_within_records(p, static_cast<unsigned char>(sep))) {
        // Matches cannot reach across a separator nor depend on one: the
        // walk over the whole text finds the first that ends, in the first
        // record that holds one.
        a = dfa_first_end(p, u, n, &at);
        if (a == DFA_YES) {  // never an empty match here
            const void* before = memrchr(s, sep, at - 1);
            at = before ? size_t(static_cast<const char*>(before) - s) + 1 : 0;
        }
    } else {
        a = dfa_first_record(p, u, n, static_cast<unsigned char>(sep), &at);
    }
    switch (a) {
    case DFA_NO: return nullptr;
    case DFA_YES: *sure = true; return s + at;
    default: return s;
    }
}

// The start of the record that holds position at of s.
const char* record_holding(const char* s, size_t at, char sep) {
    const void* before = memrchr(s, sep, at);
    return before ? static_cast<const char*>(before) + 1 : s;
}

}  // namespace

const char* regex_needle(const RegexMachine* re, size_t* len) {
    re = in_case(re);
    if (re->unfolded) return nullptr;  // its needle is found in either case only
    if (const char* lit = own_literal(re, len)) return lit;
    return program_required_literal(match_program(re), len);
}

bool regex_test(const RegexMachine* re, const char* s, size_t len) {
    re = in_case(re);
    const RegexPlan& pl = plan_of(re);
    auto* u = reinterpret_cast<const unsigned char*>(s);
    switch (pl.engine) {
    case ENGINE_LITERAL: return find_substring(s, len, pl.needle, pl.needle_len) != nullptr;
    case ENGINE_WORDS: return literal_set_test(pl.words, u, len);
    case ENGINE_CLASS_RUN: {
        size_t start, mlen;
        return class_run_match(pl.program, u, len, &start, &mlen);
    }
    case ENGINE_DFA: {
        if (pl.lead == LEAD_REQUIRED && lacks_needle(pl, s, len)) return false;
        DfaAnswer a = dfa_test(pl.program, u, len);
        if (a != DFA_GAVE_UP) return a == DFA_YES;
        ++regex_dfa_fallbacks;
        return pike_test(pl.program, u, len);
    }
    case ENGINE_PIKE: return pike_test(pl.program, u, len);
    }
    return false;
}

const char* regex_match(const RegexMachine* re, const char* s, size_t len, size_t* match_len, bool not_at_start,
                        int before) {
    re = in_case(re);
    const RegexPlan& pl = plan_of(re);
    *match_len = 0;
    auto* u = reinterpret_cast<const unsigned char*>(s);
    size_t start = 0, mlen = 0;
    switch (pl.engine) {
    case ENGINE_LITERAL: {
        const char* p = find_substring(s, len, pl.needle, pl.needle_len);
        if (p) *match_len = pl.needle_len;
        return p;
    }
    case ENGINE_WORDS:
        if (!literal_set_match(pl.words, u, len, &start, &mlen)) return nullptr;
        return found_at(s, start, mlen, match_len);
    case ENGINE_CLASS_RUN:
        if (!class_run_match(pl.program, u, len, &start, &mlen)) return nullptr;
        return found_at(s, start, mlen, match_len);
    case ENGINE_DFA: {
        if (pl.lead == LEAD_REQUIRED && lacks_needle(pl, s, len)) return nullptr;
        bool open;
        DfaAnswer a;
        if (pl.anchored_start) {
            if (not_at_start) return nullptr;  // no match begins anywhere else
            a = dfa_longest_from_start(pl.program, u, len, &mlen, &open);
        } else {
            a = dfa_match(pl.program, u, len, not_at_start, word_before(before), &start, &mlen, &open);
        }
        if (a == DFA_NO) return nullptr;
        if (a == DFA_YES) return found_at(s, start, mlen, match_len);
        ++regex_dfa_fallbacks;
        break;  // the Pike VM, from where the leftmost match may start
    }
    case ENGINE_PIKE: break;
    }
    if (!pike_match(pl.program, u, len, not_at_start, word_before(before), start, &start, &mlen)) return nullptr;
    return found_at(s, start, mlen, match_len);
}

const char* regex_match_open_end(const RegexMachine* re, const char* s, size_t len, size_t* match_len, bool* grows,
                                 bool not_at_start, int before) {
    re = in_case(re);
    const RegexPlan& pl = plan_of(re);
    *match_len = 0;
    *grows = true;
    auto* u = reinterpret_cast<const unsigned char*>(s);
    size_t start = 0, mlen = 0;
    bool open_before = false;
    switch (pl.engine) {
    case ENGINE_LITERAL: {
        // An occurrence that started earlier would lie wholly before this
        // one: a literal found is final.
        const char* p = find_substring(s, len, pl.needle, pl.needle_len);
        if (!p) return nullptr;
        *grows = false;
        return found_at(p, 0, pl.needle_len, match_len);
    }
    case ENGINE_WORDS: {
        bool open;
        if (!literal_set_match_open_end(pl.words, u, len, &start, &mlen, &open)) return nullptr;
        *grows = open;
        return found_at(s, start, mlen, match_len);
    }
    case ENGINE_CLASS_RUN:
        // The first run of members; more text can only lengthen one that
        // reaches the end.
        if (!class_run_match(pl.program, u, len, &start, &mlen)) return nullptr;
        *grows = start + mlen == len;
        return found_at(s, start, mlen, match_len);
    case ENGINE_DFA: {
        if (pl.open_end_lead && lacks_needle(pl, s, len)) return nullptr;
        DfaAnswer a;
        if (pl.anchored_start) {
            if (not_at_start) return nullptr;  // no match begins anywhere else
            a = dfa_longest_from_start(pl.program, u, len, &mlen, &open_before);
        } else {
            a = dfa_match(pl.program, u, len, not_at_start, word_before(before), &start, &mlen, &open_before);
        }
        if (a == DFA_NO) return nullptr;
        if (a == DFA_YES) {
            *grows = open_before;
            return found_at(s, start, mlen, match_len);
        }
        ++regex_dfa_fallbacks;
        break;
    }
    case ENGINE_PIKE: break;
    }
    bool open;
    if (!pike_match_open(pl.program, u, len, not_at_start, word_before(before), start, &start, &mlen, &open))
        return nullptr;
    *grows = open_before || open;
    return found_at(s, start, mlen, match_len);
}

const char* regex_first_record(const RegexMachine* re, const char* s, size_t n, char sep, bool* sure) {
    re = in_case(re);
    const RegexPlan& pl = plan_of(re);
    *sure = false;
    auto* u = reinterpret_cast<const unsigned char*>(s);
    switch (pl.engine) {
    case ENGINE_WORDS:
        // Words without the separator: the record that holds the end of
        // the first occurrence holds all of it.
        if (!literal_set_has_byte(pl.words, static_cast<unsigned char>(sep))) {
            size_t at;
            if (!literal_set_first_end(pl.words, u, n, &at)) return nullptr;
            *sure = true;
            return at ? record_holding(s, at - 1, sep) : s;
        }
        break;
    case ENGINE_CLASS_RUN:
        // A class without the separator: the first member begins a match.
        if (!class_run_holds(pl.program, static_cast<unsigned char>(sep))) {
            size_t start, mlen;
            if (!class_run_match(pl.program, u, n, &start, &mlen)) return nullptr;
            *sure = true;
            return record_holding(s, start, sep);
        }
        break;
    case ENGINE_PIKE: return s;
    default: break;
    }
    switch (pl.records) {
    case RECORDS_BY_NEEDLE: return first_record_by_needle(re, pl, s, n, sep, sure);
    case RECORDS_ONE_BY_ONE: return s;
    default: return first_record_by_dfa(pl, s, n, sep, sure);
    }
}

size_t regex_matching_records(const RegexMachine* re, const char* s, size_t n, char sep, RecordSpan* out, size_t max,
                              size_t* scanned) {
    re = in_case(re);
    const RegexPlan& pl = plan_of(re);
    size_t count = 0, at = 0;
    constexpr size_t LANE_BATCH = 64;
    if (pl.records == RECORDS_BY_LANES && pl.engine == ENGINE_DFA && max <= LANE_BATCH) {
        RecordSpan records[LANE_BATCH];
        bool verdicts[LANE_BATCH];
        size_t k = 0;
        for (; k < max && at < n; ++k) {
            auto* stop = static_cast<const char*>(std::memchr(s + at, sep, n - at));  // the text ends with sep
            records[k] = {at, static_cast<size_t>(stop - s)};
            at = records[k].end + 1;
        }
        if (dfa_record_verdicts(pl.program, reinterpret_cast<const unsigned char*>(s), records, k,
                                static_cast<unsigned char>(sep), verdicts) == DFA_YES) {
            for (size_t i = 0; i < k; ++i)
                if (verdicts[i]) out[count++] = records[i];
            *scanned = at;
            return count;
        }
        at = 0;  // the walk gave up: one record at a time, below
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

}  // namespace pelk
