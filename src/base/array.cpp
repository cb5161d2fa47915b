#include "base/array.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "base/cell.h"
#include "base/diag.h"

namespace pelk {

namespace {

constexpr unsigned NBUCKETS = profile::array_hash_size;
// An index is made once the elements outnumber the buckets this many times.
constexpr uint32_t INDEX_THRESHOLD = 4 * NBUCKETS;
constexpr uint32_t INDEX_MIN_CAPACITY = 1024;
ArrayNode* const TOMBSTONE = reinterpret_cast<ArrayNode*>(alignof(ArrayNode));

// The bucket: the 16-bit name hash, which decides the for-in order.
unsigned bucket_of(const char* key, uint32_t len) {
    uint16_t h = 0;
    // Only the last 16 characters reach a 16-bit h = 2h + c.
    uint32_t i = len > 16 ? len - 16 : 0;
    for (; i < len; i++) h = static_cast<uint16_t>(2 * h + static_cast<unsigned char>(key[i]));
    return h % NBUCKETS;
}

inline uint64_t load64(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}
inline uint64_t load32(const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// Full hash of a key for the index, eight bytes at a step; every read lies
// inside the key (the tail is read as an overlapping word).
uint32_t hash_text(const char* s, uint32_t len) {
    constexpr uint64_t M = 0x9E3779B97F4A7C15ull;
    uint64_t h = len * M;
    const char* p = s;
    uint32_t n = len;
    while (n > 8) {
        h = (h ^ load64(p)) * M;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    uint64_t w;
    if (len >= 8)
        w = load64(s + len - 8);
    else if (n >= 4)
        w = load32(p) | load32(p + n - 4) << 32;
    else if (n > 0)
        w = static_cast<unsigned char>(p[0]) | static_cast<unsigned>(static_cast<unsigned char>(p[n / 2])) << 8 |
            static_cast<unsigned>(static_cast<unsigned char>(p[n - 1])) << 16;
    else
        w = 0;
    h = (h ^ w) * M;
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
    return static_cast<uint32_t>(h);
}

uint32_t hash_int(int64_t n) {
    uint64_t x = static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(x >> 32);
}

inline bool key_is(const ArrayNode* n, const char* key, uint32_t len) {
    if (n->key_len != len) return false;
    const char* k = n->key;
    // Short keys, the common case, compare as one or two words.
    if (len >= 8) {
        if (len > 16) return std::memcmp(k, key, len) == 0;
        return load64(k) == load64(key) && load64(k + len - 8) == load64(key + len - 8);
    }
    if (len >= 4) return load32(k) == load32(key) && load32(k + len - 4) == load32(key + len - 4);
    for (uint32_t i = 0; i < len; i++)
        if (k[i] != key[i]) return false;
    return true;
}

inline char* inline_key(ArrayNode* n) { return reinterpret_cast<char*>(n + 1); }

size_t node_blocks(uint32_t room) { return blocks_for(sizeof(ArrayNode) + room); }

// Key room of a new node: the key and its NUL, rounded up to whole blocks.
uint32_t room_for(uint32_t len) { return static_cast<uint32_t>(blocks_for(len + 1) * BLOCK_SIZE); }

// Gives a node (new or a free slot) its key.
void set_key(ArrayNode* n, const char* key, uint32_t len, uint32_t hash) {
    char* k = len < n->key_room ? inline_key(n) : static_cast<char*>(bytes_alloc(static_cast<size_t>(len) + 1));
    std::memcpy(k, key, len);
    k[len] = 0;
    n->key = k;
    n->key_len = len;
    n->hash = hash;
}

void drop_key(ArrayNode* n) {
    if (n->key != inline_key(n)) bytes_free(n->key, static_cast<size_t>(n->key_len) + 1);
    n->key = nullptr;
}

// Decimal digits of a non-negative integer; returns their count.
uint32_t decimal_digits(int64_t v, char* buf) {
    char digits[24];
    char* p = digits + sizeof digits;
    uint64_t u = static_cast<uint64_t>(v);
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    uint32_t n = static_cast<uint32_t>(digits + sizeof digits - p);
    std::memcpy(buf, p, n);
    return n;
}

// ---- the dense part ----

// Keys up to this stay out of the dense part, whatever its use: a pointer
// table of 2^32 slots would be 32 GiB.
constexpr uint64_t DENSE_MAX_CAP = uint64_t{1} << 32;
constexpr uint64_t DENSE_MIN_CAP = 16;

// The integer whose canonical decimal form key is (no sign, no leading
// zero), or -1.
int64_t decimal_key(const char* key, uint32_t len) {
    if (len == 0 || len > 18) return -1;
    if (key[0] == '0') return len == 1 ? 0 : -1;
    int64_t v = 0;
    for (uint32_t i = 0; i < len; i++) {
        unsigned d = static_cast<unsigned char>(key[i]) - unsigned{'0'};
        if (d > 9) return -1;
        v = v * 10 + d;
    }
    return v;
}

inline bool in_dense_range(const Array* a, int64_t k) {
    return k >= 0 && static_cast<uint64_t>(k) < a->dense_cap;
}

// Every live node whose integer key lies in the dense range is in the
// dense part.
inline bool is_dense_node(const Array* a, const ArrayNode* n) { return in_dense_range(a, n->int_key); }

// ---- the lookup index ----

constexpr uint64_t SLOT_ADDRESS = (uint64_t{1} << 48) - 1;

inline ArrayNode* slot_node(KeySlot s) { return reinterpret_cast<ArrayNode*>(s.bits & SLOT_ADDRESS); }
inline uint64_t slot_tag(uint32_t hash) { return static_cast<uint64_t>(hash >> 16) << 48; }

KeySlot make_slot(ArrayNode* n) {
    auto address = reinterpret_cast<uintptr_t>(n);
    if (address & ~SLOT_ADDRESS) diag_internal("array node beyond 48 bits");
    return {address | slot_tag(n->hash)};
}

void index_put_key(ArrayIndex* ix, ArrayNode* n) {
    uint32_t mask = ix->capacity - 1;
    uint32_t i = n->hash & mask;
    while (slot_node(ix->by_key[i]) && slot_node(ix->by_key[i]) != TOMBSTONE) i = (i + 1) & mask;
    if (!slot_node(ix->by_key[i])) ix->key_used++;
    ix->by_key[i] = make_slot(n);
}

IntSlot* int_slots(ArrayIndex* ix) {
    if (!ix->by_int) {
        size_t bytes = ix->capacity * sizeof(IntSlot);
        ix->by_int = static_cast<IntSlot*>(checked_alloc(bytes));
        std::memset(ix->by_int, 0, bytes);
    }
    return ix->by_int;
}

void index_put_int(ArrayIndex* ix, ArrayNode* n) {
    IntSlot* slots = int_slots(ix);
    uint32_t mask = ix->capacity - 1;
    uint32_t i = hash_int(n->int_key) & mask;
    while (slots[i].node && slots[i].node != TOMBSTONE) i = (i + 1) & mask;
    if (!slots[i].node) ix->int_used++;
    slots[i] = {n->int_key, n};
}

void index_drop_key(ArrayIndex* ix, ArrayNode* n) {
    uint32_t mask = ix->capacity - 1;
    for (uint32_t i = n->hash & mask; slot_node(ix->by_key[i]); i = (i + 1) & mask)
        if (slot_node(ix->by_key[i]) == n) {
            ix->by_key[i] = {reinterpret_cast<uintptr_t>(TOMBSTONE)};
            return;
        }
}

void index_drop_int(ArrayIndex* ix, ArrayNode* n) {
    if (!ix->by_int) return;
    uint32_t mask = ix->capacity - 1;
    for (uint32_t i = hash_int(n->int_key) & mask; ix->by_int[i].node; i = (i + 1) & mask)
        if (ix->by_int[i].node == n) {
            ix->by_int[i].node = TOMBSTONE;
            return;
        }
}

// (Re)builds the index from the live nodes, with room to grow.
void build_index(Array* a) {
    ArrayIndex* old = a->index;
    uint32_t cap = INDEX_MIN_CAPACITY;
    while (cap < (a->live - a->dense_live) * 3) cap *= 2;
    ArrayIndex* ix = old ? old : zalloc_obj<ArrayIndex>();
    if (old) {
        std::free(old->by_key);
        std::free(old->by_int);
    }
    ix->capacity = cap;
    ix->key_used = ix->int_used = 0;
    ix->by_key = static_cast<KeySlot*>(checked_alloc(cap * sizeof(KeySlot)));
    std::memset(ix->by_key, 0, cap * sizeof(KeySlot));
    ix->by_int = nullptr;
    for (unsigned b = 0; b < NBUCKETS; b++) {
        // With an index the integer chains are no longer kept: the index
        // finds integer keys by itself.
        a->buckets[b].int_chain = nullptr;
        for (ArrayNode* n = a->buckets[b].string_chain; n; n = n->string_next) {
            n->int_next = nullptr;
            if (!n->key || is_dense_node(a, n)) continue;
            index_put_key(ix, n);
            if (n->int_key >= 0) index_put_int(ix, n);
        }
    }
    a->index = ix;
}

void maybe_grow_index(Array* a) {
    ArrayIndex* ix = a->index;
    if (!ix) {
        if (a->live - a->dense_live > INDEX_THRESHOLD) build_index(a);
        return;
    }
    uint32_t used = ix->key_used > ix->int_used ? ix->key_used : ix->int_used;
    if (used * 4 >= ix->capacity * 3) build_index(a);
}

ArrayNode* index_find_key(const ArrayIndex* ix, const char* key, uint32_t len, uint32_t h) {
    uint32_t mask = ix->capacity - 1;
    uint64_t tag = slot_tag(h);
    for (uint32_t i = h & mask;; i = (i + 1) & mask) {
        KeySlot s = ix->by_key[i];
        ArrayNode* n = slot_node(s);
        if (!n) return nullptr;
        if ((s.bits & ~SLOT_ADDRESS) == tag && n != TOMBSTONE && n->hash == h && key_is(n, key, len)) return n;
    }
}

ArrayNode* index_find_int(const ArrayIndex* ix, int64_t v) {
    if (!ix->by_int) return nullptr;
    uint32_t mask = ix->capacity - 1;
    for (uint32_t i = hash_int(v) & mask;; i = (i + 1) & mask) {
        const IntSlot& s = ix->by_int[i];
        if (!s.node) return nullptr;
        if (s.key == v && s.node != TOMBSTONE) return s.node;
    }
}

// Removes a node from its integer chain (or the index).
void unlink_int(Array* a, ArrayNode* node) {
    if (a->index) {
        index_drop_int(a->index, node);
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
    if (is_dense_node(a, node)) {
        a->dense[node->int_key] = nullptr;
        a->dense_live--;
        node->int_key = -1;
    } else {
        if (node->int_key >= 0) unlink_int(a, node);
        if (a->index) index_drop_key(a->index, node);
    }
    ArrayBucket& b = a->buckets[bucket_of(node->key, node->key_len)];
    b.free_from = b.string_chain;
    drop_key(node);
    release(&node->value);
    node->value.kind = CELL_UNSET;
    a->live--;
    a->free_slots++;
    a->split_extent = -1;
}

// A node for a key not in the array: a free slot of its bucket's chain, or a
// new node at the chain's head (which is where a for-in walk meets it).
ArrayNode* add_node(Array* a, ArrayBucket* b, ArrayNode* free_slot, const char* key, uint32_t len, uint32_t h) {
    ArrayNode* n = free_slot;
    if (n) {
        // A free slot may hold a value stored through an address taken
        // before its element was deleted (a[k] = a[k] f(), f deleting a).
        release(&n->value);
        a->free_slots--;
    } else {
        uint32_t room = room_for(len);
        n = static_cast<ArrayNode*>(block_alloc(node_blocks(room)));
        n->key_room = room;
        n->string_next = b->string_chain;
        b->string_chain = n;
    }
    set_key(n, key, len, h);
    n->int_key = -1;
    n->int_next = nullptr;
    n->value = Cell{};
    a->live++;
    a->split_extent = -1;
    return n;
}

// The first free slot of the bucket's chain, or null.
ArrayNode* first_free_slot(const Array* a, ArrayBucket* b) {
    if (!a->free_slots) return nullptr;
    ArrayNode* n = b->free_from;
    while (n && n->key) n = n->string_next;
    b->free_from = n;
    return n;
}

// The element of key k, 0 <= k < dense_cap, whose decimal form is key.
ArrayNode* find_dense(Array* a, int64_t k, const char* key, uint32_t len, int create) {
    if (ArrayNode* n = a->dense[k]) return n;
    if (create == CREATE_NONE) return nullptr;
    ArrayBucket* b = &a->buckets[bucket_of(key, len)];
    // A dense node is never sought by its hash: the dense part only grows,
    // so its key is always found here first.
    ArrayNode* n = add_node(a, b, first_free_slot(a, b), key, len, 0);
    n->int_key = k;
    a->dense[k] = n;
    a->dense_live++;
    return n;
}

// Whether creating integer key k (past the dense range) should first grow
// the dense part to reach it: while it is small, always; after that, when a
// quarter of the grown part would be in use.
bool dense_should_grow(const Array* a, int64_t k) {
    if (!fast_paths || k < 0 || static_cast<uint64_t>(k) >= DENSE_MAX_CAP / 2) return false;
    uint64_t cap = a->dense_cap ? a->dense_cap : DENSE_MIN_CAP;
    while (cap <= static_cast<uint64_t>(k)) cap *= 2;
    return cap <= DENSE_MIN_CAP || (a->dense_live + 1) * 4 >= cap;
}

void grow_dense(Array* a, int64_t k) {
    uint64_t old_cap = a->dense_cap;
    uint64_t cap = old_cap ? old_cap : DENSE_MIN_CAP;
    while (cap <= static_cast<uint64_t>(k)) cap *= 2;
    auto* table = static_cast<ArrayNode**>(checked_alloc(cap * sizeof(ArrayNode*)));
    if (old_cap) std::memcpy(table, a->dense, old_cap * sizeof(ArrayNode*));
    std::memset(table + old_cap, 0, (cap - old_cap) * sizeof(ArrayNode*));
    std::free(a->dense);
    a->dense = table;
    a->dense_cap = cap;
    if (a->live == a->dense_live) return;
    // Elements already there with keys in the new range move in, out of the
    // integer chains and the index.
    for (unsigned bi = 0; bi < NBUCKETS; bi++) {
        for (ArrayNode* n = a->buckets[bi].string_chain; n; n = n->string_next) {
            if (!n->key) continue;
            int64_t v = n->int_key >= 0 ? n->int_key : decimal_key(n->key, n->key_len);
            if (v < 0 || static_cast<uint64_t>(v) < old_cap || static_cast<uint64_t>(v) >= cap) continue;
            if (n->int_key >= 0) unlink_int(a, n);
            if (a->index) index_drop_key(a->index, n);
            n->int_key = v;
            a->dense[v] = n;
            a->dense_live++;
        }
    }
}

ArrayNode* find_for_cell(Array* a, Cell* key, int create) {
    switch (key->kind) {
    case CELL_UNSET:
        return find_by_text(a, "", 0, create);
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

ArrayNode* find_by_key(Array* a, const StringObj* key, int create) {
    return find_by_text(a, key->text, key->len, create);
}

ArrayNode* find_by_text(Array* a, const char* key, uint32_t len, int create) {
    // A decimal key (a subscript read from input, say) finds the dense part
    // as its number would.
    if (len && key[0] >= '0' && key[0] <= '9' && (a->dense_cap || create != CREATE_NONE)) {
        int64_t k = decimal_key(key, len);
        if (k >= 0 && !in_dense_range(a, k) && create != CREATE_NONE && dense_should_grow(a, k)) grow_dense(a, k);
        if (in_dense_range(a, k)) return find_dense(a, k, key, len, create);
    }
    uint32_t h = hash_text(key, len);
    ArrayBucket* b;
    ArrayNode* free_slot = nullptr;
    if (a->index) {
        if (ArrayNode* n = index_find_key(a->index, key, len, h)) return n;
        if (create == CREATE_NONE) return nullptr;
        b = &a->buckets[bucket_of(key, len)];
        free_slot = first_free_slot(a, b);
    } else {
        b = &a->buckets[bucket_of(key, len)];
        for (ArrayNode* n = b->string_chain; n; n = n->string_next) {
            if (!n->key) {
                if (!free_slot) free_slot = n;
            } else if (n->hash == h && key_is(n, key, len)) {
                return n;
            }
        }
        if (create == CREATE_NONE) return nullptr;
    }
    ArrayNode* n = add_node(a, b, free_slot, key, len, h);
    if (a->index) index_put_key(a->index, n);
    maybe_grow_index(a);
    return n;
}

ArrayNode* find_by_int(Array* a, unsigned bucket, int64_t value, int create) {
    if (!in_dense_range(a, value) && create != CREATE_NONE && dense_should_grow(a, value)) grow_dense(a, value);
    if (in_dense_range(a, value)) {
        if (ArrayNode* n = a->dense[value]) return n;
        if (create == CREATE_NONE) return nullptr;
        char digits[24];
        return find_dense(a, value, digits, decimal_digits(value, digits), create);
    }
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
    ArrayNode* n = find_by_text(a, digits, decimal_digits(value, digits), create);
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
    if (static_cast<double>(l) == d && l != LONG_MAX) {
        if (l >= 0) return find_by_int(a, static_cast<unsigned>(static_cast<uint64_t>(l) % NBUCKETS), l, create);
        char digits[24];
        digits[0] = '-';
        uint32_t n = decimal_digits(-static_cast<int64_t>(l), digits + 1);
        return find_by_text(a, digits, n + 1, create);
    }
    char buf[profile::number_format_size];
    size_t n = format_number(d, convfmt_string, buf, sizeof buf);
    if (n < sizeof buf) return find_by_text(a, buf, static_cast<uint32_t>(n), create);
    StringObj* key = number_to_string(d, convfmt_string);
    ArrayNode* node = find_by_key(a, key, create);
    string_unref(key);
    return node;
}

Cell* array_find(Array* a, Cell* key, int create) {
    ArrayNode* n = find_for_cell(a, key, create);
    return n ? &n->value : nullptr;
}

void array_delete(Array* a, Cell* key) {
    if (ArrayNode* n = find_for_cell(a, key, CREATE_NONE)) clear_node(a, n);
}

void array_clear(Array* a) {
    for (unsigned b = 0; b < NBUCKETS; b++)
        for (ArrayNode* n = a->buckets[b].string_chain; n; n = n->string_next)
            if (n->key) clear_node(a, n);
}

void array_loop_drop(ArrayLoopState* st) {
    if (!st->keys) return;
    for (uint32_t i = st->key_next; i < st->key_count; i++) string_unref(st->keys[i]);
    block_free(st->keys, blocks_for(st->key_count * sizeof(StringObj*)));
    st->keys = nullptr;
}

int array_next(ArrayLoopState* st) {
    if (st->keys) {
        if (st->key_next == st->key_count) {
            array_loop_drop(st);
            return 0;
        }
        release(st->variable);
        set_string(st->variable, st->keys[st->key_next++]);
        return 1;
    }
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
    // The loop variable gets a string of its own: the key's bytes live in
    // the node, which a deletion may reuse.
    set_string(st->variable, make_string(n->key, n->key_len));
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
        release(&n->value);
        n->value.kind = CELL_MAYBE_NUM;
        n->value.ref = piece;
    };
    // The order of entry decides the order of a for-in loop: the pieces past
    // the split buffer's size first, upward, then the others downward.
    int64_t i = profile::split_buffer_size + 1;
    for (; i <= count; i++) put(i, pieces[i]);
    for (i = count < profile::split_buffer_size ? count : profile::split_buffer_size; i >= 1; i--)
        put(i, pieces[i]);
    a->split_extent = count;
}

int64_t array_next_int_key(const Array* a, double from) {
    int64_t best = -1;
    for (unsigned b = 0; b < NBUCKETS; b++) {
        for (const ArrayNode* n = a->buckets[b].string_chain; n; n = n->string_next) {
            // Only a number's own decimal form, as a lookup by number makes
            // it: no sign, no leading zero, and at most 18 digits (an int64).
            if (!n->key || n->key_len == 0 || n->key_len > 18 || (n->key[0] == '0' && n->key_len > 1)) continue;
            int64_t v = 0;
            uint32_t i = 0;
            while (i < n->key_len && n->key[i] >= '0' && n->key[i] <= '9') v = v * 10 + (n->key[i++] - '0');
            if (i == n->key_len && static_cast<double>(v) >= from && (best < 0 || v < best)) best = v;
        }
    }
    return best;
}

void free_array(Array* a) {
    for (unsigned b = 0; b < NBUCKETS; b++) {
        ArrayNode* n = a->buckets[b].string_chain;
        while (n) {
            ArrayNode* next = n->string_next;
            if (n->key) drop_key(n);
            release(&n->value);  // also a value stored into a free slot
            block_free(n, node_blocks(n->key_room));
            n = next;
        }
    }
    if (a->index) {
        std::free(a->index->by_key);
        std::free(a->index->by_int);
        free_obj(a->index);
    }
    std::free(a->split_nodes);
    std::free(a->dense);
    free_obj(a);
}

}  // namespace pelk
