// Substring and byte-set searches, 16 bytes at a time.
//
// The substring search compares the first and the last byte of the key
// against 16 positions at once and checks the rest only where both agree:
// no set-up per call, which is what matters for keys searched in one short
// record after another (patterns, string RS, index()).
#include "regex/bytefind.h"
#include "regex/regex.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelk {

const char* find_substring(const char* s, size_t n, const char* t, size_t m) {
    if (m == 0 || m > n) return nullptr;
    if (m == 1) return static_cast<const char*>(std::memchr(s, static_cast<unsigned char>(t[0]), n));
    size_t last = n - m;  // the last position where the key can begin
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i first_b = _mm_set1_epi8(t[0]);
    const __m128i last_b = _mm_set1_epi8(t[m - 1]);
    for (; i + 16 <= last + 1; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + m - 1));
        unsigned mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first_b), _mm_cmpeq_epi8(z, last_b))));
        while (mask) {
            unsigned j = unsigned(__builtin_ctz(mask));
            if (m == 2 || std::memcmp(s + i + j + 1, t + 1, m - 2) == 0) return s + i + j;
            mask &= mask - 1;
        }
    }
#endif
    for (; i <= last; ++i)
        if (s[i] == t[0] && s[i + m - 1] == t[m - 1] && std::memcmp(s + i + 1, t + 1, m - 2) == 0) return s + i;
    return nullptr;
}

ByteFinder make_byte_finder(const bool* member) {
    ByteFinder f;
    int count = 0, lo = -1, hi = -1;
    bool contiguous = true;
    for (int c = 0; c < 256; ++c) {
        if (!member[c]) continue;
        if (count < 3) f.b[count] = uint8_t(c);
        if (lo < 0) lo = c;
        if (hi >= 0 && c != hi + 1) contiguous = false;
        hi = c;
        ++count;
    }
    if (count == 0) return f;
    if (count <= 3) {
        f.kind = ByteFinder::BYTES;
        f.count = uint8_t(count);
    } else if (contiguous && count < 256) {
        f.kind = ByteFinder::RANGE;
        f.lo = uint8_t(lo);
        f.hi = uint8_t(hi);
    } else if (count <= 6) {
        // Both cases of a letter count once.
        ByteFinder g;
        g.kind = ByteFinder::FOLDED;
        for (int c = 0; c < 256; ++c) {
            if (!member[c] || (c >= 'A' && c <= 'Z')) continue;
            bool letter = c >= 'a' && c <= 'z';
            if (letter && !member[c & ~32]) return f;
            if (g.count == 3) return f;
            g.b[g.count] = uint8_t(c);
            g.fold[g.count++] = letter ? 0x20 : 0;
        }
        // An upper-case member without its lower case.
        for (int c = 'A'; c <= 'Z'; ++c)
            if (member[c] && !member[c | 32]) return f;
        return g;
    }
    return f;
}

const unsigned char* find_byte(const ByteFinder& f, const unsigned char* s, const unsigned char* end) {
    if (f.kind == ByteFinder::BYTES && f.count == 1) {
        const void* p = std::memchr(s, f.b[0], size_t(end - s));
        return p ? static_cast<const unsigned char*>(p) : end;
    }
#if defined(__SSE2__)
    if (f.kind == ByteFinder::BYTES) {
        const __m128i b0 = _mm_set1_epi8(char(f.b[0])), b1 = _mm_set1_epi8(char(f.b[1]));
        const __m128i b2 = _mm_set1_epi8(char(f.count == 3 ? f.b[2] : f.b[1]));
        for (; end - s >= 16; s += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, b0), _mm_cmpeq_epi8(v, b1)), _mm_cmpeq_epi8(v, b2));
            if (unsigned mask = unsigned(_mm_movemask_epi8(hit))) return s + __builtin_ctz(mask);
        }
    } else if (f.kind == ByteFinder::FOLDED) {
        // An unused byte repeats the first.
        auto at = [&](unsigned i) { return i < f.count ? i : 0; };
        const __m128i b0 = _mm_set1_epi8(char(f.b[0])), o0 = _mm_set1_epi8(char(f.fold[0]));
        const __m128i b1 = _mm_set1_epi8(char(f.b[at(1)])), o1 = _mm_set1_epi8(char(f.fold[at(1)]));
        const __m128i b2 = _mm_set1_epi8(char(f.b[at(2)])), o2 = _mm_set1_epi8(char(f.fold[at(2)]));
        for (; end - s >= 16; s += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, o0), b0),
                                                    _mm_cmpeq_epi8(_mm_or_si128(v, o1), b1)),
                                       _mm_cmpeq_epi8(_mm_or_si128(v, o2), b2));
            if (unsigned mask = unsigned(_mm_movemask_epi8(hit))) return s + __builtin_ctz(mask);
        }
    } else if (f.kind == ByteFinder::RANGE) {
        // c is in lo..hi when c - lo, as an unsigned byte, is at most hi - lo:
        // compare with a saturating subtraction, which gives 0 exactly then.
        const __m128i lo = _mm_set1_epi8(char(f.lo));
        const __m128i width = _mm_set1_epi8(char(f.hi - f.lo));
        const __m128i zero = _mm_setzero_si128();
        for (; end - s >= 16; s += 16) {
            __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), lo);
            __m128i hit = _mm_cmpeq_epi8(_mm_subs_epu8(v, width), zero);
            if (unsigned mask = unsigned(_mm_movemask_epi8(hit))) return s + __builtin_ctz(mask);
        }
    }
#endif
    for (; s < end; ++s) {
        unsigned char c = *s;
        if (f.kind == ByteFinder::FOLDED) {
            for (unsigned i = 0; i < f.count; ++i)
                if ((c | f.fold[i]) == f.b[i]) return s;
        } else if (f.kind == ByteFinder::RANGE ? (c >= f.lo && c <= f.hi)
                                               : (c == f.b[0] || c == f.b[1] || (f.count == 3 && c == f.b[2]))) {
            return s;
        }
    }
    return end;
}

}  // namespace pelk
