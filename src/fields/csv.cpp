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

// The quotes and newlines of the n bytes from p (n <= 64) as the bits of a
// mask, bit i for p[i]; `room`: the 16 bytes before p + n may be read.
inline uint64_t quote_newline_mask(const char* p, size_t n, bool room) {
    uint64_t m = 0;
    size_t k = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i newline = _mm_set1_epi8('\n');
    auto bits16 = [&](const char* at) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        return static_cast<uint64_t>(static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, newline)))));
    };
    for (; n - k >= 16; k += 16) m |= bits16(p + k) << k;
    if (k == n) return m;
    if (room || k > 0) return m | (bits16(p + n - 16) >> (16 - (n - k))) << k;
#else
    (void)room;
#endif
    for (size_t i = k; i < n; i++)
        if (p[i] == '"' || p[i] == '\n') m |= uint64_t(1) << i;
    return m;
}

}  // namespace

char* csv_record_end(const char* rec, const char* from, const char* end, uint8_t* state) {
    uint8_t st = *state;
    const char* p = from;
    if (st == CSV_QUOTE_SEEN && p < end) {
        // The quote before p closes its field unless p holds another.
        if (*p == '"') {
            st = CSV_QUOTED;
            p++;
        } else {
            st = CSV_PLAIN;
        }
    }
    const char* skip = p;  // events before this are used up
    for (; p < end; p += 64) {
        size_t n = end - p < 64 ? static_cast<size_t>(end - p) : 64;
        for (uint64_t m = quote_newline_mask(p, n, p + n - rec >= 16); m; m &= m - 1) {
            const char* q = p + __builtin_ctzll(m);
            if (q < skip) continue;
            if (st == CSV_PLAIN) {
                if (*q == '\n') {
                    *state = CSV_PLAIN;
                    return const_cast<char*>(q);
                }
                // A quote opens a quoted field only at the start of a
                // field: the record's start or just past a comma (the
                // bytes since the last event are outside quotes).
                if (q == rec || q[-1] == ',') st = CSV_QUOTED;
            } else if (*q == '"') {
                if (q + 1 == end) {
                    *state = CSV_QUOTE_SEEN;
                    return nullptr;
                }
                if (q[1] == '"') {  // "" inside the quotes
                    skip = q + 2;
                } else {
                    st = CSV_PLAIN;  // closed; what follows is outside quotes
                }
            }
        }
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
        if (n == 0) return;  // an empty piece: p may be null, and work too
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
    StringObj* take() { return len ? make_string(work, len) : string_ref(empty_string); }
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

// The commas and quotes of the n bytes from p (n <= 64) as the bits of a
// mask, bit i for p[i].  The text before p holds at least 16 - n bytes
// when n < 16 and the text is that long (`room`): a short piece is then
// read as the last 16 bytes up to its end.
inline uint64_t comma_quote_mask(const char* p, size_t n, bool room) {
    uint64_t m = 0;
#if defined(__SSE2__)
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i quote = _mm_set1_epi8('"');
    auto bits16 = [&](const char* at) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        return static_cast<uint64_t>(static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, quote)))));
    };
    size_t k = 0;
    for (; n - k >= 16; k += 16) m |= bits16(p + k) << k;
    if (k == n) return m;
    if (room || k > 0) return m | (bits16(p + n - 16) >> (16 - (n - k))) << k;
#else
    size_t k = 0;
    (void)room;
#endif
    for (size_t i = k; i < n; i++)
        if (p[i] == ',' || p[i] == '"') m |= uint64_t(1) << i;
    return m;
}

// The fields of [text, text + len) as walk_fields gives them, driven by the
// positions of the commas and quotes, 64 bytes at a time, instead of a
// search per field.  A field that must be built is handed to walk_fields
// whole (its raw text holds no comma outside quotes).
template <class Sink>
void scan_fields(const char* text, size_t len, Sink& sink) {
    if (len == 0) return;
    // PLAIN: an unquoted field, a span; QUOTED: a quoted one, so far a
    // span; BUILD_QUOTED: a quoted one with "" in it, still in its quotes;
    // BUILD: a field closed with text after its quote, up to the comma.
    enum { PLAIN, QUOTED, BUILD_QUOTED, BUILD } st = PLAIN;
    size_t start = 0;  // the current field's first byte
    size_t skip = 0;   // events before this position are used up
    auto field_start = [&](size_t at) {
        start = at;
        if (at < len && text[at] == '"') {
            st = QUOTED;
            skip = at + 1;
        } else {
            st = PLAIN;
        }
    };
    // The raw text of such a field always makes walk_fields build it.
    struct Built {
        Sink& to;
        void span(const char* p, size_t n) { to.made(make_string(p, n)); }
        void made(StringObj* v) { to.made(v); }
    };
    auto build = [&](size_t end) {
        Built b{sink};
        walk_fields(text + start, end - start, b);
    };
    field_start(0);
    for (size_t base = 0; base < len; base += 64) {
        size_t n = len - base < 64 ? len - base : 64;
        sink.reserve(n + 1);
        for (uint64_t m = comma_quote_mask(text + base, n, base > 0); m; m &= m - 1) {
            size_t i = base + static_cast<size_t>(__builtin_ctzll(m));
            if (i < skip) continue;
            char c = text[i];
            switch (st) {
            case PLAIN:
                if (c == ',') {
                    sink.span(text + start, i - start);
                    field_start(i + 1);
                }
                break;
            case BUILD:
                if (c == ',') {
                    build(i);
                    field_start(i + 1);
                }
                break;
            case QUOTED:
                if (c != '"') break;
                if (i + 1 < len && text[i + 1] == '"') {  // "" inside the quotes
                    st = BUILD_QUOTED;
                    skip = i + 2;
                } else if (i + 1 == len || text[i + 1] == ',') {
                    sink.span(text + start + 1, i - start - 1);
                    field_start(i + 2);
                    skip = skip > i + 2 ? skip : i + 2;
                } else {
                    st = BUILD;  // text after the closing quote
                }
                break;
            case BUILD_QUOTED:
                if (c != '"') break;
                if (i + 1 < len && text[i + 1] == '"') {
                    skip = i + 2;
                } else if (i + 1 == len || text[i + 1] == ',') {
                    build(i + 1);
                    field_start(i + 2);
                    skip = skip > i + 2 ? skip : i + 2;
                } else {
                    st = BUILD;
                }
                break;
            }
        }
    }
    // The last field runs to the end of the text.
    if (start > len) return;  // the text ended with a closing quote
    switch (st) {
    case PLAIN:
        sink.span(text + start, len - start);
        break;
    case QUOTED:  // open to the end
        sink.span(text + start + 1, len - start - 1);
        break;
    default:
        build(len);
    }
}

struct SpanSink {
    const char* base;
    int64_t count = 0;
    // Room for n more spans, so that span need not look.
    void reserve(size_t n) { span_room(count + static_cast<int64_t>(n)); }
    void span(const char* p, size_t n) {
        ++count;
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
    void reserve(size_t) {}
    void span(const char* p, size_t n) { append_piece(make_string(p, n), &count, &tail); }
    void made(StringObj* s) { append_piece(s, &count, &tail); }
};

}  // namespace

int64_t split_csv_spans(const StringObj* s) {
    SpanSink sink{s->text};
    scan_fields(s->text, s->len, sink);
    return sink.count;
}

int64_t split_csv(const char* text, size_t len) {
    PieceSink sink;
    split_overflow = nullptr;
    scan_fields(text, len, sink);
    return sink.count;
}

}  // namespace pelk
