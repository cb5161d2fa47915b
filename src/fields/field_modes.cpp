// Fields by FPAT (each field is a match of an expression) and by
// FIELDWIDTHS (fixed widths), and the switch between them and FS.
//
// The record's own paths (spans, the split before a field, FS) run while
// field_mode is FIELDS_BY_FS; otherwise split_record hands the record to
// split_by_field_mode, which makes every field at once.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "base/cell.h"
#include "base/diag.h"
#include "base/mode.h"
#include "base/procinfo.h"
#include "base/unicode.h"
#include "fields/field.h"
#include "regex/regex.h"

namespace pelk {

uint8_t field_mode = FIELDS_BY_FS;

namespace {

const RegexMachine* fpat_machine;  // FPAT's expression, held while FPAT is in force

// FIELDWIDTHS as read: each field is `skip` bytes after the last one ends,
// `width` bytes long (REST_WIDTH: to the end of the record).
constexpr uint32_t REST_WIDTH = UINT32_MAX;
struct Width {
    uint32_t skip;
    uint32_t width;
};
Width* widths;
uint32_t width_count, width_cap;

void set_mode(uint8_t mode) {
    if (fpat_machine && mode != FIELDS_BY_FPAT) {
        regex_hold(fpat_machine, false);
        fpat_machine = nullptr;
    }
    field_mode = mode;
    procinfo_set("FS", mode == FIELDS_BY_FPAT ? "FPAT" : mode == FIELDS_BY_WIDTHS ? "FIELDWIDTHS" : "FS");
}

// The variable's value as text; the caller releases *c.
const StringObj* value_text(Cell* c, const Cell* var) {
    cell_copy(c, var);
    return string_arg(c);
}

// A decimal number at *p (digits only), advanced past it; false when there
// is none or it does not fit.
bool read_count(const char** p, const char* end, uint32_t* out) {
    const char* q = *p;
    uint64_t v = 0;
    for (; q < end && *q >= '0' && *q <= '9'; q++) {
        v = v * 10 + static_cast<unsigned>(*q - '0');
        if (v >= REST_WIDTH) return false;
    }
    if (q == *p) return false;
    *out = static_cast<uint32_t>(v);
    *p = q;
    return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Reads "[skip:]width ..." with an optional last "*"; false when the text
// is not such a list.
bool read_widths(const char* p, const char* end) {
    width_count = 0;
    for (;;) {
        while (p < end && is_blank(*p)) p++;
        if (p == end) return width_count > 0;
        if (width_count > 0 && widths[width_count - 1].width == REST_WIDTH) return false;  // "*" is last
        Width w = {0, 0};
        if (!read_count(&p, end, &w.width)) {
            if (p == end || *p != '*') return false;
            p++;
            w.width = REST_WIDTH;
        } else if (p < end && *p == ':') {
            p++;
            w.skip = w.width;
            if (p < end && *p == '*') {
                p++;
                w.width = REST_WIDTH;
            } else if (!read_count(&p, end, &w.width)) {
                return false;
            }
        }
        if (p < end && !is_blank(*p)) return false;
        grow_array(widths, width_cap, width_count + 1, width_count, 16);
        widths[width_count++] = w;
    }
}

// Fields are the successive leftmost-longest matches.  An empty match just
// after a field is no field (it only separates), any other empty match is
// an empty field: with FPAT = "[^,]*", "a,,b" has the fields a, "" and b.
int64_t split_by_fpat(const StringObj* s) {
    int64_t count = 0;
    SplitOverflow* tail = nullptr;
    const char* text = s->text;
    size_t len = s->len;
    size_t after_field = SIZE_MAX;  // where the last non-empty field ended
    for (size_t pos = 0; pos <= len;) {
        size_t mlen;
        const char* m = regex_match(fpat_machine, text + pos, len - pos, &mlen, pos != 0);
        if (!m) break;
        auto start = static_cast<size_t>(m - text);
        if (mlen == 0) {
            if (start != after_field) append_piece(make_string(m, 0), &count, &tail);
            pos = start + 1;
            continue;
        }
        append_piece(make_string(m, mlen), &count, &tail);
        pos = after_field = start + mlen;
    }
    return count;
}

// A field is made for each width that starts inside the record; the last
// one may be shorter than its width.  Widths and skips count characters in
// character mode, bytes otherwise.
int64_t split_by_widths(const StringObj* s) {
    int64_t count = 0;
    SplitOverflow* tail = nullptr;
    const char* text = s->text;
    size_t len = s->len;
    bool by_chars = char_mode && !all_ascii(text, len);
    // The place n characters (or bytes) after pos, at most the record's end.
    auto after = [&](size_t pos, uint32_t n) {
        if (n == REST_WIDTH) return len;
        if (by_chars) return pos + utf8_offset(text + pos, len - pos, n);
        return n >= len - pos ? len : pos + n;
    };
    size_t pos = 0;
    for (uint32_t i = 0; i < width_count; i++) {
        const Width& w = widths[i];
        pos = after(pos, w.skip);
        if (pos == len) break;
        size_t end = after(pos, w.width);
        append_piece(make_string(text + pos, end - pos), &count, &tail);
        pos = end;
        if (pos == len) break;
    }
    return count;
}

}  // namespace

void fs_assigned() {
    if (field_mode != FIELDS_BY_FS) set_mode(FIELDS_BY_FS);
}

void fpat_assigned() {
    Cell c;
    if (value_text(&c, FPAT_cell)->len == 0) {
        release(&c);
        set_mode(FIELDS_BY_FS);
        return;
    }
    to_regex(&c);
    auto* re = static_cast<const RegexMachine*>(c.ref);
    regex_hold(re, true);
    if (fpat_machine) regex_hold(fpat_machine, false);
    fpat_machine = re;
    set_mode(FIELDS_BY_FPAT);
}

void fieldwidths_assigned() {
    Cell c;
    const StringObj* t = value_text(&c, FIELDWIDTHS_cell);
    bool empty = true;
    for (size_t i = 0; i < t->len; i++) empty = empty && is_blank(t->text[i]);
    if (empty) {
        release(&c);
        set_mode(FIELDS_BY_FS);
        return;
    }
    bool ok = read_widths(t->text, t->text + t->len);
    release(&c);
    if (!ok) diag_runtime("FIELDWIDTHS assigned unusable value");
    set_mode(FIELDS_BY_WIDTHS);
}

int64_t split_by_field_mode(const StringObj* s) {
    split_overflow = nullptr;
    if (s->len == 0) return 0;
    return field_mode == FIELDS_BY_FPAT ? split_by_fpat(s) : split_by_widths(s);
}

}  // namespace pelk
