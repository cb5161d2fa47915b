// Fuzz target: (pattern, subject) pairs through the regex compiler and every
// engine (the plan pelk makes, the lazy DFA alone and with a state cache
// small enough to thrash, the Pike VM, and the backtracking walk of the
// tests), each checked against the reference matcher.  The match of a prefix
// of the subject that more text may follow (a record separator being read)
// is checked too: it is the prefix's own match, and when it is said to be
// final, the whole subject's match is the same.  And the subject as
// records ended by newlines goes through the main input's buffer scan.
//
// Input: a byte whose low six bits give a repeat count (1 to 64), the
// pattern (at most 1 KB), a NUL byte, then a piece of subject; the subject
// is the piece repeated that many times, at most 64 KB.  Without a NUL the
// rest of the input is the pattern and the subject is empty.
//
// A pattern whose first byte is 0x01 (dropped) runs in character mode too:
// the bytes q y % & of pattern and subject become the characters é ж € 𝄞
// (of the same classes, of two to four bytes), every engine matches that
// text, and its matches, counted in characters, must be the reference's on
// the bytes.  Patterns with a backslash or a range are left out of it (an
// escape or a range would not mean the same after the change).
//
// Every pattern is also matched ignoring case (IGNORECASE), by its folded
// machine, on the subject with some letters turned to upper case: every
// engine (the plan, the DFA, the Pike VM) against the backtracking walk of
// the same machine, and, for a pattern of lower-case letters without
// brackets or escapes, against the reference on the subject in lower case;
// and, with the character-mode change above, the plan against the Pike VM
// on the wider text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "finding.h"
#include "base/diag.h"
#include "base/mode.h"
#include "base/unicode.h"
#include "regex/automaton.h"
#include "regex/literals.h"
#include "regex/machine.h"
#include "regex/plan.h"
#include "regex/regex.h"
#include "regex_backtrack.h"
#include "regex_reference.h"

using namespace pelk;

namespace {

constexpr size_t MAX_PATTERN = 1024;
constexpr size_t MAX_SUBJECT = 64 * 1024;
constexpr size_t WORK = size_t(1) << 20;  // states times subject bytes

[[noreturn]] void disagree(const char* what, const char* matcher, std::string_view pat, std::string_view subj) {
    fuzz_finding::report("%s disagrees with the reference (%s) on pattern of %zu bytes, subject of %zu bytes\n",
                         matcher, what, pat.size(), subj.size());
}

struct Matcher {
    const char* name;
    RegexMatcherChoice choice;
    uint32_t dfa_states;  // 0: the normal bound
};

constexpr Matcher MATCHERS[] = {
    {"the automatic choice", MATCHER_AUTO, 0},
    {"the DFA", MATCHER_DFA, 0},
    {"the DFA with a thrashing cache", MATCHER_DFA, 3},
    {"the Pike VM", MATCHER_PIKE, 0},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_finding::keep(data, size);
    if (size < 1) return 0;
    unsigned repeats = (data[0] & 63u) + 1;
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t nul = in.find('\0');
    std::string_view pat = in.substr(0, nul);
    bool chars = !pat.empty() && pat[0] == '\x01';
    if (chars) pat.remove_prefix(1);
    if (pat.size() > MAX_PATTERN) return 0;
    std::string_view piece = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
    // A std::string has an address even when empty, so a match at the start
    // of an empty subject is not a null pointer.
    static std::string subject;
    subject.clear();
    for (unsigned i = 0; i < repeats && subject.size() < MAX_SUBJECT; i++) subject += piece;
    if (subject.size() > MAX_SUBJECT) subject.resize(MAX_SUBJECT);
    std::string_view subj(subject.data(), subject.size());
    // The reference takes time exponential in the nesting of closures.
    int closures = 0;
    for (char c : pat) closures += c == '*' || c == '+' || c == '?' || c == '{';
    if (closures > 12) return 0;

    regex_reference::Regex ref = regex_reference::parse(pat);
    RegexMachine* re = regex_compile(pat.data(), pat.size());
    if (!re) {
        // Too many states is pelk's limit, which the reference does not have.
        if (ref.ok && re_error_code != RE_TOO_LARGE) disagree("compile", "the compiler", pat, subj);
        return 0;
    }
    if (!ref.ok) disagree("compile", "the compiler", pat, subj);
    // The Pike VM takes time in proportion to states times subject bytes, and
    // the instrumented build runs it some twenty times slower than pelk does:
    // a subject is cut to keep that product within a fuzzing input's time.
    size_t most = WORK / (re->n_states + 1);
    if (subj.size() > most) subj = subj.substr(0, most);

    bool rfound[2];
    size_t rstart[2] = {0, 0}, rlen[2] = {0, 0};
    for (int nas = 0; nas < 2; nas++) rfound[nas] = regex_reference::match(ref, subj, &rstart[nas], &rlen[nas], nas);
    if (regex_reference::test(ref, subj) != rfound[0]) disagree("test and match", "the reference itself", pat, subj);
    // The prefix: the first piece of a repeated subject, else half of it.
    std::string_view prefix = subj.substr(0, repeats > 1 ? piece.size() : subj.size() / 2);
    size_t pstart = 0, plen = 0;
    bool pfound = regex_reference::match(ref, prefix, &pstart, &plen, false);

    // The word-set matcher, where the pattern is a set of words, builds its
    // set on first use: for half the inputs with room for one row of
    // transitions, so that its pool is emptied at almost every byte.
    literal_set_row_limit = data[0] & 64 ? 1 : 0;
    // The backtracking walk gives up past its stack's bound on a long
    // subject: that is its limit, not a fault, so its check is dropped then.
    // Its memory of where it has been lasts one starting place, so it takes
    // up to states times the subject's length squared: past a bound on that
    // (a subject of thousands of bytes under an interval of hundreds of
    // states took two minutes) it is not asked, here and ignoring case.
    for (int nas = 0; nas < 2 && uint64_t(re->n_states + 1) * subj.size() * subj.size() <= uint64_t(WORK) * 8;
         nas++) {
        size_t bstart = 0, blen = 0;
        auto a = regex_backtrack::match(re, subj.data(), subj.size(), &bstart, &blen, nas);
        if (a != regex_backtrack::GAVE_UP &&
            (rfound[nas] != (a == regex_backtrack::YES) || (rfound[nas] && (bstart != rstart[nas] || blen != rlen[nas]))))
            disagree("match", "the backtracking walk", pat, subj);
    }
    // Each engine on a machine of its own: the knobs are read when a
    // machine's plan and automata are made.
    for (const Matcher& m : MATCHERS) {
        regex_matcher = m.choice;
        regex_dfa_state_limit = m.dfa_states;
        RegexMachine* own = regex_compile(pat.data(), pat.size());
        struct Release {
            RegexMachine* re;
            ~Release() { machine_release(re); }
        } release{own};
        for (int nas = 0; nas < 2; nas++) {
            size_t mlen = 0;
            const char* found = regex_match(own, subj.data(), subj.size(), &mlen, nas);
            if (rfound[nas] != (found != nullptr)) disagree("match found", m.name, pat, subj);
            if (found && (static_cast<size_t>(found - subj.data()) != rstart[nas] || mlen != rlen[nas]))
                disagree("match position", m.name, pat, subj);
        }
        if (regex_test(own, subj.data(), subj.size()) != rfound[0]) disagree("test", m.name, pat, subj);
        size_t mlen = 0;
        bool grows = true;
        const char* found = regex_match_open_end(own, prefix.data(), prefix.size(), &mlen, &grows);
        if (pfound != (found != nullptr)) disagree("match found in a prefix", m.name, pat, prefix);
        if (found && (static_cast<size_t>(found - prefix.data()) != pstart || mlen != plen))
            disagree("match position in a prefix", m.name, pat, prefix);
        if (found && !grows && (!rfound[0] || rstart[0] != pstart || rlen[0] != plen))
            disagree("a final match in a prefix, changed by the rest of the subject", m.name, pat, subj);
    }
    regex_matcher = MATCHER_AUTO;
    regex_dfa_state_limit = 0;

    // Ignoring case.  A folded machine made as the cache makes one, led by
    // the machine it was made for.
    auto compile_folded = [&](const std::string& text, const RegexMachine* plain) {
        re_fold_case = true;
        RegexMachine* f = regex_compile(text.data(), text.size());
        re_fold_case = false;
        if (f) {
            f->folded = f;
            f->unfolded = plain;
        }
        return f;
    };
    // Every third letter of the subject in upper case, and a lower-case copy.
    std::string mixed(subj), lower(subj);
    for (size_t i = 0; i < mixed.size(); i++) {
        auto c = static_cast<unsigned char>(mixed[i]);
        if (c >= 'a' && c <= 'z' && i % 3 == 0) mixed[i] = static_cast<char>(c - 32);
        lower[i] = static_cast<char>(fold_case(c));
    }
    bool plain_letters = pat.find_first_of("\\[") == std::string_view::npos;
    for (char c : pat) plain_letters = plain_letters && !(c >= 'A' && c <= 'Z');
    bool lfound[2] = {false, false};
    size_t lstart[2] = {0, 0}, llen[2] = {0, 0};
    if (plain_letters)
        for (int nas = 0; nas < 2; nas++) lfound[nas] = regex_reference::match(ref, lower, &lstart[nas], &llen[nas], nas);
    {
        std::string ptext(pat);
        RegexMachine* walked = compile_folded(ptext, re);
        // Ignoring case, a letter of a literal run is a class of its own: the
        // folded form may outgrow the state limit where the plain one fits.
        if (!walked && re_error_code != RE_TOO_LARGE) disagree("compile ignoring case", "the compiler", pat, subj);
        if (walked) {
            bool wfound[2] = {false, false};
            size_t wstart[2] = {0, 0}, wlen[2] = {0, 0};
            bool walk_ok = uint64_t(walked->n_states + 1) * mixed.size() * mixed.size() <= uint64_t(WORK) * 8;
            for (int nas = 0; nas < 2 && walk_ok; nas++) {
                auto a = regex_backtrack::match(walked, mixed.data(), mixed.size(), &wstart[nas], &wlen[nas], nas);
                walk_ok = walk_ok && a != regex_backtrack::GAVE_UP;
                wfound[nas] = a == regex_backtrack::YES;
                if (plain_letters && a != regex_backtrack::GAVE_UP &&
                    (wfound[nas] != lfound[nas] || (wfound[nas] && (wstart[nas] != lstart[nas] || wlen[nas] != llen[nas]))))
                    disagree("match ignoring case", "the backtracking walk", pat, subj);
            }
            machine_release(walked);
            for (const Matcher& m : MATCHERS) {
                regex_matcher = m.choice;
                regex_dfa_state_limit = m.dfa_states;
                RegexMachine* own = compile_folded(ptext, re);
                for (int nas = 0; nas < 2; nas++) {
                    size_t mlen = 0;
                    const char* found = regex_match(own, mixed.data(), mixed.size(), &mlen, nas);
                    size_t at = found ? static_cast<size_t>(found - mixed.data()) : 0;
                    if (walk_ok && (wfound[nas] != (found != nullptr) || (found && (at != wstart[nas] || mlen != wlen[nas]))))
                        disagree("match ignoring case", m.name, pat, subj);
                    if (plain_letters && (lfound[nas] != (found != nullptr) || (found && (at != lstart[nas] || mlen != llen[nas]))))
                        disagree("match ignoring case, against the reference", m.name, pat, subj);
                }
                bool any = regex_test(own, mixed.data(), mixed.size());
                if (plain_letters ? any != lfound[0] : walk_ok && any != wfound[0])
                    disagree("test ignoring case", m.name, pat, subj);
                if (m.choice == MATCHER_AUTO) {
                    // The first record that holds a match, by the plan's scan.
                    std::string recs = mixed + "\n";
                    bool sure = false;
                    const char* hit = regex_first_record(own, recs.data(), recs.size(), '\n', &sure);
                    long want = -1;
                    for (size_t at = 0; want < 0 && at < recs.size();) {
                        size_t stop = recs.find('\n', at);
                        if (regex_test(own, recs.data() + at, stop - at)) want = long(at);
                        at = stop + 1;
                    }
                    long got = hit ? long(hit - recs.data()) : -1;
                    if (hit ? (sure ? got != want : want >= 0 && got > want) : want >= 0)
                        disagree("first matching record ignoring case", m.name, pat, subj);
                }
                machine_release(own);
            }
        }
        regex_matcher = MATCHER_AUTO;
        regex_dfa_state_limit = 0;
    }

    auto ascii = [](std::string_view t) {
        for (char c : t)
            if (static_cast<unsigned char>(c) >= 0x80) return false;
        return true;
    };
    if (chars && pat.find_first_of("\\-") == std::string_view::npos && ascii(pat) && ascii(subj)) {
        auto widen = [](std::string_view t) {
            std::string out;
            for (char c : t) out += c == 'q' ? "é" : c == 'y' ? "ж" : c == '%' ? "€" : c == '&' ? "𝄞" : std::string(1, c);
            return out;
        };
        std::string cpat = widen(pat), csubj = widen(subj);
        char_mode = true;
        for (const Matcher& m : MATCHERS) {
            regex_matcher = m.choice;
            regex_dfa_state_limit = m.dfa_states;
            RegexMachine* own = regex_compile(cpat.data(), cpat.size());
            if (!own) {
                if (re_error_code != RE_TOO_LARGE) disagree("compile in character mode", m.name, pat, subj);
                continue;
            }
            for (int nas = 0; nas < 2; nas++) {
                size_t mlen = 0;
                const char* found = regex_match(own, csubj.data(), csubj.size(), &mlen, nas);
                if (rfound[nas] != (found != nullptr)) disagree("match found in character mode", m.name, pat, subj);
                if (found && (utf8_count(csubj.data(), size_t(found - csubj.data())) != rstart[nas] ||
                              utf8_count(found, mlen) != rlen[nas]))
                    disagree("match position in character mode", m.name, pat, subj);
            }
            if (regex_test(own, csubj.data(), csubj.size()) != rfound[0])
                disagree("test in character mode", m.name, pat, subj);
            machine_release(own);
        }
        // Ignoring case: the plan against the Pike VM, on the text with
        // upper-case letters, Q as É.
        std::string cmixed;
        for (char c : mixed) cmixed += c == 'Q' ? std::string("É") : widen(std::string_view(&c, 1));
        RegexMachine* cplain = regex_compile(cpat.data(), cpat.size());
        RegexMachine* cfolded = cplain ? compile_folded(cpat, cplain) : nullptr;
        if (cplain && !cfolded && re_error_code != RE_TOO_LARGE)
            disagree("compile ignoring case in character mode", "the compiler", pat, subj);
        if (cfolded) machine_release(cfolded);
        if (cplain && !cfolded) machine_release(cplain);
        if (cplain && cfolded) {
            size_t wstart[2] = {0, 0}, wlen[2] = {0, 0};
            const char* want[2];
            regex_matcher = MATCHER_PIKE;
            RegexMachine* pike = compile_folded(cpat, cplain);
            for (int nas = 0; nas < 2; nas++) {
                want[nas] = regex_match(pike, cmixed.data(), cmixed.size(), &wlen[nas], nas);
                wstart[nas] = want[nas] ? static_cast<size_t>(want[nas] - cmixed.data()) : 0;
            }
            machine_release(pike);
            regex_matcher = MATCHER_AUTO;
            RegexMachine* own = compile_folded(cpat, cplain);
            for (int nas = 0; nas < 2; nas++) {
                size_t mlen = 0;
                const char* found = regex_match(own, cmixed.data(), cmixed.size(), &mlen, nas);
                size_t at = found ? static_cast<size_t>(found - cmixed.data()) : 0;
                if ((want[nas] != nullptr) != (found != nullptr) || (found && (at != wstart[nas] || mlen != wlen[nas])))
                    disagree("match ignoring case in character mode", "the automatic choice", pat, subj);
            }
            if (regex_test(own, cmixed.data(), cmixed.size()) != (want[0] != nullptr))
                disagree("test ignoring case in character mode", "the automatic choice", pat, subj);
            machine_release(own);
            machine_release(cplain);
        }
        char_mode = false;
        regex_matcher = MATCHER_AUTO;
        regex_dfa_state_limit = 0;
    }

    // The subject as records ended by newlines, as the main input's buffer
    // scan sees them: the first record it reports must be the first that
    // the reference matches record by record (or, when it could not tell,
    // one before which none matches).  The scan's own automaton is made on
    // first use, for half the inputs with a cache small enough to thrash.
    std::string text(subj);
    if (text.empty() || text.back() != '\n') text += '\n';
    std::string matching;  // one flag per record
    for (size_t at = 0; at < text.size();) {
        size_t stop = text.find('\n', at);
        matching += regex_reference::test(ref, std::string_view(text).substr(at, stop - at)) ? '1' : '0';
        at = stop + 1;
    }
    long first = -1;
    for (size_t at = 0, r = 0; first < 0 && r < matching.size(); at = text.find('\n', at) + 1, ++r)
        if (matching[r] == '1') first = long(at);
    regex_dfa_state_limit = data[0] & 128 ? 3 : 0;
    bool sure = false;
    const char* hit = regex_first_record(re, text.data(), text.size(), '\n', &sure);
    long at = hit ? long(hit - text.data()) : -1;
    if (hit && at > 0 && text[size_t(at) - 1] != '\n') disagree("a record start", "the record scan", pat, subj);
    if (hit ? (sure ? at != first : first >= 0 && at > first) : first >= 0)
        disagree("first matching record", "the record scan", pat, subj);
    // The records that match, in batches: each batch lists those up to
    // where it is known; a record it cannot tell about is left out.
    std::string listed(matching.size(), '0');
    size_t record = 0;
    for (size_t from = 0; from < text.size();) {
        RecordSpan spans[64];
        size_t scanned = 0;
        size_t k = regex_matching_records(re, text.data() + from, text.size() - from, '\n', spans, 64, &scanned);
        if (scanned == 0) {
            listed[record] = matching[record];
            scanned = text.find('\n', from) + 1 - from;
        }
        size_t i = 0;
        for (size_t at2 = from; at2 < from + scanned; at2 = text.find('\n', at2) + 1, ++record)
            if (i < k && from + spans[i].start == at2) {
                listed[record] = '1';
                ++i;
            }
        if (i != k) disagree("a listed record's start", "the record batch", pat, subj);
        from += scanned;
    }
    regex_dfa_state_limit = 0;
    if (listed != matching) disagree("matching records", "the record batch", pat, subj);
    literal_set_row_limit = 0;
    machine_release(re);
    return 0;
}
