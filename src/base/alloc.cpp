/*
 * Serves small areas from the free list of their size, else from the front of the current chunk,
 * and larger ones from the system heap. Small areas go back to their list when freed, not to the
 * heap. The lists and the chunk position are globals without a lock, so the block functions must
 * be called from one thread at a time.
 */
#include "base/alloc.h"

#include <cstdlib>
#include <cstring>

#include "base/diag.h"

namespace pelk {

namespace {

#ifndef PELK_SANITIZE
constexpr size_t CHUNK_BLOCKS = 256;

struct FreeArea {
    FreeArea* next;
};

// Indexed by block count; the link to the next free area overwrites the area's own first block.
FreeArea* free_lists[SMALL_BLOCKS + 1];
char* chunk_pos;
size_t chunk_left;  // blocks left in the current chunk
#endif

}  // namespace

namespace {

[[noreturn]] void out_of_memory() {
    if (!in_execution) {
        diag_compile("out of memory");
        exit_program(1);
    }
    diag_runtime("out of memory");
}

}  // namespace

void* checked_alloc(size_t bytes) {
    // malloc(0) may return null, which would pass for a failure, so at least one byte is
    // requested.
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p) out_of_memory();
    return p;
}

void* checked_calloc(size_t count, size_t size) {
    void* p = std::calloc(count ? count : 1, size ? size : 1);
    if (!p) out_of_memory();
    return p;
}

void* checked_realloc(void* area, size_t bytes) {
    void* p = std::realloc(area, bytes ? bytes : 1);
    if (!p) out_of_memory();
    return p;
}

#ifdef PELK_SANITIZE
// Under the sanitizers every area comes from the system heap, so that use
// after free and overruns of small objects are caught.
void* block_alloc(size_t blocks) { return checked_alloc(blocks * BLOCK_SIZE); }
void block_free(void* area, size_t) { std::free(area); }
#else
void* block_alloc(size_t n) {
    if (n > SMALL_BLOCKS) return checked_alloc(n * BLOCK_SIZE);
    if (FreeArea* a = free_lists[n]) {
        free_lists[n] = a->next;
        return a;
    }
    if (n > chunk_left) {
        // The tail is shorter than n, so it fits a small list: with 6 blocks left and n = 10, it
        // goes on list 6.
        if (chunk_left > 0) {
            auto* rest = reinterpret_cast<FreeArea*>(chunk_pos);
            rest->next = free_lists[chunk_left];
            free_lists[chunk_left] = rest;
        }
        chunk_pos = static_cast<char*>(std::malloc(CHUNK_BLOCKS * BLOCK_SIZE));
        if (!chunk_pos) {
            // The old tail is already on a free list, so it must not be carved again.
            chunk_left = 0;
            return checked_alloc(n * BLOCK_SIZE);
        }
        chunk_left = CHUNK_BLOCKS;
    }
    void* p = chunk_pos;
    chunk_pos += n * BLOCK_SIZE;
    chunk_left -= n;
    return p;
}

// n must give the same block count as the allocation, or the area joins the wrong list.
void block_free(void* area, size_t n) {
    if (!area) return;
    if (n > SMALL_BLOCKS) {
        std::free(area);
        return;
    }
    auto* a = static_cast<FreeArea*>(area);
    a->next = free_lists[n];
    free_lists[n] = a;
}
#endif

void* block_realloc(void* area, size_t old_bytes, size_t new_bytes) {
    size_t ob = blocks_for(old_bytes), nb = blocks_for(new_bytes);
    // Growing 20 bytes to 24 stays at 3 blocks and keeps the address; 25 needs 4 and moves.
    if (ob == nb && area) return area;
    void* p = block_alloc(nb ? nb : 1);
    if (area) {
        std::memcpy(p, area, old_bytes < new_bytes ? old_bytes : new_bytes);
        block_free(area, ob ? ob : 1);
    }
    return p;
}

}  // namespace pelk
