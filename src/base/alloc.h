// Block allocator: memory in 8-byte blocks with a free list per small size.
//
// Requests of 1..16 blocks are carved from 2048-byte chunks and recycled
// through per-size free lists; larger requests go to the system heap.  No
// header precedes an area: the caller states the size again when it frees.
#pragma once

#include <cstddef>

namespace pelk {

constexpr size_t BLOCK_SIZE = 8;
constexpr size_t SMALL_BLOCKS = 16;

// Blocks needed for n bytes.
constexpr size_t blocks_for(size_t bytes) { return (bytes + BLOCK_SIZE - 1) / BLOCK_SIZE; }

void* block_alloc(size_t blocks);
void block_free(void* area, size_t blocks);
// New area of blocks_for(new_bytes) holding the first min(old, new) bytes.
void* block_realloc(void* area, size_t old_bytes, size_t new_bytes);

// Memory from the system heap; never returns null (reports "out of memory").
void* checked_alloc(size_t bytes);
// The same, zero-filled: count items of size bytes.
void* checked_calloc(size_t count, size_t size);
// A system-heap area made bytes long, moved if need be.
void* checked_realloc(void* area, size_t bytes);

// Typed helpers: zalloc gives a zero-filled area for one T.
template <class T>
inline T* zalloc_obj() {
    void* p = block_alloc(blocks_for(sizeof(T)));
    __builtin_memset(p, 0, sizeof(T));
    return static_cast<T*>(p);
}
template <class T>
inline void free_obj(T* p) { block_free(p, blocks_for(sizeof(T))); }

// Makes a system-heap array of items hold at least `need` of them: its
// capacity doubles from `first` (or from what it has) until it does, and
// its first `keep` items are kept.  A failed allocation reports "out of
// memory", as checked_alloc does.
template <class T, class N>
void grow_array(T*& items, N& cap, size_t need, size_t keep, size_t first) {
    if (need <= static_cast<size_t>(cap)) return;
    size_t size = cap ? static_cast<size_t>(cap) : first;
    while (size < need) size *= 2;
    auto* grown = static_cast<T*>(checked_alloc(size * sizeof(T)));
    if (keep) __builtin_memcpy(static_cast<void*>(grown), static_cast<const void*>(items), keep * sizeof(T));
    __builtin_free(static_cast<void*>(items));
    items = grown;
    cap = static_cast<N>(size);
}

// Byte-sized helpers for variable-length areas.
inline void* bytes_alloc(size_t bytes) { return block_alloc(blocks_for(bytes ? bytes : 1)); }
inline void bytes_free(void* p, size_t bytes) { block_free(p, blocks_for(bytes ? bytes : 1)); }

}  // namespace pelk
