// Cells, strings and the conversions between value kinds.
//
// Every AWK value lives in a Cell.  Strings are StringObjs: immutable,
// length-counted (NUL bytes are ordinary characters), followed by a NUL for
// the benefit of C library calls, and shared by reference counting.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/check.h"
#include "base/knobs.h"  // fast_paths, read by the conversions and every layer above

namespace pelk {

// The kind of a cell.  The order matters: the five value kinds come first
// (a variable holds one of them), strings in one range (holds_string), and
// CELL_REGEX is the first kind that only code and routines make.
enum CellKind : uint16_t {
    CELL_UNSET = 0,
    CELL_NUMBER = 1,
    CELL_STRING = 2,
    CELL_STRNUM = 3,
    CELL_MAYBE_NUM = 4,
    CELL_REGEX = 5,
    CELL_SPACE_SPLIT = 6,
    CELL_NULL_SPLIT = 7,
    CELL_REPL = 8,
    CELL_REPLV = 9,
    CELL_COUNT = 10,  // pushed by pushint: an argument count or a code for the routine above
    CELL_CSV_SPLIT = 11,  // the separator of --csv: fields by CSV rules
};
static_assert(CELL_UNSET < CELL_NUMBER && CELL_NUMBER < CELL_STRING && CELL_STRING < CELL_STRNUM &&
                  CELL_STRNUM < CELL_MAYBE_NUM && CELL_MAYBE_NUM + 1 == CELL_REGEX,
              "value kinds first, the string kinds in one range, then CELL_REGEX");

struct StringObj {
    uint32_t len;   // bytes of text
    uint32_t refs;  // counted references
    char text[1];   // len bytes, then a NUL
};

struct Cell {
    CellKind kind;
    union {
        uint32_t piece_count;  // CELL_REPLV: number of pieces
        int32_t count;         // CELL_COUNT
    };
    void* ref;             // StringObj, RegexMachine, piece vector, or an address on the stack
    double num;            // CELL_NUMBER, CELL_STRNUM
};

// Kinds whose ref is a counted StringObj.
inline bool holds_string(CellKind kind) {
    return (kind >= CELL_STRING && kind <= CELL_MAYBE_NUM) || kind == CELL_REPL;
}
inline StringObj* cell_string(const Cell* c) {
    PELK_ASSERT(holds_string(c->kind));
    return static_cast<StringObj*>(c->ref);
}

// The one shared empty string; never freed.
extern StringObj* const empty_string;

// The longest string: a longer one is "out of memory" (its length would
// not fit the length field with the room the allocator adds).
constexpr size_t max_string_length = UINT32_MAX - 64;

// A new string of length len, refs 1, text uninitialised but for the NUL at len.
// len 0 gives empty_string with one more reference.
StringObj* new_string(size_t len);
StringObj* make_string(const char* text, size_t len);
// Whether s came from the system heap (longer than the block allocator's
// small areas), so that string_room can grow it.
bool string_on_heap(const StringObj* s);
// s, held by its caller alone and on the heap, made able to hold len bytes
// of text: grown by half again at least when it cannot, so that a string
// built by appending is copied a logarithmic number of times.  It may move;
// its len is unchanged.
StringObj* string_room(StringObj* s, size_t len);
StringObj* make_string(const char* text);  // NUL-terminated text
void free_string(StringObj* s);

// Character mode: the number of characters of s, and the byte offset where
// its character n (from 0) starts (s->len past the last).  The last string
// asked about is remembered with the place of its last answer, so that a
// walk over a string a character at a time, or a loop bounded by its
// length, takes time linear in the string.
size_t char_offset(const StringObj* s, size_t n);
// What char_count and char_offset last learned of one string.  It is
// forgotten when that string is freed or moved, and it is kept only for
// the length it was made for, so that text appended in place is not missed.
struct CharMemo {
    const StringObj* s;
    uint32_t len;
    size_t count;        // characters of s, or SIZE_MAX while unknown
    size_t char_index;   // character char_index starts ...
    size_t byte_offset;  // ... at this byte
};
extern CharMemo char_memo;
size_t count_characters(const StringObj* s);
inline size_t char_count(const StringObj* s) {
    if (char_memo.s == s && char_memo.len == s->len && char_memo.count != SIZE_MAX) return char_memo.count;
    return count_characters(s);
}
// Tells char_count and char_offset that s holds ASCII alone.
inline void note_ascii(const StringObj* s) { char_memo = {s, s->len, s->len, 0, 0}; }

inline StringObj* string_ref(StringObj* s) {
    ++s->refs;
    return s;
}
inline void string_unref(StringObj* s) {
    if (--s->refs == 0) free_string(s);
}

// Drops the counted string a cell holds; the kind is left as it was.
inline void release(Cell* c) {
    if (holds_string(c->kind)) string_unref(cell_string(c));
}

// Cells made in place.
inline void set_count(Cell* c, int n) {
    c->kind = CELL_COUNT;
    c->count = n;
}
inline int count_of(const Cell* c) {
    PELK_ASSERT(c->kind == CELL_COUNT);
    return c->count;
}
inline void set_number(Cell* c, double d) {
    c->kind = CELL_NUMBER;
    c->num = d;
}
inline void set_string(Cell* c, StringObj* s) {  // takes over one reference
    c->kind = CELL_STRING;
    c->ref = s;
}

// Conversions change the given cell in place.
void to_number(Cell* c);
void to_number2(Cell* c);  // c[0] then c[1]
void to_string(Cell* c);
void to_string2(Cell* c);
void test_strnum(Cell* c);  // CELL_MAYBE_NUM -> CELL_STRNUM or CELL_STRING
// The number the value of c stands for, as to_number would make it; c is
// left as it is.  A kind that only code makes stands for 0.
double number_of(const Cell* c);

// The text of a value used as a string.  Unset values and numbers are
// converted in place; the string kinds keep their kind (a strnum its number).
inline StringObj* string_arg(Cell* c) {
    if (c->kind == CELL_UNSET || c->kind == CELL_NUMBER) to_string(c);
    return cell_string(c);
}

// Truncation toward zero, clamped to +-LONG_MAX; NaN gives -LONG_MAX.
long clamp_to_long(double d);

// The order of two numbers, -1, 0 or 1.  It is total: every NaN equals
// every other NaN and sorts above every other number, +inf included, so
// that exactly one of a < b, a == b and a > b holds for any pair.
int compare_unordered(double a, double b);  // the pair has a NaN
inline int compare_doubles(double a, double b) {
    if (a < b) return -1;
    if (a > b) return 1;
    if (a == b) return 0;
    return compare_unordered(a, b);
}

// The truth of a value: numbers are true when not 0, strings when not empty,
// a maybe-number is settled first (to a strnum or a string).  The cell is
// not released.
bool truth(Cell* c);
int compare(Cell* c);       // c[0] against c[1]; both are left released
Cell* cell_copy(Cell* target, const Cell* source);
// Copies a replacement cell (CELL_REPL, or CELL_REPLV: a vector of
// piece_count counted strings, null for each &) so that it owns its own
// piece vector.
void copy_replacement(Cell* target, const Cell* source);

// The decimal number syntax: converts the longest numeric prefix of
// [s, s+len).  *end (optional) receives the position after it; *range_error
// is set when the magnitude overflowed (value +-HUGE_VAL) or underflowed
// (value 0).  Leading white space (space, \t\n\v\f\r) is skipped.
double scan_decimal(const char* s, size_t len, const char** end, bool* range_error);

// Exact powers of ten as doubles: 10^0 .. 10^22.
inline constexpr double exact_powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                                          1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17,
                                          1e18, 1e19, 1e20, 1e21, 1e22};

// The commonest form of a number, and scan_decimal's first try: digits
// with a fraction or not, at most 19 digits in all, no exponent after them
// (no blanks, no sign).  The digits make an exact integer, and when it and
// the power of ten are exact doubles one division gives the correctly
// rounded value.  False for any other text at p (scan_decimal converts it);
// else the value into *out and, when end is given, the place after the
// number into *end.
inline bool plain_decimal(const char* p, const char* e, double* out, const char** end) {
    const char* q = p;
    uint64_t m = 0;
    while (q < e && static_cast<unsigned>(*q - '0') < 10) m = m * 10 + static_cast<unsigned>(*q++ - '0');
    size_t digits = static_cast<size_t>(q - p);
    size_t frac = 0;
    if (q < e && *q == '.') {
        const char* f = ++q;
        while (q < e && static_cast<unsigned>(*q - '0') < 10) m = m * 10 + static_cast<unsigned>(*q++ - '0');
        frac = static_cast<size_t>(q - f);
    }
    digits += frac;
    if (digits == 0 || digits > 19 || frac > 22 || m > (uint64_t{1} << 53) || (q < e && (*q | 0x20) == 'e'))
        return false;
    if (end) *end = q;
    double d = static_cast<double>(m);
    *out = frac ? d / exact_powers[frac] : d;
    return true;
}

// Current conversion and output formats: the strings of CONVFMT and OFMT
// (the assignments to those variables write them).
extern StringObj* convfmt_string;
extern StringObj* ofmt_string;

// Number to text by the integral test: integral values print with "%ld",
// others through the format (CONVFMT or OFMT), interpreted by the checked
// formatter so that no format can misbehave.  Returns the text length.
size_t format_number(double d, const StringObj* fmt, char* buf, size_t size);
// True when fmt is a usable number format (one numeric conversion).
bool number_format_usable(const StringObj* fmt);
StringObj* number_to_string(double d, const StringObj* fmt);
// A non-finite value through an integer conversion (%d %i %o %u %x %X %c):
// "inf", "-inf" or "nan" (a NaN's sign is not shown).
const char* nonfinite_text(double d);
// The same padded by the width and - flag of conv_text ("%-8ld", ...),
// snprintf-style: returns the full length, writes at most size - 1 bytes.
size_t format_nonfinite(double d, const char* conv_text, char* buf, size_t size);

}  // namespace pelk
