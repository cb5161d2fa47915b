/*
 * Sorts bytes into the classes that run-time scans test, and turns the backslash escapes of string
 * texts into the bytes they name. The class table is filled during static initialisation with the
 * set used while compiling, and set_runtime_classes later rewrites four of its entries.
 * remove_escapes and known_escape share one table of letter escapes and one hex digit test, so a
 * letter added there reaches both.
 */
#include "base/chars.h"

#include <cstring>

namespace pelk {

namespace {

struct Escape {
    char in, out;
};
constexpr Escape escapes[] = {{'n', '\n'}, {'t', '\t'}, {'f', '\f'},  {'b', '\b'}, {'r', '\r'},
                              {'a', '\a'}, {'v', '\v'}, {'\\', '\\'}, {'"', '"'}};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int strict_space;

namespace {

constexpr uint8_t initial_runtime_class(int c) {
    if (c == 0) return RC_END;
    if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r') return RC_BLANK;
    return RC_OTHER;
}

struct RuntimeClasses {
    uint8_t t[256];
    constexpr RuntimeClasses() : t() {
        for (int c = 0; c < 256; c++) t[c] = initial_runtime_class(c);
    }
};

}  // namespace

uint8_t runtime_class[256] = {};
// The bool exists so that its initialiser makes the copy; until then every entry is RC_END.
static const bool runtime_class_ready = [] {
    constexpr RuntimeClasses init;
    std::memcpy(runtime_class, init.t, sizeof runtime_class);
    return true;
}();

bool ignore_case;

// The write position never passes the read position, since no escape yields more bytes than it
// takes up; this is what lets the text be rewritten in place.
size_t remove_escapes(char* text) {
    char* r = text;
    char* w = text;
    while (*r) {
        if (*r != '\\') {
            *w++ = *r++;
            continue;
        }
        char c = r[1];
        const Escape* e = nullptr;
        for (const Escape& x : escapes)
            if (x.in == c) e = &x;
        if (e) {
            *w++ = e->out;
            r += 2;
        } else if (c >= '0' && c <= '7') {
            int v = 0;
            r++;
            // At most three octal digits are taken: \1012 gives byte 65 and then the character 2.
            for (int i = 0; i < 3 && *r >= '0' && *r <= '7'; i++) v = v * 8 + (*r++ - '0');
            *w++ = static_cast<char>(v);
        } else if (c == 'x' && hex_value(r[2]) >= 0) {
            int v = 0;
            r += 2;
            for (int i = 0; i < 2 && hex_value(*r) >= 0; i++) v = v * 16 + hex_value(*r++);
            *w++ = static_cast<char>(v);
        } else if (c == 0) {
            *w++ = '\\';
            // Steps over the backslash alone, so that the loop still meets the NUL.
            r++;
        } else {
            *w++ = '\\';
            *w++ = c;
            r += 2;
        }
    }
    *w = 0;
    return static_cast<size_t>(w - text);
}

bool known_escape(const char* at) {
    for (const Escape& x : escapes)
        if (x.in == *at) return true;
    return (*at >= '0' && *at <= '7') || (*at == 'x' && hex_value(at[1]) >= 0);
}

void set_runtime_classes(bool paragraph_mode) {
    (void)runtime_class_ready;
    runtime_class['\n'] = (strict_space && !paragraph_mode) ? RC_OTHER : RC_BLANK;
    runtime_class['\v'] = RC_OTHER;
    runtime_class['\f'] = RC_OTHER;
    runtime_class['\r'] = RC_OTHER;
}

}  // namespace pelk
