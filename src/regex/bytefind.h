// Vectorised search for the first byte that is one of a few given bytes or
// in one range (find_substring, in regex.h, is the other search of
// bytefind.cpp).  SSE2 is part of every x86_64 processor, so it is the
// baseline; elsewhere plain loops do the same.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelk {

// A set of bytes searched for 16 at a time: up to three single bytes, or
// one range lo..hi.  kind NONE: the set is too wide to be worth it.
struct ByteFinder {
    enum Kind : uint8_t { NONE, BYTES, RANGE } kind = NONE;
    uint8_t count = 0;  // BYTES: how many of b[] are used
    uint8_t b[3] = {};
    uint8_t lo = 0, hi = 0;
};

// The finder for the set member[0 .. 256).
ByteFinder make_byte_finder(const bool* member);
// First position in [s, end) whose byte is in the finder's set, or end.
const unsigned char* find_byte(const ByteFinder& f, const unsigned char* s, const unsigned char* end);

}  // namespace pelk
