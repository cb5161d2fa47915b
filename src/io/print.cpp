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
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "base/cell.h"
#include "base/mode.h"
#include "base/unicode.h"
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
// Character mode's %c: the UTF-8 form of a number that is a code point (no
// surrogate), or a string's first character, in bytes[0..*n); false for
// anything else, which takes char_code's byte.
bool character_of(Cell* c, char* bytes, size_t* n) {
    if (c->kind == CELL_MAYBE_NUM) test_strnum(c);
    if (c->kind == CELL_NUMBER || c->kind == CELL_STRNUM) {
        double d = c->num;
        if (!(d >= 0 && d <= MAX_CODE_POINT)) return false;
        auto cp = static_cast<uint32_t>(d);
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        *n = utf8_encode(cp, bytes);
        return true;
    }
    if (c->kind == CELL_STRING) {
        const StringObj* s = cell_string(c);
        if (!s->len) return false;
        *n = utf8_length_at(reinterpret_cast<const unsigned char*>(s->text),
                            reinterpret_cast<const unsigned char*>(s->text + s->len));
        std::memcpy(bytes, s->text, *n);
        return true;
    }
    return false;
}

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

// ---- conversions written here ---------------------------------------------
// The commonest conversions are written without the C formatter, byte for
// byte as it writes them: integers of any base and flags, and the
// floating-point conversions of finite values through std::to_chars, which
// rounds exactly as the C formatter does.  Anything else (a huge width, an
// alternate form of a float, a non-finite value) goes to the C formatter.

constexpr unsigned long FAST_WIDTH_MAX = 200;
constexpr unsigned long FAST_PREC_MAX = 60;

inline bool has_flag(const Conversion* sp, char c) { return std::strchr(sp->flags, c) != nullptr; }

// Lays out sign or prefix, zeros and body in a field of the width.  zeros:
// the '0' flag applies (pad with zeros after the prefix).
void put_field(Output* o, const Conversion* sp, const char* prefix, size_t prefix_len, size_t lead_zeros,
               const char* body, size_t body_len, bool zeros) {
    size_t n = prefix_len + lead_zeros + body_len;
    size_t pad = sp->has_width && sp->width > n ? sp->width - n : 0;
    if (zeros && !sp->minus) {
        lead_zeros += pad;
        pad = 0;
    }
    char* w = room(o, pad + prefix_len + lead_zeros + body_len);
    if (!sp->minus) {
        std::memset(w, ' ', pad);
        w += pad;
    }
    std::memcpy(w, prefix, prefix_len);
    w += prefix_len;
    std::memset(w, '0', lead_zeros);
    w += lead_zeros;
    std::memcpy(w, body, body_len);
    w += body_len;
    if (sp->minus) std::memset(w, ' ', pad);
    o->len += pad + prefix_len + lead_zeros + body_len;
}

// %d %i %o %u %x %X of v (the unsigned ones take its bits).
bool put_integer(Output* o, const Conversion* sp, char conv, long v) {
    if (!fast_paths || sp->width > FAST_WIDTH_MAX || sp->prec > FAST_WIDTH_MAX) return false;
    bool is_signed = conv == 'd' || conv == 'i';
    unsigned long u = is_signed && v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    unsigned base = conv == 'o' ? 8 : conv == 'x' || conv == 'X' ? 16 : 10;
    const char* digit_chars = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    for (unsigned long x = u; x; x /= base) *--p = digit_chars[x % base];
    size_t ndigits = static_cast<size_t>(end - p);
    size_t prec = sp->has_prec ? sp->prec : 1;
    size_t lead = prec > ndigits ? prec - ndigits : 0;
    char prefix[2];
    size_t prefix_len = 0;
    if (is_signed) {
        if (v < 0)
            prefix[prefix_len++] = '-';
        else if (has_flag(sp, '+'))
            prefix[prefix_len++] = '+';
        else if (has_flag(sp, ' '))
            prefix[prefix_len++] = ' ';
    } else if (has_flag(sp, '#')) {
        if (conv == 'o') {
            if (lead == 0 && (ndigits == 0 || *p != '0')) lead = 1;
        } else if (base == 16 && u != 0) {
            prefix[prefix_len++] = '0';
            prefix[prefix_len++] = conv;
        }
    }
    put_field(o, sp, prefix, prefix_len, lead, p, ndigits, has_flag(sp, '0') && !sp->has_prec);
    return true;
}

// %f %e %E %g %G of a finite value.
bool put_float(Output* o, const Conversion* sp, char conv, double d) {
    if (!fast_paths || !std::isfinite(d) || has_flag(sp, '#') || sp->width > FAST_WIDTH_MAX ||
        (sp->has_prec && sp->prec > FAST_PREC_MAX))
        return false;
    int prec = sp->has_prec ? static_cast<int>(sp->prec) : 6;
    std::chars_format form = conv == 'f'                 ? std::chars_format::fixed
                             : conv == 'e' || conv == 'E' ? std::chars_format::scientific
                                                          : std::chars_format::general;
    char text[400];
    auto r = std::to_chars(text, text + sizeof text, d, form, prec);
    if (r.ec != std::errc()) return false;
    char* body = text;
    size_t len = static_cast<size_t>(r.ptr - text);
    if (conv == 'E' || conv == 'G')
        for (char* c = body; c < r.ptr; c++)
            if (*c == 'e') *c = 'E';
    char sign[1];
    size_t sign_len = 0;
    if (*body == '-') {
        sign[sign_len++] = '-';
        body++;
        len--;
    } else if (has_flag(sp, '+')) {
        sign[sign_len++] = '+';
    } else if (has_flag(sp, ' ')) {
        sign[sign_len++] = ' ';
    }
    put_field(o, sp, sign, sign_len, 0, body, len, has_flag(sp, '0'));
    return true;
}

// ---- parsed formats ----------------------------------------------------------

// One conversion of a format as parsed: what a run does with its
// arguments.  A star takes its value from an argument at each run.
struct ConvSpec {
    Conversion sp;       // flags, width and precision as written
    bool star_width;
    bool star_prec;
    bool is_long;
    bool is_short;
    bool improper;       // the format is improper here: the run stops
    char conv;
    int number;          // the conversion's place among the format's percents
    char conv_text[80];  // rebuilt for the C formatter, when there is no star
};

// A piece of a format: literal text, then (but for the last piece) one
// conversion.  A "%%" ends a piece with its first '%'.
struct FormatPiece {
    const char* text;  // into the format's own text
    size_t len;
    bool has_conv;
    ConvSpec conv;
};

struct ParsedFormat {
    StringObj* format;  // one reference: the text stays, and the address names it alone
    FormatPiece* pieces;
    size_t count;
};

// Parses one conversion after its '%' (as the run would meet it).
void parse_conversion(const char** pp, const char* end, ConvSpec* cs) {
    const char* p = *pp;
    Conversion& sp = cs->sp;
    while (p < end && *p && std::strchr("-+ #0", *p)) add_flag(&sp, *p++);
    if (p < end && *p == '*') {
        p++;
        cs->star_width = true;
    } else if (p < end && *p >= '0' && *p <= '9') {
        sp.has_width = true;
        sp.width = read_digits(&p, end);
    }
    if (p < end && *p == '.') {
        p++;
        if (p < end && *p == '*') {
            p++;
            cs->star_prec = true;
        } else {
            sp.has_prec = true;
            sp.prec = read_digits(&p, end);
        }
    }
    if (p < end && *p == 'l') {
        cs->is_long = true;
        p++;
    } else if (p < end && *p == 'h') {
        cs->is_short = true;
        p++;
    }
    if (p >= end) {
        cs->improper = true;
        *pp = p;
        return;
    }
    cs->conv = *p++;
    *pp = p;
    switch (cs->conv) {
    case 'c': case 's': case 'e': case 'E': case 'f': case 'g': case 'G':
        if (cs->is_long || cs->is_short) cs->improper = true;
        break;
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        break;
    default:
        cs->improper = true;
    }
    if (!cs->improper && !cs->star_width && !cs->star_prec && cs->conv != 'c' && cs->conv != 's') {
        bool integer = cs->conv != 'e' && cs->conv != 'E' && cs->conv != 'f' && cs->conv != 'g' && cs->conv != 'G';
        build_conversion(cs->conv_text, sizeof cs->conv_text, &sp, integer ? "l" : "", cs->conv);
    }
}

void parse_format(StringObj* format, ParsedFormat* pf) {
    const char* p = format->text;
    const char* end = p + format->len;
    // Pieces: at most one per '%', and the last.
    size_t most = 1;
    for (const char* q = p; (q = static_cast<const char*>(std::memchr(q, '%', static_cast<size_t>(end - q))));
         q++)
        most++;
    pf->format = string_ref(format);
    pf->pieces = static_cast<FormatPiece*>(checked_alloc(most * sizeof(FormatPiece)));
    pf->count = 0;
    int percents = 0;
    for (;;) {
        FormatPiece& piece = pf->pieces[pf->count++];
        piece = FormatPiece{};
        piece.text = p;
        const char* q = static_cast<const char*>(std::memchr(p, '%', static_cast<size_t>(end - p)));
        if (!q) {
            piece.len = static_cast<size_t>(end - p);
            return;
        }
        percents++;
        if (q + 1 < end && q[1] == '%') {
            piece.len = static_cast<size_t>(q + 1 - p);
            p = q + 2;
            continue;
        }
        piece.len = static_cast<size_t>(q - p);
        piece.has_conv = true;
        piece.conv.number = percents;
        p = q + 1;
        parse_conversion(&p, end, &piece.conv);
        if (piece.conv.improper) return;  // the run stops at this conversion
    }
}

void drop_format(ParsedFormat* pf) {
    if (!pf->format) return;
    string_unref(pf->format);
    std::free(pf->pieces);
    *pf = ParsedFormat{};
}

// The formats met last, parsed: a constant format (or one held in a
// variable) is parsed once, not at every call.
constexpr int FORMAT_CACHE_SIZE = 8;
ParsedFormat format_cache[FORMAT_CACHE_SIZE];
int format_cache_next;

const ParsedFormat* parsed_format(StringObj* format, ParsedFormat* scratch) {
    if (!fast_paths) {
        parse_format(format, scratch);
        return scratch;
    }
    for (ParsedFormat& pf : format_cache)
        if (pf.format == format) return &pf;
    ParsedFormat* pf = &format_cache[format_cache_next];
    format_cache_next = (format_cache_next + 1) % FORMAT_CACHE_SIZE;
    drop_format(pf);
    parse_format(format, pf);
    return pf;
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
        diag_runtime("improper conversion(number %d) in %s(\"%s\")", number, who,
                     shown_text(shown_token(format->text)));
    }
    [[noreturn]] void not_enough() {
        flush_output(&out);
        diag_runtime("not enough arguments passed to %s(\"%s\")", who, shown_text(shown_token(format->text)));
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
    void run(const ParsedFormat* pf);
    void convert(const ConvSpec* cs);
};

void Formatter::convert(const ConvSpec* cs) {
    Conversion sp = cs->sp;
    if (cs->star_width) {
        long w;
        if (star_value(next_arg(), &w)) {
            if (w < 0) add_flag(&sp, '-');
            sp.has_width = true;
            sp.width = w < 0 ? 0ul - static_cast<unsigned long>(w) : static_cast<unsigned long>(w);
        }
    }
    if (cs->star_prec) {
        long v = -1;
        star_value(next_arg(), &v);
        sp.has_prec = v >= 0;
        sp.prec = v >= 0 ? static_cast<unsigned long>(v) : 0;
    }
    if (used >= argc) not_enough();
    if (cs->improper) improper(cs->number);
    char conv = cs->conv;
    char rebuilt[80];
    const char* conv_text = cs->conv_text;
    switch (conv) {
    case 'c': {
        check_size(&sp);
        Cell* a = next_arg();
        if (a->kind == CELL_MAYBE_NUM) test_strnum(a);
        if ((a->kind == CELL_NUMBER || a->kind == CELL_STRNUM) && !std::isfinite(a->num)) {
            put_nonfinite(&out, &sp, a->num);
            return;
        }
        // In character mode the character is a code point's UTF-8 form, or
        // a string's first character; one byte otherwise.
        char bytes[4];
        size_t n = 1;
        if (!(char_mode && character_of(a, bytes, &n))) bytes[0] = static_cast<char>(char_code(a));
        size_t pad = sp.width > 1 ? sp.width - 1 : 0;
        if (!sp.minus) put_blanks(&out, pad);
        // The sprintf work area ends its text at a zero character: the
        // conversion adds nothing from there on.
        if (bytes[0] == 0 && !out.stream) return;
        put(&out, bytes, n);
        if (sp.minus) put_blanks(&out, pad);
        return;
    }
    case 's': {
        check_size(&sp);
        Cell* a = next_arg();
        const StringObj* s = string_arg(a);
        size_t n = s->len;
        size_t shown = n;  // what the width and precision count: bytes or characters
        if (char_mode && (sp.has_prec || sp.width) && !all_ascii(s->text, s->len)) {
            shown = char_count(s);
            if (sp.has_prec && sp.prec < shown) {
                n = char_offset(s, sp.prec);
                shown = sp.prec;
            }
        } else if (sp.has_prec && sp.prec < n) {
            n = shown = sp.prec;
        }
        size_t pad = sp.width > shown ? sp.width - shown : 0;
        if (!sp.minus) put_blanks(&out, pad);
        put(&out, s->text, n);
        if (sp.minus) put_blanks(&out, pad);
        return;
    }
    case 'e': case 'E': case 'f': case 'g': case 'G': {
        check_size(&sp);
        Cell* a = next_arg();
        if (a->kind != CELL_NUMBER) to_number(a);
        if (put_float(&out, &sp, conv, a->num)) return;
        if (cs->star_width || cs->star_prec) {
            build_conversion(rebuilt, sizeof rebuilt, &sp, "", conv);
            conv_text = rebuilt;
        }
        put_formatted(&out, conv_text, a->num);
        return;
    }
    default: {  // d i o u x X
        check_size(&sp);
        Cell* a = next_arg();
        if (a->kind != CELL_NUMBER) to_number(a);
        if (!std::isfinite(a->num)) {
            put_nonfinite(&out, &sp, a->num);
            return;
        }
        long v = clamp_to_long(a->num);
        bool is_signed = conv == 'd' || conv == 'i';
        if (cs->is_short)
            v = is_signed ? static_cast<int16_t>(static_cast<uint16_t>(v & 0xffff))
                          : static_cast<long>(static_cast<uint16_t>(v & 0xffff));
        if (put_integer(&out, &sp, conv, v)) return;
        if (cs->star_width || cs->star_prec) {
            build_conversion(rebuilt, sizeof rebuilt, &sp, "l", conv);
            conv_text = rebuilt;
        }
        if (is_signed)
            put_formatted(&out, conv_text, v);
        else
            put_formatted(&out, conv_text, static_cast<unsigned long>(v));
        return;
    }
    }
}

void Formatter::run(const ParsedFormat* pf) {
    for (size_t i = 0; i < pf->count; i++) {
        const FormatPiece& piece = pf->pieces[i];
        put(&out, piece.text, piece.len);
        if (piece.has_conv) convert(&piece.conv);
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
    ParsedFormat scratch{};
    const ParsedFormat* pf = parsed_format(const_cast<StringObj*>(format), &scratch);
    StringObj* r = nullptr;
    if (f) {
        if (!stream_text) {
            stream_cap = STREAM_CHUNK;
            stream_text = static_cast<char*>(checked_alloc(stream_cap));
        }
        fm.out = {f, stream_text, 0, stream_cap};
        fm.who = "printf";
        fm.run(pf);
        flush_output(&fm.out);
    } else {
        fm.out = {nullptr, sprintf_buffer, 0, sprintf_buffer_size};
        fm.who = "sprintf";
        fm.run(pf);
        r = make_string(fm.out.text, fm.out.len);
        if (fm.out.text != sprintf_buffer) std::free(fm.out.text);
    }
    drop_format(&scratch);
    return r;
}

bool csv_output;

namespace {

// Writes text as one CSV field.
void write_csv_field(FILE* f, const char* text, size_t len) {
    const char* end = text + len;
    const char* p = text;
    while (p < end && *p != ',' && *p != '"' && *p != '\r' && *p != '\n') p++;
    if (p == end) {
        write_output(f, text, len);
        return;
    }
    write_output(f, "\"", 1);
    for (p = text;;) {
        auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
        if (!q) break;
        write_output(f, p, static_cast<size_t>(q + 1 - p));  // up to the quote, then the quote again
        write_output(f, "\"", 1);
        p = q + 1;
    }
    write_output(f, p, static_cast<size_t>(end - p));
    write_output(f, "\"", 1);
}

void print_csv_cell(const Cell* c, FILE* f) {
    if (c->kind == CELL_NUMBER) {  // OFMT may put a comma in it
        StringObj* s = number_to_string(c->num, ofmt_string);
        write_csv_field(f, s->text, s->len);
        string_unref(s);
        return;
    }
    if (c->kind == CELL_UNSET) return;
    const StringObj* s = cell_string(c);
    write_csv_field(f, s->text, s->len);
}

void print_csv_record(FILE* f) {
    split_if_needed();
    for (int i = 1; i <= split_count; i++) {
        if (i > 1) print_cell(OFS_cell, f);
        field_ready(i);
        print_csv_cell(field_cell_at(i), f);
    }
}

}  // namespace

// print: n values, the count n, then (redirected) the name and the code.
Cell* bi_print(Cell* top) {
    FILE* target;
    Cell* count = print_target(top, &target);
    int n = count_of(count);
    Cell* args = count - n;
    // An unbuffered target gets the statement's text in one write.
    FILE* out = statement_stream(target);
    if (csv_output) {
        if (n == 0) print_csv_record(out);
        for (int i = 0; i < n; i++) {
            if (i) print_cell(OFS_cell, out);
            print_csv_cell(&args[i], out);
            release(&args[i]);
        }
    } else {
        if (n == 0) print_cell(field_table, out);
        for (int i = 0; i < n; i++) {
            if (i) print_cell(OFS_cell, out);
            print_cell(&args[i], out);
            release(&args[i]);
        }
    }
    print_cell(ORS_cell, out);
    if (out != target) statement_done(target);
    return args - 1;
}

// printf: the format and n - 1 values, the count n, maybe a redirection.
Cell* bi_printf(Cell* top) {
    FILE* target;
    Cell* count = print_target(top, &target);
    int n = count_of(count);
    Cell* fmt = count - n;
    // As for print: an unbuffered target gets the whole text in one write.
    FILE* out = statement_stream(target);
    format_values(out, string_arg(fmt), n - 1, fmt + 1);
    if (out != target) statement_done(target);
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
