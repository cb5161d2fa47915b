// The record $0 and its fields: lazy splitting, the field cells above the
// fixed table, and rebuilding $0 from its fields.
//
// split_count is -1 while $0 is unsplit; otherwise fields 1..split_count are
// the record's fields.  Cells above split_count may hold stale values: every
// reader goes through split_count, never through the cell alone.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "base/diag.h"
#include "fields/field.h"

namespace pelk {

namespace {

constexpr int table_size = profile::field_table_size;

inline Cell* record_cell() { return &field_table[0]; }

[[noreturn]] void too_many_fields() {
    diag_runtime_limit("maximum number of fields", profile::max_field);
}

// Gives cell c the piece, which it takes over, as an input string.
inline void put_piece(Cell* c, StringObj* piece) {
    release(c);
    c->kind = CELL_MAYBE_NUM;
    c->ref = piece;
}

// The text the field spans lie in (one reference), kept while they may be
// read: assigning a field or $0 replaces the record's string, not this one.
StringObj* span_source;

// A split begun for the fields read so far (field_before_split): fields
// 1..prefix_count are spans of span_source, the record, and its text from
// prefix_rest on (SPANS_DONE: none) is still to be split by prefix_sep, the
// separator in force when it began.  prefix_count -1: none.
int32_t prefix_count = -1;
size_t prefix_rest;
int prefix_sep;

}  // namespace

FieldSpan* field_spans;
int32_t span_count;

void make_field(int k) {
    FieldSpan& sp = field_spans[k];
    put_piece(field_cell_at(k), make_string(span_source->text + sp.off, sp.len));
    sp.len = SPAN_MADE;
}

// ---- field cells --------------------------------------------------------
//
// Above the fixed table, block b holds the fields from block_start(b) on, as
// many as that: the blocks double, so that a record of millions of fields
// takes a few dozen of them, and a cell never moves once made (compiled
// code holds the cells of constant fields).  A block comes zeroed from
// calloc: its pages are touched only where cells are used.

namespace {

inline int block_of(int n) { return std::bit_width(static_cast<unsigned>(n / table_size)); }
inline long block_start(int b) { return b ? static_cast<long>(table_size) << (b - 1) : 0; }
inline long block_cells(int b) { return b ? block_start(b) : table_size; }

}  // namespace

Cell* field_cell_at(int n) {
    if (n < table_size) return &field_table[n];
    int b = block_of(n);
    if (n > field_extent) {
        if (n > profile::max_field) too_many_fields();
        for (int k = block_of(field_extent + 1); k <= b; k++) {
            void* block = std::calloc(static_cast<size_t>(block_cells(k)), sizeof(Cell));  // every cell CELL_UNSET
            if (!block) diag_runtime("out of memory");
            field_blocks[k] = static_cast<Cell*>(block);
        }
        long last = block_start(b) + block_cells(b) - 1;
        field_extent = last < profile::max_field ? static_cast<int>(last) : profile::max_field;
    }
    return &field_blocks[b][n - block_start(b)];
}

int field_index_of(const Cell* c) {
    for (int b = 0; b < profile::field_blocks && field_blocks[b]; b++)
        if (c >= field_blocks[b] && c < field_blocks[b] + block_cells(b))
            return static_cast<int>(block_start(b) + (c - field_blocks[b]));
    return -1;
}

// ---- the record ---------------------------------------------------------

void record_unsplit() {
    split_count = -1;
    prefix_count = -1;
    if (csv_input) csv_record_changed();
}

namespace {

// The split of the unsplit record as far as field k (k >= 1), as
// field_before_split makes it; null when the record or its separator need
// the whole split first.  Else the record's string: field k is its span
// field_spans[k] when k <= prefix_count, and empty when not.
[[gnu::always_inline]] inline StringObj* split_before(int k) {
    Cell* z = record_cell();
    if (!fast_paths || k < 1 || z->kind < CELL_STRING || z->kind > CELL_MAYBE_NUM || rs_shadow.type == RS_PARAGRAPH)
        return nullptr;
    StringObj* s = cell_string(z);
    // A record that may hold more fields than allowed is split whole, which
    // reports it.
    if (s->len >= static_cast<size_t>(profile::max_field)) return nullptr;
    if (prefix_count < 0) {
        int sep = field_mode == FIELDS_BY_FS ? span_separator(&fs_shadow) : -1;
        if (sep < 0) return nullptr;
        string_ref(s);
        if (span_source) string_unref(span_source);
        span_source = s;
        span_count = 0;
        prefix_count = 0;
        prefix_rest = 0;
        prefix_sep = sep;
    }
    if (k > prefix_count && prefix_rest != SPANS_DONE)
        prefix_count = static_cast<int32_t>(split_spans(s, prefix_sep, prefix_count, prefix_rest, k, &prefix_rest));
    return s;
}

}  // namespace

bool field_before_split(int k, Cell* out) {
    StringObj* s = split_before(k);
    if (!s) return false;
    if (k > prefix_count) {
        out->kind = CELL_STRING;
        out->ref = string_ref(empty_string);
    } else {
        out->kind = CELL_MAYBE_NUM;
        out->ref = make_string(s->text + field_spans[k].off, field_spans[k].len);
    }
    return true;
}

bool field_text_if_span(int k, FieldText* out) {
    StringObj* s;
    if (split_count < 0) {
        s = split_before(k);
        if (!s) return false;
        if (k > prefix_count) {
            *out = {s->text, 0, nullptr};
            return true;
        }
    } else {
        if (k > split_count) {
            *out = {span_source ? span_source->text : "", 0, nullptr};
            return true;
        }
        if (!is_span(k)) return false;
        s = span_source;
    }
    *out = {s->text + field_spans[k].off, field_spans[k].len, s};
    return true;
}

bool field_number_if_span(int k, double* out) {
    bool range_error;
    if (split_count >= 0 && k >= 1) {
        // The split record: a span, or a field past the last (empty: 0).
        if (k > split_count) {
            *out = 0;
            return true;
        }
        if (!is_span(k)) return false;
        const char* text = span_source->text + field_spans[k].off;
        if (!fast_paths || !plain_decimal(text, text + field_spans[k].len, out, nullptr))
            *out = scan_decimal(text, field_spans[k].len, nullptr, &range_error);
        return true;
    }
    if (k < 1) return false;
    FieldText t;
    if (csv_input || !field_text_if_span(k, &t)) {
        // A record that is not split as far as k on its own (CSV records
        // never are) is split whole, as the field's value would make it.
        split_record();
        return field_number_if_span(k, out);
    }
    *out = scan_decimal(t.text, t.len, nullptr, &range_error);
    return true;
}

void load_record(const char* text, size_t len) {
    Cell* z = record_cell();
    release(z);
    record_unsplit();
    if (csv_input) csv_record_loaded(text, len);
    if (len > 0) {
        z->kind = CELL_MAYBE_NUM;
        z->ref = make_string(text, len);
    } else {
        set_string(z, string_ref(empty_string));
    }
}

void split_record() {
    Cell* z = record_cell();
    Cell temp;
    bool converted = z->kind == CELL_UNSET || z->kind == CELL_NUMBER;
    if (converted) {
        cell_copy(&temp, z);
        to_string(&temp);
    }
    StringObj* s = cell_string(converted ? &temp : z);

    // Fields by blanks or one character stay spans of the record until
    // used; other separators make every field at once.
    span_count = 0;
    int64_t count = -1;
    if (prefix_count >= 0) {
        // The split begun for the fields read first goes on where it stopped.
        size_t rest = prefix_rest;
        count = rest == SPANS_DONE ? prefix_count : split_spans(s, prefix_sep, prefix_count, rest, INT64_MAX, &rest);
        prefix_count = -1;
    } else if (fast_paths && rs_shadow.type != RS_PARAGRAPH && field_mode == FIELDS_BY_FS) {
        count = split_into_spans(s, &fs_shadow);
    }
    if (count >= 0) {
        if (count > profile::max_field) too_many_fields();
        string_ref(s);
        if (span_source) string_unref(span_source);
        span_source = s;
        span_count = static_cast<int32_t>(count);
        split_count = span_count;
        release(NF_cell);
        set_number(NF_cell, span_count);
        if (converted) release(&temp);
        return;
    }
    if (field_mode != FIELDS_BY_FS)
        count = split_by_field_mode(s);
    else if (rs_shadow.type == RS_PARAGRAPH)
        count = split_by_lines_and_separator(s, &fs_shadow);
    else
        count = split_by_separator(s, &fs_shadow);
    if (count > profile::max_field) too_many_fields();

    int n = static_cast<int>(count);
    int direct = n < table_size - 1 ? n : table_size - 1;
    for (int i = 1; i <= direct; i++) put_piece(&field_table[i], split_buffer[i]);
    if (n > direct) {
        SplitOverflow* node = split_overflow;
        for (int i = table_size; i <= n; i++) {
            SplitOverflow* next = node->link;
            put_piece(field_cell_at(i), node->piece);
            free_obj(node);
            node = next;
        }
        split_overflow = nullptr;
    }
    split_count = n;
    release(NF_cell);
    set_number(NF_cell, n);
    if (converted) release(&temp);
}

void rebuild_record() {
    Cell* z = record_cell();
    release(z);
    int n = split_count;
    if (n == 0) {
        set_string(z, string_ref(empty_string));
        return;
    }
    if (n == 1) {
        field_ready(1);
        cell_copy(z, &field_table[1]);
        return;
    }

    Cell ofs;
    cell_copy(&ofs, OFS_cell);
    to_string(&ofs);
    const StringObj* sep = cell_string(&ofs);

    // The text of every field: its own string, or a temporary one for an
    // unset or numeric field; none for a field still a span of the old
    // record, whose bytes are copied from there.
    StringObj* local[table_size];
    StringObj** texts = n <= table_size ? local
                                        : static_cast<StringObj**>(bytes_alloc(sizeof(StringObj*) * n));
    size_t total = sep->len * static_cast<size_t>(n - 1);
    for (int i = 1; i <= n; i++) {
        if (is_span(i)) {
            texts[i - 1] = nullptr;
            total += field_spans[i].len;
            continue;
        }
        Cell* f = field_cell_at(i);
        StringObj* t;
        if (f->kind == CELL_UNSET) {
            t = empty_string;
        } else if (f->kind == CELL_NUMBER) {
            Cell c;
            cell_copy(&c, f);
            to_string(&c);
            t = cell_string(&c);  // owned by texts[] until the end
        } else {
            t = cell_string(f);
        }
        texts[i - 1] = t;
        total += t->len;
    }

    StringObj* out = new_string(total);
    char* w = out->text;
    for (int i = 1; i <= n; i++) {
        StringObj* t = texts[i - 1];
        if (i > 1) {
            std::memcpy(w, sep->text, sep->len);
            w += sep->len;
        }
        if (!t) {
            std::memcpy(w, span_source->text + field_spans[i].off, field_spans[i].len);
            w += field_spans[i].len;
            continue;
        }
        std::memcpy(w, t->text, t->len);
        w += t->len;
        if (field_cell_at(i)->kind == CELL_NUMBER) string_unref(t);
    }
    set_string(z, out);
    release(&ofs);
    if (texts != local) bytes_free(texts, sizeof(StringObj*) * n);
}

}  // namespace pelk
