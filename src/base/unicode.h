// Characters: UTF-8 sequences and the Unicode data of character mode.
//
// In character mode (base/mode.h) strings are sequences of UTF-8
// characters.  A byte that begins no valid sequence (a stray continuation
// byte, a truncated or overlong sequence, a surrogate, 0xF5..0xFF) is one
// character of its own, so every text splits into characters whatever its
// bytes, and joining them gives the bytes back.
//
// The class bits and case mappings come from the Unicode Character Database
// through tables generated at build time (tools/gen_unicode.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/mode.h"

namespace pelk {

// Class bits of a code point.
enum : uint16_t {
    UC_ALPHA = 1,     // Alphabetic
    UC_UPPER = 2,     // Uppercase
    UC_LOWER = 4,     // Lowercase
    UC_SPACE = 8,     // White_Space
    UC_PUNCT = 16,    // punctuation and symbols (P*, S*)
    UC_PRINT = 32,    // graphic characters and space separators
    UC_GRAPH = 64,    // neither space, control, surrogate nor unassigned
    UC_CNTRL = 128,   // Cc, Zl, Zp
    UC_DECIMAL = 256, // Nd
    UC_BLANK = 512,   // Zs and tab
};

constexpr uint32_t MAX_CODE_POINT = 0x10FFFF;

// "15.0.0", or "none" for a build without the database (ASCII only).
extern const char* const unicode_version;

uint16_t unicode_props(uint32_t cp);
// Simple (one-to-one) case mappings; a code point without one maps to itself.
uint32_t unicode_upper(uint32_t cp);
uint32_t unicode_lower(uint32_t cp);

// The length in bytes (1 to 4) of the character that starts at p, end > p.
inline unsigned utf8_length_at(const unsigned char* p, const unsigned char* end) {
    unsigned c = p[0];
    if (c < 0x80) return 1;
    size_t room = static_cast<size_t>(end - p);
    if (c >= 0xC2 && c <= 0xDF) return room >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 1;
    if (c >= 0xE0 && c <= 0xEF) {
        if (room < 3 || (p[2] & 0xC0) != 0x80) return 1;
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return p[1] >= lo && p[1] <= hi ? 3 : 1;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (room < 4 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 1;
        unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return p[1] >= lo && p[1] <= hi ? 4 : 1;
    }
    return 1;
}

// The character at p: its length, and in *cp its code point, or, for a
// byte that begins no valid sequence, NOT_A_CHAR | the byte.
constexpr uint32_t NOT_A_CHAR = 0x80000000u;
inline unsigned utf8_decode(const char* text, const char* end, uint32_t* cp) {
    auto p = reinterpret_cast<const unsigned char*>(text);
    unsigned n = utf8_length_at(p, reinterpret_cast<const unsigned char*>(end));
    switch (n) {
    case 1:
        *cp = p[0] < 0x80 ? p[0] : NOT_A_CHAR | p[0];
        break;
    case 2:
        *cp = (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
        break;
    case 3:
        *cp = (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
        break;
    default:
        *cp = (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
    }
    return n;
}

// Writes the UTF-8 form of a code point (no surrogate, at most
// MAX_CODE_POINT); returns its length.
unsigned utf8_encode(uint32_t cp, char* out);

// Whether the bytes hold no byte above 0x7F, eight at a step.
inline bool all_ascii(const char* s, size_t len) {
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        std::memcpy(&w, s + i, 8);
        if (w & 0x8080808080808080ull) return false;
    }
    for (; i < len; i++)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

// The length of the longest prefix of a text that is ASCII alone.
size_t ascii_prefix(const char* s, size_t len);

// The number of characters of a text.
size_t utf8_count(const char* s, size_t len);
// The byte offset where character n (counted from 0) of a text starts, or
// len when the text has no more than n characters.
size_t utf8_offset(const char* s, size_t len, size_t n);

// The length of a text as positions count it: characters in character
// mode, bytes otherwise (RSTART, RLENGTH, index, the places of groups).
inline size_t text_places(const char* s, size_t len) { return char_mode ? utf8_count(s, len) : len; }

}  // namespace pelk
