// The search of a required literal while IGNORECASE is set: the needle is
// in lower case, and a letter of the text matches it in either case.
//
// Sixteen places at a time: a place is a candidate when its byte and the
// byte m - 1 further on agree with the needle's first and last byte (a
// letter's two cases differ only in bit 5, so or-ing that bit in folds
// both to the lower case); only candidates are compared whole.
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/chars.h"
#include "regex/machine.h"

namespace pelk {

namespace {

inline bool lower_letter(unsigned char c) { return c >= 'a' && c <= 'z'; }

bool same_folded(const char* s, const char* t, size_t m) {
    for (size_t k = 0; k < m; k++)
        if (fold_case(static_cast<unsigned char>(s[k])) != static_cast<unsigned char>(t[k])) return false;
    return true;
}

}  // namespace

const char* find_substring_folded(const char* s, size_t n, const char* t, size_t m) {
    if (m == 0) return s;
    if (n < m) return nullptr;
    auto first = static_cast<unsigned char>(t[0]);
    auto last = static_cast<unsigned char>(t[m - 1]);
    uint8_t first_bit = lower_letter(first) ? 0x20 : 0;
    uint8_t last_bit = lower_letter(last) ? 0x20 : 0;
    size_t places = n - m + 1;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i f = _mm_set1_epi8(static_cast<char>(first)), fb = _mm_set1_epi8(static_cast<char>(first_bit));
    const __m128i l = _mm_set1_epi8(static_cast<char>(last)), lb = _mm_set1_epi8(static_cast<char>(last_bit));
    for (; i + 16 <= places; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + m - 1));
        __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, fb), f), _mm_cmpeq_epi8(_mm_or_si128(b, lb), l));
        for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask; mask &= mask - 1) {
            size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
            if (same_folded(s + at, t, m)) return s + at;
        }
    }
#endif
    for (; i < places; i++)
        if ((static_cast<unsigned char>(s[i]) | first_bit) == first && same_folded(s + i, t, m)) return s + i;
    return nullptr;
}

}  // namespace pelk
