#include "base/chars.h"

#include <cstring>

namespace pelk {

namespace {

constexpr uint8_t initial_class(int c) {
    if (c == 0) return CC_EOF;
    if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r') return CC_BLANK;
    if (c == '\n') return CC_NEWLINE;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return CC_LETTER;
    if (c >= '0' && c <= '9') return CC_DIGIT;
    switch (c) {
    case ';': return CC_SEMICOLON;
    case '{': return CC_LBRACE;
    case '}': return CC_RBRACE;
    case '?': return CC_QUESTION;
    case ':': return CC_COLON;
    case '|': return CC_BAR;
    case '&': return CC_AMPERSAND;
    case '+': return CC_PLUS;
    case '-': return CC_MINUS;
    case '*': return CC_STAR;
    case '/': return CC_SLASH;
    case '%': return CC_PERCENT;
    case '^': return CC_CARET;
    case '(': return CC_LPAREN;
    case ')': return CC_RPAREN;
    case '[': return CC_LBRACKET;
    case ']': return CC_RBRACKET;
    case '"': return CC_QUOTE;
    case '\\': return CC_BACKSLASH;
    case '#': return CC_HASH;
    case '=': return CC_EQUAL;
    case '!': return CC_BANG;
    case '<': return CC_LT;
    case '>': return CC_GT;
    case ',': return CC_COMMA;
    case '.': return CC_DOT;
    case '~': return CC_TILDE;
    case '$': return CC_DOLLAR;
    default: return CC_OTHER;
    }
}

struct ClassTable {
    uint8_t t[256];
    constexpr ClassTable() : t() {
        for (int c = 0; c < 256; c++) t[c] = initial_class(c);
    }
};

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

uint8_t class_table[256] = {};
static const bool class_table_ready = [] {
    constexpr ClassTable init;
    std::memcpy(class_table, init.t, sizeof class_table);
    return true;
}();

char* remove_escapes(char* text) {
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
            for (int i = 0; i < 3 && *r >= '0' && *r <= '7'; i++) v = v * 8 + (*r++ - '0');
            *w++ = static_cast<char>(v);
        } else if (c == 'x' && hex_value(r[2]) >= 0) {
            int v = 0;
            r += 2;
            for (int i = 0; i < 2 && hex_value(*r) >= 0; i++) v = v * 16 + hex_value(*r++);
            *w++ = static_cast<char>(v);
        } else if (c == 0) {
            *w++ = '\\';
            r++;
        } else {
            *w++ = '\\';
            *w++ = c;
            r += 2;
        }
    }
    *w = 0;
    return text;
}


void set_runtime_classes(bool paragraph_mode) {
    class_table['\n'] = (strict_space && !paragraph_mode) ? CC_OTHER : CC_BLANK;
    class_table['\v'] = CC_OTHER;
    class_table['\f'] = CC_OTHER;
    class_table['\r'] = CC_OTHER;
}

}  // namespace pelk
