// print, printf and sprintf.
//
// print writes values separated by OFS and ended by ORS, numbers through
// OFMT.  printf and sprintf share one format interpreter: it walks the
// format itself, checks every conversion against the argument it consumes,
// converts the argument to the type the conversion needs and hands only a
// rebuilt, checked single conversion to the C formatter (%c and %s are
// written here, so that strings are NUL-safe).  sprintf builds its text in
// the sprintf work area and never writes past its end: the large profile
// moves a longer result to a growing area, the small one stops at the end.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "base/cell.h"
#include "base/diag.h"
#include "base/profile.h"
#include "fields/field.h"
#include "io/io.h"

namespace pelk {

namespace {
char default_sprintf_buffer[profile::sprintf_buffer_size];
}  // namespace
char* sprintf_buffer = default_sprintf_buffer;
size_t sprintf_buffer_size = profile::sprintf_buffer_size;

namespace {

// The text being produced: for sprintf the work area (a hard limit in the
// small profile, a starting size in the large one), for printf a buffer
// written to the stream in pieces.
struct Output {
    FILE* stream;  // null for sprintf
    char* text;
    size_t len;
    size_t cap;
};

char* stream_text;  // printf's buffer, kept between calls
size_t stream_cap;

constexpr size_t STREAM_CHUNK = 1 << 16;

void flush_output(Output* o) {
    if (o->stream && o->len) write_output(o->stream, o->text, o->len);
    o->len = 0;
}

// sprintf's text moves to an area at least twice as large.  The first
// area is the work area itself, which stays; a grown one is the caller's
// to free.
void grow_sprintf(Output* o, size_t need) {
    size_t cap = o->cap * 2 > need ? o->cap * 2 : need;
    char* text = static_cast<char*>(checked_alloc(cap));
    std::memcpy(text, o->text, o->len);
    if (o->text != sprintf_buffer) std::free(o->text);
    o->text = text;
    o->cap = cap;
}

// Room for n more bytes.  sprintf grows its area (large profile) or stops
// with the limit error when the result would exceed the work area.
char* room(Output* o, size_t n) {
    if (o->len + n <= o->cap) return o->text + o->len;
    if (!o->stream) {
        if (!profile::sprintf_grows) diag_runtime_limit("sprintf buffer", sprintf_buffer_size);
        grow_sprintf(o, o->len + n);
        return o->text + o->len;
    }
    flush_output(o);
    if (n > o->cap) {
        std::free(stream_text);
        stream_cap = n;
        stream_text = static_cast<char*>(checked_alloc(n));
        o->text = stream_text;
        o->cap = n;
    }
    return o->text;
}

void put(Output* o, const char* s, size_t n) {
    if (!n) return;
    std::memcpy(room(o, n), s, n);
    o->len += n;
}

void put_blanks(Output* o, size_t n) {
    while (n) {
        size_t k = n < STREAM_CHUNK ? n : STREAM_CHUNK;
        std::memset(room(o, k), ' ', k);
        o->len += k;
        n -= k;
    }
}

// One conversion as parsed from the format: flags, width, precision.
struct Conversion {
    char flags[6];  // the distinct flag characters, in the order met
    bool minus;
    bool has_width;
    unsigned long width;
    bool has_prec;
    unsigned long prec;
};

void add_flag(Conversion* sp, char c) {
    if (!std::strchr(sp->flags, c)) {
        size_t n = std::strlen(sp->flags);
        sp->flags[n] = c;
        sp->flags[n + 1] = 0;
    }
    if (c == '-') sp->minus = true;
}

// The conversion rebuilt for the C formatter: "%", flags, width,
// precision, the length letters and the conversion.
void build_conversion(char* buf, size_t size, const Conversion* sp, const char* length, char conv) {
    int n = std::snprintf(buf, size, "%%%s", sp->flags);
    if (sp->has_width) n += std::snprintf(buf + n, size - static_cast<size_t>(n), "%lu", sp->width);
    if (sp->has_prec) n += std::snprintf(buf + n, size - static_cast<size_t>(n), ".%lu", sp->prec);
    std::snprintf(buf + n, size - static_cast<size_t>(n), "%s%c", length, conv);
}

// Formats one value with a rebuilt conversion and appends the text.
template <class T>
void put_formatted(Output* o, const char* conv_text, T value) {
    char small[512];
    int n = std::snprintf(small, sizeof small, conv_text, value);
    if (n < 0) diag_runtime("printf conversion failed");
    size_t len = static_cast<size_t>(n);
    if (len < sizeof small) {
        put(o, small, len);
        return;
    }
    char* big = static_cast<char*>(checked_alloc(len + 1));
    std::snprintf(big, len + 1, conv_text, value);
    put(o, big, len);
    std::free(big);
}

// A non-finite value through an integer conversion or %c: its text, padded
// by the width alone (the other flags and the precision do not apply).
void put_nonfinite(Output* o, const Conversion* sp, double d) {
    const char* text = nonfinite_text(d);
    size_t n = std::strlen(text);
    size_t pad = sp->width > n ? sp->width - n : 0;
    if (!sp->minus) put_blanks(o, pad);
    put(o, text, n);
    if (sp->minus) put_blanks(o, pad);
}

// The character code a %c conversion writes for a value.
unsigned char char_code(Cell* c) {
    for (;;) {
        switch (c->kind) {
        case CELL_UNSET:
            return 0;
        case CELL_NUMBER:
        case CELL_STRNUM:
            return static_cast<unsigned char>(clamp_to_long(c->num));
        case CELL_STRING: {
            const StringObj* s = cell_string(c);
            return s->len ? static_cast<unsigned char>(s->text[0]) : 0;
        }
        case CELL_MAYBE_NUM:
            test_strnum(c);
            continue;
        default:
            diag_internal("printf %c");
        }
    }
}

// A number read by a "*": its clamped integer value, cut to 16 bits in the
// small profile.  A NaN is no value at all: false, and the width or
// precision counts as not given.
bool star_value(Cell* c, long* out) {
    if (c->kind != CELL_NUMBER) to_number(c);
    if (std::isnan(c->num)) return false;
    long v = clamp_to_long(c->num);
    if (profile::star_width_16_bits) v = static_cast<int16_t>(static_cast<uint16_t>(v & 0xffff));
    *out = v;
    return true;
}

// Decimal digits of a width or precision; saturates past the limit.
unsigned long read_digits(const char** pp, const char* end) {
    const char* p = *pp;
    unsigned long v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<unsigned long>(*p++ - '0');
        if (v > profile::format_width_max) v = profile::format_width_max + 1;
    }
    *pp = p;
    return v;
}

struct Formatter {
    Output out;
    const StringObj* format;
    const char* who;  // "printf" or "sprintf"
    int argc;
    Cell* args;
    int used;

    // The text written so far still reaches a stream before the error.
    [[noreturn]] void improper(int number) {
        flush_output(&out);
        diag_runtime("improper conversion(number %d) in %s(\"%s\")", number, who, format->text);
    }
    [[noreturn]] void not_enough() {
        flush_output(&out);
        diag_runtime("not enough arguments passed to %s(\"%s\")", who, format->text);
    }
    Cell* next_arg() {
        if (used >= argc) not_enough();
        return &args[used++];
    }
    void check_size(const Conversion* sp) {
        unsigned long biggest = sp->width;
        if (!profile::sprintf_grows && !out.stream && biggest > out.cap - out.len)
            diag_runtime_limit("sprintf buffer", sprintf_buffer_size);
        if (sp->width > profile::format_width_max || (sp->has_prec && sp->prec > profile::format_width_max)) {
            flush_output(&out);
            diag_runtime_limit("format width", profile::format_width_max);
        }
    }
    void run();
    void convert(const char** pp, const char* end, int number);
};

void Formatter::convert(const char** pp, const char* end, int number) {
    const char* p = *pp;
    Conversion sp{};
    while (p < end && *p && std::strchr("-+ #0", *p)) add_flag(&sp, *p++);
    if (p < end && *p == '*') {
        p++;
        long w;
        if (star_value(next_arg(), &w)) {
            if (w < 0) add_flag(&sp, '-');
            sp.has_width = true;
            sp.width = w < 0 ? 0ul - static_cast<unsigned long>(w) : static_cast<unsigned long>(w);
        }
    } else if (p < end && *p >= '0' && *p <= '9') {
        sp.has_width = true;
        sp.width = read_digits(&p, end);
    }
    if (p < end && *p == '.') {
        p++;
        if (p < end && *p == '*') {
            p++;
            long v = -1;
            star_value(next_arg(), &v);
            sp.has_prec = v >= 0;
            sp.prec = v >= 0 ? static_cast<unsigned long>(v) : 0;
        } else {
            sp.has_prec = true;
            sp.prec = read_digits(&p, end);
        }
    }
    if (used >= argc) not_enough();
    bool is_long = false, is_short = false;
    if (p < end && *p == 'l') {
        is_long = true;
        p++;
    } else if (p < end && *p == 'h') {
        is_short = true;
        p++;
    }
    if (p >= end) improper(number);
    char conv = *p++;
    *pp = p;
    char conv_text[80];
    switch (conv) {
    case 'c': {
        if (is_long || is_short) improper(number);
        check_size(&sp);
        Cell* a = next_arg();
        if (a->kind == CELL_MAYBE_NUM) test_strnum(a);
        if ((a->kind == CELL_NUMBER || a->kind == CELL_STRNUM) && !std::isfinite(a->num)) {
            put_nonfinite(&out, &sp, a->num);
            return;
        }
        unsigned char ch = char_code(a);
        size_t pad = sp.width > 1 ? sp.width - 1 : 0;
        if (!sp.minus) put_blanks(&out, pad);
        // The sprintf work area ends its text at a zero character: the
        // conversion adds nothing from there on.
        if (ch == 0 && !out.stream) return;
        char c = static_cast<char>(ch);
        put(&out, &c, 1);
        if (sp.minus) put_blanks(&out, pad);
        return;
    }
    case 's': {
        if (is_long || is_short) improper(number);
        check_size(&sp);
        Cell* a = next_arg();
        const StringObj* s = string_arg(a);
        size_t n = s->len;
        if (sp.has_prec && sp.prec < n) n = sp.prec;
        size_t pad = sp.width > n ? sp.width - n : 0;
        if (!sp.minus) put_blanks(&out, pad);
        put(&out, s->text, n);
        if (sp.minus) put_blanks(&out, pad);
        return;
    }
    case 'e': case 'E': case 'f': case 'g': case 'G': {
        if (is_long || is_short) improper(number);
        check_size(&sp);
        Cell* a = next_arg();
        if (a->kind != CELL_NUMBER) to_number(a);
        build_conversion(conv_text, sizeof conv_text, &sp, "", conv);
        put_formatted(&out, conv_text, a->num);
        return;
    }
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': {
        check_size(&sp);
        Cell* a = next_arg();
        if (a->kind != CELL_NUMBER) to_number(a);
        if (!std::isfinite(a->num)) {
            put_nonfinite(&out, &sp, a->num);
            return;
        }
        long v = clamp_to_long(a->num);
        bool is_signed = conv == 'd' || conv == 'i';
        if (is_short)
            v = is_signed ? static_cast<int16_t>(static_cast<uint16_t>(v & 0xffff))
                          : static_cast<long>(static_cast<uint16_t>(v & 0xffff));
        build_conversion(conv_text, sizeof conv_text, &sp, "l", conv);
        if (is_signed)
            put_formatted(&out, conv_text, v);
        else
            put_formatted(&out, conv_text, static_cast<unsigned long>(v));
        return;
    }
    default:
        improper(number);
    }
}

void Formatter::run() {
    const char* p = format->text;
    const char* end = p + format->len;
    int percents = 0;
    while (p < end) {
        const char* q = static_cast<const char*>(std::memchr(p, '%', static_cast<size_t>(end - p)));
        if (!q) q = end;
        put(&out, p, static_cast<size_t>(q - p));
        if (q == end) break;
        p = q + 1;
        percents++;
        if (p < end && *p == '%') {
            put(&out, "%", 1);
            p++;
            continue;
        }
        convert(&p, end, percents);
    }
}

// The cells of a print statement: the stream (after a redirection's name
// and code, which are dropped) and the count cell below them.
Cell* print_target(Cell* top, FILE** out) {
    int code = count_of(top);
    if (code >= 0) {
        *out = stdout;
        return top;
    }
    Cell* name = top - 1;
    *out = static_cast<FILE*>(open_redirection(string_arg(name), code));
    release(name);
    return top - 2;
}

}  // namespace

void print_cell(const Cell* c, FILE* f) {
    switch (c->kind) {
    case CELL_UNSET:
        return;
    case CELL_NUMBER: {
        char buf[profile::number_format_size];
        size_t n = format_number(c->num, ofmt_string, buf, sizeof buf);
        if (n < sizeof buf) {
            write_output(f, buf, n);
            return;
        }
        StringObj* s = number_to_string(c->num, ofmt_string);
        write_output(f, s->text, s->len);
        string_unref(s);
        return;
    }
    case CELL_STRING:
    case CELL_STRNUM:
    case CELL_MAYBE_NUM: {
        const StringObj* s = cell_string(c);
        if (s->len) write_output(f, s->text, s->len);
        return;
    }
    default:
        diag_internal("bad cell passed to print_cell");
    }
}

StringObj* format_values(FILE* f, const StringObj* format, int argc, Cell* args) {
    Formatter fm{};
    fm.format = format;
    fm.argc = argc;
    fm.args = args;
    if (f) {
        if (!stream_text) {
            stream_cap = STREAM_CHUNK;
            stream_text = static_cast<char*>(checked_alloc(stream_cap));
        }
        fm.out = {f, stream_text, 0, stream_cap};
        fm.who = "printf";
        fm.run();
        flush_output(&fm.out);
        return nullptr;
    }
    fm.out = {nullptr, sprintf_buffer, 0, sprintf_buffer_size};
    fm.who = "sprintf";
    fm.run();
    StringObj* r = make_string(fm.out.text, fm.out.len);
    if (fm.out.text != sprintf_buffer) std::free(fm.out.text);
    return r;
}

// print: n values, the count n, then (redirected) the name and the code.
Cell* bi_print(Cell* top) {
    FILE* target;
    Cell* count = print_target(top, &target);
    int n = count_of(count);
    Cell* args = count - n;
    // An unbuffered target gets the statement's text in one write.
    FILE* out = statement_stream(target);
    if (n == 0) print_cell(field_table, out);
    for (int i = 0; i < n; i++) {
        if (i) print_cell(OFS_cell, out);
        print_cell(&args[i], out);
        release(&args[i]);
    }
    print_cell(ORS_cell, out);
    if (out != target) statement_done(target);
    return args - 1;
}

// printf: the format and n - 1 values, the count n, maybe a redirection.
Cell* bi_printf(Cell* top) {
    FILE* out;
    Cell* count = print_target(top, &out);
    int n = count_of(count);
    Cell* fmt = count - n;
    format_values(out, string_arg(fmt), n - 1, fmt + 1);
    for (int i = 0; i < n; i++) release(&fmt[i]);
    return fmt - 1;
}

// sprintf: the format and its values, then the count (the format included).
Cell* bi_sprintf(Cell* top) {
    int n = count_of(top);
    Cell* fmt = top - n;
    StringObj* r = format_values(nullptr, string_arg(fmt), n - 1, fmt + 1);
    for (int i = 0; i < n; i++) release(&fmt[i]);
    set_string(fmt, r);
    return fmt;
}

}  // namespace pelk
