// Splitting a text into pieces by the space rule, a single character, a
// regular expression or the empty separator (single bytes), and the split
// built-in.
//
// Pieces are new StringObjs, each holding one reference that the receiver
// takes over.  The first split_buffer_size pieces go to split_buffer[1..],
// the rest, in order, to the split_overflow list; the receiver (the record
// splitter or load_split_pieces) empties both.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "base/array.h"
#include "base/chars.h"
#include "base/diag.h"
#include "base/mode.h"
#include "base/unicode.h"
#include "fields/field.h"
#include "regex/regex.h"

namespace pelk {

namespace {

uint32_t spans_cap;  // entries of field_spans

}  // namespace

void span_room(int64_t i) {
    if (static_cast<uint64_t>(i) < spans_cap) return;
    uint32_t cap = spans_cap ? spans_cap : 64;
    while (cap <= static_cast<uint64_t>(i)) {
        if (cap > UINT32_MAX / 2) diag_runtime("out of memory");
        cap *= 2;
    }
    auto* spans = static_cast<FieldSpan*>(checked_alloc(cap * sizeof(FieldSpan)));
    if (spans_cap) std::memcpy(spans, field_spans, spans_cap * sizeof(FieldSpan));
    std::free(field_spans);
    field_spans = spans;
    spans_cap = cap;
}

void append_piece(StringObj* piece, int64_t* count, SplitOverflow** tail) {
    if (*count < profile::split_buffer_size) {
        split_buffer[++*count] = piece;
        return;
    }
    auto* node = static_cast<SplitOverflow*>(block_alloc(blocks_for(sizeof(SplitOverflow))));
    node->link = nullptr;
    node->piece = piece;
    if (*tail)
        (*tail)->link = node;
    else
        split_overflow = node;
    *tail = node;
    ++*count;
}

namespace {

// Collects the pieces of one split: the fixed buffer first, then the list;
// or, given a base, their places in the text as field spans.
struct PieceSink {
    int64_t count = 0;
    SplitOverflow* tail = nullptr;  // last node of the overflow list
    const char* base = nullptr;     // the text the spans lie in

    void put(const char* text, size_t len) {
        if (base) {
            span_room(++count);
            field_spans[count] = {static_cast<uint32_t>(text - base), static_cast<uint32_t>(len)};
            return;
        }
        append_piece(make_string(text, len), &count, &tail);
    }
};

static_assert(RC_END < RC_BLANK && RC_BLANK < RC_OTHER, "the blank scans rely on the class order");

}  // namespace

namespace {

// The bytes of w below '!' (every blank is below '!'), each marked by its
// high bit: an exact test, bytes with the high bit set never match.
inline uint64_t bytes_below_bang(uint64_t w) {
    constexpr uint64_t low7 = 0x7f7f7f7f7f7f7f7full;
    constexpr uint64_t high = 0x8080808080808080ull;
    uint64_t t = (w & low7) + 0x5f5f5f5f5f5f5f5full;  // bit 7 set for bytes of 0x21 and up
    return ~(t | w) & high;
}

// Pieces are the runs between blanks.  The text is looked at eight bytes
// at a step; only the bytes that may be blanks are classified one by one.
// LIMITED: after `limit` pieces the split stops; the result is where it
// goes on (just past the blank that ended the last piece), null when it
// reached the end of the text.  A whole split makes no such test.
template <bool LIMITED = false>
const char* put_blank_pieces(PieceSink& sink, const char* text, size_t len, int64_t limit = 0) {
    const char* end = text + len;
    const char* from = text;  // just past the last blank seen
    // A blank at `at` ends the piece before it; true when that was the last.
    auto blank_at = [&](const char* at) {
        if (runtime_class[static_cast<unsigned char>(*at)] != RC_BLANK) return false;
        bool last = false;
        if (at > from) {
            sink.put(from, static_cast<size_t>(at - from));
            last = LIMITED && sink.count == limit;
        }
        from = at + 1;
        return last;
    };
    const char* p = text;
    for (; end - p >= 8; p += 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        for (uint64_t m = bytes_below_bang(w); m; m &= m - 1)
            if (blank_at(p + (__builtin_ctzll(m) >> 3))) return from;
    }
    for (; p < end; p++)
        if (static_cast<unsigned char>(*p) < '!' && blank_at(p)) return from;
    if (end > from) sink.put(from, static_cast<size_t>(end - from));
    return nullptr;
}

}  // namespace

int64_t split_on_blanks(const char* text, size_t len) {
    PieceSink sink;
    split_overflow = nullptr;
    put_blank_pieces(sink, text, len);
    return sink.count;
}

namespace {

// Every sep ends a piece.  After `limit` pieces the split stops, as
// put_blank_pieces does: the result is just past the sep that ended the
// last piece, null at the end of the text.
const char* put_char_pieces(PieceSink& sink, const char* p, const char* end, char sep, int64_t limit = INT64_MAX) {
    for (;;) {
        auto* q = static_cast<const char*>(std::memchr(p, sep, static_cast<size_t>(end - p)));
        if (!q) break;
        sink.put(p, static_cast<size_t>(q - p));
        p = q + 1;
        if (sink.count == limit) return p;
    }
    sink.put(p, static_cast<size_t>(end - p));
    return nullptr;
}

void put_regex_pieces(PieceSink& sink, const char* start, const char* end, const RegexMachine* re) {
    size_t lit_len;
    const char* lit = machine_literal(re, &lit_len);
    if (lit && lit_len == 1) {
        put_char_pieces(sink, start, end, lit[0]);
        return;
    }
    // ^ matches only at the start of the text being split.
    const char* text = start;
    for (;;) {
        size_t sep_len;
        const char* m = next_separator(start, static_cast<size_t>(end - start), re, &sep_len, start != text,
                                       regex_char_before(text, start));
        if (!m) break;
        sink.put(start, static_cast<size_t>(m - start));
        start = m + sep_len;
    }
    sink.put(start, static_cast<size_t>(end - start));
}

// The empty separator: every byte is a piece (every character in character
// mode); in paragraph mode a newline separates and is no piece itself.
void put_byte_pieces(PieceSink& sink, const char* p, const char* end, bool newline_separates) {
    if (char_mode) {
        auto* u = reinterpret_cast<const unsigned char*>(p);
        auto* uend = reinterpret_cast<const unsigned char*>(end);
        while (u < uend) {
            unsigned n = *u < 0x80 ? 1 : utf8_length_at(u, uend);
            if (!(newline_separates && *u == '\n')) sink.put(reinterpret_cast<const char*>(u), n);
            u += n;
        }
        return;
    }
    for (; p < end; ++p)
        if (!(newline_separates && *p == '\n')) sink.put(p, 1);
}

}  // namespace

int64_t split_on_char(const char* text, size_t len, char sep) {
    PieceSink sink;
    split_overflow = nullptr;
    put_char_pieces(sink, text, text + len, sep);
    return sink.count;
}

const char* next_separator(const char* text, size_t len, const RegexMachine* re,
                           size_t* match_len, bool not_at_start, int before) {
    const char* from = text;
    const char* end = text + len;
    for (;;) {
        const char* m = regex_match(re, from, static_cast<size_t>(end - from), match_len,
                                    not_at_start || from != text,
                                    from != text ? regex_char_before(text, from) : before);
        if (!m) return nullptr;
        if (*match_len > 0) return m;
        // An empty match never separates: look again one character further.
        if (m >= end) return nullptr;
        from = m + (char_mode ? utf8_length_at(reinterpret_cast<const unsigned char*>(m),
                                               reinterpret_cast<const unsigned char*>(end))
                              : 1);
    }
}

int64_t split_on_regex(const char* text, size_t len, const RegexMachine* re) {
    PieceSink sink;
    split_overflow = nullptr;
    put_regex_pieces(sink, text, text + len, re);
    return sink.count;
}

int span_separator(const Cell* sep) {
    if (sep->kind == CELL_SPACE_SPLIT) return SPANS_BY_BLANKS;
    size_t lit_len;
    const char* lit = sep->kind == CELL_REGEX ? machine_literal(static_cast<const RegexMachine*>(sep->ref), &lit_len)
                                              : nullptr;
    return lit && lit_len == 1 ? static_cast<unsigned char>(lit[0]) : -1;
}

int64_t split_spans(const StringObj* s, int sep, int64_t count, size_t from, int64_t limit, size_t* rest) {
    *rest = SPANS_DONE;
    if (s->len == 0) return 0;
    PieceSink sink;
    sink.base = s->text;
    sink.count = count;
    const char* end = s->text + s->len;
    const char* stop;
    if (sep == SPANS_BY_BLANKS)
        stop = limit == INT64_MAX ? put_blank_pieces(sink, s->text + from, s->len - from)
                                  : put_blank_pieces<true>(sink, s->text + from, s->len - from, limit);
    else
        stop = put_char_pieces(sink, s->text + from, end, static_cast<char>(sep), limit);
    if (stop) *rest = static_cast<size_t>(stop - s->text);
    return sink.count;
}

int64_t split_into_spans(const StringObj* s, const Cell* sep) {
    if (sep->kind == CELL_CSV_SPLIT) return split_csv_spans(s);
    int k = span_separator(sep);
    if (k < 0) return -1;
    size_t rest;
    return split_spans(s, k, 0, 0, INT64_MAX, &rest);
}

int64_t split_by_separator(StringObj* s, const Cell* sep) {
    if (s->len == 0) return 0;
    switch (sep->kind) {
    case CELL_SPACE_SPLIT:
        return split_on_blanks(s->text, s->len);
    case CELL_REGEX:
        return split_on_regex(s->text, s->len, static_cast<const RegexMachine*>(sep->ref));
    case CELL_NULL_SPLIT: {
        PieceSink sink;
        split_overflow = nullptr;
        put_byte_pieces(sink, s->text, s->text + s->len, false);
        return sink.count;
    }
    case CELL_CSV_SPLIT:
        return split_csv(s->text, s->len);
    default:
        diag_internal("bad splitting cell in bi_split");
    }
}

int64_t split_by_lines_and_separator(StringObj* s, const Cell* sep) {
    if (sep->kind == CELL_SPACE_SPLIT || s->len == 0) return split_by_separator(s, sep);
    PieceSink sink;
    split_overflow = nullptr;
    const char* p = s->text;
    const char* end = s->text + s->len;
    if (sep->kind == CELL_NULL_SPLIT) {
        put_byte_pieces(sink, p, end, true);
        return sink.count;
    }
    if (sep->kind != CELL_REGEX) diag_internal("bad splitting cell in split_record");
    auto* re = static_cast<const RegexMachine*>(sep->ref);
    for (;;) {
        auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        put_regex_pieces(sink, p, nl ? nl : end, re);
        if (!nl) break;
        p = nl + 1;
    }
    return sink.count;
}

// split(s, A [, sep]): bottom to top the string, the array and the separator
// (fs_shadow when the program gave none).  The count replaces the string.
void load_split_pieces(Array* a, int64_t count) {
    if (count <= profile::split_buffer_size) {
        array_load_pieces(a, count, split_buffer);
        return;
    }
    // More pieces than the buffer holds: all of them in one vector.
    size_t bytes = static_cast<size_t>(count + 1) * sizeof(StringObj*);
    auto** pieces = static_cast<StringObj**>(checked_alloc(bytes));
    std::memcpy(pieces, split_buffer, (profile::split_buffer_size + 1) * sizeof(StringObj*));
    int64_t i = profile::split_buffer_size + 1;
    for (SplitOverflow* o = split_overflow; o && i <= count; i++) {
        SplitOverflow* next = o->link;
        pieces[i] = o->piece;
        free_obj(o);
        o = next;
    }
    split_overflow = nullptr;
    array_load_pieces(a, count, pieces);
    std::free(pieces);
}

Cell* bi_split(Cell* top) {
    Cell* sep = top;
    Cell* str = top - 2;
    auto* array = static_cast<Array*>(top[-1].ref);
    if (sep->kind < CELL_REGEX) to_separator(sep);
    int64_t count = split_by_separator(string_arg(str), sep);
    release(str);
    set_number(str, static_cast<double>(count));
    load_split_pieces(array, count);
    return str;
}

}  // namespace pelk
