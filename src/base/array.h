// Associative arrays.
//
// A fixed table of buckets.  Each bucket keeps the places of its elements in
// the order a for-in walk meets them: a vector walked from its end, where a
// new element takes the free place nearest that end or a new place there.
// Deleting an element frees its place, so a walk survives deletions, and
// the order depends only on the history of the keys, not on how the
// elements are stored.
//
// An element is a node (its links, its value cell and its key's bytes in one
// block), or, for a small non-negative integer key in the dense part, a
// bare value cell found at the key's index: no node, no key string.  Nodes
// that carry an integer key are also found through a chain of integer keys
// (or the lookup index), without formatting or comparing strings.
#pragma once

#include <cstdint>

#include "base/cell.h"
#include "base/profile.h"

namespace pelk {

struct ArrayNode {
    ArrayNode* int_next;
    int64_t int_key;     // the integer whose decimal form is the key, or -1
    uint32_t key_room;   // bytes the node holds after itself for a key and its NUL
    uint32_t hash;       // full hash of the key, for the lookup index
    Cell value;          // the element's value
    char* key;           // the key's bytes and a NUL, or null for a free place
    uint32_t key_len;
    uint32_t place;      // its index among its bucket's places
    // key_room bytes follow, next to the fields a lookup reads.  A key
    // longer than that (a free node reused for a longer key) has an area of
    // its own.
};

// Lookup index of a large array: open addressing over the live nodes, by
// string key and by integer key.  The buckets' places still decide the
// order of a for-in walk; the index only makes finding an element cheap.  A
// slot carries part of the key's hash (or the integer), so that a probe
// that does not match seldom touches the node.
// A key slot is one word: the node's address in its low 48 bits (0: empty;
// TOMBSTONE: deleted) and the top 16 bits of the key's hash above them.
struct KeySlot {
    uint64_t bits;
};
struct IntSlot {
    int64_t key;
    ArrayNode* node;
};
struct ArrayIndex {
    KeySlot* by_key;      // capacity slots
    IntSlot* by_int;      // capacity slots, or null while no integer key is indexed
    uint32_t capacity;    // power of two
    uint32_t key_used;    // slots not empty (live + tombstones)
    uint32_t int_used;
};

// A place is one word: 0 for a free place without an element (a hole), a
// node's address (a free place when the node has no key), or k << 1 | 1
// for the cell of dense key k.
struct ArrayBucket {
    uint64_t* places;
    ArrayNode* int_chain;
    uint32_t count;       // places in use of the vector, which has room for a power of two
    // Every place at or above this index holds a live element, so the
    // search for the free place nearest the end starts here.
    uint32_t free_top;
};

// Segments of the dense part: segment 0 holds keys 0..15, segment s > 0 the
// 8 << s keys from 8 << s on, so that the keys below 2^32 fit.
constexpr int array_dense_segments = 29;

struct Array {
    ArrayBucket buckets[profile::array_hash_size];
    uint32_t live;          // elements
    uint32_t free_places;   // free places (holes and free nodes) waiting for reuse
    ArrayIndex* index;      // made once the array outgrows its buckets
    // While the array holds exactly the keys 1..split_extent that the last
    // split left (or is empty, as it starts), the next split clears only
    // the keys it does not overwrite; -1 once any other key was created or
    // any key deleted.  Every creation and deletion goes through the
    // routines of array.cpp, which keep it.
    int64_t split_extent;
    Cell** split_cells;     // [i]: the value of key i, 1..split_extent
    uint64_t split_cells_cap;
    // The dense part: integer keys 0..dense_cap-1, in segments made as the
    // part grows (never moved, so an element's address stays valid).  A
    // segment is its value cells followed by one word per key: 0 while the
    // key is absent, p << 1 | 1 while its element is the cell, in place p of
    // its bucket, otherwise the element's node (one made before the part
    // reached the key, or one whose free place the key took), which is then
    // in no integer chain and no lookup index.  A key of that range given
    // as text (its canonical decimal form) is found here too.  The part
    // grows while at least a quarter of it would be in use, so that arrays
    // indexed by record numbers or counters cost a cell, a word and a place
    // per element.
    Cell* dense[array_dense_segments];
    uint64_t dense_cap;
    uint64_t dense_live;    // live elements of the dense part, cells and nodes
};

// State of one running execution of a for (k in A) loop.
struct ArrayLoopState {
    Cell* variable;
    Array* table;
    int32_t bucket;   // -1 before the first step
    uint32_t place;   // places of the bucket still to look at, below the last one handed out
    Cell* value;      // value of the element last handed out
    uint64_t owner;   // the execution-loop activation that started the walk
    // A walk in a chosen order (PROCINFO["sorted_in"]): the keys as they
    // were when the loop started, handed out from next to count; null for a
    // walk of the table as it stands.
    StringObj** keys;
    uint32_t key_count;
    uint32_t key_next;
};

enum { CREATE_NONE = 0, CREATE_YES = 1, CREATE_KEEP_ORDER = 2 };

// The finders give the element's value cell for a key, or null.
Array* new_array();
Cell* find_by_key(Array* a, const StringObj* key, int create);
Cell* find_by_text(Array* a, const char* key, uint32_t len, int create);
Cell* find_by_int(Array* a, unsigned bucket, int64_t n, int create);
Cell* find_by_number(Array* a, double d, int create);
// The element's value cell for the key held by the cell, or null.
Cell* array_find(Array* a, Cell* key, int create);
void array_delete(Array* a, Cell* key);
// Sets the loop variable to the next live key (or the next of its key
// list): 1, or 0 when exhausted (the list is then freed).
int array_next(ArrayLoopState* state);
// Frees what is left of a walk's key list (a loop left by break).
void array_loop_drop(ArrayLoopState* state);
// After a split of count pieces: the array holds exactly keys 1..count,
// key i the maybe-number string pieces[i], whose reference it takes over.
void array_load_pieces(Array* a, int64_t count, StringObj* const* pieces);
// Deletes every element, each as by array_delete.
void array_clear(Array* a);
void free_array(Array* a);
// The smallest non-negative integer at or above from whose decimal form is
// a key of the array, or -1: a walk of the whole table.
int64_t array_next_int_key(const Array* a, double from);

}  // namespace pelk
