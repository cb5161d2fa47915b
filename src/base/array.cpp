#include "base/array.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "base/cell.h"

namespace pelk {

namespace {

constexpr unsigned NBUCKETS = profile::array_hash_size;
// An index is made once the elements outnumber the buckets this many times.
constexpr uint32_t INDEX_THRESHOLD = 4 * NBUCKETS;
constexpr uint32_t INDEX_MIN_CAPACITY = 1024;
ArrayNode* const TOMBSTONE = reinterpret_cast<ArrayNode*>(alignof(ArrayNode));

// The bucket (by the 16-bit name hash, which decides the for-in order) and a
// full hash for the index, in one pass over the key.
unsigned hash_key(const StringObj* key, uint32_t* full) {
    uint16_t h = 0;
    uint32_t f = 2166136261u;
    for (uint32_t i = 0; i < key->len; i++) {
        unsigned char c = static_cast<unsigned char>(key->text[i]);
        h = static_cast<uint16_t>(2 * h + c);
        f = (f ^ c) * 16777619u;
    }
    *full = f ^ (f >> 15);
    return h % NBUCKETS;
}

uint32_t hash_int(int64_t n) {
    uint64_t x = static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(x >> 32);
}

bool same_key(const StringObj* a, const StringObj* b) {
    return a == b || (a->len == b->len && std::memcmp(a->text, b->text, a->len) == 0);
}

// ---- the lookup index ----

void index_put_key(ArrayIndex* ix, ArrayNode* n) {
    uint32_t mask = ix->capacity - 1;
    uint32_t i = n->hash & mask;
    while (ix->by_key[i] && ix->by_key[i] != TOMBSTONE) i = (i + 1) & mask;
    if (!ix->by_key[i]) ix->key_used++;
    ix->by_key[i] = n;
}

void index_put_int(ArrayIndex* ix, ArrayNode* n) {
    uint32_t mask = ix->capacity - 1;
    uint32_t i = hash_int(n->int_key) & mask;
    while (ix->by_int[i] && ix->by_int[i] != TOMBSTONE) i = (i + 1) & mask;
    if (!ix->by_int[i]) ix->int_used++;
    ix->by_int[i] = n;
}

void index_drop(ArrayNode** slots, uint32_t capacity, uint32_t start, ArrayNode* n) {
    uint32_t mask = capacity - 1;
    for (uint32_t i = start & mask; slots[i]; i = (i + 1) & mask)
        if (slots[i] == n) {
            slots[i] = TOMBSTONE;
            return;
        }
}

// (Re)builds the index from the live nodes, with room to grow.
void build_index(Array* a) {
    ArrayIndex* old = a->index;
    uint32_t cap = INDEX_MIN_CAPACITY;
    while (cap < a->live * 3) cap *= 2;
    ArrayIndex* ix = old ? old : zalloc_obj<ArrayIndex>();
    if (old) {
        std::free(old->by_key);
        std::free(old->by_int);
    }
    ix->capacity = cap;
    ix->key_used = ix->int_used = 0;
    ix->by_key = static_cast<ArrayNode**>(checked_alloc(cap * sizeof(ArrayNode*)));
    ix->by_int = static_cast<ArrayNode**>(checked_alloc(cap * sizeof(ArrayNode*)));
    std::memset(ix->by_key, 0, cap * sizeof(ArrayNode*));
    std::memset(ix->by_int, 0, cap * sizeof(ArrayNode*));
    for (unsigned b = 0; b < NBUCKETS; b++) {
        // With an index the integer chains are no longer kept: the index
        // finds integer keys by itself.
        a->buckets[b].int_chain = nullptr;
        for (ArrayNode* n = a->buckets[b].string_chain; n; n = n->string_next) {
            n->int_next = nullptr;
            if (!n->key) continue;
            index_put_key(ix, n);
            if (n->int_key >= 0) index_put_int(ix, n);
        }
    }
    a->index = ix;
}

void maybe_grow_index(Array* a) {
    ArrayIndex* ix = a->index;
    if (!ix) {
        if (a->live > INDEX_THRESHOLD) build_index(a);
        return;
    }
    uint32_t used = ix->key_used > ix->int_used ? ix->key_used : ix->int_used;
    if (used * 4 >= ix->capacity * 3) build_index(a);
}

ArrayNode* index_find_key(const ArrayIndex* ix, const StringObj* key, uint32_t h) {
    uint32_t mask = ix->capacity - 1;
    for (uint32_t i = h & mask; ix->by_key[i]; i = (i + 1) & mask) {
        ArrayNode* n = ix->by_key[i];
        if (n != TOMBSTONE && n->hash == h && same_key(n->key, key)) return n;
    }
    return nullptr;
}

ArrayNode* index_find_int(const ArrayIndex* ix, int64_t v) {
    uint32_t mask = ix->capacity - 1;
    for (uint32_t i = hash_int(v) & mask; ix->by_int[i]; i = (i + 1) & mask) {
        ArrayNode* n = ix->by_int[i];
        if (n != TOMBSTONE && n->int_key == v) return n;
    }
    return nullptr;
}

// Removes a node from its integer chain (or the index).
void unlink_int(Array* a, ArrayNode* node) {
    if (a->index) {
        index_drop(a->index->by_int, a->index->capacity, hash_int(node->int_key), node);
    } else {
        ArrayNode** link = &a->buckets[static_cast<uint64_t>(node->int_key) % NBUCKETS].int_chain;
        for (; *link; link = &(*link)->int_next) {
            if (*link == node) {
                *link = node->int_next;
                break;
            }
        }
    }
    node->int_key = -1;
    node->int_next = nullptr;
}

// Empties a live node, leaving it as a free slot of its string chain.
void clear_node(Array* a, ArrayNode* node) {
    if (node->int_key >= 0) unlink_int(a, node);
    if (a->index) index_drop(a->index->by_key, a->index->capacity, node->hash, node);
    string_unref(node->key);
    node->key = nullptr;
    release(node->value);
    free_obj(node->value);
    node->value = nullptr;
    a->live--;
    a->free_slots++;
    a->split_extent = -1;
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
    default:
        return nullptr;
    }
}

}  // namespace

Array* new_array() { return zalloc_obj<Array>(); }

ArrayNode* find_by_key(Array* a, StringObj* key, int create) {
    uint32_t h;
    ArrayBucket& b = a->buckets[hash_key(key, &h)];
    ArrayNode* free_slot = nullptr;
    if (a->index) {
        if (ArrayNode* n = index_find_key(a->index, key, h)) return n;
        if (create == CREATE_NONE) return nullptr;
        if (a->free_slots)
            for (ArrayNode* n = b.string_chain; n && !free_slot; n = n->string_next)
                if (!n->key) free_slot = n;
    } else {
        for (ArrayNode* n = b.string_chain; n; n = n->string_next) {
            if (!n->key) {
                if (!free_slot) free_slot = n;
            } else if (n->hash == h && same_key(n->key, key)) {
                return n;
            }
        }
        if (create == CREATE_NONE) return nullptr;
    }
    ArrayNode* n = free_slot;
    if (n) {
        a->free_slots--;
    } else {
        n = zalloc_obj<ArrayNode>();
        n->string_next = b.string_chain;
        b.string_chain = n;
    }
    n->int_key = -1;
    n->int_next = nullptr;
    n->key = string_ref(key);
    n->hash = h;
    n->value = zalloc_obj<Cell>();
    a->live++;
    a->split_extent = -1;
    if (a->index) index_put_key(a->index, n);
    maybe_grow_index(a);
    return n;
}

ArrayNode* find_by_int(Array* a, unsigned bucket, int64_t value, int create) {
    ArrayBucket& b = a->buckets[bucket];
    if (a->index) {
        if (ArrayNode* n = index_find_int(a->index, value)) return n;
    } else {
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
    }
    char digits[24];
    int len = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
    StringObj* key = make_string(digits, static_cast<size_t>(len));
    ArrayNode* n = find_by_key(a, key, create);
    string_unref(key);
    if (!n) return nullptr;
    n->int_key = value;
    if (a->index) {
        index_put_int(a->index, n);
        maybe_grow_index(a);
    } else {
        n->int_next = b.int_chain;
        b.int_chain = n;
    }
    return n;
}

ArrayNode* find_by_number(Array* a, double d, int create) {
    long l = clamp_to_long(d);
    StringObj* key;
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

int array_next(ArrayLoopState* st) {
    ArrayNode* n;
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

void array_load_pieces(Array* a, int64_t count, StringObj* const* pieces) {
    // Keys 1..kept are the nodes the last split left, reached through
    // split_nodes without a lookup.
    int64_t kept = 0;
    if (a->split_extent >= 0 && fast_paths) {
        // The array holds 1..split_extent and nothing else: only the keys
        // above count go.
        for (int64_t i = a->split_extent; i > count; i--) clear_node(a, a->split_nodes[i]);
        kept = a->split_extent < count ? a->split_extent : count;
    } else {
        for (unsigned b = 0; b < NBUCKETS; b++)
            for (ArrayNode* n = a->buckets[b].string_chain; n; n = n->string_next)
                if (n->key && !(n->int_key >= 1 && n->int_key <= count)) clear_node(a, n);
    }
    if (static_cast<uint64_t>(count) >= a->split_nodes_cap) {
        uint64_t cap = a->split_nodes_cap ? a->split_nodes_cap : 16;
        while (cap <= static_cast<uint64_t>(count)) cap *= 2;
        auto* nodes = static_cast<ArrayNode**>(checked_alloc(cap * sizeof(ArrayNode*)));
        if (kept) std::memcpy(nodes, a->split_nodes, static_cast<size_t>(kept + 1) * sizeof(ArrayNode*));
        std::free(a->split_nodes);
        a->split_nodes = nodes;
        a->split_nodes_cap = cap;
    }
    auto put = [a, kept](int64_t i, StringObj* piece) {
        ArrayNode* n = i <= kept ? a->split_nodes[i]
                                 : find_by_int(a, static_cast<unsigned>(i % NBUCKETS), i, CREATE_KEEP_ORDER);
        a->split_nodes[i] = n;
        release(n->value);
        n->value->kind = CELL_MAYBE_NUM;
        n->value->ref = piece;
    };
    // The order of entry decides the order of a for-in loop: the pieces past
    // the split buffer's size first, upward, then the others downward.
    int64_t i = profile::split_buffer_size + 1;
    for (; i <= count; i++) put(i, pieces[i]);
    for (i = count < profile::split_buffer_size ? count : profile::split_buffer_size; i >= 1; i--)
        put(i, pieces[i]);
    a->split_extent = count;
}

void free_array(Array* a) {
    for (unsigned b = 0; b < NBUCKETS; b++) {
        ArrayNode* n = a->buckets[b].string_chain;
        while (n) {
            ArrayNode* next = n->string_next;
            if (n->key) {
                string_unref(n->key);
                release(n->value);
                free_obj(n->value);
            }
            free_obj(n);
            n = next;
        }
    }
    if (a->index) {
        std::free(a->index->by_key);
        std::free(a->index->by_int);
        free_obj(a->index);
    }
    std::free(a->split_nodes);
    free_obj(a);
}

}  // namespace pelk
