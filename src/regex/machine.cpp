// The construction primitives: machines built out of smaller machines.
//
// Every primitive keeps the invariants of a piece: one contiguous array whose
// last state, and only its last state, is S_ACCEPT, and every jump or branch
// lands inside the same array.  The accept of an inner piece is overwritten
// or turned into another kind.
#include <algorithm>
#include <cstring>

#include "base/alloc.h"
#include "base/profile.h"
#include "regex/machine.h"

namespace pelk {

namespace {

size_t state_bytes(uint32_t n) { return size_t(n) * sizeof(RegexState); }

// The one allocation step of the machine builder: a state array for n
// states, or null after error 5 when n is over the state limit.
RegexState* alloc_states(uint32_t n) {
    if (n > profile::regex_max_states) {
        re_error(RE_TOO_LARGE);
        return nullptr;
    }
    return static_cast<RegexState*>(bytes_alloc(state_bytes(n)));
}

void free_states(MachinePiece* m) { bytes_free(m->first - m->front, state_bytes(m->capacity)); }

// Makes room for `front` free states before m's first state and for n
// states from it, keeping its states.  Growing to twice the size keeps long
// chains of concatenations and alternations linear.
bool reserve_around(MachinePiece* m, uint32_t front, uint32_t n) {
    if (size_t(n) + front > profile::regex_max_states) {
        re_error(RE_TOO_LARGE);
        return false;
    }
    if (m->front >= front && m->capacity - m->front >= n) return true;
    uint32_t size = piece_size(m);
    uint32_t new_front = front ? std::max(front, size) : m->front;
    uint32_t back = std::max(n, 2 * (m->capacity - m->front));
    uint32_t cap = new_front + back;
    auto* states = static_cast<RegexState*>(bytes_alloc(state_bytes(cap)));
    std::memcpy(states + new_front, m->first, state_bytes(size));
    free_states(m);
    m->first = states + new_front;
    m->last = m->first + size - 1;
    m->capacity = cap;
    m->front = new_front;
    return true;
}

bool reserve_states(MachinePiece* m, uint32_t n) { return reserve_around(m, 0, n); }

void set_accept(RegexState* s) {
    s->kind = S_ACCEPT;
    s->len = 0;
    s->text = nullptr;
}

void set_branch(RegexState* s, uint8_t kind, int32_t offset) {
    s->kind = kind;
    s->len = 0;
    s->offset = offset;
}

// Installs a new array of n states (already filled) as m's.
void replace_states(MachinePiece* m, RegexState* states, uint32_t n) {
    free_states(m);
    m->first = states;
    m->last = states + n - 1;
    m->capacity = n;
    m->front = 0;
}

bool is_literal(const RegexState* s) { return s->kind == S_LITERAL || s->kind == S_LITERAL + AT_END; }

// Copies n states; each copied literal gets its own text, so that every copy
// owns what it holds.
void copy_states(RegexState* to, const RegexState* from, uint32_t n) {
    std::memcpy(to, from, state_bytes(n));
    for (uint32_t i = 0; i < n; ++i) {
        if (!is_literal(&to[i])) continue;
        auto* text = static_cast<char*>(bytes_alloc(size_t(to[i].len) + 1));
        std::memcpy(text, from[i].text, size_t(to[i].len) + 1);
        to[i].text = text;
    }
}

}  // namespace

void machine_single(MachinePiece* m, uint8_t kind) {
    m->first = static_cast<RegexState*>(bytes_alloc(state_bytes(2)));
    m->capacity = 2;
    m->front = 0;
    m->last = m->first + 1;
    m->first->kind = kind;
    m->first->len = 0;
    m->first->text = nullptr;
    set_accept(m->last);
    m->may_stay = kind == S_LINE_START || kind == S_LINE_END || kind == S_SKIP_ANY || kind == S_WORD;
}

// Moves n's piece into m (m's storage has been released or taken over).
void take_piece(MachinePiece* m, MachinePiece* n) {
    *m = *n;
    n->first = n->last = nullptr;
    n->capacity = 0;
    n->front = 0;
}

// On failure m stays the caller's (who frees it with the other pieces it
// holds) and n is freed, whichever of the two was to move.
bool machine_concat(MachinePiece* m, MachinePiece* n) {
    uint32_t sm = piece_size(m), sn = piece_size(n);
    if (sn > sm) {
        // The smaller piece moves: m's body goes in front of n, so that a
        // nest such as a(b(c(...))) compiles in linear time.
        if (!reserve_around(n, sm - 1, sn)) {
            machine_free(n);
            return false;
        }
        n->first -= sm - 1;
        n->front -= sm - 1;
        std::memcpy(n->first, m->first, state_bytes(sm - 1));
        n->may_stay = m->may_stay && n->may_stay;
        free_states(m);
        take_piece(m, n);
        return true;
    }
    if (!reserve_states(m, sm - 1 + sn)) {
        machine_free(n);
        return false;
    }
    std::memcpy(m->first + sm - 1, n->first, state_bytes(sn));
    m->last = m->first + sm - 1 + sn - 1;
    m->may_stay = m->may_stay && n->may_stay;
    free_states(n);
    return true;
}

bool machine_alternate(MachinePiece* m, MachinePiece* n) {
    uint32_t sm = piece_size(m), sn = piece_size(n);
    if (sn > sm) {
        // The smaller piece moves: the branch, m's body and the jump over n
        // go in front of n, so that a|(b|(c|...)) compiles in linear time.
        if (!reserve_around(n, sm + 1, sn)) {
            machine_free(n);
            return false;
        }
        RegexState* s = n->first - (sm + 1);
        set_branch(&s[0], S_BRANCH_NEXT, int32_t(sm + 1));
        std::memcpy(&s[1], m->first, state_bytes(sm - 1));
        set_branch(&s[sm], S_JUMP, int32_t(sn));
        n->first = s;
        n->front -= sm + 1;
        n->may_stay = m->may_stay || n->may_stay;
        free_states(m);
        take_piece(m, n);
        return true;
    }
    // In place: the branch goes just before m's first state, the jump over
    // m's accept, and n after it.
    if (!reserve_around(m, 1, sm + sn)) {
        machine_free(n);
        return false;
    }
    RegexState* s = m->first - 1;
    m->first = s;
    --m->front;
    set_branch(&s[0], S_BRANCH_NEXT, int32_t(sm + 1));
    set_branch(&s[sm], S_JUMP, int32_t(sn));
    std::memcpy(&s[sm + 1], n->first, state_bytes(sn));
    m->last = &s[sm + sn];
    free_states(n);
    m->may_stay = m->may_stay || n->may_stay;
    return true;
}

bool machine_star(MachinePiece* m) {
    // In place, in room kept before and after the piece, so that a run of
    // closures such as a****... compiles in linear time.
    uint32_t sm = piece_size(m);
    if (!reserve_around(m, 1, sm + 1)) return false;
    RegexState* s = m->first - 1;
    set_branch(&s[0], S_BRANCH_NEXT, int32_t(sm + 1));
    set_branch(&s[sm], S_BRANCH_JUMP, -int32_t(sm - 1));
    s[sm].len = m->may_stay;
    set_accept(&s[sm + 1]);
    m->first = s;
    --m->front;
    m->last = &s[sm + 1];
    m->may_stay = true;
    return true;
}

bool machine_plus(MachinePiece* m) {
    uint32_t sm = piece_size(m);
    if (!reserve_states(m, sm + 1)) return false;
    RegexState* s = m->first;
    set_branch(&s[sm - 1], S_BRANCH_JUMP, -int32_t(sm - 1));
    s[sm - 1].len = m->may_stay;
    set_accept(&s[sm]);
    m->last = &s[sm];
    return true;
}

bool machine_optional(MachinePiece* m) {
    uint32_t sm = piece_size(m);
    if (!reserve_around(m, 1, sm)) return false;
    RegexState* s = m->first - 1;
    set_branch(&s[0], S_BRANCH_JUMP, int32_t(sm));
    m->first = s;
    --m->front;
    m->may_stay = true;
    return true;
}

bool machine_repeat(MachinePiece* m, int min, int max) {
    if (max == 0) {
        // Only the empty string: one state that just goes on.
        machine_free(m);
        machine_single(m, S_JUMP);
        m->first->offset = 1;
        m->may_stay = true;
        return true;
    }
    if (max < 0 && min == 0) return machine_star(m);
    const uint32_t body = piece_size(m) - 1;
    // The size is worked out before anything is built, in 64 bits: nested
    // intervals multiply, and (a{255}){255} must fail at once, not after
    // building most of it.
    uint64_t total = max < 0 ? uint64_t(min) * body + 2
                             : uint64_t(min) * body + uint64_t(max - min) * (body + 1) + 1;
    if (total > profile::regex_max_repeat_states) {
        re_error(RE_TOO_LARGE);
        return false;
    }
    RegexState* s = alloc_states(uint32_t(total));
    if (!s) return false;
    const uint32_t accept = uint32_t(total) - 1;
    uint32_t at = 0;
    bool first_copy = true;
    auto put_body = [&] {
        // The first copy takes over m's own states and texts.
        if (first_copy)
            std::memcpy(&s[at], m->first, state_bytes(body));
        else
            copy_states(&s[at], m->first, body);
        first_copy = false;
        at += body;
    };
    for (int i = 0; i < min; ++i) put_body();
    if (max < 0) {
        // The last copy loops, as in a plus.
        set_branch(&s[at], S_BRANCH_JUMP, -int32_t(body));
        s[at].len = m->may_stay;
        ++at;
    } else {
        // X{n,m} as n copies, then X(X(X)?)?: each optional copy is entered
        // through a branch whose preferred way skips to the accept, so the
        // copies nest instead of competing with each other.
        for (int i = min; i < max; ++i) {
            set_branch(&s[at], S_BRANCH_JUMP, int32_t(accept - at));
            ++at;
            put_body();
        }
    }
    set_accept(&s[at]);
    bool stay = min == 0 || m->may_stay;
    replace_states(m, s, uint32_t(total));
    m->may_stay = stay;
    return true;
}

bool machine_states(MachinePiece* m, uint32_t n) {
    RegexState* states = alloc_states(n);
    if (!states) return false;
    m->first = states;
    m->last = states + n - 1;
    m->capacity = n;
    m->front = 0;
    m->may_stay = false;
    for (uint32_t i = 0; i < n; ++i) set_accept(&states[i]);
    return true;
}

void machine_free(MachinePiece* m) {
    // A piece already given back (a failed step frees its operands, and the
    // compiler's failure path frees every piece it still lists) has none.
    if (!m->first) return;
    for (RegexState* s = m->first; s <= m->last; ++s)
        if (is_literal(s)) bytes_free(s->text, s->len + 1);
    free_states(m);
    m->first = m->last = nullptr;
    m->capacity = 0;
    m->front = 0;
}

}  // namespace pelk
