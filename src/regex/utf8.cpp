// Character mode's sets of characters as byte automata.
//
// A bracket expression, its negation and . match one UTF-8 character.  The
// matchers work on bytes, so a set of code points becomes the automaton of
// the byte sequences that encode its members: the minimal one, built over
// the structure of UTF-8 itself.  A state is "k continuation bytes still to
// come, and their value must lie in S" (S a set of integers below 64^k);
// its successor on a byte 0x80 + v keeps the part of S whose top six bits
// are v.  Equal states are made once, so the runs of [80-BF] that end most
// sequences are shared, and the bytes that lead to the same state form one
// class.  [[:alpha:]] comes out as some hundreds of states, the DFA takes
// it a byte at a time, and the literal prefilters never see it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "base/alloc.h"
#include "base/mode.h"
#include "base/unicode.h"
#include "regex/machine.h"

namespace pelk {

namespace {

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

struct Automaton {
    struct State {
        int depth;                                  // continuation bytes still to come
        std::vector<std::pair<ClassVector, int>> out;  // bytes, and the state they lead to
    };
    std::vector<State> states;
    std::map<std::pair<int, Ranges>, int> known;

    // The state for "depth more bytes, their value in s" (s not empty).
    int state_for(int depth, const Ranges& s) {
        auto key = std::make_pair(depth, s);
        auto it = known.find(key);
        if (it != known.end()) return it->second;
        int id = static_cast<int>(states.size());
        states.push_back({depth, {}});
        known.emplace(key, id);
        if (depth == 0) return id;  // the accept
        uint32_t unit = 1u << (6 * (depth - 1));
        std::map<int, ClassVector> by_target;
        size_t r = 0;
        for (uint32_t v = 0; v < 64; ++v) {
            uint32_t lo = v * unit, hi = lo + unit - 1;
            Ranges part;
            while (r < s.size() && s[r].second < lo) ++r;
            for (size_t q = r; q < s.size() && s[q].first <= hi; ++q)
                part.push_back({std::max(s[q].first, lo) - lo, std::min(s[q].second, hi) - lo});
            if (part.empty()) continue;
            int target = state_for(depth - 1, part);
            ClassVector& bytes = by_target[target];
            bytes.bits[(0x80 + v) >> 3] = uint8_t(bytes.bits[(0x80 + v) >> 3] | 1u << ((0x80 + v) & 7));
        }
        for (auto& [target, bytes] : by_target) states[size_t(id)].out.push_back({bytes, target});
        return id;
    }
};

void add_bit(ClassVector* v, unsigned c) { v->bits[c >> 3] = uint8_t(v->bits[c >> 3] | 1u << (c & 7)); }

// The code points of one encoded length, [lo, hi], with the lead byte's
// first value and the number of continuation bytes.
struct Width {
    uint32_t lo, hi;
    unsigned lead_base;
    int depth;
};
constexpr Width widths[] = {
    {0x80, 0x7FF, 0xC0, 1},
    {0x800, 0xFFFF, 0xE0, 2},
    {0x10000, 0x10FFFF, 0xF0, 3},
};

}  // namespace

bool word_code_point(uint32_t cp) {
    return cp == '_' || (!(cp & NOT_A_CHAR) && (unicode_props(cp) & (UC_ALPHA | UC_DECIMAL)) != 0);
}

bool word_char_before(const unsigned char* s, size_t p) {
    if (p == 0) return false;
    if (!char_mode || s[p - 1] < 0x80) return is_word_byte(s[p - 1]);
    // The character that ends at p starts at most three bytes back, where
    // a sequence of exactly that length begins.
    for (size_t k = 2; k <= 4 && k <= p; ++k)
        if (utf8_length_at(s + p - k, s + p) == k) {
            uint32_t cp;
            utf8_decode(reinterpret_cast<const char*>(s + p - k), reinterpret_cast<const char*>(s + p), &cp);
            return word_code_point(cp);
        }
    return false;
}

bool inside_character(const unsigned char* s, size_t len, size_t p) {
    if (!char_mode || p == 0 || p >= len || (s[p] & 0xC0) != 0x80) return false;
    for (size_t k = 1; k <= 3 && k <= p; ++k)
        if (utf8_length_at(s + p - k, s + len) > k) return true;
    return false;
}

int regex_char_before(const char* text, const char* at) {
    if (at == text) return -1;
    auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t p = static_cast<size_t>(at - text);
    if (!char_mode || s[p - 1] < 0x80) return s[p - 1];
    for (size_t k = 2; k <= 4 && k <= p; ++k)
        if (utf8_length_at(s + p - k, s + p) == k) {
            uint32_t cp;
            utf8_decode(text + p - k, at, &cp);
            return static_cast<int>(cp);
        }
    return -1;  // a byte of no character: not a word character
}

bool word_char_after(const unsigned char* s, size_t len, size_t p) {
    if (p >= len) return false;
    if (!char_mode || s[p] < 0x80) return is_word_byte(s[p]);
    uint32_t cp;
    utf8_decode(reinterpret_cast<const char*>(s + p), reinterpret_cast<const char*>(s + len), &cp);
    return word_code_point(cp);
}

const CodeRange* unicode_class_ranges(int which, size_t* n) {
    // In the order of the class names: alpha digit alnum upper lower space
    // blank punct print graph cntrl xdigit.  digit and xdigit stay ASCII.
    // Kept in the C heap, as every table of the run is.
    struct Made {
        CodeRange* ranges;
        size_t n, capacity;
        bool done;
    };
    static Made made[12];
    if (which < 0 || which >= 12) {
        *n = 0;
        return nullptr;
    }
    Made& m = made[which];
    if (!m.done) {
        m.done = true;
        auto member = [which](uint32_t c) {
            uint16_t p = unicode_props(c);
            switch (which) {
            case 0: return (p & UC_ALPHA) != 0;
            case 1: return c >= '0' && c <= '9';
            case 2: return (p & (UC_ALPHA | UC_DECIMAL)) != 0;
            case 3: return (p & UC_UPPER) != 0;
            case 4: return (p & UC_LOWER) != 0;
            case 5: return (p & UC_SPACE) != 0;
            case 6: return (p & UC_BLANK) != 0;
            case 7: return (p & UC_PUNCT) != 0;
            case 8: return (p & UC_PRINT) != 0;
            case 9: return (p & UC_GRAPH) != 0;
            case 10: return (p & UC_CNTRL) != 0;
            default: return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
            }
        };
        for (uint32_t c = 0; c <= MAX_CODE_POINT; ++c) {
            if (!member(c)) continue;
            if (m.n && m.ranges[m.n - 1].hi + 1 == c) {
                m.ranges[m.n - 1].hi = c;
                continue;
            }
            if (m.n == m.capacity) {
                size_t cap = m.capacity ? 2 * m.capacity : 64;
                m.ranges = static_cast<CodeRange*>(block_realloc(m.ranges, m.capacity * sizeof(CodeRange),
                                                                 cap * sizeof(CodeRange)));
                m.capacity = cap;
            }
            m.ranges[m.n++] = {c, c};
        }
    }
    *n = m.n;
    return m.ranges;
}

namespace {

bool build_characters(MachinePiece* m, const CodeRange* ranges, size_t n, const ClassVector* bytes);

// The automata made so far, by their sets: the same class in many
// expressions (every . of a program, a [[:alpha:]] in each dynamic
// expression) is built once.  Kept in the C heap, as the run's tables are.
struct MadeAutomaton {
    CodeRange* ranges;
    size_t n;
    ClassVector bytes;
    RegexState* states;
    uint32_t n_states;
};
constexpr size_t MADE_MAX = 64;
MadeAutomaton made_automata[MADE_MAX];
size_t made_count, made_next;

MadeAutomaton* made_for(const CodeRange* ranges, size_t n, const ClassVector& bytes) {
    for (size_t i = 0; i < made_count; ++i) {
        MadeAutomaton& e = made_automata[i];
        if (e.n == n && std::memcmp(&e.bytes, &bytes, sizeof bytes) == 0 &&
            (n == 0 || std::memcmp(e.ranges, ranges, n * sizeof *ranges) == 0))
            return &e;
    }
    return nullptr;
}

void remember(const CodeRange* ranges, size_t n, const ClassVector& bytes, const MachinePiece* m) {
    MadeAutomaton* e;
    if (made_count < MADE_MAX) {
        e = &made_automata[made_count++];
    } else {
        // Full: the oldest entry makes way.
        e = &made_automata[made_next];
        made_next = (made_next + 1) % MADE_MAX;
        std::free(e->ranges);
        std::free(e->states);
    }
    e->n = n;
    e->bytes = bytes;
    e->ranges = static_cast<CodeRange*>(checked_alloc(n ? n * sizeof *ranges : 1));
    if (n) std::memcpy(e->ranges, ranges, n * sizeof *ranges);
    e->n_states = piece_size(m);
    e->states = static_cast<RegexState*>(checked_alloc(e->n_states * sizeof(RegexState)));
    std::memcpy(e->states, m->first, e->n_states * sizeof(RegexState));
}

}  // namespace

bool machine_for_characters(MachinePiece* m, const CodeRange* ranges, size_t n, const ClassVector* bytes) {
    ClassVector no_bytes{};
    const ClassVector& key_bytes = bytes ? *bytes : no_bytes;
    if (MadeAutomaton* e = made_for(ranges, n, key_bytes)) {
        if (!machine_states(m, e->n_states)) return false;
        std::memcpy(m->first, e->states, e->n_states * sizeof(RegexState));
        return true;
    }
    if (!build_characters(m, ranges, n, bytes)) return false;
    remember(ranges, n, key_bytes, m);
    return true;
}

namespace {

bool build_characters(MachinePiece* m, const CodeRange* ranges, size_t n, const ClassVector* bytes) {
    Automaton a;
    // The root: ASCII members and the single bytes go straight to the
    // accept; each lead byte to the state of the rest of its sequences.
    ClassVector direct{};
    if (bytes) direct = *bytes;
    std::map<int, ClassVector> by_target;
    for (size_t i = 0; i < n; ++i)
        for (uint32_t c = ranges[i].lo; c <= ranges[i].hi && c < 0x80; ++c) add_bit(&direct, c);
    for (const Width& w : widths) {
        uint32_t span = 1u << (6 * w.depth);  // code points per lead byte
        for (uint32_t lead_lo = w.lo - w.lo % span; lead_lo <= w.hi; lead_lo += span) {
            uint32_t lead_hi = lead_lo + span - 1;
            Ranges part;
            for (size_t i = 0; i < n; ++i) {
                uint32_t lo = std::max({ranges[i].lo, lead_lo, w.lo}), hi = std::min({ranges[i].hi, lead_hi, w.hi});
                // Surrogates have no UTF-8 form.
                if (lo <= hi && lo <= 0xDFFF && hi >= 0xD800) {
                    if (lo < 0xD800) part.push_back({lo - lead_lo, 0xD7FF - lead_lo});
                    if (hi > 0xDFFF) part.push_back({0xE000 - lead_lo, hi - lead_lo});
                } else if (lo <= hi) {
                    part.push_back({lo - lead_lo, hi - lead_lo});
                }
            }
            if (part.empty()) continue;
            add_bit(&by_target[a.state_for(w.depth, part)], w.lead_base + (lead_lo >> (6 * w.depth)));
        }
    }
    // States in order of depth, deepest first: every jump goes forward.
    // Each state's code is its alternatives: [branch] class jump.
    std::vector<int> order;
    for (int d = 3; d >= 1; --d)
        for (size_t i = 0; i < a.states.size(); ++i)
            if (a.states[i].depth == d) order.push_back(int(i));
    struct Alt {
        ClassVector bytes;
        int target;  // state, or -1: the accept
    };
    std::vector<Alt> root;
    bool any_direct = false;
    for (uint8_t b : direct.bits) any_direct = any_direct || b;
    if (any_direct) root.push_back({direct, -1});
    for (auto& [target, lead_bytes] : by_target) root.push_back({lead_bytes, target});
    auto code_size = [](size_t alts) { return uint32_t(3 * alts - 1); };
    std::vector<uint32_t> at(a.states.size(), 0);
    uint32_t total = code_size(root.size());
    for (int id : order) {
        at[size_t(id)] = total;
        total += code_size(a.states[size_t(id)].out.size());
    }
    total += 1;  // the accept
    if (!machine_states(m, total)) return false;
    RegexState* s = m->first;
    uint32_t final_at = total - 1;
    auto emit = [&](uint32_t pos, const std::vector<Alt>& alts) {
        for (size_t k = 0; k < alts.size(); ++k) {
            bool last = k + 1 == alts.size();
            if (!last) {
                s[pos].kind = S_BRANCH_NEXT;
                s[pos].len = 0;
                s[pos].offset = 3;
                ++pos;
            }
            auto* v = zalloc_obj<ClassVector>();
            *v = alts[k].bytes;
            s[pos].kind = S_CLASS;
            s[pos].len = 0;
            s[pos].cls = class_intern(v);
            ++pos;
            uint32_t to = alts[k].target < 0 || a.states[size_t(alts[k].target)].depth == 0
                              ? final_at
                              : at[size_t(alts[k].target)];
            s[pos].kind = S_JUMP;
            s[pos].len = 0;
            s[pos].offset = int32_t(to) - int32_t(pos);
            ++pos;
        }
    };
    emit(0, root);
    for (int id : order) {
        std::vector<Alt> alts;
        for (auto& [to_bytes, target] : a.states[size_t(id)].out) alts.push_back({to_bytes, target});
        emit(at[size_t(id)], alts);
    }
    return true;
}

}  // namespace

}  // namespace pelk
