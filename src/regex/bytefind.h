// Vectorised search for the first byte that is one of a few given bytes or
// in one range (find_substring, in regex.h, is the other search of
// bytefind.cpp).  SSE2 is part of every x86_64 processor, so it is the
// baseline; elsewhere plain loops do the same.
#pragma once

#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelk {

// A set of bytes searched for 16 at a time: up to three single bytes, or
// one range lo..hi, or (FOLDED) up to three bytes where a lower-case letter
// stands for both its cases, as in the sets of a case-folded expression.
// kind NONE: the set is too wide to be worth it.
struct ByteFinder {
    enum Kind : uint8_t { NONE, BYTES, RANGE, FOLDED } kind = NONE;
    uint8_t count = 0;  // BYTES, FOLDED: how many of b[] are used
    uint8_t b[3] = {};
    // FOLDED: 0x20 where b[i] is a letter (c | 0x20 is b[i] exactly for its
    // two cases), else 0.
    uint8_t fold[3] = {};
    uint8_t lo = 0, hi = 0;
};

// The finder for the set member[0 .. 256).
ByteFinder make_byte_finder(const bool* member);

#if defined(__SSE2__)
// The positions of [p, p + 16) whose byte is in the set of a finder of
// kind BYTES or RANGE, one bit each.
inline unsigned byte_mask16(const ByteFinder& f, const unsigned char* p) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit;
    if (f.kind == ByteFinder::RANGE) {
        // c is in lo..hi when c - lo, as an unsigned byte, is at most hi - lo.
        __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(char(f.lo)));
        hit = _mm_cmpeq_epi8(_mm_subs_epu8(d, _mm_set1_epi8(char(f.hi - f.lo))), _mm_setzero_si128());
    } else {
        hit = _mm_cmpeq_epi8(v, _mm_set1_epi8(char(f.b[0])));
        if (f.count > 1) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(char(f.b[1]))));
        if (f.count > 2) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(char(f.b[2]))));
    }
    return unsigned(_mm_movemask_epi8(hit));
}
#endif
// First position in [s, end) whose byte is in the finder's set, or end.
const unsigned char* find_byte(const ByteFinder& f, const unsigned char* s, const unsigned char* end);

}  // namespace pelk
