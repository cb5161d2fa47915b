// Numbers to text: the integral test and the checked format interpreter used
// for CONVFMT and OFMT.  A format is never handed to the C formatter as it
// stands; only a single conversion that was checked here is, so a format
// such as "%s" or "%n" can neither crash nor write memory.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/profile.h"

#include "base/alloc.h"
#include "base/cell.h"

namespace pelk {

namespace {

struct NumberFormat {
    const char* prefix;  // literal text before the conversion, with %% pairs
    size_t prefix_len;
    char conv_text[32];       // the conversion, rebuilt: %[flags][width][.prec]<len><conv>
    char conv;           // 0 when the format has no conversion
    const char* suffix;  // literal text after it
    size_t suffix_len;
};

// Parses fmt; false when it is not a format for one number.
bool parse_number_format(const char* f, size_t len, NumberFormat* nf) {
    const char* end = f + len;
    const char* p = f;
    nf->conv = 0;
    nf->prefix = f;
    while (p < end) {
        if (*p != '%') {
            p++;
            continue;
        }
        if (p + 1 < end && p[1] == '%') {
            p += 2;
            continue;
        }
        if (nf->conv) return false;  // a second conversion
        nf->prefix_len = static_cast<size_t>(p - f);
        char* s = nf->conv_text;
        *s++ = '%';
        p++;
        while (p < end && std::strchr("-+ #0", *p) && *p) {
            if (s - nf->conv_text > 8) return false;
            *s++ = *p++;
        }
        int digits = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            if (++digits > 4) return false;
            *s++ = *p++;
        }
        if (p < end && *p == '.') {
            *s++ = *p++;
            digits = 0;
            while (p < end && *p >= '0' && *p <= '9') {
                if (++digits > 4) return false;
                *s++ = *p++;
            }
        }
        if (p >= end) return false;
        char c = *p++;
        switch (c) {
        case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
            *s++ = 'l';
            break;
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'c':
            break;
        default:
            return false;
        }
        *s++ = c;
        *s = 0;
        nf->conv = c;
        nf->suffix = p;
    }
    if (!nf->conv) {
        nf->prefix_len = len;
        nf->suffix = end;
    }
    nf->suffix_len = static_cast<size_t>(end - nf->suffix);
    return true;
}

// Copies literal format text, turning %% into %.
size_t put_literal(const char* s, size_t n, char* buf, size_t size, size_t at) {
    for (size_t i = 0; i < n; i++) {
        if (s[i] == '%' && i + 1 < n && s[i + 1] == '%') i++;
        if (at + 1 < size) buf[at] = s[i];
        at++;
    }
    return at;
}

bool integral(double d, long* out) {
    if (d >= -0x1p63 && d < 0x1p63) {
        long l = static_cast<long>(d);
        if (static_cast<double>(l) == d) {
            *out = l;
            return true;
        }
    }
    return false;
}

// The decimal text of l, as "%ld" writes it, without the C formatter's
// overhead (integral values are by far the most common conversion).
size_t format_long(long l, char* buf, size_t size) {
    char digits[24];
    char* p = digits + sizeof digits;
    unsigned long u = l < 0 ? 0ul - static_cast<unsigned long>(l) : static_cast<unsigned long>(l);
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (l < 0) *--p = '-';
    size_t n = static_cast<size_t>(digits + sizeof digits - p);
    if (size) {
        size_t k = n < size ? n : size - 1;
        std::memcpy(buf, p, k);
        buf[k] = 0;
    }
    return n;
}

}  // namespace

const char* nonfinite_text(double d) {
    if (std::isnan(d)) return "nan";
    return d < 0 ? "-inf" : "inf";
}

size_t format_nonfinite(double d, const char* conv_text, char* buf, size_t size) {
    // Only the width and the - flag of the conversion apply.
    const char* p = conv_text + 1;
    bool left = false;
    while (*p && std::strchr("-+ #0", *p)) left |= *p++ == '-';
    unsigned long width = std::strtoul(p, nullptr, 10);
    const char* text = nonfinite_text(d);
    return static_cast<size_t>(std::snprintf(buf, size, left ? "%-*s" : "%*s", static_cast<int>(width), text));
}

bool number_format_usable(const StringObj* fmt) {
    NumberFormat nf;
    return parse_number_format(fmt->text, fmt->len, &nf) && nf.conv;
}

size_t format_number(double d, const StringObj* fmt, char* buf, size_t size) {
    long l;
    if (integral(d, &l)) return format_long(l, buf, size);
    NumberFormat nf;
    if (!fmt || !parse_number_format(fmt->text, fmt->len, &nf))
        return static_cast<size_t>(std::snprintf(buf, size, "%.6g", d));
    size_t at = put_literal(nf.prefix, nf.prefix_len, buf, size, 0);
    if (nf.conv) {
        char* dst = at < size ? buf + at : nullptr;
        size_t room = at < size ? size - at : 0;
        int n;
        bool integer_conv = nf.conv != 'e' && nf.conv != 'E' && nf.conv != 'f' && nf.conv != 'F' &&
                            nf.conv != 'g' && nf.conv != 'G';
        if (integer_conv && !std::isfinite(d)) {
            n = static_cast<int>(format_nonfinite(d, nf.conv_text, dst, room));
        } else switch (nf.conv) {
        case 'd': case 'i':
            n = std::snprintf(dst, room, nf.conv_text, clamp_to_long(d));
            break;
        case 'o': case 'u': case 'x': case 'X':
            n = std::snprintf(dst, room, nf.conv_text, static_cast<unsigned long>(clamp_to_long(d)));
            break;
        case 'c':
            n = std::snprintf(dst, room, nf.conv_text, static_cast<int>(static_cast<unsigned char>(clamp_to_long(d))));
            break;
        default:
            n = std::snprintf(dst, room, nf.conv_text, d);
        }
        at += n > 0 ? static_cast<size_t>(n) : 0;
    }
    at = put_literal(nf.suffix, nf.suffix_len, buf, size, at);
    if (size) buf[at < size ? at : size - 1] = 0;
    return at;
}

StringObj* number_to_string(double d, const StringObj* fmt) {
    char buf[profile::number_format_size];
    size_t n = format_number(d, fmt, buf, sizeof buf);
    if (n < sizeof buf) return make_string(buf, n);
    StringObj* s = new_string(n);
    char* big = static_cast<char*>(checked_alloc(n + 1));
    format_number(d, fmt, big, n + 1);
    std::memcpy(s->text, big, n);
    std::free(big);
    return s;
}

}  // namespace pelk
