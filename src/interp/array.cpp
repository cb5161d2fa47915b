/*
 * Keeps associative arrays in a fixed number of buckets. A node sits on a string chain for its
 * text key and, once looked up by a non-negative integer, also on an integer chain, possibly in
 * another bucket. The integer path falls back on the decimal text, so 10 and "10" reach one node.
 * Deletion empties a node but leaves it on its string chain, so a running loop can step on from it
 * and a later insertion can reuse it. Nodes are freed only with the whole array.
 */
#include "interp/array.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "compiler/symtab.h"
#include "fields/field.h"
#include "interp/alloc.h"
#include "interp/cell.h"

namespace {

constexpr unsigned NBUCKETS = profile::array_hash_size;

unsigned string_bucket(const StringObj* key) {
    // The hash wraps at 16 bits; "10" gives 2 * 49 + 48 = 146 before the reduction.
    uint16_t h = 0;
    for (uint32_t i = 0; i < key->len; i++)
        h = static_cast<uint16_t>(2 * h + static_cast<unsigned char>(key->text[i]));
    return h % NBUCKETS;
}

bool same_key(const StringObj* a, const StringObj* b) {
    return a == b || (a->len == b->len && std::memcmp(a->text, b->text, a->len) == 0);
}

// Removes a node from its integer chain.
void unlink_int(Array* a, ArrayNode* node) {
    ArrayNode** link = &a->buckets[static_cast<uint64_t>(node->int_key) % NBUCKETS].int_chain;
    for (; *link; link = &(*link)->int_next) {
        if (*link == node) {
            *link = node->int_next;
            break;
        }
    }
    node->int_key = -1;
    node->int_next = nullptr;
}

// Empties a live node, leaving it as a free slot of its string chain.
void clear_node(Array* a, ArrayNode* node) {
    // Must come before the slot is reused, or the integer chain would still lead to it under its
    // old number.
    if (node->int_key >= 0) unlink_int(a, node);
    string_unref(node->key);
    node->key = nullptr;
    release(node->value);
    free_obj(node->value);
    node->value = nullptr;
}

ArrayNode* find_for_cell(Array* a, Cell* key, int create) {
    switch (key->kind) {
    case CELL_UNSET:
        return find_by_key(a, empty_string, create);
    case CELL_NUMBER:
        return find_by_number(a, key->num, create);
    case CELL_STRING:
    case CELL_STRNUM:
    case CELL_MAYBE_NUM:
        return find_by_key(a, cell_string(key), create);
    // Other kinds name no element: array_find then yields null and array_delete does nothing.
    default:
        return nullptr;
    }
}

}  // namespace

Array* new_array() { return zalloc_obj<Array>(); }

ArrayNode* find_by_key(Array* a, StringObj* key, int create) {
    ArrayBucket& b = a->buckets[string_bucket(key)];
    ArrayNode* free_slot = nullptr;
    for (ArrayNode* n = b.string_chain; n; n = n->string_next) {
        // The first free slot is only remembered, since the key may still turn up further along
        // the chain.
        if (!n->key) {
            if (!free_slot) free_slot = n;
        } else if (same_key(n->key, key)) {
            return n;
        }
    }
    if (create == CREATE_NONE) return nullptr;
    ArrayNode* n = free_slot;
    if (!n) {
        n = zalloc_obj<ArrayNode>();
        n->string_next = b.string_chain;
        b.string_chain = n;
    }
    // Zeroed memory would claim integer key 0, so -1 marks a node that is on no integer chain.
    n->int_key = -1;
    n->int_next = nullptr;
    n->key = string_ref(key);
    n->value = zalloc_obj<Cell>();
    return n;
}

// The value must be non-negative and bucket must be value % NBUCKETS, because unlink_int
// recomputes it from the key. A hit moves to the front of its chain unless the caller asks to keep
// the order.
ArrayNode* find_by_int(Array* a, unsigned bucket, int64_t value, int create) {
    ArrayBucket& b = a->buckets[bucket];
    ArrayNode** link = &b.int_chain;
    for (ArrayNode* n = *link; n; link = &n->int_next, n = n->int_next) {
        if (n->int_key == value) {
            if (n != b.int_chain && create != CREATE_KEEP_ORDER) {
                *link = n->int_next;
                n->int_next = b.int_chain;
                b.int_chain = n;
            }
            return n;
        }
    }
    char digits[24];
    int len = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
    StringObj* key = make_string(digits, static_cast<size_t>(len));
    ArrayNode* n = find_by_key(a, key, create);
    string_unref(key);
    if (!n) return nullptr;
    // The node may be an old one first stored under its text; linking it here, even on a plain
    // lookup, lets the next integer search find it directly.
    n->int_key = value;
    n->int_next = b.int_chain;
    b.int_chain = n;
    return n;
}

ArrayNode* find_by_number(Array* a, double d, int create) {
    long l = clamp_to_long(d);
    StringObj* key;
    // With a 64-bit long, LONG_MAX converts to the double 2^63, so equality there would not prove
    // an exact integer. Negative integers use their decimal text alone, as 0.5 uses CONVFMT.
    if (static_cast<double>(l) == d && l != LONG_MAX) {
        if (l >= 0) return find_by_int(a, static_cast<unsigned>(static_cast<uint64_t>(l) % NBUCKETS), l, create);
        char digits[24];
        int len = std::snprintf(digits, sizeof digits, "%ld", l);
        key = make_string(digits, static_cast<size_t>(len));
    } else {
        key = number_to_string(d, convfmt_string);
    }
    ArrayNode* n = find_by_key(a, key, create);
    string_unref(key);
    return n;
}

Cell* array_find(Array* a, Cell* key, int create) {
    ArrayNode* n = find_for_cell(a, key, create);
    return n ? n->value : nullptr;
}

void array_delete(Array* a, Cell* key) {
    if (ArrayNode* n = find_for_cell(a, key, CREATE_NONE)) clear_node(a, n);
}

// Joins the n cells ending at top into the lowest one, which becomes the new top. The first pass
// converts and measures, the second copies and drops each part's reference: "a", "bc" and "d" with
// a one-byte separator need 2 + 4 = 6 bytes.
Cell* join_subscripts(Cell* top, int n) {
    Cell sep;
    cellcpy(&sep, SUBSEP_cell);
    to_string(&sep);
    StringObj* s = cell_string(&sep);
    Cell* first = top - (n - 1);
    size_t total = static_cast<size_t>(n - 1) * s->len;
    for (Cell* c = first; c <= top; c++) {
        if (c->kind == CELL_UNSET || c->kind == CELL_NUMBER) to_string(c);
        total += cell_string(c)->len;
    }
    StringObj* r = new_string(total);
    char* w = r->text;
    for (Cell* c = first; c <= top; c++) {
        if (c != first) {
            std::memcpy(w, s->text, s->len);
            w += s->len;
        }
        StringObj* part = cell_string(c);
        std::memcpy(w, part->text, part->len);
        w += part->len;
        string_unref(part);
    }
    string_unref(s);
    set_string(first, r);
    return first;
}

int array_next(ArrayLoopState* st) {
    ArrayNode* n;
    // A negative bucket means the loop has not started; otherwise the search resumes after the
    // node returned last.
    if (st->bucket < 0) {
        st->bucket = 0;
        n = st->table->buckets[0].string_chain;
    } else {
        n = st->node ? st->node->string_next : nullptr;
    }
    for (;;) {
        while (n && !n->key) n = n->string_next;
        if (n) break;
        if (++st->bucket >= static_cast<int32_t>(NBUCKETS)) {
            st->node = nullptr;
            return 0;
        }
        n = st->table->buckets[st->bucket].string_chain;
    }
    release(st->variable);
    set_string(st->variable, string_ref(n->key));
    st->node = n;
    return 1;
}

// Nodes already numbered 1 to count are kept and get new values; others are emptied, so a count of
// 0 clears the array. Each piece's reference passes to its cell.
void load_split_pieces(Array* a, int64_t count) {
    for (unsigned b = 0; b < NBUCKETS; b++)
        for (ArrayNode* n = a->buckets[b].string_chain; n; n = n->string_next)
            if (n->key && !(n->int_key >= 1 && n->int_key <= count)) clear_node(a, n);
    auto put = [a](int64_t i, StringObj* piece) {
        ArrayNode* n = find_by_int(a, static_cast<unsigned>(i % NBUCKETS), i, CREATE_KEEP_ORDER);
        release(n->value);
        n->value->kind = CELL_MAYBE_NUM;
        n->value->ref = piece;
    };
    if (count > profile::split_buffer_size) {
        // The list holds the pieces after the buffer's last: with a buffer of 100 and a count of
        // 102, it supplies 101 and 102.
        int64_t i = profile::split_buffer_size + 1;
        for (SplitOverflow* o = split_overflow; o && i <= count; i++) {
            SplitOverflow* next = o->link;
            put(i, o->piece);
            free_obj(o);
            o = next;
        }
        split_overflow = nullptr;
        count = profile::split_buffer_size;
    }
    // New nodes go to the front of their integer chain, so counting down leaves low indexes first.
    for (int64_t i = count; i >= 1; i--) put(i, split_buffer[i]);
}

void free_array(Array* a) {
    for (unsigned b = 0; b < NBUCKETS; b++) {
        ArrayNode* n = a->buckets[b].string_chain;
        while (n) {
            ArrayNode* next = n->string_next;
            // Emptied slots have neither key nor value to release.
            if (n->key) {
                string_unref(n->key);
                release(n->value);
                free_obj(n->value);
            }
            free_obj(n);
            n = next;
        }
    }
    free_obj(a);
}
