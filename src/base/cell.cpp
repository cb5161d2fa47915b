/*
 * Creates, grows and frees reference-counted strings, and converts, tests, compares and copies the
 * tagged cells that hold them. Text that may be a number stays CELL_MAYBE_NUM until truth or
 * compare needs to know; test_strnum then settles it, through scan_decimal, as a plain string or
 * as a string with its number. Conversions work in place, and a cell's kind decides whether it
 * owns a string reference, so kind and reference must change together. The character routines
 * share one memo about a single string, which has to be dropped before that string is resized or
 * freed.
 */
#include "base/cell.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "base/alloc.h"
#include "base/chars.h"
#include "base/diag.h"
#include "base/mode.h"
#include "base/unicode.h"

namespace pelk {

StringObj* convfmt_string;
StringObj* ofmt_string;

namespace {

// Storage for the one shared empty string, laid out as a StringObj header followed by its text. It
// starts with a reference of its own, so balanced use does not bring the count to zero.
struct {
    uint32_t len = 0;
    uint32_t refs = 1;
    char text[8] = {};
} empty_storage;

// Header, text and closing NUL together. Allocation and release both compute the size here, so a
// string's len must still lead to the block count it was allocated with when free_string runs.
size_t string_blocks(size_t len) { return blocks_for(len + offsetof(StringObj, text) + 1); }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

StringObj* const empty_string = reinterpret_cast<StringObj*>(&empty_storage);

// The result carries one reference and its text is not filled in, apart from the NUL. Length 0
// gives the shared empty string, which the caller must not write to.
StringObj* new_string(size_t len) {
    if (len == 0) return string_ref(empty_string);
    if (len > max_string_length) diag_runtime("out of memory");
    auto* s = static_cast<StringObj*>(block_alloc(string_blocks(len)));
    s->len = static_cast<uint32_t>(len);
    s->refs = 1;
    s->text[len] = 0;
    return s;
}

StringObj* make_string(const char* text, size_t len) {
    StringObj* s = new_string(len);
    if (len) std::memcpy(s->text, text, len);
    return s;
}

bool string_on_heap(const StringObj* s) { return string_blocks(s->len) > SMALL_BLOCKS; }

namespace {

// The memo recognises a string by address, and a later string may get the same address, so a stale
// entry could answer for the wrong text.
inline void forget_chars(const StringObj* s) {
    if (char_memo.s == s) char_memo.s = nullptr;
}

// Switching to another string throws away what was known of the previous one. SIZE_MAX means the
// characters have not been counted yet; position 0, 0 is a valid starting point for any text.
CharMemo& memo_for(const StringObj* s) {
    if (char_memo.s != s || char_memo.len != s->len) char_memo = {s, s->len, SIZE_MAX, 0, 0};
    return char_memo;
}

}  // namespace

CharMemo char_memo{nullptr, 0, 0, 0, 0};

size_t count_characters(const StringObj* s) {
    // Short texts are scanned directly, which also keeps them from evicting a long string from the
    // memo.
    if (s->len < 16) return utf8_count(s->text, s->len);
    CharMemo& m = memo_for(s);
    if (m.count == SIZE_MAX) m.count = utf8_count(s->text, s->len);
    return m.count;
}

// Byte offset of character n. Rising positions in a long string resume from the last one found:
// with character 100 known at byte 130, asking for 105 decodes only five characters. A smaller n
// than the remembered one starts again from the beginning.
size_t char_offset(const StringObj* s, size_t n) {
    if (s->len < 16) return utf8_offset(s->text, s->len, n);
    CharMemo& m = memo_for(s);
    size_t from_char = 0, from_byte = 0;
    if (m.char_index <= n) {
        from_char = m.char_index;
        from_byte = m.byte_offset;
    }
    size_t b = from_byte + utf8_offset(s->text + from_byte, s->len - from_byte, n - from_char);
    // An offset at the end of the text is not remembered, because n may lie beyond the last
    // character and the pair would then be false.
    if (b < s->len) {
        m.char_index = n;
        m.byte_offset = b;
    }
    return b;
}

// Makes room for len bytes and a NUL, possibly moving the string, so the caller must use the
// returned pointer. The block has to come from malloc, since its usable size is asked for and
// realloc is applied. The len field is left as it was.
StringObj* string_room(StringObj* s, size_t len) {
    forget_chars(s);
    if (len > max_string_length) diag_runtime("out of memory");
    size_t need = offsetof(StringObj, text) + len + 1;
    if (malloc_usable_size(s) >= need) return s;
    size_t have = offsetof(StringObj, text) + s->len + 1;
    // Growing by half keeps repeated appends from copying each time: with 1000 bytes in use and
    // 1010 needed, 1500 are requested. If that fails the old block is still intact, so the exact
    // need is tried.
    size_t want = have + have / 2 > need ? have + have / 2 : need;
    void* p = std::realloc(s, want);
    if (!p) p = std::realloc(s, need);
    if (!p) diag_runtime("out of memory");
    return static_cast<StringObj*>(p);
}

StringObj* make_string(const char* text) { return make_string(text, std::strlen(text)); }

void free_string(StringObj* s) {
    forget_chars(s);
    if (s == empty_string) {
        // Reached when the count of the shared string runs out; its own reference is restored
        // instead of releasing static storage.
        s->refs = 1;  // never freed
        return;
    }
    block_free(s, string_blocks(s->len));
}

// ---- numbers from text ---------------------------------------------------

double scan_decimal(const char* s, size_t len, const char** end, bool* range_error) {
    // The text is bounded by e and needs no NUL. Scanning stops at the first character that cannot
    // continue the number, and the caller learns from end how much was used.
    const char* p = s;
    const char* e = s + len;
    *range_error = false;
    while (p < e && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) p++;
    const char* start = p;
    bool neg = false;
    if (p < e && (*p == '+' || *p == '-')) neg = *p++ == '-';
    double plain;
    if (fast_paths && plain_decimal(p, e, &plain, end)) return neg ? -plain : plain;
    // The significant digits (leading zeros skipped) as an integer while
    // there are at most 19 of them.
    uint64_t mantissa = 0;
    int significant = 0;
    int ndig = 0;
    while (p < e && is_digit(*p)) {
        if (significant || *p != '0') {
            // Nineteen digits fit in 64 unsigned bits. The count goes on after the mantissa stops,
            // so that a longer number misses the shortcut below and goes to strtod.
            if (++significant <= 19) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
        }
        ndig++;
        p++;
    }
    int frac = 0;
    int frac_significant = 0;  // fraction digits that went into the mantissa
    if (p < e && *p == '.') {
        p++;
        while (p < e && is_digit(*p)) {
            if (significant || *p != '0') {
                if (++significant <= 19) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
            }
            // Zeros right after the point count too, although they leave the mantissa at 0: 0.05
            // gives mantissa 5 and two fraction digits, hence 5 / 100.
            if (significant <= 19) frac_significant++;
            frac++;
            p++;
        }
    }
    if (ndig + frac == 0) {  // no digits on either side of the point
        // Blanks and a sign alone are not consumed either, so end == s tells the caller that there
        // was no number.
        if (end) *end = s;
        return 0;
    }
    long exponent = 0;
    if (p < e && (*p == 'e' || *p == 'E')) {
        const char* q = p + 1;
        bool exp_neg = false;
        if (q < e && (*q == '+' || *q == '-')) exp_neg = *q++ == '-';
        // An e without digits after it is not part of the number: for "1e+" the scan ends after
        // the 1.
        if (q < e && is_digit(*q)) {
            while (q < e && is_digit(*q)) {
                // Stops growing at six digits, which prevents overflow while all further exponent
                // digits are still consumed.
                if (exponent < 100000) exponent = exponent * 10 + (*q - '0');
                q++;
            }
            if (exp_neg) exponent = -exponent;
            p = q;
        }
    }
    if (end) *end = p;
    // Up to 19 significant digits and a small power of ten: when both the
    // digits and the power are exact doubles, one multiplication or
    // division gives the correctly rounded value.
    if (significant <= 19 && fast_paths) {
        // For 1.25e3 the mantissa is 125, two digits came from the fraction and the exponent is 3,
        // so the scale is 1 and the result 125 * 10.
        long scale = exponent - frac_significant;
        if (mantissa == 0) return neg ? -0.0 : 0.0;
        if (mantissa <= (uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
            double d = static_cast<double>(mantissa);
            d = scale < 0 ? d / exact_powers[-scale] : d * exact_powers[scale];
            return neg ? -d : d;
        }
    }
    // Convert the checked prefix only, so that no other syntax is accepted.
    size_t n = static_cast<size_t>(p - start);
    char small[64];
    char* buf = n < sizeof small ? small : static_cast<char*>(checked_alloc(n + 1));
    std::memcpy(buf, start, n);
    buf[n] = 0;
    errno = 0;
    double d = std::strtod(buf, nullptr);
    if (errno == ERANGE) {
        *range_error = true;
        // Overflow keeps its signed infinity; anything else strtod reports as out of range becomes
        // 0.
        if (std::fabs(d) != HUGE_VAL) d = 0;
    }
    if (buf != small) std::free(buf);
    return d;
}

// ---- conversions ------------------------------------------------------------

void to_number(Cell* c) {
    switch (c->kind) {
    case CELL_UNSET:
        c->num = 0;
        break;
    case CELL_NUMBER:
        return;
    case CELL_STRING:
    case CELL_MAYBE_NUM: {
        // Out of range is not an error at run time: too large is +-inf,
        // too small is 0.
        StringObj* s = cell_string(c);
        bool range_error;
        c->num = scan_decimal(s->text, s->len, nullptr, &range_error);
        string_unref(s);
        break;
    }
    case CELL_STRNUM:
        // The number is already in the cell, so only the text's reference has to go.
        string_unref(cell_string(c));
        break;
    default:
        diag_internal("cast on bad type");
    }
    c->kind = CELL_NUMBER;
}

// Reads the value without changing the cell or its reference, unlike to_number. Kinds without a
// number or text count as 0.
double number_of(const Cell* c) {
    switch (c->kind) {
    case CELL_NUMBER:
    case CELL_STRNUM:
        return c->num;
    case CELL_STRING:
    case CELL_MAYBE_NUM: {
        const StringObj* s = cell_string(c);
        bool range_error;
        return scan_decimal(s->text, s->len, nullptr, &range_error);
    }
    default:
        return 0;
    }
}

void to_number2(Cell* c) {
    to_number(c);
    to_number(c + 1);
}

void to_string(Cell* c) {
    switch (c->kind) {
    case CELL_UNSET:
        c->ref = string_ref(empty_string);
        break;
    case CELL_NUMBER:
        c->ref = number_to_string(c->num, convfmt_string);
        break;
    case CELL_STRING:
        return;
    case CELL_STRNUM:
    case CELL_MAYBE_NUM:
        // Both kinds already own their text, so changing the kind is enough and the reference
        // stays with the cell.
        break;
    default:
        diag_internal("bad type on cast");
    }
    c->kind = CELL_STRING;
}

void to_string2(Cell* c) {
    to_string(c);
    to_string(c + 1);
}

void test_strnum(Cell* c) {
    // Set first, so that each early return below leaves a plain string.
    c->kind = CELL_STRING;
    StringObj* s = cell_string(c);
    const char* p = s->text;
    const char* e = p + s->len;
    while (p < e && is_blank(static_cast<unsigned char>(*p))) p++;
    if (p == e) return;
    const char* q = e;
    while (q > p && is_blank(static_cast<unsigned char>(q[-1]))) q--;
    // A decimal number ends in a digit or a point and starts with a digit, sign or point. Checking
    // both ends rejects most words without a scan.
    char last = q[-1];
    if (!is_digit(last) && last != '.') return;
    char first = *p;
    if (!is_digit(first) && first != '+' && first != '-' && first != '.') return;
    const char* end;
    bool range_error;
    // Convert from the first non-blank only: scan_decimal's own white-space
    // skip must not see blanks of another class.
    double d = scan_decimal(p, static_cast<size_t>(q - p), &end, &range_error);
    // The number must reach the last non-blank: " 12 " qualifies, while "12x3" stops at the x and
    // remains a string. The text keeps its blanks in either case.
    if (end != q) return;
    c->num = d;  // +-inf or 0 when out of range
    c->kind = CELL_STRNUM;
}

// Expects at least one NaN. NaN ranks above every number and equal to another NaN, which gives
// sorting a consistent order.
int compare_unordered(double a, double b) {
    if (std::isnan(a)) return std::isnan(b) ? 0 : 1;
    return -1;  // only b is a NaN
}

long clamp_to_long(double d) {
    // The bounds are tested before the cast, which is undefined for values a long cannot hold. A
    // NaN fails both tests and yields -LONG_MAX, as do large negative values.
    if (d >= static_cast<double>(LONG_MAX)) return LONG_MAX;
    if (d > -static_cast<double>(LONG_MAX)) return static_cast<long>(d);
    return -LONG_MAX;
}

bool truth(Cell* c) {
    for (;;) {
        switch (c->kind) {
        case CELL_UNSET:
            return false;
        case CELL_NUMBER:
        case CELL_STRNUM:
            return c->num != 0;
        case CELL_STRING:
            return cell_string(c)->len != 0;
        case CELL_MAYBE_NUM:
            // Settles the kind in the cell and goes round once more: input text "0" becomes a
            // number and is false, whereas a CELL_STRING "0" is true for being non-empty.
            test_strnum(c);
            continue;
        default:
            diag_internal("bad cell type in call to truth");
        }
    }
}

namespace {

namespace {

// memcmp of the texts as mapped to lower case.
[[gnu::noinline]] int compare_folded(const char* s, const char* t, size_t n) {
    for (size_t i = 0; i < n; i++) {
        int d = fold_case(static_cast<unsigned char>(s[i])) - fold_case(static_cast<unsigned char>(t[i]));
        if (d) return d;
    }
    return 0;
}

}  // namespace

// Character mode: the texts compared a character at a time as mapped to
// lower case (a byte of no valid sequence after every character).
[[gnu::noinline]] int compare_folded_characters(const StringObj* s, const StringObj* t) {
    const char *p = s->text, *pe = p + s->len, *q = t->text, *qe = q + t->len;
    while (p < pe && q < qe) {
        uint32_t a, b;
        p += utf8_decode(p, pe, &a);
        q += utf8_decode(q, qe, &b);
        a = a & NOT_A_CHAR ? a : unicode_lower(a);
        b = b & NOT_A_CHAR ? b : unicode_lower(b);
        if (a != b) return a < b ? -1 : 1;
    }
    return p < pe ? 1 : q < qe ? -1 : 0;
}

// Releases the references of both cells, so their texts must not be used afterwards. Where one
// text is a prefix of the other, the shorter sorts first.
int compare_strings(Cell* a, Cell* b) {
    StringObj* s = cell_string(a);
    StringObj* t = cell_string(b);
    size_t n = s->len < t->len ? s->len : t->len;
    int r;
    if (ignore_case && char_mode && !(all_ascii(s->text, s->len) && all_ascii(t->text, t->len))) {
        r = compare_folded_characters(s, t);
        string_unref(s);
        string_unref(t);
        return r;
    }
    r = ignore_case ? compare_folded(s->text, t->text, n) : std::memcmp(s->text, t->text, n);
    if (r == 0) r = s->len < t->len ? -1 : s->len > t->len ? 1 : 0;
    string_unref(s);
    string_unref(t);
    return r;
}

int compare_numbers(Cell* a, Cell* b) {
    to_number(a);
    to_number(b);
    return compare_doubles(a->num, b->num);
}

// Bits of the kinds taking part, for the decision table.
constexpr unsigned bit(unsigned k) { return 1u << k; }

}  // namespace

// Compares c[0] with c[1] and uses them up: any string reference they hold is released on the way.
// The result is negative, zero or positive.
int compare(Cell* c) {
    Cell* a = c;
    Cell* b = c + 1;
    for (;;) {
        unsigned kinds = bit(a->kind) | bit(b->kind);
        if (a->kind > CELL_MAYBE_NUM || b->kind > CELL_MAYBE_NUM)
            diag_internal("bad cell type passed to compare");
        if (kinds == bit(CELL_UNSET)) return 0;
        if (kinds & bit(CELL_MAYBE_NUM)) {
            if (a->kind == CELL_MAYBE_NUM) test_strnum(a);
            if (b->kind == CELL_MAYBE_NUM) test_strnum(b);
            continue;
        }
        // Without a real string the comparison is numeric, and an unset cell counts as 0. Against
        // a string, text decides: input "10" sorts before the string "9", though as numbers it
        // would be larger.
        if ((kinds & ~(bit(CELL_NUMBER) | bit(CELL_STRNUM) | bit(CELL_UNSET))) == 0)
            return compare_numbers(a, b);
        // A string with anything: compare as strings.
        if (a->kind != CELL_STRING && a->kind != CELL_STRNUM) to_string(a);
        if (b->kind != CELL_STRING && b->kind != CELL_STRNUM) to_string(b);
        return compare_strings(a, b);
    }
}

void copy_replacement(Cell* target, const Cell* source) {
    target->kind = source->kind;
    target->piece_count = source->piece_count;
    if (source->kind == CELL_REPL) {
        target->ref = string_ref(cell_string(source));
        return;
    }
    uint32_t n = source->piece_count;
    auto** v = static_cast<StringObj**>(block_alloc(n));
    StringObj** from = static_cast<StringObj**>(source->ref);
    // The copy gets its own vector but shares the strings, taking a reference to each; null
    // entries stay null.
    for (uint32_t i = 0; i < n; ++i) v[i] = from[i] ? string_ref(from[i]) : nullptr;
    target->ref = v;
}

// Overwrites the target without releasing anything, so it must not still own a reference. Strings
// gain a reference, while a regex pointer is shared as it is.
Cell* cell_copy(Cell* target, const Cell* source) {
    target->kind = source->kind;
    switch (source->kind) {
    case CELL_NUMBER:
        target->num = source->num;
        break;
    case CELL_STRING:
    case CELL_MAYBE_NUM:
    case CELL_REPL:
        target->ref = string_ref(cell_string(source));
        break;
    case CELL_STRNUM:
        target->num = source->num;
        target->ref = string_ref(cell_string(source));
        break;
    case CELL_REGEX:
        target->ref = source->ref;
        break;
    case CELL_UNSET:
    case CELL_SPACE_SPLIT:
    case CELL_NULL_SPLIT:
    case CELL_CSV_SPLIT:
        break;
    case CELL_REPLV:
        copy_replacement(target, source);
        break;
    default:
        diag_internal("bad cell passed to cellcpy()");
    }
    return target;
}

}  // namespace pelk
