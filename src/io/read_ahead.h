// Reading a pipe ahead, in a thread of its own, while the records already
// read are worked on (io/read_ahead.cpp).  Only the input buffers use it
// (io/input.cpp).
#pragma once

#include <cstddef>

namespace pelk {

struct ReadAhead;

// The free space before the text of a block, where the start of a record
// left over from the previous block is copied so that it joins the new text
// without moving the new text.
constexpr size_t read_ahead_headroom = 16384;

// A block the thread has read into: its text is [block + headroom, + len).
// len 0 is the end of input, or a failed read when err (an errno value) is
// not 0.  capacity counts the whole allocation.
struct ReadAheadBlock {
    char* block;
    size_t capacity;
    size_t len;
    int err;
};

// Starts a thread that reads descriptor fd into blocks of its own, one
// read(2) per block, each block handed over as soon as its read returns, so
// a short read streams as before.  Null when no thread can be started (the
// caller goes on reading by itself).
ReadAhead* read_ahead_start(int fd);
// Is a block waiting to be taken?  (The thread may also be about to read
// what the descriptor has.)
bool read_ahead_ready(const ReadAhead* ra);
// The next block, waited for as a blocking point (a terminating signal ends
// the process meanwhile); the caller owns it until read_ahead_give.  Or
// false, when no block is waiting and the thread is not reading (the system
// has put it aside): the caller then reads the descriptor itself, at once,
// and calls read_ahead_release after that one read.
bool read_ahead_take(ReadAhead* ra, ReadAheadBlock* b);
void read_ahead_release(ReadAhead* ra);
// Gives a block to the thread for its next read: the one taken, or another
// malloc'd area of `capacity` bytes (one too small for a read is replaced).
// One block must be given back for each taken.
void read_ahead_give(ReadAhead* ra, char* block, size_t capacity);
// Stops the thread and waits until it has ended: no more is read from the
// descriptor, which the caller may then read itself once the blocks already
// read have been taken (read_ahead_ready).
void read_ahead_stop(ReadAhead* ra);
bool read_ahead_stopped(const ReadAhead* ra);
// The allocation size of the blocks, headroom included.
size_t read_ahead_block_size();

}  // namespace pelk
