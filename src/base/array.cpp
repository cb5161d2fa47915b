#include "base/array.h"

#include <bit>
#include <climits>
#include <cmath>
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
// Must be a power of two: probing wraps with capacity - 1 as a mask, and doubling keeps the
// property.
constexpr uint32_t INDEX_MIN_CAPACITY = 1024;
// Marks an index slot whose node was deleted. It is neither null nor a real node's address; a
// search steps over it, while a null slot ends the search.
ArrayNode* const TOMBSTONE = reinterpret_cast<ArrayNode*>(alignof(ArrayNode));

// The bucket: the 16-bit name hash, which decides the for-in order.
unsigned bucket_of(const char* key, uint32_t len) {
    uint16_t h = 0;
    // Only the last 16 characters reach a 16-bit h = 2h + c.
    uint32_t i = len > 16 ? len - 16 : 0;
    // For "ab" h is 97, then 2 * 97 + 98 = 292, and the bucket is 292 % NBUCKETS.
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
[[gnu::always_inline]] inline uint32_t hash_text(const char* s, uint32_t len) {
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
    // The upper half of the product is kept because its low bits, which pick the slot, depend on
    // more of n than the product's own low bits do.
    return static_cast<uint32_t>(x >> 32);
}

inline bool key_is(const ArrayNode* n, const char* key, uint32_t len) {
    if (n->key_len != len) return false;
    const char* k = n->key;
    // Short keys, the common case, compare as one or two words.
    if (len >= 8) {
        if (len > 16) return std::memcmp(k, key, len) == 0;
        // Two overlapping words cover the whole key: for 12 bytes, 0-7 and 4-11. Lengths 4 to 7
        // work the same way with 4-byte words.
        return load64(k) == load64(key) && load64(k + len - 8) == load64(key + len - 8);
    }
    if (len >= 4) return load32(k) == load32(key) && load32(k + len - 4) == load32(key + len - 4);
    for (uint32_t i = 0; i < len; i++)
        if (k[i] != key[i]) return false;
    return true;
}

// The key's room follows the node in the same allocation.
inline char* inline_key(ArrayNode* n) { return reinterpret_cast<char*>(n + 1); }

// Allocation and free_array must both get the size from here, since block_free relies on the
// caller's count.
size_t node_blocks(uint32_t room) { return blocks_for(sizeof(ArrayNode) + room); }

// Key room of a new node: the key and its NUL, rounded up to whole blocks.
uint32_t room_for(uint32_t len) { return static_cast<uint32_t>(blocks_for(len + 1) * BLOCK_SIZE); }

// Gives a node (new or a free slot) its key.
void set_key(ArrayNode* n, const char* key, uint32_t len, uint32_t hash) {
    // The NUL needs a byte too, hence < and not <=. A node made for a 5-character key has 8 bytes
    // of room: reused, it holds 7 characters inline, while 8 go to a separate area of 9 bytes.
    char* k = len < n->key_room ? inline_key(n) : static_cast<char*>(bytes_alloc(static_cast<size_t>(len) + 1));
    std::memcpy(k, key, len);
    k[len] = 0;
    n->key = k;
    n->key_len = len;
    n->hash = hash;
}

void drop_key(ArrayNode* n) {
    // Only a separate area is freed, and its size comes from key_len, so this must run before
    // key_len changes. The null key then marks the node as a free slot.
    if (n->key != inline_key(n)) bytes_free(n->key, static_cast<size_t>(n->key_len) + 1);
    n->key = nullptr;
}

// Decimal digits of a non-negative integer; returns their count.
uint32_t decimal_digits(int64_t v, char* buf) {
    char digits[24];
    char* p = digits + sizeof digits;
    uint64_t u = static_cast<uint64_t>(v);
    // The test comes last so that 0 still yields one digit. No NUL is written to buf.
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    uint32_t n = static_cast<uint32_t>(digits + sizeof digits - p);
    std::memcpy(buf, p, n);
    return n;
}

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

// The integer key of a live node, or -1.
int64_t node_int_key(const ArrayNode* n) { return n->int_key >= 0 ? n->int_key : decimal_key(n->key, n->key_len); }

// ---- places ----

constexpr uint64_t HOLE = 0;
constexpr uint32_t NO_PLACE = UINT32_MAX;

inline bool is_cell_place(uint64_t p) { return p & 1; }
inline uint64_t cell_place(int64_t k) { return static_cast<uint64_t>(k) << 1 | 1; }
inline int64_t place_key(uint64_t p) { return static_cast<int64_t>(p >> 1); }
inline ArrayNode* place_node(uint64_t p) { return reinterpret_cast<ArrayNode*>(p); }
inline uint64_t node_place(const ArrayNode* n) { return reinterpret_cast<uintptr_t>(n); }
inline bool place_live(uint64_t p) { return p != HOLE && (is_cell_place(p) || place_node(p)->key); }

// Room of a bucket's vector for count places: 4, then powers of two.
uint32_t places_room(uint32_t count) { return count <= 4 ? 4 : std::bit_ceil(count); }

// Makes room in a full vector of places (or the first room).
__attribute__((noinline)) void grow_places(ArrayBucket* b) {
    uint32_t n = b->count;
    // Past 2^31 places the room would not fit its type (and an index must
    // stay apart from NO_PLACE).
    if (n >= NO_PLACE / 2) diag_runtime("out of memory");
    size_t old_bytes = size_t{n} * sizeof(uint64_t);
    size_t bytes = size_t{places_room(n + 1)} * sizeof(uint64_t);
    if (old_bytes > SMALL_BLOCKS * BLOCK_SIZE) {
        b->places = static_cast<uint64_t*>(checked_realloc(b->places, bytes));
    } else {
        auto* grown = static_cast<uint64_t*>(block_alloc(blocks_for(bytes)));
        if (n) std::memcpy(grown, b->places, old_bytes);
        block_free(b->places, blocks_for(old_bytes));
        b->places = grown;
    }
}

// Appends a place at the end a walk starts from; returns its index.
inline uint32_t append_place(ArrayBucket* b, uint64_t p) {
    uint32_t n = b->count;
    if (n == 0 || (n >= 4 && (n & (n - 1)) == 0)) grow_places(b);
    b->places[n] = p;
    b->count = n + 1;
    return n;
}

// The free place of the bucket nearest the walk's start, which the caller
// fills; NO_PLACE when it has none.
uint32_t first_free_place(const Array* a, ArrayBucket* b) {
    if (!a->free_places) return NO_PLACE;
    uint32_t i = b->free_top;
    while (i > 0 && place_live(b->places[i - 1])) i--;
    b->free_top = i ? i - 1 : 0;
    return i ? i - 1 : NO_PLACE;
}

// A place that became free.
void free_place(Array* a, ArrayBucket* b, uint32_t p) {
    if (p + 1 > b->free_top) b->free_top = p + 1;
    a->free_places++;
}

// ---- the dense part ----

// Keys up to this stay out of the dense part, whatever its use.
constexpr uint64_t DENSE_MAX_CAP = uint64_t{1} << 32;
constexpr uint64_t DENSE_MIN_CAP = 16;
// A dense key's word: 0 while the key is absent, p << 1 | 1 while its
// element is the cell in place p of its bucket, otherwise its node.
constexpr uint64_t ABSENT = 0;
inline bool is_cell_word(uint64_t w) { return w & 1; }
inline uint32_t word_place(uint64_t w) { return static_cast<uint32_t>(w >> 1); }
inline uint64_t place_word(uint32_t p) { return uint64_t{p} << 1 | 1; }
inline ArrayNode* word_node(uint64_t w) { return reinterpret_cast<ArrayNode*>(w); }

constexpr unsigned segment_of(uint64_t k) { return static_cast<unsigned>(std::bit_width(k | 15)) - 4; }
constexpr uint64_t segment_base(unsigned s) { return s ? uint64_t{8} << s : 0; }
constexpr uint64_t segment_size(unsigned s) { return s ? uint64_t{8} << s : 16; }
static_assert(segment_base(array_dense_segments - 1) + segment_size(array_dense_segments - 1) == DENSE_MAX_CAP,
              "the segments reach the largest dense key");

struct DenseRef {
    Cell* cell;
    uint64_t* where;
};

// Key k of the dense range.
inline DenseRef dense_at(const Array* a, int64_t k) {
    unsigned s = segment_of(static_cast<uint64_t>(k));
    uint64_t off = static_cast<uint64_t>(k) - segment_base(s);
    Cell* cells = a->dense[s];
    return {cells + off, reinterpret_cast<uint64_t*>(cells + segment_size(s)) + off};
}

inline bool in_dense_range(const Array* a, int64_t k) {
    return k >= 0 && static_cast<uint64_t>(k) < a->dense_cap;
}

// Every live node whose integer key lies in the dense range is found
// through the dense part, and through no integer chain or index.
inline bool is_dense_node(const Array* a, const ArrayNode* n) { return in_dense_range(a, n->int_key); }

// The value of the element a dense key's word names, or null.
inline Cell* word_value(DenseRef r) {
    uint64_t w = *r.where;
    if (is_cell_word(w)) return r.cell;
    return w ? &word_node(w)->value : nullptr;
}

// ---- the lookup index ----

constexpr uint64_t SLOT_ADDRESS = (uint64_t{1} << 48) - 1;

inline ArrayNode* slot_node(KeySlot s) { return reinterpret_cast<ArrayNode*>(s.bits & SLOT_ADDRESS); }
// The upper 16 bits of the hash fill the bits above the address: hash 0xABCD1234 gives 0xABCD in
// the top 16 bits. The low bits already choose the slot.
inline uint64_t slot_tag(uint32_t hash) { return static_cast<uint64_t>(hash >> 16) << 48; }

KeySlot make_slot(ArrayNode* n) {
    auto address = reinterpret_cast<uintptr_t>(n);
    // A higher address would run into the tag bits and could not be recovered from the slot.
    if (address & ~SLOT_ADDRESS) diag_internal("array node beyond 48 bits");
    return {address | slot_tag(n->hash)};
}

// Takes the first empty or deleted slot from the hash position on, without looking for an equal
// key, so the node must not be in the table yet. The loop ends because maybe_grow_index keeps some
// slots empty.
void index_put_key(ArrayIndex* ix, ArrayNode* n) {
    uint32_t mask = ix->capacity - 1;
    uint32_t i = n->hash & mask;
    while (slot_node(ix->by_key[i]) && slot_node(ix->by_key[i]) != TOMBSTONE) i = (i + 1) & mask;
    // Only a slot that was empty raises the count; a reused tombstone was counted before. So
    // key_used covers live and deleted slots alike.
    if (!slot_node(ix->by_key[i])) ix->key_used++;
    ix->by_key[i] = make_slot(n);
}

IntSlot* int_slots(ArrayIndex* ix) {
    // Made at the first integer key, so an array with text keys alone does without this table.
    // Zeroed slots have a null node and count as empty.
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
            // Emptying the slot instead would cut the probe path to keys stored beyond it.
            ix->by_key[i] = {reinterpret_cast<uintptr_t>(TOMBSTONE)};
            return;
        }
}

void index_drop_int(ArrayIndex* ix, ArrayNode* n) {
    if (!ix->by_int) return;
    uint32_t mask = ix->capacity - 1;
    for (uint32_t i = hash_int(n->int_key) & mask; ix->by_int[i].node; i = (i + 1) & mask)
        if (ix->by_int[i].node == n) {
            // The slot's key stays behind, which is why index_find_int checks for the tombstone as
            // well as the value.
            ix->by_int[i].node = TOMBSTONE;
            return;
        }
}

// Live elements outside the dense part: the nodes of the general path.
inline uint32_t general_nodes(const Array* a) { return a->live - static_cast<uint32_t>(a->dense_live); }

// (Re)builds the index from the live nodes, with room to grow.
void build_index(Array* a) {
    ArrayIndex* old = a->index;
    uint32_t cap = INDEX_MIN_CAPACITY;
    while (cap < general_nodes(a) * 3) cap *= 2;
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
        ArrayBucket& bucket = a->buckets[b];
        // With an index the integer chains are no longer kept: the index
        // finds integer keys by itself.
        bucket.int_chain = nullptr;
        for (uint32_t i = 0; i < bucket.count; i++) {
            uint64_t p = bucket.places[i];
            if (p == HOLE || is_cell_place(p)) continue;
            ArrayNode* n = place_node(p);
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
        if (general_nodes(a) > INDEX_THRESHOLD) build_index(a);
        return;
    }
    uint32_t used = ix->key_used > ix->int_used ? ix->key_used : ix->int_used;
    if (used * 4 >= ix->capacity * 3) build_index(a);
}

[[gnu::always_inline]] inline ArrayNode* index_find_key(const ArrayIndex* ix, const char* key, uint32_t len, uint32_t h) {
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

// Gives a node its integer key: into its integer chain, or the index.
void link_int(Array* a, ArrayNode* n, int64_t value) {
    n->int_key = value;
    if (a->index) {
        index_put_int(a->index, n);
        maybe_grow_index(a);
    } else {
        ArrayBucket& b = a->buckets[static_cast<uint64_t>(value) % NBUCKETS];
        n->int_next = b.int_chain;
        b.int_chain = n;
    }
}

// Removes a node from its integer chain (or the index).
void unlink_int(Array* a, ArrayNode* node) {
    if (a->index) {
        index_drop_int(a->index, node);
    } else {
        // The chain must be the one find_by_int was given, so the bucket is the value modulo
        // NBUCKETS here as in find_by_number. Walking by link makes removal at the head no special
        // case.
        ArrayNode** link = &a->buckets[static_cast<uint64_t>(node->int_key) % NBUCKETS].int_chain;
        for (; *link; link = &(*link)->int_next) {
            if (*link == node) {
                *link = node->int_next;
                break;
            }
        }
    }
    // -1 means that no integer key is recorded, so the node is in no integer chain or table.
    node->int_key = -1;
    node->int_next = nullptr;
}

// Empties a live node, leaving it in its place as a free node.
void clear_node(Array* a, ArrayNode* node) {
    if (is_dense_node(a, node)) {
        *dense_at(a, node->int_key).where = ABSENT;
        a->dense_live--;
        node->int_key = -1;
    } else {
        if (node->int_key >= 0) unlink_int(a, node);
        if (a->index) index_drop_key(a->index, node);
    }
    free_place(a, &a->buckets[bucket_of(node->key, node->key_len)], node->place);
    drop_key(node);
    release(&node->value);
    node->value.kind = CELL_UNSET;
    a->live--;
    a->split_extent = -1;
}

// Empties the cell of dense key k, leaving a hole in its place.
void clear_cell(Array* a, int64_t k, DenseRef r) {
    char digits[24];
    ArrayBucket* b = &a->buckets[bucket_of(digits, decimal_digits(k, digits))];
    uint32_t p = word_place(*r.where);
    b->places[p] = HOLE;
    free_place(a, b, p);
    *r.where = ABSENT;
    release(r.cell);
    r.cell->kind = CELL_UNSET;
    a->live--;
    a->dense_live--;
    a->split_extent = -1;
}

// A node for a key not in the array, in place p of its bucket (a free
// place, or NO_PLACE for a new place where a for-in walk starts): the free
// node there, or a new one.
ArrayNode* node_at(Array* a, ArrayBucket* b, uint32_t p, const char* key, uint32_t len, uint32_t h) {
    ArrayNode* n = p == NO_PLACE || b->places[p] == HOLE ? nullptr : place_node(b->places[p]);
    if (n) {
        // A free node may hold a value stored through an address taken
        // before its element was deleted (a[k] = a[k] f(), f deleting a).
        release(&n->value);
    } else {
        uint32_t room = room_for(len);
        n = static_cast<ArrayNode*>(block_alloc(node_blocks(room)));
        n->key_room = room;
        if (p == NO_PLACE) {
            n->place = append_place(b, node_place(n));
        } else {
            b->places[p] = node_place(n);
            n->place = p;
        }
    }
    if (p != NO_PLACE) a->free_places--;
    set_key(n, key, len, h);
    n->int_key = -1;
    n->int_next = nullptr;
    n->value = Cell{};
    a->live++;
    a->split_extent = -1;
    return n;
}

// The element of dense key k, absent until now, whose decimal form is key.
Cell* create_dense(Array* a, int64_t k, DenseRef r, const char* key, uint32_t len) {
    ArrayBucket* b = &a->buckets[bucket_of(key, len)];
    uint32_t p = first_free_place(a, b);
    if (p != NO_PLACE && b->places[p] != HOLE) {
        // A free node's place: the key takes the node, as it would without
        // the dense part, and the dense part finds it.
        ArrayNode* n = node_at(a, b, p, key, len, hash_text(key, len));
        n->int_key = k;
        *r.where = node_place(n);
        a->dense_live++;
        return &n->value;
    }
    if (p == NO_PLACE) {
        p = append_place(b, cell_place(k));
    } else {
        b->places[p] = cell_place(k);
        a->free_places--;
    }
    *r.where = place_word(p);
    // A value stored through the address of a deleted element goes.
    release(r.cell);
    *r.cell = Cell{};
    a->live++;
    a->dense_live++;
    a->split_extent = -1;
    return r.cell;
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
    unsigned s = old_cap ? segment_of(old_cap) : 0;
    unsigned last = segment_of(static_cast<uint64_t>(k));
    for (; s <= last; s++) {
        // Zeroed: every key absent, every cell unset.
        a->dense[s] = static_cast<Cell*>(checked_calloc(segment_size(s), sizeof(Cell) + sizeof(uint64_t)));
    }
    uint64_t cap = segment_base(last) + segment_size(last);
    a->dense_cap = cap;
    if (general_nodes(a) == 0) return;
    // Elements already there with keys in the new range stay nodes (their
    // addresses may be held), found through the dense part from now on and
    // no longer through the integer chains and the index.
    for (unsigned bi = 0; bi < NBUCKETS; bi++) {
        ArrayBucket& b = a->buckets[bi];
        for (uint32_t i = 0; i < b.count; i++) {
            uint64_t p = b.places[i];
            if (p == HOLE || is_cell_place(p) || !place_node(p)->key) continue;
            ArrayNode* n = place_node(p);
            int64_t v = node_int_key(n);
            if (v < 0 || static_cast<uint64_t>(v) < old_cap || static_cast<uint64_t>(v) >= cap) continue;
            if (n->int_key >= 0) unlink_int(a, n);
            if (a->index) index_drop_key(a->index, n);
            n->int_key = v;
            *dense_at(a, v).where = node_place(n);
            a->dense_live++;
        }
    }
}

// ---- the general path: nodes, found by key or by integer ----

// Inlined into find_by_text, which string keys take; the others call
// general_text.
[[gnu::always_inline]] inline ArrayNode* find_node_by_text(Array* a, const char* key, uint32_t len, int create) {
    // A large array is searched through the index even while most of its
    // elements are cells: a walk of a bucket's places would pass them all.
    if (!a->index && a->live > INDEX_THRESHOLD) build_index(a);
    uint32_t h = hash_text(key, len);
    ArrayBucket* b;
    uint32_t p = NO_PLACE;
    if (a->index) {
        if (ArrayNode* n = index_find_key(a->index, key, len, h)) return n;
        if (create == CREATE_NONE) return nullptr;
        b = &a->buckets[bucket_of(key, len)];
        p = first_free_place(a, b);
    } else {
        b = &a->buckets[bucket_of(key, len)];
        for (uint32_t i = b->count; i-- > 0;) {
            uint64_t place = b->places[i];
            if (is_cell_place(place)) continue;
            ArrayNode* n = place_node(place);
            if (!n || !n->key) {
                if (p == NO_PLACE) p = i;
            } else if (n->hash == h && key_is(n, key, len)) {
                return n;
            }
        }
        if (create == CREATE_NONE) return nullptr;
        // Every place above the one taken is live.
        if (p != NO_PLACE) b->free_top = p;
    }
    ArrayNode* n = node_at(a, b, p, key, len, h);
    if (a->index) index_put_key(a->index, n);
    maybe_grow_index(a);
    return n;
}

ArrayNode* general_text(Array* a, const char* key, uint32_t len, int create) {
    return find_node_by_text(a, key, len, create);
}

ArrayNode* general_int(Array* a, unsigned bucket, int64_t value, int create) {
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
    ArrayNode* n = general_text(a, digits, decimal_digits(value, digits), create);
    if (n) link_int(a, n, value);
    return n;
}

// Empties the element of dense key k, if it has one.
void clear_dense(Array* a, int64_t k) {
    DenseRef r = dense_at(a, k);
    if (is_cell_word(*r.where)) clear_cell(a, k, r);
    else if (*r.where) clear_node(a, word_node(*r.where));
}

// The dense key of a subscript cell, or -1.
int64_t dense_key_of(const Array* a, const Cell* key) {
    if (!a->dense_cap) return -1;
    if (key->kind == CELL_NUMBER) {
        long l = clamp_to_long(key->num);
        if (static_cast<double>(l) == key->num && l != LONG_MAX) return l >= 0 ? l : -1;
        // Any other number names its element by its CONVFMT text, which can
        // be an integer's (with "%d", 0.5 is "0"), as find_by_number finds it.
        char buf[profile::number_format_size];
        size_t n = format_number(key->num, convfmt_string, buf, sizeof buf);
        if (n < sizeof buf) return decimal_key(buf, static_cast<uint32_t>(n));
        StringObj* s = number_to_string(key->num, convfmt_string);
        int64_t k = decimal_key(s->text, s->len);
        string_unref(s);
        return k;
    }
    if (key->kind < CELL_STRING || key->kind > CELL_MAYBE_NUM) return -1;
    const StringObj* s = cell_string(key);
    return decimal_key(s->text, s->len);
}

// The node of a key outside the dense part.
ArrayNode* general_for_cell(Array* a, Cell* key) {
    switch (key->kind) {
    case CELL_UNSET:
        return general_text(a, "", 0, CREATE_NONE);
    case CELL_NUMBER: {
        double d = key->num;
        long l = clamp_to_long(d);
        char buf[profile::number_format_size];
        if (static_cast<double>(l) == d && l != LONG_MAX) {
            if (l >= 0) return general_int(a, static_cast<unsigned>(static_cast<uint64_t>(l) % NBUCKETS), l, CREATE_NONE);
            buf[0] = '-';
            uint32_t n = decimal_digits(-static_cast<int64_t>(l), buf + 1);
            return general_text(a, buf, n + 1, CREATE_NONE);
        }
        size_t n = format_number(d, convfmt_string, buf, sizeof buf);
        if (n < sizeof buf) return general_text(a, buf, static_cast<uint32_t>(n), CREATE_NONE);
        StringObj* s = number_to_string(d, convfmt_string);
        ArrayNode* node = general_text(a, s->text, s->len, CREATE_NONE);
        string_unref(s);
        return node;
    }
    case CELL_STRING:
    case CELL_STRNUM:
    case CELL_MAYBE_NUM:
        return general_text(a, cell_string(key)->text, cell_string(key)->len, CREATE_NONE);
    default:
        return nullptr;
    }
}

Cell* find_for_cell(Array* a, Cell* key, int create) {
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

// Deletes the element of non-negative integer key k, if any.
void delete_int(Array* a, int64_t k) {
    if (in_dense_range(a, k)) {
        clear_dense(a, k);
    } else if (ArrayNode* n = general_int(a, static_cast<unsigned>(static_cast<uint64_t>(k) % NBUCKETS), k,
                                          CREATE_NONE)) {
        clear_node(a, n);
    }
}

}  // namespace

// All zeros is a valid empty array: no chains, no index, and a split_extent of 0, meaning no keys
// at all.
Array* new_array() { return zalloc_obj<Array>(); }

Cell* find_by_key(Array* a, const StringObj* key, int create) { return find_by_text(a, key->text, key->len, create); }

Cell* find_by_text(Array* a, const char* key, uint32_t len, int create) {
    // A decimal key (a subscript read from input, say) finds the dense part
    // as its number would.
    if (len && key[0] >= '0' && key[0] <= '9' && (a->dense_cap || create != CREATE_NONE)) {
        int64_t k = decimal_key(key, len);
        if (k >= 0) {
            if (!in_dense_range(a, k) && create != CREATE_NONE && dense_should_grow(a, k)) grow_dense(a, k);
            if (in_dense_range(a, k)) {
                DenseRef r = dense_at(a, k);
                if (*r.where || create == CREATE_NONE) return word_value(r);
                return create_dense(a, k, r, key, len);
            }
        }
    }
    ArrayNode* n = find_node_by_text(a, key, len, create);
    return n ? &n->value : nullptr;
}

Cell* find_by_int(Array* a, unsigned bucket, int64_t value, int create) {
    if (!in_dense_range(a, value) && create != CREATE_NONE && dense_should_grow(a, value)) grow_dense(a, value);
    if (in_dense_range(a, value)) {
        DenseRef r = dense_at(a, value);
        if (*r.where || create == CREATE_NONE) return word_value(r);
        char digits[24];
        return create_dense(a, value, r, digits, decimal_digits(value, digits));
    }
    ArrayNode* n = general_int(a, bucket, value, create);
    return n ? &n->value : nullptr;
}

Cell* find_by_number(Array* a, double d, int create) {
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
    Cell* value = find_by_key(a, key, create);
    string_unref(key);
    return value;
}

Cell* array_find(Array* a, Cell* key, int create) { return find_for_cell(a, key, create); }

void array_delete(Array* a, Cell* key) {
    int64_t k = dense_key_of(a, key);
    if (in_dense_range(a, k)) clear_dense(a, k);
    else if (ArrayNode* n = general_for_cell(a, key)) clear_node(a, n);
}

void array_clear(Array* a) {
    for (unsigned b = 0; b < NBUCKETS; b++) {
        ArrayBucket& bucket = a->buckets[b];
        for (uint32_t i = bucket.count; i-- > 0;) {
            uint64_t p = bucket.places[i];
            if (is_cell_place(p)) {
                int64_t k = place_key(p);
                clear_cell(a, k, dense_at(a, k));
            } else if (p != HOLE && place_node(p)->key) {
                clear_node(a, place_node(p));
            }
        }
    }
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
    Array* a = st->table;
    if (st->bucket < 0) {
        st->bucket = 0;
        st->place = a->buckets[0].count;
    }
    for (;;) {
        const ArrayBucket& b = a->buckets[st->bucket];
        while (st->place > 0) {
            uint64_t p = b.places[--st->place];
            if (is_cell_place(p)) {
                int64_t k = place_key(p);
                char digits[24];
                release(st->variable);
                set_string(st->variable, make_string(digits, decimal_digits(k, digits)));
                st->value = dense_at(a, k).cell;
                return 1;
            }
            ArrayNode* n = place_node(p);
            if (!n || !n->key) continue;
            release(st->variable);
            // The loop variable gets a string of its own: the key's bytes
            // live in the node, which a deletion may reuse.
            set_string(st->variable, make_string(n->key, n->key_len));
            st->value = &n->value;
            return 1;
        }
        if (++st->bucket >= static_cast<int32_t>(NBUCKETS)) {
            st->value = nullptr;
            return 0;
        }
        st->place = a->buckets[st->bucket].count;
    }
}

void array_load_pieces(Array* a, int64_t count, StringObj* const* pieces) {
    // Keys 1..kept are the elements the last split left, reached through
    // split_cells without a lookup.
    int64_t kept = 0;
    if (a->split_extent >= 0 && fast_paths) {
        // The array holds 1..split_extent and nothing else: only the keys
        // above count go.
        for (int64_t i = a->split_extent; i > count; i--) delete_int(a, i);
        kept = a->split_extent < count ? a->split_extent : count;
    } else {
        for (unsigned b = 0; b < NBUCKETS; b++) {
            ArrayBucket& bucket = a->buckets[b];
            for (uint32_t i = bucket.count; i-- > 0;) {
                uint64_t p = bucket.places[i];
                if (is_cell_place(p)) {
                    int64_t k = place_key(p);
                    if (k < 1 || k > count) clear_cell(a, k, dense_at(a, k));
                } else if (p != HOLE && place_node(p)->key) {
                    // Keyed by its number or by its decimal text alike.
                    int64_t k = node_int_key(place_node(p));
                    if (k < 1 || k > count) clear_node(a, place_node(p));
                }
            }
        }
    }
    if (static_cast<uint64_t>(count) >= a->split_cells_cap) {
        uint64_t cap = a->split_cells_cap ? a->split_cells_cap : 16;
        while (cap <= static_cast<uint64_t>(count)) cap *= 2;
        auto* cells = static_cast<Cell**>(checked_alloc(cap * sizeof(Cell*)));
        if (kept) std::memcpy(cells, a->split_cells, static_cast<size_t>(kept + 1) * sizeof(Cell*));
        std::free(a->split_cells);
        a->split_cells = cells;
        a->split_cells_cap = cap;
    }
    auto put = [a, kept](int64_t i, StringObj* piece) {
        Cell* v = i <= kept ? a->split_cells[i]
                            : find_by_int(a, static_cast<unsigned>(i % NBUCKETS), i, CREATE_KEEP_ORDER);
        a->split_cells[i] = v;
        release(v);
        v->kind = CELL_MAYBE_NUM;
        v->ref = piece;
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
    // The cells, upward from from.
    if (a->dense_cap && from < static_cast<double>(a->dense_cap)) {
        uint64_t k = from > 0 ? static_cast<uint64_t>(std::ceil(from)) : 0;
        for (; k < a->dense_cap; k++) {
            if (*dense_at(a, static_cast<int64_t>(k)).where) {
                best = static_cast<int64_t>(k);
                break;
            }
        }
    }
    for (unsigned b = 0; b < NBUCKETS; b++) {
        const ArrayBucket& bucket = a->buckets[b];
        for (uint32_t i = 0; i < bucket.count; i++) {
            uint64_t p = bucket.places[i];
            if (p == HOLE || is_cell_place(p)) continue;
            const ArrayNode* n = place_node(p);
            // Only a number's own decimal form, as a lookup by number makes
            // it: no sign, no leading zero, and at most 18 digits (an int64).
            if (!n->key) continue;
            int64_t v = decimal_key(n->key, n->key_len);
            if (v >= 0 && static_cast<double>(v) >= from && (best < 0 || v < best)) best = v;
        }
    }
    return best;
}

void free_array(Array* a) {
    for (unsigned b = 0; b < NBUCKETS; b++) {
        ArrayBucket& bucket = a->buckets[b];
        for (uint32_t i = 0; i < bucket.count; i++) {
            uint64_t p = bucket.places[i];
            if (p == HOLE || is_cell_place(p)) continue;
            ArrayNode* n = place_node(p);
            if (n->key) drop_key(n);
            release(&n->value);  // also a value stored into a free node
            block_free(n, node_blocks(n->key_room));
        }
        if (bucket.count) block_free(bucket.places, blocks_for(places_room(bucket.count) * sizeof(uint64_t)));
    }
    for (unsigned s = 0; s < static_cast<unsigned>(array_dense_segments) && a->dense[s]; s++) {
        // Every cell, absent or not: an absent one may hold a value stored
        // through the address of a deleted element.
        for (uint64_t i = 0; i < segment_size(s); i++) release(&a->dense[s][i]);
        std::free(a->dense[s]);
    }
    if (a->index) {
        std::free(a->index->by_key);
        std::free(a->index->by_int);
        free_obj(a->index);
    }
    std::free(a->split_cells);
    free_obj(a);
}

}  // namespace pelk
