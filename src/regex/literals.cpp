// The multi-literal matcher (literals.h).
//
// The words are read off the machine's states: a literal state is one word,
// an alternation the union of its branches' words, an optional part its
// words and the empty word, a sequence the products of its parts.  Anything
// else (anchors, classes, loops) means the expression is not a word set and
// the automata (automaton.h) serve it.  A budget proportional to the
// machine's size stops products that would multiply out of proportion, such
// as (a|b)(a|b)(a|b)...; those go to the automata too.
//
// The trie is built breadth first from the sorted words, so that the
// children of a node are consecutive nodes ordered by byte and every node
// comes after the nodes of smaller depth (which is the order the failure
// links are computed in).  A node's failure link is the node of the longest
// proper suffix of its text that is also in the trie; its `out` is the
// length of the longest word that is a suffix of its text.
//
// A case-folded machine (IGNORECASE) has each ASCII letter as the class of
// its two cases and no letter in its literals: such a class reads as the
// lower-case letter, and the set is searched with the text's letters folded
// (cls_of and child_of fold, the first-byte finder holds both cases).  Any
// other class, a character of several cases in character mode among them,
// leaves the expression to the automata.
//
// Leftmost-longest: let a scan stop at the first position e where a word
// ends, in node t.  No match ends before e, and every match that ends later
// but starts at or before e has its first bytes up to e in the trie as a
// suffix of the text before e, so its start is e - depth(v) for a node v on
// t's failure chain.  The chain goes from the longest such suffix to the
// shortest, that is from the leftmost start to the rightmost, and it holds
// the node of the word that ends at e; so the first node of the chain from
// which a walk down the trie over the text after e finds a word gives the
// leftmost start, and the longest word that walk finds is the match.
#include "regex/literals.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/check.h"
#include "regex/automaton.h"
#include "regex/bytefind.h"
#include "regex/machine.h"
#include "regex/regex.h"

namespace pelk {

unsigned literal_set_row_limit;

namespace {

constexpr uint32_t ROOT = 0;

template <class T>
T* new_array(size_t n) {
    void* p = std::calloc(n ? n : 1, sizeof(T));
    if (!p) regex_scratch_exhausted();
    return static_cast<T*>(p);
}

struct TrieNode {
    uint32_t first_child;  // the children are first_child .. first_child + n_child - 1, by label
    uint32_t fail;
    uint32_t depth;  // length of the node's text
    uint32_t out;    // length of the longest word that is a suffix of the node's text; 0: none
    uint32_t row;    // its row in the transition pool; 0: none
    uint16_t n_child;
    uint8_t word;  // the node's text is a word
};

// Words in one byte area: word i is bytes[i ? ends[i - 1] : 0 .. ends[i]).
struct WordList {
    char* bytes = nullptr;
    size_t used = 0, cap = 0;
    size_t* ends = nullptr;
    size_t n = 0, ends_cap = 0;

    const char* word(size_t i) const { return bytes + (i ? ends[i - 1] : 0); }
    size_t length(size_t i) const { return ends[i] - (i ? ends[i - 1] : 0); }
};

void list_free(WordList* l) {
    std::free(l->bytes);
    std::free(l->ends);
    *l = WordList();
}

// What may still be written while the words are gathered, in bytes plus one
// per word.
// The reading of the words recurses once per level of nesting; a set of
// words nested deeper than this is left to the automata, so that the
// reading's stack stays small however deep an expression nests.
constexpr int MAX_WORD_NESTING = 256;

struct Budget {
    size_t left;
    int depth = 0;
    bool folded = false;  // reading a case-folded machine
    bool spend(size_t k) {
        if (k > left) return false;
        left -= k;
        return true;
    }
};

// Adds the word a + b.
bool list_add(WordList* l, const char* a, size_t alen, const char* b, size_t blen, Budget* budget) {
    if (!budget->spend(alen + blen + 1)) return false;
    grow_scratch(l->bytes, l->cap, l->used + alen + blen);
    grow_scratch(l->ends, l->ends_cap, l->n + 1);
    if (alen) std::memcpy(l->bytes + l->used, a, alen);
    if (blen) std::memcpy(l->bytes + l->used + alen, b, blen);
    l->used += alen + blen;
    l->ends[l->n++] = l->used;
    return true;
}

// acc becomes every word of acc followed by every word of right.
bool list_product(WordList* acc, const WordList& right, Budget* budget) {
    WordList out;
    for (size_t i = 0; i < acc->n; ++i)
        for (size_t j = 0; j < right.n; ++j)
            if (!list_add(&out, acc->word(i), acc->length(i), right.word(j), right.length(j), budget)) {
                list_free(&out);
                return false;
            }
    list_free(acc);
    *acc = out;
    return true;
}

bool list_append(WordList* to, const WordList& from, Budget* budget) {
    for (size_t j = 0; j < from.n; ++j)
        if (!list_add(to, from.word(j), from.length(j), nullptr, 0, budget)) return false;
    return true;
}

// The words of the states [from, to): the states of a whole construct,
// whose own accept (or its successor) is state `to`.
bool words_of(const RegexState* states, uint32_t from, uint32_t to, WordList* out, Budget* budget);

// The words of the alternation whose first branch begins at i; *next
// receives the state after it.  a|b|c is ((a|b)|c): the first branch of an
// alternation that is itself an alternation spanning all of it is taken
// apart in a loop, so that a chain of many words does not nest calls.
bool alternation_words(const RegexState* states, uint32_t i, uint32_t to, WordList* out, Budget* budget,
                       uint32_t* next) {
    // [i] branch to the second part, the first part, [j] jump to the end.
    auto jump_closing = [&](uint32_t at, uint32_t limit, uint32_t* j, uint32_t* end) {
        const RegexState& b = states[at];
        if (b.kind != S_BRANCH_NEXT || b.offset < 2) return false;
        *j = at + uint32_t(b.offset) - 1;
        if (*j >= limit || states[*j].kind != S_JUMP || states[*j].offset < 1) return false;
        *end = *j + uint32_t(states[*j].offset);
        return *end <= to;
    };
    uint32_t j, end;
    if (!jump_closing(i, to, &j, &end)) return false;
    struct Range {
        uint32_t from, to;
    };
    Range* ranges = nullptr;
    size_t n_ranges = 0, cap = 0;
    auto add_range = [&](uint32_t f, uint32_t t) {
        grow_scratch(ranges, cap, n_ranges + 1);
        ranges[n_ranges++] = {f, t};
    };
    add_range(j + 1, end);
    uint32_t a = i + 1, b = j;
    uint32_t j2, end2;
    while (jump_closing(a, b, &j2, &end2) && end2 == b) {
        add_range(j2 + 1, b);
        b = j2;
        ++a;
    }
    add_range(a, b);
    bool ok = true;
    for (size_t k = n_ranges; ok && k-- > 0;) {
        WordList branch;
        ok = words_of(states, ranges[k].from, ranges[k].to, &branch, budget) && list_append(out, branch, budget);
        list_free(&branch);
    }
    std::free(ranges);
    *next = end;
    return ok;
}

// The lower-case letter whose two cases are the class's only members, or 0.
unsigned char letter_of_class(const ClassVector* v) {
    int n = 0, lower = 0;
    for (int c = 0; c < 256; ++c)
        if (class_member(v, static_cast<unsigned char>(c))) {
            ++n;
            lower = c | 32;
        }
    if (n != 2 || lower < 'a' || lower > 'z') return 0;
    return class_member(v, static_cast<unsigned char>(lower)) && class_member(v, static_cast<unsigned char>(lower & ~32))
               ? static_cast<unsigned char>(lower)
               : 0;
}

bool has_ascii_letter(const char* t, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(t[i]) | 32;
        if (c >= 'a' && c <= 'z') return true;
    }
    return false;
}

bool words_of(const RegexState* states, uint32_t from, uint32_t to, WordList* out, Budget* budget) {
    if (budget->depth >= MAX_WORD_NESTING) return false;
    struct Level {
        Budget* b;
        ~Level() { --b->depth; }
    } level{budget};
    ++budget->depth;
    WordList acc;
    bool ok = list_add(&acc, nullptr, 0, nullptr, 0, budget);
    uint32_t i = from;
    while (ok && i < to) {
        const RegexState& st = states[i];
        WordList part;
        switch (st.kind) {
        case S_LITERAL:
            // A folded machine's literals hold no letter; one that did
            // would have to match in its own case.
            ok = !(budget->folded && has_ascii_letter(st.text, st.len)) &&
                 list_add(&part, st.text, st.len, nullptr, 0, budget);
            ++i;
            break;
        case S_CLASS: {
            unsigned char letter = budget->folded ? letter_of_class(st.cls) : 0;
            char c = static_cast<char>(letter);
            ok = letter && list_add(&part, &c, 1, nullptr, 0, budget);
            ++i;
            break;
        }
        case S_JUMP:  // only the no-op of x{0}
            ok = st.offset == 1;
            ++i;
            break;
        case S_BRANCH_NEXT: ok = alternation_words(states, i, to, &part, budget, &i); break;
        case S_BRANCH_JUMP: {  // x? and the optional copies of x{m,n}
            uint32_t end = i + uint32_t(st.offset);
            ok = st.offset > 0 && end <= to && words_of(states, i + 1, end, &part, budget) &&
                 list_add(&part, nullptr, 0, nullptr, 0, budget);
            i = end;
            break;
        }
        default: ok = false;
        }
        if (ok && part.n) ok = list_product(&acc, part, budget);
        list_free(&part);
    }
    if (!ok) {
        list_free(&acc);
        return false;
    }
    *out = acc;
    return true;
}

}  // namespace

struct LiteralSet {
    TrieNode* nodes;
    // The last byte of each node's text, apart from the nodes, so that the
    // labels of a node's children are a few adjacent bytes.
    uint8_t* labels;
    uint32_t n_nodes;
    uint32_t n_words;
    uint32_t longest;  // the length of the longest word
    bool folded;       // the words are in lower case, matched by letters in either case
    uint32_t root_child[256];  // the root's child by byte, 0: none
    bool has_empty;            // the empty word is in the set: every text matches at its start
    bool present[256];         // bytes that occur in some word
    uint8_t cls_of[256];       // byte classes for the rows: bytes in no word share class 0
    uint32_t n_cls;
    ByteFinder first_finder;  // the bytes a word begins with
    // The one word, when there is only one.
    char* single;
    size_t single_len;
    // The transition pool: row r holds, for each byte class, 0 (not yet
    // known), r' * n_cls for a target whose row is r' and that ends no word,
    // or -(node) for a target where a word ends.
    int32_t* trans;
    size_t trans_cap;
    uint32_t* row_node;
    size_t row_node_cap;
    uint32_t n_rows;
    uint32_t row_limit;
    uint64_t flushes;
};

namespace {

inline uint32_t child_of(const LiteralSet* L, uint32_t u, unsigned char b) {
    if (u == ROOT) return L->root_child[b];
    if (L->folded) b = fold_case(b);
    const TrieNode& n = L->nodes[u];
    const uint8_t* labels = L->labels;
    uint32_t lo = n.first_child, hi = n.first_child + n.n_child;
    if (n.n_child <= 8) {
        for (; lo < hi; ++lo)
            if (labels[lo] >= b) return labels[lo] == b ? lo : 0;
        return 0;
    }
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        uint8_t m = labels[mid];
        if (m == b) return mid;
        if (m < b)
            lo = mid + 1;
        else
            hi = mid;
    }
    return 0;
}

void flush_rows(LiteralSet* L) {
    for (uint32_t r = 1; r <= L->n_rows; ++r) L->nodes[L->row_node[r]].row = 0;
    L->n_rows = 0;
    ++L->flushes;
}

// The offset of node u's row, made (empty) when it has none; a full pool is
// emptied first.
size_t row_of(LiteralSet* L, uint32_t u) {
    if (L->nodes[u].row) return size_t(L->nodes[u].row) * L->n_cls;
    if (L->n_rows + 1 >= L->row_limit) flush_rows(L);
    uint32_t r = ++L->n_rows;
    grow_scratch(L->trans, L->trans_cap, (size_t(r) + 1) * L->n_cls);
    grow_scratch(L->row_node, L->row_node_cap, size_t(r) + 1);
    std::memset(L->trans + size_t(r) * L->n_cls, 0, L->n_cls * sizeof *L->trans);
    L->row_node[r] = u;
    L->nodes[u].row = r;
    return size_t(r) * L->n_cls;
}

// The node after node u reads byte b: its child by b, or else where its
// failure chain goes; a known transition of a node on the chain ends the
// walk early.
uint32_t step(const LiteralSet* L, uint32_t u, unsigned char b) {
    for (;;) {
        if (uint32_t c = child_of(L, u, b)) return c;
        if (u == ROOT) return ROOT;
        u = L->nodes[u].fail;
        if (uint32_t r = L->nodes[u].row) {
            int32_t v = L->trans[size_t(r) * L->n_cls + L->cls_of[b]];
            if (v > 0) return L->row_node[size_t(v) / L->n_cls];
            if (v < 0) return uint32_t(-v);
        }
    }
}

// The scan over [s + pos, s + len) from node `from`, which the text before
// pos leads to: true at the first position where a word ends, with the
// position after its last byte in *end and the node there in *at.
// The step of a scan over byte b from the row at *off where that row's
// entry is not an ordinary target: the node where a word ends, or 0 with
// *off moved on.  *skip_off is the root's row when the scan searches for
// first bytes from there (a full pool empties and moves it).
__attribute__((noinline)) uint32_t scan_slow(LiteralSet* L, unsigned char b, size_t* off, size_t* skip_off) {
    uint32_t c = L->cls_of[b];
    int32_t v = L->trans[*off + c];
    uint32_t t = v < 0 ? uint32_t(-v) : step(L, L->row_node[*off / L->n_cls], b);
    if (L->nodes[t].out) {
        if (v == 0) L->trans[*off + c] = -int32_t(t);
        return t;
    }
    uint64_t flushes = L->flushes;
    size_t to = row_of(L, t);
    if (flushes == L->flushes) L->trans[*off + c] = int32_t(to);
    *off = to;
    if (*skip_off) *skip_off = size_t(L->nodes[ROOT].row) * L->n_cls;
    return 0;
}

bool scan(LiteralSet* L, const unsigned char* s, size_t len, size_t pos, uint32_t from, size_t* end, uint32_t* at) {
    size_t off = row_of(L, from);
    size_t skip_off = L->first_finder.kind != ByteFinder::NONE ? size_t(L->nodes[ROOT].row) * L->n_cls : 0;
    const int32_t* trans = L->trans;
    while (pos < len) {
        if (off == skip_off) {
            // Only a word's first byte leaves the root.
            pos = size_t(find_byte(L->first_finder, s + pos, s + len) - s);
            if (pos == len) break;
        }
        int32_t v = trans[off + L->cls_of[s[pos]]];
        ++pos;
        if (v > 0) {
            off = size_t(v);
            continue;
        }
        if (uint32_t t = scan_slow(L, s[pos - 1], &off, &skip_off)) {
            *end = pos;
            *at = t;
            return true;
        }
        trans = L->trans;
    }
    return false;
}

// One byte b of a scan whose row is at *off, where the row's entry for b is
// not an ordinary target; *other is the row of the scan that runs beside
// it, found again when the pool is emptied.  True when a word ends.
__attribute__((noinline)) bool slow_step(LiteralSet* L, unsigned char b, size_t* off, size_t* other) {
    uint32_t c = L->cls_of[b];
    int32_t v = L->trans[*off + c];
    uint32_t t = v < 0 ? uint32_t(-v) : step(L, L->row_node[*off / L->n_cls], b);
    if (L->nodes[t].out) {
        if (v == 0) L->trans[*off + c] = -int32_t(t);
        return true;
    }
    uint32_t beside = L->row_node[*other / L->n_cls];
    uint64_t flushes = L->flushes;
    size_t to = row_of(L, t);
    if (flushes == L->flushes)
        L->trans[*off + c] = int32_t(to);
    else
        *other = row_of(L, beside);
    *off = to;
    return false;
}

// The yes/no test of a long text as two scans side by side: one over the
// first half, run on by the longest word less one byte so that it sees every
// occurrence that begins in that half, and one over the second half.  Each
// scan is a chain of dependent loads; two chains at once take little more
// time than one.
bool scan_pair(LiteralSet* L, const unsigned char* s, size_t len) {
    const uint8_t* cls_of = L->cls_of;
    size_t mid = len / 2;
    size_t a_end = std::min(len, mid + L->longest - 1);
    size_t pa = 0, pb = mid;
    size_t oa = row_of(L, ROOT), ob = oa;
    while (pa < a_end && pb < len) {
        unsigned char ba = s[pa++], bb = s[pb++];
        int32_t va = L->trans[oa + cls_of[ba]];
        int32_t vb = L->trans[ob + cls_of[bb]];
        if (va > 0 && vb > 0) {
            oa = size_t(va);
            ob = size_t(vb);
            continue;
        }
        // One after the other: the first one's step may have emptied the pool.
        if (va > 0)
            oa = size_t(va);
        else if (slow_step(L, ba, &oa, &ob))
            return true;
        vb = L->trans[ob + cls_of[bb]];
        if (vb > 0)
            ob = size_t(vb);
        else if (slow_step(L, bb, &ob, &oa))
            return true;
    }
    size_t end;
    uint32_t at;
    if (pa < a_end) return scan(L, s, a_end, pa, L->row_node[oa / L->n_cls], &end, &at);
    return scan(L, s, len, pb, L->row_node[ob / L->n_cls], &end, &at);
}

// Where the first word of a long text ends, by blocks, each scanned as two
// halves side by side as scan_pair does.  A scan over the first half starts
// from the node the text before the block leads to: the first end it finds
// is the first of all.  The one over the second half starts from the root
// and sees every word that begins there; an end it finds counts when the
// first finds none.  At the end of a block the second scan's node is the
// whole text's, since no node's text is longer than the half it read.
bool first_end_pair(LiteralSet* L, const unsigned char* s, size_t len, size_t* end) {
    constexpr size_t BLOCK = 4096;
    const uint8_t* cls_of = L->cls_of;
    uint32_t node = ROOT;
    uint32_t at;
    for (size_t base = 0; base < len;) {
        size_t stop = std::min(len, base + BLOCK);
        if (stop - base < 4 * size_t(L->longest) + 64) return scan(L, s, len, base, node, end, &at);
        size_t mid = base + (stop - base) / 2;
        size_t a_end = mid + L->longest - 1;
        size_t pa = base, pb = mid;
        size_t oa = row_of(L, node);
        size_t ob = row_of(L, ROOT);
        oa = row_of(L, node);  // the root's row may have emptied a full pool
        bool b_found = false;
        while (pb < stop) {
            unsigned char ba = s[pa++], bb = s[pb++];
            int32_t va = L->trans[oa + cls_of[ba]];
            int32_t vb = L->trans[ob + cls_of[bb]];
            if (va > 0 && vb > 0) {
                oa = size_t(va);
                ob = size_t(vb);
                continue;
            }
            if (va > 0) {
                oa = size_t(va);
            } else if (slow_step(L, ba, &oa, &ob)) {
                *end = pa;
                return true;
            }
            vb = L->trans[ob + cls_of[bb]];
            if (vb > 0) {
                ob = size_t(vb);
            } else if (slow_step(L, bb, &ob, &oa)) {
                b_found = true;
                break;
            }
        }
        size_t b_end = pb;
        uint32_t b_node = L->row_node[ob / L->n_cls];
        // The first half's last bytes, alone.
        if (scan(L, s, a_end, pa, L->row_node[oa / L->n_cls], end, &at)) return true;
        if (b_found) {
            *end = b_end;
            return true;
        }
        node = b_node;
        base = stop;
    }
    return false;
}

// The longest word that begins where node v's text begins, the text after
// it being [s + e, s + len); 0 when there is none.
size_t longest_from(const LiteralSet* L, uint32_t v, const unsigned char* s, size_t e, size_t len) {
    size_t best = L->nodes[v].word ? L->nodes[v].depth : 0;
    for (size_t p = e; p < len;) {
        v = child_of(L, v, s[p++]);
        if (!v) break;
        if (L->nodes[v].word) best = L->nodes[v].depth;
    }
    return best;
}

bool by_bytes(const WordList& w, uint32_t a, uint32_t b) {
    size_t la = w.length(a), lb = w.length(b);
    size_t n = std::min(la, lb);  // the words' bytes are null while every word is empty
    int c = n ? std::memcmp(w.word(a), w.word(b), n) : 0;
    return c < 0 || (c == 0 && la < lb);
}

// The trie of the words, its failure links and byte classes.
LiteralSet* build_set(const WordList& w, bool folded) {
    auto* L = static_cast<LiteralSet*>(std::calloc(1, sizeof(LiteralSet)));
    if (!L) regex_scratch_exhausted();
    L->folded = folded;
    auto* order = static_cast<uint32_t*>(std::malloc(w.n * sizeof(uint32_t)));
    if (!order) regex_scratch_exhausted();
    for (size_t i = 0; i < w.n; ++i) order[i] = uint32_t(i);
    std::sort(order, order + w.n, [&](uint32_t a, uint32_t b) { return by_bytes(w, a, b); });
    // The trie has a node for each byte of a word after the prefix it
    // shares with the word before it in order: the arrays are made to size.
    size_t n_nodes = 1;
    for (size_t i = 0; i < w.n; ++i) {
        size_t len = w.length(order[i]), shared = 0;
        if (i) {
            size_t prev = w.length(order[i - 1]);
            const char* a = w.word(order[i]);
            const char* b = w.word(order[i - 1]);
            while (shared < len && shared < prev && a[shared] == b[shared]) ++shared;
        }
        n_nodes += len - shared;
    }
    L->nodes = new_array<TrieNode>(n_nodes);
    L->labels = new_array<uint8_t>(n_nodes);
    // Each node is the range of the sorted words that begin with its text.
    auto* range_lo = new_array<uint32_t>(n_nodes);
    auto* range_hi = new_array<uint32_t>(n_nodes);
    auto new_node = [&](uint8_t label, uint32_t depth, uint32_t lo, uint32_t hi) {
        uint32_t id = L->n_nodes++;
        L->nodes[id] = TrieNode{0, ROOT, depth, 0, 0, 0, 0};
        L->labels[id] = label;
        range_lo[id] = lo;
        range_hi[id] = hi;
    };
    new_node(0, 0, 0, uint32_t(w.n));
    for (uint32_t u = 0; u < L->n_nodes; ++u) {
        uint32_t lo = range_lo[u], hi = range_hi[u], d = L->nodes[u].depth;
        // The word equal to the node's text sorts first, with its copies.
        for (; lo < hi && w.length(order[lo]) == d; ++lo) L->nodes[u].word = 1;
        L->nodes[u].first_child = L->n_nodes;
        while (lo < hi) {
            auto b = static_cast<unsigned char>(w.word(order[lo])[d]);
            uint32_t g = lo + 1;
            while (g < hi && static_cast<unsigned char>(w.word(order[g])[d]) == b) ++g;
            new_node(b, d + 1, lo, g);
            lo = g;
        }
        L->nodes[u].n_child = uint16_t(L->n_nodes - L->nodes[u].first_child);
    }
    PELK_ASSERT(L->n_nodes == n_nodes);
    std::free(range_lo);
    std::free(range_hi);
    std::free(order);
    L->has_empty = L->nodes[ROOT].word;
    L->nodes[ROOT].word = 0;
    const TrieNode& root = L->nodes[ROOT];
    for (uint32_t c = root.first_child; c < root.first_child + root.n_child; ++c) L->root_child[L->labels[c]] = c;
    if (folded)
        for (int b = 'a'; b <= 'z'; ++b) L->root_child[b & ~32] = L->root_child[b];
    for (uint32_t u = 0; u < L->n_nodes; ++u) {
        const TrieNode& n = L->nodes[u];
        for (uint32_t v = n.first_child; v < n.first_child + n.n_child; ++v) {
            TrieNode& c = L->nodes[v];
            uint8_t label = L->labels[v];
            uint32_t f = ROOT;
            if (u != ROOT)
                for (uint32_t g = n.fail;; g = L->nodes[g].fail) {
                    if (uint32_t x = child_of(L, g, label)) {
                        f = x;
                        break;
                    }
                    if (g == ROOT) break;
                }
            c.fail = f;
            c.out = c.word ? c.depth : L->nodes[f].out;
            L->present[label] = true;
        }
    }
    if (folded)
        for (int b = 'a'; b <= 'z'; ++b) L->present[b & ~32] = L->present[b];
    uint32_t n_present = 0;
    for (int b = 0; b < 256; ++b) n_present += L->present[b];
    uint32_t next = n_present < 256 ? 1 : 0;
    for (int b = 0; b < 256; ++b)
        if (!folded || b < 'A' || b > 'Z') L->cls_of[b] = L->present[b] ? uint8_t(next++) : 0;
    if (folded)
        for (int b = 'A'; b <= 'Z'; ++b) L->cls_of[b] = L->cls_of[b | 32];
    L->n_cls = next;
    // A search for the bytes words begin with pays where those bytes are
    // rare in the text; a wide range of them (all the letters, say) is met
    // at almost every byte, and the plain scan does better.
    bool first[256] = {};
    int n_first = 0;
    for (int b = 0; b < 256; ++b) {
        first[b] = L->root_child[b] != 0;
        n_first += first[b];
    }
    if (n_first <= 16) L->first_finder = make_byte_finder(first);
    // The pool holds up to 2 MB of transitions, whatever the alphabet, or
    // as much as the trie itself up to 16 MB: a large set is searched at
    // many of its nodes, and a pool that is emptied again and again costs
    // more than the rows it saves.
    size_t pool = std::clamp<size_t>(size_t(L->n_nodes) * (sizeof(TrieNode) + 1), 2u << 20, 16u << 20);
    uint32_t limit = literal_set_row_limit;
    if (!limit) limit = uint32_t(std::max<size_t>(256, pool / (4 * L->n_cls)));
    L->row_limit = limit + 1;  // row 0 is never used
    return L;
}

}  // namespace

LiteralSet* literal_set(const RegexMachine* re) {
    if (re->literals_tried) return re->literals;
    auto* m = const_cast<RegexMachine*>(re);
    m->literals_tried = true;
    size_t lit_len;
    // One state and the accept is a literal, or a class, which only a
    // folded machine reads as a word (one letter).
    bool folded = re->unfolded != nullptr;
    if (re->n_states < (folded ? 2 : 3) || machine_literal(re, &lit_len) ||
        re->states[re->n_states - 1].kind != S_ACCEPT)
        return nullptr;
    // Enough for every word once, with the copies that gathering makes.
    size_t literal_bytes = 0;
    for (uint32_t i = 0; i < re->n_states; ++i)
        if (re->states[i].kind == S_LITERAL) literal_bytes += re->states[i].len;
    Budget budget{8 * (literal_bytes + re->n_states) + 1024};
    budget.folded = folded;
    WordList words;
    // Node and word numbers are 32 bits: a set beyond that stays with the automata.
    if (!words_of(re->states, 0, re->n_states - 1, &words, &budget) || words.n == 0 || words.used >= UINT32_MAX / 2 ||
        words.n >= UINT32_MAX / 2) {
        list_free(&words);
        return nullptr;
    }
    LiteralSet* L = build_set(words, budget.folded);
    // Distinct words: the trie's word nodes.
    for (uint32_t u = 0; u < L->n_nodes; ++u)
        if (L->nodes[u].word) {
            ++L->n_words;
            L->longest = std::max(L->longest, L->nodes[u].depth);
        }
    L->n_words += L->has_empty;
    if (L->n_words == 1 && !L->has_empty) {
        size_t k = 0;
        while (words.length(k) == 0) ++k;
        L->single_len = words.length(k);
        L->single = static_cast<char*>(std::malloc(L->single_len));
        if (!L->single) regex_scratch_exhausted();
        std::memcpy(L->single, words.word(k), L->single_len);
    }
    list_free(&words);
    m->literals = L;
    return L;
}

void literal_set_free(LiteralSet* L) {
    if (!L) return;
    std::free(L->nodes);
    std::free(L->labels);
    std::free(L->trans);
    std::free(L->row_node);
    std::free(L->single);
    std::free(L);
}

namespace {

// The one word, in the text's letters of either case when the set is folded.
const char* find_single(const LiteralSet* L, const char* s, size_t len) {
    return L->folded ? find_substring_folded(s, len, L->single, L->single_len)
                     : find_substring(s, len, L->single, L->single_len);
}

// Two scans side by side, where no first-byte search skips ahead, the pool
// holds both scans' rows and the ones they step to, and the text is long.
bool pair_scans(const LiteralSet* L, size_t len) {
    return len >= 64 && L->first_finder.kind == ByteFinder::NONE && L->row_limit > 4 && L->longest < len / 4;
}

}  // namespace

bool literal_set_test(LiteralSet* L, const unsigned char* s, size_t len) {
    if (L->single)
        return find_single(L, reinterpret_cast<const char*>(s), len) != nullptr;
    if (L->has_empty) return true;
    if (pair_scans(L, len)) return scan_pair(L, s, len);
    size_t end;
    uint32_t at;
    return scan(L, s, len, 0, ROOT, &end, &at);
}

namespace {

// The leftmost-longest word of the text by the trie: its start and length.
bool trie_leftmost_longest(LiteralSet* L, const unsigned char* s, size_t len, size_t* start, size_t* mlen) {
    if (L->has_empty) {
        *start = 0;
        *mlen = longest_from(L, ROOT, s, 0, len);
        return true;
    }
    size_t e;
    uint32_t t;
    if (!scan(L, s, len, 0, ROOT, &e, &t)) return false;
    for (uint32_t v = t; v != ROOT; v = L->nodes[v].fail) {
        if (size_t best = longest_from(L, v, s, e, len)) {
            *start = e - L->nodes[v].depth;
            *mlen = best;
            return true;
        }
    }
    return false;  // not reached: the word that ends at e is on the chain
}

}  // namespace

bool literal_set_match(LiteralSet* L, const unsigned char* s, size_t len, size_t* start, size_t* mlen) {
    if (L->single) {
        const char* t = reinterpret_cast<const char*>(s);
        const char* p = find_single(L, t, len);
        if (!p) return false;
        *start = size_t(p - t);
        *mlen = L->single_len;
        return true;
    }
    return trie_leftmost_longest(L, s, len, start, mlen);
}

bool literal_set_match_open_end(LiteralSet* L, const unsigned char* s, size_t len, size_t* start, size_t* mlen,
                                bool* grows) {
    *grows = false;
    size_t q = 0, k = 0;
    bool found = trie_leftmost_longest(L, s, len, &q, &k);
    if (found) {
        // A longer word at q: the walk down from q reaches the end of the
        // text at a node with children.
        uint32_t v = ROOT;
        size_t p = q;
        while (p < len && (v = child_of(L, v, s[p]))) ++p;
        if (p == len && L->nodes[v].n_child) *grows = true;
        *start = q;
        *mlen = k;
    }
    // A word that starts before q (anywhere, when nothing was found) and
    // runs past the end: a suffix of the text that the trie holds as a
    // prefix with children.  No such suffix is longer than the longest word.
    size_t from = len - std::min<size_t>(len, L->longest);
    uint32_t u = ROOT;
    for (size_t p = from; p < len; ++p) u = step(L, u, s[p]);
    for (; !*grows && u != ROOT; u = L->nodes[u].fail)
        if (L->nodes[u].n_child && (!found || len - L->nodes[u].depth < q)) *grows = true;
    return found;
}

bool literal_set_first_end(LiteralSet* L, const unsigned char* s, size_t len, size_t* end) {
    if (L->single) {
        const char* t = reinterpret_cast<const char*>(s);
        const char* p = find_single(L, t, len);
        if (!p) return false;
        *end = size_t(p - t) + L->single_len;
        return true;
    }
    if (L->has_empty) {
        *end = 0;
        return true;
    }
    if (pair_scans(L, len)) return first_end_pair(L, s, len, end);
    uint32_t at;
    return scan(L, s, len, 0, ROOT, end, &at);
}

bool literal_set_has_byte(const LiteralSet* L, unsigned char b) { return L->present[b]; }

size_t literal_set_bytes(const LiteralSet* L) {
    return sizeof *L + size_t(L->n_nodes) * (sizeof(TrieNode) + 1) + L->trans_cap * sizeof *L->trans +
           L->row_node_cap * sizeof *L->row_node + L->single_len;
}

size_t literal_set_words(const LiteralSet* L) { return L->n_words; }

}  // namespace pelk
