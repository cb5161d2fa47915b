// Associative arrays.
//
// A fixed table of buckets, each with a chain of nodes by string key and a
// chain of the nodes that also carry an integer key.  Integral subscripts
// are found through the dense part (small non-negative keys, most of them
// in use) or the integer chain, without formatting or comparing strings.  Deleted nodes stay in their string chain as free slots, so a
// for-in walk over the live table survives deletions.
//
// A node is one block: its links, the value cell and the key's bytes, so
// that finding an element touches one area instead of three.
#pragma once

#include <cstdint>

#include "base/cell.h"
#include "base/profile.h"

namespace pelk {

struct ArrayNode {
    ArrayNode* string_next;
    ArrayNode* int_next;
    int64_t int_key;     // the integer whose decimal form is the key, or -1
    uint32_t key_room;   // bytes the node holds after itself for a key and its NUL
    uint32_t hash;       // full hash of the key, for the lookup index
    Cell value;          // the element's value
    char* key;           // the key's bytes and a NUL, or null for a free slot
    uint32_t key_len;
    // key_room bytes follow, next to the fields a lookup reads.  A key
    // longer than that (a free slot reused for a longer key) has an area of
    // its own.
};

// Lookup index of a large array: open addressing over the live nodes, by
// string key and by integer key.  The bucket chains still decide the order
// of a for-in walk; the index only makes finding an element cheap.  A slot
// carries part of the key's hash (or the integer), so that a probe that
// does not match seldom touches the node.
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

struct ArrayBucket {
    ArrayNode* string_chain;
    ArrayNode* int_chain;
    // Where the search for a free slot of the string chain starts: every
    // node before it is live (null: the chain has no free slot).  A
    // deletion sets it back to the head; taking free slots one after
    // another moves it along, so refilling an emptied table is linear.
    ArrayNode* free_from;
};

struct Array {
    ArrayBucket buckets[profile::array_hash_size];
    uint32_t live;          // elements
    uint32_t free_slots;    // deleted nodes waiting for reuse
    ArrayIndex* index;      // made once the array outgrows its buckets
    // While the array holds exactly the keys 1..split_extent that the last
    // split left (or is empty, as it starts), the next split clears only
    // the keys it does not overwrite; -1 once any other key was created or
    // any key deleted.  Every creation and deletion goes through the
    // routines of array.cpp, which keep it.
    int64_t split_extent;
    ArrayNode** split_nodes;   // [i]: the node of key i, 1..split_extent
    uint64_t split_nodes_cap;
    // The dense part: the live element of integer key k, 0 <= k < dense_cap,
    // is dense[k] and is kept in no integer chain and no lookup index; a key
    // of that range given as text (its canonical decimal form) is found here
    // too.  It grows, by powers of two, while at least a quarter of its
    // slots would be in use, so that arrays indexed by record numbers or
    // counters are found by one load and cost a pointer per element.  The
    // nodes still sit in their bucket chains, which alone decide the order
    // of a for-in walk.
    ArrayNode** dense;
    uint64_t dense_cap;
    uint64_t dense_live;    // live elements in the dense part
};

// State of one running execution of a for (k in A) loop.
struct ArrayLoopState {
    Cell* variable;
    Array* table;
    int32_t bucket;   // -1 before the first step
    ArrayNode* node;  // node last handed out
    uint64_t owner;   // the execution-loop activation that started the walk
    // A walk in a chosen order (PROCINFO["sorted_in"]): the keys as they
    // were when the loop started, handed out from next to count; null for a
    // walk of the table as it stands.
    StringObj** keys;
    uint32_t key_count;
    uint32_t key_next;
};

enum { CREATE_NONE = 0, CREATE_YES = 1, CREATE_KEEP_ORDER = 2 };

Array* new_array();
ArrayNode* find_by_key(Array* a, const StringObj* key, int create);
ArrayNode* find_by_text(Array* a, const char* key, uint32_t len, int create);
ArrayNode* find_by_int(Array* a, unsigned bucket, int64_t n, int create);
ArrayNode* find_by_number(Array* a, double d, int create);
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
