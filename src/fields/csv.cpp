// CSV input (--csv): the end of a record and its fields by RFC 4180, found
// in one pass over the bytes.
//
// The reader's scan of a record looks at its commas, quotes and newlines,
// 64 bytes at a time from a mask of their places: it finds the newline that
// ends the record and, on the way, the record's fields, which wait until
// the record is loaded as $0 and split.  Any other text (a record assigned
// to $0, split's argument) is split by the same rules from its commas and
// quotes.  A field whose value lies in the text as it is (an unquoted
// field, a quoted one without "" and without text after its closing quote)
// is a span of the text; only the others are built.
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
    auto build = [&](size_t end) { sink.build(text + start, end - start); };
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

// Builds the value of a field from its raw text (which holds no comma
// outside quotes, so that walk_fields sees one field) and hands it to made.
template <class Sink>
void build_field(const char* raw, size_t n, Sink& to) {
    struct Built {
        Sink& to;
        void span(const char* p, size_t len) { to.made(make_string(p, len)); }
        void made(StringObj* v) { to.made(v); }
    } b{to};
    walk_fields(raw, n, b);
}

// Puts a made value into field k's cell; its span is marked made.
void put_made(int64_t k, StringObj* v) {
    field_spans[k].len = SPAN_MADE;
    Cell* c = field_cell_at(static_cast<int>(k));
    release(c);
    c->kind = CELL_MAYBE_NUM;
    c->ref = v;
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
        put_made(count, s);
    }
    void build(const char* raw, size_t n) { build_field(raw, n, *this); }
};

struct PieceSink {
    int64_t count = 0;
    SplitOverflow* tail = nullptr;
    void reserve(size_t) {}
    void span(const char* p, size_t n) { append_piece(make_string(p, n), &count, &tail); }
    void made(StringObj* s) { append_piece(s, &count, &tail); }
    void build(const char* raw, size_t n) { build_field(raw, n, *this); }
};

// ---- the fields found by the reader's scan --------------------------------

// The fields of the record the reader scanned last, as spans from its start
// (pending[1..pending_count]); a field to be built has its raw text's span
// there and its number in to_build.  They describe $0 while pending_ready.
FieldSpan* pending;
size_t pending_cap;
int64_t pending_count;
int64_t* to_build;
size_t to_build_cap, to_build_count;
const char* pending_text;  // the record, where the reader handed it out
size_t pending_len;
bool pending_ready;

void grow_pending(int64_t n) {
    grow_array(pending, pending_cap, static_cast<size_t>(n) + 1,
               pending_count ? static_cast<size_t>(pending_count) + 1 : 0, 64);
}

inline void pending_room(int64_t n) {
    if (static_cast<size_t>(n) >= pending_cap) grow_pending(n);
}

struct PendingSink {
    const char* base;
    void reserve(size_t n) { pending_room(pending_count + static_cast<int64_t>(n)); }
    void span(const char* p, size_t n) {
        ++pending_count;
        pending[pending_count] = {static_cast<uint32_t>(p - base), static_cast<uint32_t>(n)};
    }
    void made(StringObj*) { diag_internal("a field made in the record scan"); }
    void build(const char* raw, size_t n) {
        pending_room(pending_count + 1);
        span(raw, n);
        grow_array(to_build, to_build_cap, to_build_count + 1, to_build_count, 16);
        to_build[to_build_count++] = pending_count;
    }
};

// The quotes (*quotes) and the commas, quotes and newlines (the result) of
// the n bytes from p (n <= 64) as the bits of masks, bit i for p[i];
// `room`: the 16 bytes before p + n may be read.
inline uint64_t event_mask(const char* p, size_t n, bool room, uint64_t* quotes) {
    uint64_t m = 0, q = 0;
    size_t k = 0;
#if defined(__SSE2__)
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i newline = _mm_set1_epi8('\n');
    auto bits16 = [&](const char* at, uint64_t* qbits) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        __m128i hq = _mm_cmpeq_epi8(v, quote);
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), hq), _mm_cmpeq_epi8(v, newline));
        *qbits = static_cast<unsigned>(_mm_movemask_epi8(hq));
        return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit)));
    };
    uint64_t qb;
    for (; n - k >= 16; k += 16) {
        m |= bits16(p + k, &qb) << k;
        q |= qb << k;
    }
    if (k == n || room || k > 0) {
        if (k < n) {
            unsigned drop = static_cast<unsigned>(16 - (n - k));
            m |= (bits16(p + n - 16, &qb) >> drop) << k;
            q |= (qb >> drop) << k;
        }
        *quotes = q;
        return m;
    }
#else
    (void)room;
#endif
    for (size_t i = k; i < n; i++) {
        if (p[i] == '"') q |= uint64_t(1) << i;
        if (p[i] == ',' || p[i] == '"' || p[i] == '\n') m |= uint64_t(1) << i;
    }
    *quotes = q;
    return m;
}

}  // namespace

void csv_scan_begin(CsvScan* scan) {
    *scan = {};
    pending_count = 0;
    to_build_count = 0;
    pending_ready = false;
}

char* csv_scan(const char* rec, const char* end, CsvScan* sc) {
    // The state in locals for the loop (the spans written through a
    // pointer could otherwise alias it), stored back on the way out.
    uint8_t st = sc->state;
    size_t start = sc->start, closed_at = sc->closed_at, skip = sc->skip;
    bool build = sc->build;
    const char* p = rec + sc->scanned;
    if (st == CSV_QUOTE_END && p < end) {
        // The quote before p closes its field unless p holds another.
        if (*p == '"') {
            build = true;
            st = CSV_QUOTED;
            skip = sc->scanned + 1;
        } else {
            st = CSV_CLOSED;
            closed_at = sc->scanned - 1;
        }
    }
    PendingSink sink{rec};
    size_t at = static_cast<size_t>(end - rec);  // where the scan stops
    char* found = nullptr;
    for (; p < end; p += 64) {
        size_t n = end - p < 64 ? static_cast<size_t>(end - p) : 64;
        size_t base = static_cast<size_t>(p - rec);
        sink.reserve(n + 1);
        FieldSpan* out = pending;
        int64_t count = pending_count;
        uint64_t qm;
        uint64_t em = event_mask(p, n, base + n >= 16, &qm);
        // Inside quotes only quotes matter: the loop walks the quotes then,
        // and all events again once the field is closed.
        uint64_t m = st == CSV_QUOTED ? qm : em;
        if (skip > base) m &= ~uint64_t(0) << (skip - base);  // the second quote of a "" pair
        while (m) {
            unsigned bit = static_cast<unsigned>(__builtin_ctzll(m));
            m &= m - 1;
            size_t i = base + bit;
            char c = rec[i];
            if (st == CSV_PLAIN) {
                if (c == ',') {
                    out[++count] = {static_cast<uint32_t>(start), static_cast<uint32_t>(i - start)};
                    start = i + 1;
                    if (rec + start < end && rec[start] == '"') {
                        // The next field is quoted: its opening quote is
                        // taken at once, and only quotes matter from there.
                        st = CSV_QUOTED;
                        skip = start + 1;
                        m = bit >= 62 ? 0 : qm & (~uint64_t(0) << (bit + 2));
                    }
                } else if (c == '\n') {
                    at = i;
                    found = const_cast<char*>(rec + i);
                    break;
                } else if (i == start) {
                    st = CSV_QUOTED;  // a quote at a field's start opens it
                    m &= qm;
                }
            } else if (st == CSV_QUOTED) {
                if (rec + i + 1 == end) {
                    st = CSV_QUOTE_END;
                    break;
                }
                if (rec[i + 1] == '"') {  // "" inside the quotes
                    build = true;
                    skip = i + 2;
                    m &= m - 1;  // the pair's second quote (in this block: i + 1 < end)
                } else if (rec[i + 1] == ',' && !build) {
                    // Closed just before its comma, the commonest end of a
                    // quoted field: the field and the comma are taken at once.
                    out[++count] = {static_cast<uint32_t>(start + 1), static_cast<uint32_t>(i - start - 1)};
                    start = i + 2;
                    skip = start;
                    st = CSV_PLAIN;
                    m = bit >= 62 ? 0 : em & (~uint64_t(0) << (bit + 2));
                } else {
                    st = CSV_CLOSED;
                    closed_at = i;
                    m = bit == 63 ? 0 : em & (~uint64_t(0) << (bit + 1));
                }
            } else if (c == ',') {  // CSV_CLOSED: what follows the closing quote is data
                pending_count = count;
                if (build || closed_at + 1 != i) {
                    sink.build(rec + start, i - start);
                    out = pending;
                    count = pending_count;
                } else {
                    out[++count] = {static_cast<uint32_t>(start + 1), static_cast<uint32_t>(i - start - 2)};
                }
                start = i + 1;
                st = CSV_PLAIN;
                build = false;
            } else if (c == '\n') {
                at = i;
                found = const_cast<char*>(rec + i);
                break;
            }
        }
        pending_count = count;
        if (found || st == CSV_QUOTE_END) break;
    }
    sc->state = st;
    sc->start = start;
    sc->closed_at = closed_at;
    sc->skip = skip;
    sc->build = build;
    sc->scanned = at;
    return found;
}

bool csv_scan_done(const char* rec, size_t len, CsvScan* sc) {
    bool open = sc->state == CSV_QUOTED;
    // The last field runs from its start to the record's end, which may
    // have lost a CR: it is split again on its own.
    if (len == 0) {
        pending_count = 0;
        to_build_count = 0;
    } else if (sc->start >= len) {
        pending_room(pending_count + 1);
        pending[++pending_count] = {static_cast<uint32_t>(len), 0};
    } else if (sc->state == CSV_PLAIN || (sc->state == CSV_CLOSED && !sc->build && sc->closed_at + 1 == len)) {
        // Unquoted, or quoted and closed at the end: a span as it is.
        pending_room(pending_count + 1);
        size_t from = sc->state == CSV_PLAIN ? sc->start : sc->start + 1;
        size_t to = sc->state == CSV_PLAIN ? len : len - 1;
        pending[++pending_count] = {static_cast<uint32_t>(from), static_cast<uint32_t>(to - from)};
    } else {
        PendingSink sink{rec};
        scan_fields(rec + sc->start, len - sc->start, sink);
    }
    pending_text = rec;
    pending_len = len;
    return open;
}

void csv_record_loaded(const char* text, size_t len) {
    pending_ready = text == pending_text && len == pending_len;
}

void csv_record_changed() { pending_ready = false; }

int64_t split_csv_spans(const StringObj* s) {
    if (pending_ready && s->len == pending_len) {
        // The reader's scan found the fields of this record.
        int64_t n = pending_count;
        span_room(n);
        if (n) std::memcpy(field_spans + 1, pending + 1, static_cast<size_t>(n) * sizeof(FieldSpan));
        for (size_t b = 0; b < to_build_count; b++) {
            int64_t k = to_build[b];
            struct One {
                int64_t k;
                void made(StringObj* v) { put_made(k, v); }
            } one{k};
            build_field(s->text + pending[k].off, pending[k].len, one);
        }
        return n;
    }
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
