// Capture groups: where each parenthesized subexpression lies within a match
// that the engines have already found.
//
// The engines answer only where the leftmost-longest match starts and ends.
// The groups are then chosen within that span as POSIX does: each
// subexpression, left to right, takes the longest text that still lets the
// rest of the expression match the rest of the span; a repeated
// subexpression reports its last iteration, and a group that does not take
// part in the iteration (or branch) reported is unset.
//
// The method is a dynamic program over sets of positions.  The expression is
// parsed once more, from its source text with the regex lexer, into a tree.
// For a tree node and a set of positions, forward() gives the set of
// positions where a match of the node that starts in the set can end, and
// backward() the set where one that ends in the set can start; a set is a
// bit vector over the span, and a closure is a fixed point over the new
// positions of each round.  assign() then walks the tree top down: a
// concatenation's split points are the largest position that the first part
// reaches forward and the rest reaches backward from the span's end; an
// iteration's boundaries likewise.  For a span of n bytes and an
// expression of m nodes this takes O(m * n^2 / 64) word operations at
// worst (a closure can add one position a round), and near O(m * n) for the
// common expressions; no path is ever tried twice.
#include <cstring>
#include <vector>

#include "base/alloc.h"
#include "base/cell.h"
#include "regex/machine.h"
#include "regex/regex.h"

namespace pelk {

namespace {

enum GroupKind : uint8_t {
    G_LIT, G_CLASS, G_ANY, G_BEGIN, G_END, G_ANY_RUN, G_EMPTY,
    G_CHAR,  // an operand of several states: one character of character mode
    G_CAT, G_ALT, G_STAR, G_PLUS, G_OPT, G_GROUP,
    G_WORD,  // a word assertion
};

struct GroupNode {
    GroupKind kind;
    bool at_end;             // a leaf that must end where the subject ends
    uint32_t group;          // G_GROUP: its number; G_WORD: which assertion (WORD_*)
    uint32_t first, last;    // the groups inside (first > last: none)
    std::vector<char> text;  // G_LIT
    const ClassVector* cls;  // G_CLASS
    MachinePiece piece;      // G_CHAR: its states, owned
    std::vector<uint32_t> kids;
};

}  // namespace

struct GroupTree {
    std::vector<GroupNode> nodes;
    uint32_t root;
    uint32_t groups;
    bool failed;  // the text did not parse (never for a compiled expression)

    ~GroupTree() {
        for (GroupNode& n : nodes)
            if (n.kind == G_CHAR) machine_free(&n.piece);
    }
};

namespace {

// ---- the tree --------------------------------------------------------------

struct Builder {
    GroupTree* t;

    uint32_t add(GroupKind kind, std::vector<uint32_t> kids = {}) {
        GroupNode n{};
        n.kind = kind;
        n.first = UINT32_MAX;
        n.last = 0;
        for (uint32_t k : kids) widen(n, t->nodes[k]);
        n.kids = std::move(kids);
        t->nodes.push_back(std::move(n));
        return static_cast<uint32_t>(t->nodes.size() - 1);
    }
    static void widen(GroupNode& n, const GroupNode& kid) {
        if (kid.first > kid.last) return;
        if (kid.first < n.first) n.first = kid.first;
        if (kid.last > n.last) n.last = kid.last;
    }
    // Makes the leaf of an operand; true when it keeps the piece's states.
    bool leaf(const MachinePiece& piece, uint32_t* made) {
        if (piece_size(&piece) > 2) {
            *made = add(G_CHAR);
            t->nodes[*made].piece = piece;
            return true;
        }
        *made = leaf_state(piece);
        return false;
    }
    uint32_t leaf_state(const MachinePiece& piece) {
        const RegexState& s = piece.first[0];
        bool at_end = s.kind >= AT_END;
        uint8_t kind = at_end ? static_cast<uint8_t>(s.kind - AT_END) : s.kind;
        uint32_t id;
        switch (kind) {
        case S_LITERAL:
            id = add(G_LIT);
            t->nodes[id].text.assign(s.text, s.text + s.len);
            break;
        case S_CLASS:
            id = add(G_CLASS);
            t->nodes[id].cls = s.cls;
            break;
        case S_ANY: id = add(G_ANY); break;
        case S_LINE_START: id = add(G_BEGIN); break;
        case S_LINE_END: id = add(G_END); break;
        case S_SKIP_ANY: id = add(G_ANY_RUN); break;
        case S_WORD:
            id = add(G_WORD);
            t->nodes[id].group = s.len;
            break;
        default:
            t->failed = true;
            id = add(G_EMPTY);
        }
        t->nodes[id].at_end = at_end;
        return id;
    }
    // Joins a and b under kind, flattening a node of the same kind on the left.
    uint32_t join(GroupKind kind, uint32_t a, uint32_t b) {
        if (t->nodes[a].kind == kind) {
            t->nodes[a].kids.push_back(b);
            GroupNode& n = t->nodes[a];
            widen(n, t->nodes[b]);
            return a;
        }
        return add(kind, {a, b});
    }
    // c{min,max}, max -1 for no bound, written out as copies of c.
    uint32_t repeat(uint32_t c, int min, int max) {
        if (max == 0) return add(G_EMPTY);
        std::vector<uint32_t> seq(static_cast<size_t>(min > 0 ? min : 0), c);
        if (max < 0) {
            if (min == 0) return add(G_STAR, {c});
            seq.back() = add(G_PLUS, {c});
        } else if (max > min) {
            uint32_t tail = add(G_OPT, {c});
            for (int i = max - min - 1; i > 0; i--) tail = add(G_OPT, {add(G_CAT, {c, tail})});
            seq.push_back(tail);
        }
        return seq.size() == 1 ? seq[0] : add(G_CAT, seq);
    }
};

// Operators waiting on the stack: RT_OPEN (with its group and the operand
// count when it opened), RT_ALT, RT_CONCAT.
struct PendingOp {
    int token;
    uint32_t group;
    size_t operands;
};

void build_tree(GroupTree* t, const char* text, size_t len) {
    Builder b{t};
    std::vector<uint32_t> operands;
    std::vector<PendingOp> ops;
    auto reduce = [&](const PendingOp& op) {
        if (operands.size() < 2) {
            t->failed = true;
            return;
        }
        uint32_t right = operands.back();
        operands.pop_back();
        operands.back() = b.join(op.token == RT_ALT ? G_ALT : G_CAT, operands.back(), right);
    };
    auto reduce_while = [&](int weakest) {
        // CONCAT binds tighter than ALT: an incoming ALT reduces both.
        while (!ops.empty() && ops.back().token != RT_OPEN &&
               (ops.back().token == RT_CONCAT || weakest == RT_ALT)) {
            reduce(ops.back());
            ops.pop_back();
        }
    };
    re_lex_start(text, len);
    for (;;) {
        MachinePiece piece{};
        int tok = RE_lex(&piece);
        switch (tok) {
        case RT_ERROR:
            t->failed = true;
            return;
        case RT_DONE:
            reduce_while(RT_ALT);
            if (operands.size() != 1 || !ops.empty()) {
                t->failed = true;
                if (operands.empty()) operands.push_back(b.add(G_EMPTY));
            }
            t->root = operands[0];
            return;
        case RT_STAR:
        case RT_PLUS:
        case RT_OPTIONAL:
        case RT_INTERVAL:
            if (operands.empty()) {
                t->failed = true;
                return;
            }
            if (tok == RT_INTERVAL)
                operands.back() = b.repeat(operands.back(), lex_interval.min, lex_interval.max);
            else
                operands.back() = b.add(tok == RT_STAR ? G_STAR : tok == RT_PLUS ? G_PLUS : G_OPT, {operands.back()});
            break;
        case RT_CONCAT:
        case RT_ALT:
            reduce_while(tok);
            ops.push_back({tok, 0, operands.size()});
            break;
        case RT_OPEN:
            ops.push_back({RT_OPEN, ++t->groups, operands.size()});
            break;
        case RT_CLOSE: {
            reduce_while(RT_ALT);
            if (ops.empty()) {
                t->failed = true;
                return;
            }
            PendingOp open = ops.back();
            ops.pop_back();
            if (operands.size() == open.operands) operands.push_back(b.add(G_EMPTY));  // ()
            uint32_t g = b.add(G_GROUP, {operands.back()});
            GroupNode& n = t->nodes[g];
            n.group = open.group;
            if (n.first > n.last) n.last = open.group;
            n.first = open.group;
            operands.back() = g;
            break;
        }
        default: {
            uint32_t made;
            if (!b.leaf(piece, &made)) machine_free(&piece);
            operands.push_back(made);
        }
        }
    }
}

// ---- sets of positions -------------------------------------------------------

// Positions lo .. hi of the subject.  The spans of most matches fit the
// words held inside, so that a set costs no allocation.
struct Positions {
    static constexpr size_t inside = 2;
    size_t lo, hi, n;  // n words at w
    uint64_t* w;
    uint64_t local[inside];

    Positions(size_t l, size_t h) : lo(l), hi(h), n((h - l) / 64 + 1), w(n <= inside ? local : new uint64_t[n]) {
        std::memset(w, 0, n * sizeof *w);
    }
    Positions(const Positions& o) : lo(o.lo), hi(o.hi), n(o.n), w(n <= inside ? local : new uint64_t[n]) {
        std::memcpy(w, o.w, n * sizeof *w);
    }
    Positions(Positions&& o) noexcept : lo(o.lo), hi(o.hi), n(o.n), w(local) { take(o); }
    Positions& operator=(Positions&& o) noexcept {
        if (this != &o) {
            drop();
            lo = o.lo;
            hi = o.hi;
            n = o.n;
            take(o);
        }
        return *this;
    }
    Positions& operator=(const Positions& o) {
        if (this != &o) *this = Positions(o);
        return *this;
    }
    ~Positions() { drop(); }
    void drop() {
        if (w != local) delete[] w;
        w = local;
    }
    void take(Positions& o) {  // o's words, which o no longer holds
        if (o.w == o.local) {
            w = local;
            std::memcpy(local, o.local, sizeof local);
        } else {
            w = o.w;
            o.w = o.local;
        }
    }

    void set(size_t p) { w[(p - lo) >> 6] |= uint64_t{1} << ((p - lo) & 63); }
    void reset(size_t p) { w[(p - lo) >> 6] &= ~(uint64_t{1} << ((p - lo) & 63)); }
    bool test(size_t p) const { return p >= lo && p <= hi && ((w[(p - lo) >> 6] >> ((p - lo) & 63)) & 1); }
    bool any() const {
        for (size_t i = 0; i < n; i++)
            if (w[i]) return true;
        return false;
    }
    template <class F>
    void each(F f) const {
        for (size_t i = 0; i < n; i++)
            for (uint64_t x = w[i]; x; x &= x - 1) f(lo + i * 64 + static_cast<size_t>(__builtin_ctzll(x)));
    }
    // The first and last position in the set (the set is not empty).
    size_t lowest() const {
        size_t i = 0;
        while (!w[i]) i++;
        return lo + i * 64 + static_cast<size_t>(__builtin_ctzll(w[i]));
    }
    size_t highest() const {
        size_t i = n - 1;
        while (!w[i]) i--;
        return lo + i * 64 + 63 - static_cast<size_t>(__builtin_clzll(w[i]));
    }
    void fill_from(size_t p) {  // every position from p to hi
        for (size_t q = p; q <= hi && ((q - lo) & 63); q++) set(q);
        for (size_t i = (p - lo + 63) >> 6; i < n; i++) w[i] = ~uint64_t{0};
        trim();
    }
    void fill_to(size_t p) {  // every position from lo to p
        for (size_t i = 0; i < ((p - lo + 1) >> 6); i++) w[i] = ~uint64_t{0};
        for (size_t q = lo + (((p - lo + 1) >> 6) << 6); q <= p; q++) set(q);
    }
    void trim() {  // clears the bits past hi
        size_t used = (hi - lo) % 64 + 1;
        if (used < 64) w[n - 1] &= (uint64_t{1} << used) - 1;
    }
    // This set less the other's positions; true when something is left.
    bool minus(const Positions& o) {
        bool left = false;
        for (size_t i = 0; i < n; i++) left |= (w[i] &= ~o.w[i]) != 0;
        return left;
    }
    void add(const Positions& o) {
        for (size_t i = 0; i < n; i++) w[i] |= o.w[i];
    }
    void keep(const Positions& o) {
        for (size_t i = 0; i < n; i++) w[i] &= o.w[i];
    }
};

struct Finder {
    const GroupTree* t;
    const unsigned char* s;
    size_t len;
    bool not_at_start;
    GroupSpan* out;

    // The ends of the matches of a character's states that start at p, at
    // most hi, each handed to f.  A character is a few bytes, so the walk
    // over (state, position) pairs is short.
    template <class F>
    void char_ends(const GroupNode& n, size_t p, size_t hi, F f) const {
        constexpr size_t depth = 8;  // bytes of one character, and more
        const RegexState* st = n.piece.first;
        size_t count = piece_size(&n.piece);
        std::vector<uint8_t> seen(count * (depth + 1), 0);
        std::vector<std::pair<size_t, size_t>> todo{{0, p}};
        while (!todo.empty()) {
            size_t k = todo.back().first, at = todo.back().second;
            todo.pop_back();
            if (k >= count || at - p > depth || seen[k * (depth + 1) + (at - p)]) continue;
            seen[k * (depth + 1) + (at - p)] = 1;
            const RegexState& x = st[k];
            bool at_end = x.kind >= AT_END;
            uint8_t kind = at_end ? static_cast<uint8_t>(x.kind - AT_END) : x.kind;
            // A consuming state marked AT_END must end where the subject does.
            auto step = [&](size_t next) {
                if (!at_end || next == len) todo.push_back({k + 1, next});
            };
            switch (kind) {
            case S_ACCEPT: f(at); break;
            case S_LITERAL:
                if (x.len <= hi - at && std::memcmp(s + at, x.text, x.len) == 0) step(at + x.len);
                break;
            case S_CLASS:
                if (at < hi && class_member(x.cls, s[at])) step(at + 1);
                break;
            case S_ANY:
                if (at < hi) step(at + 1);
                break;
            case S_LINE_START:
                if (at == 0 && !not_at_start) step(at);
                break;
            case S_LINE_END:
                if (at == len) step(at);
                break;
            case S_JUMP: todo.push_back({static_cast<size_t>(static_cast<long>(k) + x.offset), at}); break;
            case S_BRANCH_NEXT:
            case S_BRANCH_JUMP:
                todo.push_back({static_cast<size_t>(static_cast<long>(k) + x.offset), at});
                todo.push_back({k + 1, at});
                break;
            default: break;
            }
        }
    }

    // Does the word assertion of n hold at p?
    bool word_here(const GroupNode& n, size_t p) const {
        return word_assertion_holds(static_cast<uint8_t>(n.group), word_char_before(s, p), word_char_after(s, len, p));
    }

    bool leaf_at(const GroupNode& n, size_t p, size_t hi, size_t* q) const {
        switch (n.kind) {
        case G_LIT:
            if (n.text.size() > hi - p || std::memcmp(s + p, n.text.data(), n.text.size()) != 0) return false;
            *q = p + n.text.size();
            break;
        case G_CLASS:
            if (p >= hi || !class_member(n.cls, s[p])) return false;
            *q = p + 1;
            break;
        case G_ANY:
            if (p >= hi) return false;
            *q = p + 1;
            break;
        case G_BEGIN:
            if (p != 0 || not_at_start) return false;
            *q = p;
            break;
        case G_END:
            if (p != len) return false;
            *q = p;
            break;
        case G_WORD:
            if (!word_here(n, p)) return false;
            *q = p;
            break;
        default:  // G_EMPTY
            *q = p;
        }
        return !n.at_end || *q == len;
    }
    // The same leaf read backward: a match ending at q, starting at *p.
    bool leaf_before(const GroupNode& n, size_t q, size_t lo, size_t* p) const {
        if (n.at_end && q != len) return false;
        switch (n.kind) {
        case G_LIT:
            if (n.text.size() > q - lo || std::memcmp(s + q - n.text.size(), n.text.data(), n.text.size()) != 0)
                return false;
            *p = q - n.text.size();
            return true;
        case G_CLASS:
            if (q <= lo || !class_member(n.cls, s[q - 1])) return false;
            *p = q - 1;
            return true;
        case G_ANY:
            if (q <= lo) return false;
            *p = q - 1;
            return true;
        case G_BEGIN:
            *p = q;
            return q == 0 && !not_at_start;
        case G_END:
            *p = q;
            return q == len;
        case G_WORD:
            *p = q;
            return word_here(n, q);
        default:
            *p = q;
            return true;
        }
    }

    // Where matches of node k that start in from can end.
    Positions forward(uint32_t k, const Positions& from) const {
        const GroupNode& n = t->nodes[k];
        switch (n.kind) {
        case G_ANY_RUN: {
            Positions r(from.lo, from.hi);
            if (!from.any()) return r;
            if (n.at_end) {
                if (len <= r.hi) r.set(len);
            } else {
                r.fill_from(from.lowest());
            }
            return r;
        }
        case G_CAT: {
            Positions r = from;
            for (uint32_t kid : n.kids) {
                r = forward(kid, r);
                if (!r.any()) break;
            }
            return r;
        }
        case G_ALT: {
            Positions r(from.lo, from.hi);
            for (uint32_t kid : n.kids) r.add(forward(kid, from));
            return r;
        }
        case G_STAR: return closure(n.kids[0], from, from, true);
        case G_PLUS: {
            Positions once = forward(n.kids[0], from);
            return closure(n.kids[0], once, once, true);
        }
        case G_OPT: {
            Positions r = forward(n.kids[0], from);
            r.add(from);
            return r;
        }
        case G_GROUP: return forward(n.kids[0], from);
        case G_CHAR: {
            Positions r(from.lo, from.hi);
            from.each([&](size_t p) { char_ends(n, p, from.hi, [&](size_t q) { r.set(q); }); });
            return r;
        }
        default: {
            Positions r(from.lo, from.hi);
            from.each([&](size_t p) {
                size_t q;
                if (leaf_at(n, p, from.hi, &q)) r.set(q);
            });
            return r;
        }
        }
    }

    // Where matches of node k that end in to can start.
    Positions backward(uint32_t k, const Positions& to) const {
        const GroupNode& n = t->nodes[k];
        switch (n.kind) {
        case G_ANY_RUN: {
            Positions r(to.lo, to.hi);
            if (n.at_end ? !to.test(len) : !to.any()) return r;
            r.fill_to(n.at_end ? len : to.highest());
            return r;
        }
        case G_CAT: {
            Positions r = to;
            for (size_t i = n.kids.size(); i-- > 0;) {
                r = backward(n.kids[i], r);
                if (!r.any()) break;
            }
            return r;
        }
        case G_ALT: {
            Positions r(to.lo, to.hi);
            for (uint32_t kid : n.kids) r.add(backward(kid, to));
            return r;
        }
        case G_STAR: return closure(n.kids[0], to, to, false);
        case G_PLUS: {
            Positions once = backward(n.kids[0], to);
            return closure(n.kids[0], once, once, false);
        }
        case G_OPT: {
            Positions r = backward(n.kids[0], to);
            r.add(to);
            return r;
        }
        case G_GROUP: return backward(n.kids[0], to);
        case G_CHAR: {
            // A start a few bytes back whose character ends here.
            Positions r(to.lo, to.hi);
            to.each([&](size_t q) {
                for (size_t p = q; p-- > to.lo && q - p <= 8;)
                    char_ends(n, p, q, [&](size_t e) {
                        if (e == q) r.set(p);
                    });
            });
            return r;
        }
        default: {
            Positions r(to.lo, to.hi);
            to.each([&](size_t q) {
                size_t p;
                if (leaf_before(n, q, to.lo, &p)) r.set(p);
            });
            return r;
        }
        }
    }

    // reached, grown by iterations of node k from the new positions on
    // until nothing new is reached.
    Positions closure(uint32_t k, Positions reached, Positions fresh, bool ahead) const {
        for (;;) {
            Positions next = ahead ? forward(k, fresh) : backward(k, fresh);
            if (!next.minus(reached)) return reached;
            reached.add(next);
            fresh = std::move(next);
        }
    }

    Positions single(size_t p, size_t lo, size_t hi) const {
        Positions r(lo, hi);
        r.set(p);
        return r;
    }

    void clear_groups(const GroupNode& n) const {
        for (uint32_t g = n.first; g <= n.last && n.first <= n.last; g++) out[g] = {NO_GROUP, 0};
    }

    // Node k matches exactly [i, j): chooses its groups there.
    void assign(uint32_t k, size_t i, size_t j) const {
        const GroupNode& n = t->nodes[k];
        if (n.first > n.last) return;  // no group inside
        switch (n.kind) {
        case G_GROUP:
            out[n.group] = {i, j - i};
            assign(n.kids[0], i, j);
            return;
        case G_CAT: {
            // rest[m]: where kids m.. can start and end at j.
            size_t m = n.kids.size();
            std::vector<Positions> rest;
            rest.reserve(m);
            Positions at_j = single(j, i, j);
            for (size_t x = m; x-- > 1;) rest.push_back(backward(n.kids[x], rest.empty() ? at_j : rest.back()));
            size_t cur = i;
            for (size_t x = 0; x + 1 < m; x++) {
                Positions ends = forward(n.kids[x], single(cur, i, j));
                ends.keep(rest[m - 2 - x]);
                size_t next = ends.highest();
                assign(n.kids[x], cur, next);
                cur = next;
            }
            assign(n.kids[m - 1], cur, j);
            return;
        }
        case G_ALT:
            for (uint32_t kid : n.kids) {
                if (forward(kid, single(i, i, j)).test(j)) {
                    assign(kid, i, j);
                    return;
                }
            }
            return;
        case G_OPT:
            if (i == j && !forward(n.kids[0], single(i, i, j)).test(i)) return;
            assign(n.kids[0], i, j);
            return;
        case G_STAR:
        case G_PLUS: {
            uint32_t body = n.kids[0];
            clear_groups(t->nodes[body]);
            if (i == j) {
                if (forward(body, single(i, i, j)).test(i)) assign(body, i, i);
                return;
            }
            // Each iteration the longest that lets further iterations
            // reach j; only the last one's groups are reported.
            Positions at_j = single(j, i, j);
            Positions can_finish = closure(body, at_j, at_j, false);
            size_t cur = i, last = i;
            while (cur < j) {
                Positions ends = forward(body, single(cur, i, j));
                ends.reset(cur);
                ends.keep(can_finish);
                last = cur;
                cur = ends.highest();
            }
            assign(body, last, j);
            return;
        }
        default:
            return;
        }
    }
};

}  // namespace

void group_tree_free(GroupTree* t) { delete t; }

namespace {

// The finder recurses once or twice per level of the tree; an expression
// nested deeper than this (only the large profile compiles one) leaves its
// groups unset, so that the finder's stack stays small.
constexpr uint32_t MAX_TREE_DEPTH = 2000;

// The depth of the tree, by a walk with a stack of its own.
uint32_t tree_depth(const GroupTree* t) {
    std::vector<uint32_t> depth(t->nodes.size(), 0);  // 0: not yet known
    std::vector<std::pair<uint32_t, size_t>> stack{{t->root, 0}};
    while (!stack.empty()) {
        uint32_t k = stack.back().first;
        size_t i = stack.back().second;
        const GroupNode& n = t->nodes[k];
        if (i < n.kids.size()) {
            ++stack.back().second;
            if (!depth[n.kids[i]]) stack.push_back({n.kids[i], 0});
            continue;
        }
        uint32_t d = 1;
        for (uint32_t kid : n.kids) d = std::max(d, depth[kid] + 1);
        depth[k] = d;
        stack.pop_back();
    }
    return depth[t->root];
}

}  // namespace

size_t regex_group_count(RegexMachine* re) {
    if (ignore_case) re = folded_machine(re);
    if (!re->groups) {
        re->groups = new GroupTree{};
        if (const StringObj* src = regex_source_string(re))
            build_tree(re->groups, src->text, src->len);
        else
            re->groups->failed = true;
        if (!re->groups->failed && tree_depth(re->groups) > MAX_TREE_DEPTH) re->groups->failed = true;
    }
    return re->groups->groups;
}

const GroupSpan* regex_groups(RegexMachine* re, const char* s, size_t len, size_t at, size_t mlen, bool not_at_start) {
    if (ignore_case) re = folded_machine(re);
    static std::vector<GroupSpan> spans;
    size_t n = regex_group_count(re);
    spans.assign(n + 1, GroupSpan{NO_GROUP, 0});
    spans[0] = {at, mlen};
    const GroupTree* t = re->groups;
    if (n == 0 || t->failed) return spans.data();
    Finder f{t, reinterpret_cast<const unsigned char*>(s), len, not_at_start, spans.data()};
    // The engines' match is the tree's too; should they ever differ, the
    // groups stay unset rather than wrong.
    if (f.forward(t->root, f.single(at, at, at + mlen)).test(at + mlen)) f.assign(t->root, at, at + mlen);
    return spans.data();
}

}  // namespace pelk
