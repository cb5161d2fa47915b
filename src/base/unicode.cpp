#include "base/unicode.h"

#include <emmintrin.h>

namespace pelk {

namespace {

#include "unicode_tables.inc"

constexpr uint32_t BLOCK = 256;

template <class T>
inline T lookup(const uint16_t* stage1, const T* stage2, uint32_t cp) {
    return stage2[static_cast<uint32_t>(stage1[cp / BLOCK]) * BLOCK + cp % BLOCK];
}

}  // namespace

const char* const unicode_version = unicode_data_version;

uint16_t unicode_props(uint32_t cp) { return cp <= MAX_CODE_POINT ? lookup(uprops_stage1, uprops_stage2, cp) : 0; }

uint32_t unicode_upper(uint32_t cp) {
    return cp <= MAX_CODE_POINT ? static_cast<uint32_t>(static_cast<int64_t>(cp) + lookup(uupper_stage1, uupper_stage2, cp))
                                : cp;
}

uint32_t unicode_lower(uint32_t cp) {
    return cp <= MAX_CODE_POINT ? static_cast<uint32_t>(static_cast<int64_t>(cp) + lookup(ulower_stage1, ulower_stage2, cp))
                                : cp;
}

unsigned utf8_encode(uint32_t cp, char* out) {
    auto* o = reinterpret_cast<unsigned char*>(out);
    if (cp < 0x80) {
        o[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        o[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
        o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        o[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
        o[1] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
        o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    o[0] = static_cast<unsigned char>(0xF0 | cp >> 18);
    o[1] = static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
    o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

namespace {

// Characters of a text by the exact rule, a character at a step.
size_t count_each(const char* s, size_t len) {
    auto p = reinterpret_cast<const unsigned char*>(s);
    auto end = p + len;
    size_t n = 0;
    while (p < end) {
        // Runs of ASCII go eight bytes at a step.
        while (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if (w & 0x8080808080808080ull) break;
            p += 8;
            n += 8;
        }
        if (p >= end) break;
        p += *p < 0x80 ? 1 : utf8_length_at(p, end);
        n++;
    }
    return n;
}

// Whether 64 bytes (and the sequence carried in from the bytes before them)
// are valid UTF-8, and how many of them are continuation bytes.  Sixteen
// bytes at a step give a bit per byte for each kind of byte (SSE2's signed
// compares); a block is valid when its continuation bytes are exactly the
// ones its lead bytes call for, no byte is one that never appears, and the
// second byte after E0, ED, F0 and F4 lies in its narrower range.
struct BlockState {
    uint64_t expect;   // continuation bytes that the bytes before call for, in this block
    uint64_t after_e0, after_ed, after_f0, after_f4;  // the byte after such a lead, in this block
};

inline uint64_t mask_of(__m128i v) { return static_cast<uint16_t>(_mm_movemask_epi8(v)); }

bool check_block(const unsigned char* p, BlockState* st, unsigned* continuation_count) {
    __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16))),
                               _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48))));
    if (_mm_movemask_epi8(any) == 0) {  // ASCII alone
        *continuation_count = 0;
        return st->expect == 0;
    }
    uint64_t cont = 0, l2 = 0, l3 = 0, l4 = 0, bad = 0, hi_cont = 0, low_cont = 0;
    uint64_t e0 = 0, ed = 0, f0 = 0, f4 = 0;
    for (int k = 0; k < 4; k++) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        auto lt = [&](int v) { return _mm_cmplt_epi8(b, _mm_set1_epi8(static_cast<char>(v))); };
        auto gt = [&](int v) { return _mm_cmpgt_epi8(b, _mm_set1_epi8(static_cast<char>(v))); };
        auto eq = [&](int v) { return _mm_cmpeq_epi8(b, _mm_set1_epi8(static_cast<char>(v))); };
        int sh = 16 * k;
        // As signed bytes: 80..BF are -128..-65, C0 C1 -64 -63, C2..DF -62..-33,
        // E0..EF -32..-17, F0..F4 -16..-12, F5..FF -11..-1.
        cont |= mask_of(lt(-64)) << sh;
        l2 |= mask_of(_mm_and_si128(gt(-63), lt(-32))) << sh;
        l3 |= mask_of(_mm_and_si128(gt(-33), lt(-16))) << sh;
        l4 |= mask_of(_mm_and_si128(gt(-17), lt(-11))) << sh;
        bad |= mask_of(_mm_or_si128(_mm_and_si128(gt(-65), lt(-62)), _mm_and_si128(gt(-12), lt(0)))) << sh;
        hi_cont |= mask_of(_mm_and_si128(gt(-97), lt(-64))) << sh;   // A0..BF
        low_cont |= mask_of(lt(-112)) << sh;                          // 80..8F
        e0 |= mask_of(eq(0xE0)) << sh;
        ed |= mask_of(eq(0xED)) << sh;
        f0 |= mask_of(eq(0xF0)) << sh;
        f4 |= mask_of(eq(0xF4)) << sh;
    }
    uint64_t expect = st->expect | l2 << 1 | l3 << 1 | l3 << 2 | l4 << 1 | l4 << 2 | l4 << 3;
    uint64_t a_e0 = st->after_e0 | e0 << 1, a_ed = st->after_ed | ed << 1;
    uint64_t a_f0 = st->after_f0 | f0 << 1, a_f4 = st->after_f4 | f4 << 1;
    bool ok = expect == cont && !bad && !(a_e0 & ~hi_cont) && !(a_ed & hi_cont) && !(a_f0 & low_cont) &&
              !(a_f4 & ~low_cont);
    st->expect = l2 >> 63 | l3 >> 63 | l3 >> 62 | l4 >> 63 | l4 >> 62 | l4 >> 61;
    st->after_e0 = e0 >> 63;
    st->after_ed = ed >> 63;
    st->after_f0 = f0 >> 63;
    st->after_f4 = f4 >> 63;
    *continuation_count = static_cast<unsigned>(__builtin_popcountll(cont));
    return ok;
}

}  // namespace

size_t ascii_prefix(const char* s, size_t len) {
    size_t i = 0;
    auto at = [s](size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k)); };
    for (; i + 128 <= len; i += 128) {
        __m128i a = _mm_or_si128(_mm_or_si128(at(i), at(i + 16)), _mm_or_si128(at(i + 32), at(i + 48)));
        __m128i b = _mm_or_si128(_mm_or_si128(at(i + 64), at(i + 80)), _mm_or_si128(at(i + 96), at(i + 112)));
        if (_mm_movemask_epi8(_mm_or_si128(a, b))) break;
    }
    for (; i + 16 <= len; i += 16)
        if (_mm_movemask_epi8(at(i))) break;
    while (i < len && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

// Valid UTF-8, the common case, has as many characters as it has bytes
// that are no continuation bytes: the blocks are checked and counted at
// once, and only a text that fails the check is counted a character at a
// time.
size_t utf8_count(const char* s, size_t len) {
    // A text of ASCII alone, the usual record or field, is told from a
    // scan sixteen bytes at a step, without the block state.
    size_t i = 0;
    if (len >= 16) {
        auto ascii16 = [s](size_t at) {
            return _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at))) == 0;
        };
        while (i + 16 <= len && ascii16(i)) i += 16;
        // The last sixteen bytes, overlapping what was seen, end the scan
        // without a loop over the rest.
        if (i + 16 > len && ascii16(len - 16)) return len;
    } else if (all_ascii(s, len)) {
        return len;
    }
    if (len < 64) return count_each(s, len);
    auto p = reinterpret_cast<const unsigned char*>(s);
    BlockState st{};
    size_t continuation = 0;
    unsigned c;
    for (i = 0; i + 64 <= len; i += 64) {
        if (!check_block(p + i, &st, &c)) return count_each(s, len);
        continuation += c;
    }
    if (i < len) {
        unsigned char tail[64] = {};
        std::memcpy(tail, p + i, len - i);
        if (!check_block(tail, &st, &c)) return count_each(s, len);
        continuation += c;
    }
    if (st.expect) return count_each(s, len);  // a sequence cut off by the end
    return len - continuation;
}

size_t utf8_offset(const char* s, size_t len, size_t n) {
    auto p = reinterpret_cast<const unsigned char*>(s);
    auto start = p, end = p + len;
    while (n && p < end) {
        while (n >= 8 && end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if (w & 0x8080808080808080ull) break;
            p += 8;
            n -= 8;
        }
        if (!n || p >= end) break;
        p += *p < 0x80 ? 1 : utf8_length_at(p, end);
        n--;
    }
    return static_cast<size_t>(p - start);
}

}  // namespace pelk
