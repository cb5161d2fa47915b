// CSV input (--csv): the end of a record and the fields of a record by
// RFC 4180, each found in one pass over the bytes.
//
// The record scan looks only for quotes and newlines: outside quotes a comma
// matters just to tell whether a quote starts a field, which the byte before
// the quote tells (a comma, or the record's start).  The field split looks
// for the next comma of an unquoted field and the next quote of a quoted
// one.  A field whose value lies in the text as it is (an unquoted field, a
// quoted one without "" and without text after its closing quote) is a span
// of the text; only the others are built.
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/alloc.h"
#include "base/diag.h"
#include "fields/field.h"
#include "regex/regex.h"

namespace pelk {

bool csv_input;

void set_csv_input() {
    csv_input = true;
    if (fs_shadow.kind == CELL_REGEX) regex_hold(static_cast<RegexMachine*>(fs_shadow.ref), false);
    fs_shadow = {CELL_CSV_SPLIT, {0}, nullptr, 0};
    set_rs_shadow();  // refuses an RS other than the newline
}

namespace {

// The first quote or newline in [p, end), or null: sixteen bytes a step.
inline const char* quote_or_newline(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i newline = _mm_set1_epi8('\n');
    for (; end - p >= 16; p += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, newline)));
        if (m) return p + __builtin_ctz(static_cast<unsigned>(m));
    }
#endif
    for (; p < end; p++)
        if (*p == '"' || *p == '\n') return p;
    return nullptr;
}

}  // namespace

char* csv_record_end(const char* rec, const char* from, const char* end, uint8_t* state) {
    const char* p = from;
    uint8_t st = *state;
    for (;;) {
        if (st == CSV_QUOTED) {
            auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
            if (!q) break;
            p = q + 1;
            st = CSV_QUOTE_SEEN;
        }
        if (st == CSV_QUOTE_SEEN) {
            if (p == end) break;
            if (*p == '"') {  // "" inside the quotes
                p++;
                st = CSV_QUOTED;
                continue;
            }
            st = CSV_PLAIN;  // the field is closed; what follows is outside quotes
        }
        const char* q = quote_or_newline(p, end);
        if (!q) {
            p = end;
            break;
        }
        if (*q == '\n') {
            *state = CSV_PLAIN;
            return const_cast<char*>(q);
        }
        // A quote opens a quoted field only at the start of a field.  The
        // bytes from p to q are outside quotes and hold no quote, so the
        // byte before q is a separating comma when it is a comma at all.
        if (q == rec || q[-1] == ',') st = CSV_QUOTED;
        p = q + 1;
    }
    *state = st;
    return nullptr;
}

namespace {

// The value of a field that must be built ("" inside, or text after the
// closing quote): a scratch area that only grows.
char* work;
size_t work_cap;

struct Builder {
    size_t len = 0;
    void add(const char* p, size_t n) {
        if (len + n > work_cap) {
            size_t cap = work_cap ? work_cap : 256;
            while (cap < len + n) cap *= 2;
            auto* grown = static_cast<char*>(std::realloc(work, cap));
            if (!grown) {
                // The allocator reports the failure with the input position.
                grown = static_cast<char*>(checked_alloc(cap));
                std::memcpy(grown, work, len);
                std::free(work);
            }
            work = grown;
            work_cap = cap;
        }
        std::memcpy(work + len, p, n);
        len += n;
    }
    StringObj* take() { return make_string(work, len); }
};

// Walks the fields of [text, text + len): sink.span(p, n) for a value that
// lies in the text, sink.made(s) for one that had to be built.
template <class Sink>
void walk_fields(const char* text, size_t len, Sink& sink) {
    if (len == 0) return;  // an empty record has no fields
    const char* p = text;
    const char* end = text + len;
    for (;;) {
        if (p == end || *p != '"') {
            auto* c = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
            if (!c) {
                sink.span(p, static_cast<size_t>(end - p));
                return;
            }
            sink.span(p, static_cast<size_t>(c - p));
            p = c + 1;
            continue;
        }
        const char* v = p + 1;
        auto* q = static_cast<const char*>(std::memchr(v, '"', static_cast<size_t>(end - v)));
        if (!q) {  // open to the end of the text
            sink.span(v, static_cast<size_t>(end - v));
            return;
        }
        if (q + 1 == end) {
            sink.span(v, static_cast<size_t>(q - v));
            return;
        }
        if (q[1] == ',') {
            sink.span(v, static_cast<size_t>(q - v));
            p = q + 2;
            continue;
        }
        Builder b;
        for (;;) {
            b.add(v, static_cast<size_t>(q - v));
            p = q + 1;
            if (p < end && *p == '"') {
                b.add(p, 1);
                v = p + 1;
                q = static_cast<const char*>(std::memchr(v, '"', static_cast<size_t>(end - v)));
                if (q) continue;
                b.add(v, static_cast<size_t>(end - v));
                sink.made(b.take());
                return;
            }
            // Closed: the text up to the next comma is kept as data.
            auto* c = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
            b.add(p, static_cast<size_t>((c ? c : end) - p));
            sink.made(b.take());
            if (!c) return;
            p = c + 1;
            break;
        }
    }
}

struct SpanSink {
    const char* base;
    int64_t count = 0;
    void span(const char* p, size_t n) {
        span_room(++count);
        field_spans[count] = {static_cast<uint32_t>(p - base), static_cast<uint32_t>(n)};
    }
    void made(StringObj* s) {
        span_room(++count);
        field_spans[count].len = SPAN_MADE;
        Cell* c = field_cell_at(static_cast<int>(count));
        release(c);
        c->kind = CELL_MAYBE_NUM;
        c->ref = s;
    }
};

struct PieceSink {
    int64_t count = 0;
    SplitOverflow* tail = nullptr;
    void span(const char* p, size_t n) { append_piece(make_string(p, n), &count, &tail); }
    void made(StringObj* s) { append_piece(s, &count, &tail); }
};

}  // namespace

int64_t split_csv_spans(const StringObj* s) {
    SpanSink sink{s->text};
    walk_fields(s->text, s->len, sink);
    return sink.count;
}

int64_t split_csv(const char* text, size_t len) {
    PieceSink sink;
    split_overflow = nullptr;
    walk_fields(text, len, sink);
    return sink.count;
}

}  // namespace pelk
