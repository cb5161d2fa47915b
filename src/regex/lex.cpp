// The regex lexer: cuts the text of a regular expression into tokens for the
// operator-precedence compiler.
//
// Operators come back as bare token codes; every operand comes back with a
// ready one-state machine, so the compiler never sees characters.  The lexer
// also inserts the implicit concatenation between adjacent operands, folds
// a $ that directly follows an operand into that operand (AT_END), and merges
// runs of ordinary characters into one literal state.
//
// The text is (text, length): a NUL byte in it is an ordinary character.
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "regex/machine.h"

namespace pelk {

namespace {

// One lexer for the whole program: compilations do not nest.
const char* lex_pos;
const char* lex_end;
int lex_prev = RT_NONE;
// Set between the two halves of a .+ (an S_ANY, then an S_SKIP_ANY).
bool dot_plus_pending;

// Work buffer for a literal run: never longer than the text.
char* run_buffer;
size_t run_buffer_size;

// Interned class vectors, oldest first; they live for the run.
const ClassVector** class_table;
size_t class_count;
size_t class_capacity;

int category(const char* p) {
    if (p == lex_end) return RT_DONE;
    switch (*p) {
    case '|': return RT_ALT;
    case '*': return RT_STAR;
    case '+': return RT_PLUS;
    case '?': return RT_OPTIONAL;
    case '(': return RT_OPEN;
    case ')': return RT_CLOSE;
    case '^': return RT_LINE_START;
    case '$': return RT_LINE_END;
    case '.': return RT_ANY_CHAR;
    case '[': return RT_CLASS;
    case '\\': return RT_BACKSLASH;
    default: return RT_ORDINARY;
    }
}

// Tokens after which an operand or a ( is joined by concatenation.
bool ends_operand(int prev) { return prev != RT_NONE && prev != RT_ALT && prev != RT_CONCAT && prev != RT_OPEN; }

int octal_digit(char c) { return c >= '0' && c <= '7' ? c - '0' : -1; }

void set_bit(ClassVector* v, int c) { v->bits[c >> 3] |= uint8_t(1u << (c & 7)); }

// A literal run starting with first (whose source began at first_src).
int lex_literal(MachinePiece* piece, int first, const char* first_src) {
    size_t need = size_t(lex_end - first_src) + 1;
    if (need > run_buffer_size) {
        std::free(run_buffer);
        run_buffer = static_cast<char*>(checked_alloc(need));
        run_buffer_size = need;
    }
    size_t n = 0;
    run_buffer[n++] = char(first);
    const char* last_src = first_src;
    for (;;) {
        int c = category(lex_pos);
        if (c == RT_BACKSLASH) {
            last_src = lex_pos++;
            run_buffer[n++] = char(re_escape(&lex_pos, lex_end));
        } else if (c == RT_ORDINARY) {
            last_src = lex_pos;
            run_buffer[n++] = *lex_pos++;
        } else {
            // A closure after the run applies to its last character alone.
            if (n > 1 && (c == RT_STAR || c == RT_PLUS || c == RT_OPTIONAL)) {
                --n;
                lex_pos = last_src;
            }
            break;
        }
    }
    char* text = static_cast<char*>(bytes_alloc(n + 1));
    std::memcpy(text, run_buffer, n);
    text[n] = '\0';
    machine_single(piece, S_LITERAL);
    piece->first->len = uint32_t(n);
    piece->first->text = text;
    return RT_LITERAL;
}

// The class at lex_pos (on its [).
int lex_class(MachinePiece* piece) {
    const char* p = lex_pos + 1;
    if (p == lex_end || *p == ']' || (*p == '^' && p + 1 < lex_end && p[1] == ']')) {
        re_error(RE_BAD_CLASS);
        return RT_ERROR;
    }
    // The closing ] is the first one preceded by an even number of backslashes.
    const char* close = p;
    for (;; ++close) {
        close = static_cast<const char*>(std::memchr(close, ']', size_t(lex_end - close)));
        if (!close) {
            re_error(RE_BAD_CLASS);
            return RT_ERROR;
        }
        size_t backslashes = 0;
        for (const char* q = close; q > p && q[-1] == '\\'; --q) ++backslashes;
        if (backslashes % 2 == 0) break;
    }
    lex_pos = close + 1;

    auto* v = zalloc_obj<ClassVector>();
    bool negated = *p == '^';
    if (negated) ++p;
    int last = -1;
    while (p < close) {
        if (*p == '\\') {
            ++p;
            last = re_escape(&p, close);
            set_bit(v, last);
        } else if (*p == '-' && (last < 0 || p + 1 == close)) {
            set_bit(v, '-');
            last = '-';
            ++p;
        } else if (*p == '-') {
            const char* after = p + 1;
            const char* q = after;
            int hi;
            if (*q == '\\') {
                ++q;
                hi = re_escape(&q, close);
            } else {
                hi = static_cast<unsigned char>(*q++);
            }
            if (last <= hi) {
                class_set_range(v, last, hi);
                last = -1;
                p = q;
            } else {
                // A reversed range: the - is a member and the bound is read
                // again as an ordinary member.
                set_bit(v, '-');
                last = '-';
                p = after;
            }
        } else {
            last = static_cast<unsigned char>(*p++);
            set_bit(v, last);
        }
    }
    if (negated)
        for (uint8_t& b : v->bits) b = uint8_t(~b);
    machine_single(piece, S_CLASS);
    piece->first->cls = class_intern(v);
    return RT_CLASS;
}

// If a $ follows the operand just built, it anchors the operand at the end.
int end_anchor(MachinePiece* piece, int token) {
    if (lex_pos < lex_end && *lex_pos == '$') {
        piece->first->kind = uint8_t(piece->first->kind + AT_END);
        ++lex_pos;
    }
    lex_prev = token;
    return token;
}

}  // namespace

void re_lex_start(const char* text, size_t len) {
    lex_pos = text;
    lex_end = text + len;
    lex_prev = RT_NONE;
    // A compilation abandoned between the halves of a .+ must not leak its
    // half into the next text.
    dot_plus_pending = false;
    ensure_backtrack_stack();
}

int RE_lex(MachinePiece* piece) {
    int c = category(lex_pos);
    switch (c) {
    case RT_DONE:
        return RT_DONE;
    case RT_ALT:
    case RT_STAR:
    case RT_PLUS:
    case RT_OPTIONAL:
    case RT_CLOSE:
        ++lex_pos;
        lex_prev = c;
        return c;
    case RT_OPEN:
        if (ends_operand(lex_prev)) return lex_prev = RT_CONCAT;
        ++lex_pos;
        return lex_prev = RT_OPEN;
    case RT_LINE_START:
    case RT_LINE_END:
    case RT_ANY_CHAR:
    case RT_CLASS:
    case RT_BACKSLASH:
    case RT_ORDINARY:
        break;
    default:
        re_panic("bad switch in RE_lex");
    }
    if (ends_operand(lex_prev)) return lex_prev = RT_CONCAT;

    switch (c) {
    case RT_LINE_START:
        machine_single(piece, S_LINE_START);
        ++lex_pos;
        return end_anchor(piece, RT_LINE_START);
    case RT_LINE_END:
        ++lex_pos;
        machine_single(piece, S_LINE_END);
        return lex_prev = RT_LINE_END;
    case RT_ANY_CHAR:
        ++lex_pos;
        if (lex_pos < lex_end && *lex_pos == '*') {
            ++lex_pos;
            machine_single(piece, S_SKIP_ANY);
            return lex_prev = RT_SKIP_ANY;
        }
        if (lex_pos < lex_end && *lex_pos == '+') {
            // .+ comes out as . followed by .*: the S_ANY now, and the
            // S_SKIP_ANY when the lexer is back on the same dot.
            if (dot_plus_pending) {
                ++lex_pos;
                dot_plus_pending = false;
                machine_single(piece, S_SKIP_ANY);
                return lex_prev = RT_SKIP_ANY;
            }
            dot_plus_pending = true;
            --lex_pos;
            machine_single(piece, S_ANY);
            return lex_prev = RT_ANY_CHAR;
        }
        machine_single(piece, S_ANY);
        return end_anchor(piece, RT_ANY_CHAR);
    case RT_CLASS:
        if (lex_class(piece) == RT_ERROR) return RT_ERROR;
        return end_anchor(piece, RT_CLASS);
    case RT_BACKSLASH: {
        const char* src = lex_pos++;
        int e = re_escape(&lex_pos, lex_end);
        lex_literal(piece, e, src);
        return end_anchor(piece, RT_LITERAL);
    }
    default: {
        const char* src = lex_pos;
        int first = static_cast<unsigned char>(*lex_pos++);
        lex_literal(piece, first, src);
        return end_anchor(piece, RT_LITERAL);
    }
    }
}

int re_escape(const char** pos, const char* end) {
    const char* p = *pos;
    if (p == end) return '\\';  // a trailing backslash stands for itself
    switch (*p) {
    case 'n': *pos = p + 1; return '\n';
    case 't': *pos = p + 1; return '\t';
    case 'f': *pos = p + 1; return '\f';
    case 'b': *pos = p + 1; return '\b';
    case 'r': *pos = p + 1; return '\r';
    case 'a': *pos = p + 1; return '\a';
    case 'v': *pos = p + 1; return '\v';
    default: break;
    }
    if (octal_digit(*p) >= 0) {
        int value = 0;
        for (int i = 0; i < 3 && p < end && octal_digit(*p) >= 0; ++i) value = value * 8 + octal_digit(*p++);
        *pos = p;
        return value & 0xff;
    }
    int c = static_cast<unsigned char>(*p++);
    if (c == 'x' && p < end && hex_digit_value(static_cast<unsigned char>(*p)) < 16) {
        int value = hex_digit_value(static_cast<unsigned char>(*p++));
        if (p < end && hex_digit_value(static_cast<unsigned char>(*p)) < 16)
            value = value * 16 + hex_digit_value(static_cast<unsigned char>(*p++));
        c = value;
    }
    *pos = p;
    return c;
}

int hex_digit_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 16;
}

void class_set_range(ClassVector* v, int lo, int hi) {
    for (int c = lo; c <= hi; ++c) set_bit(v, c);
}

const ClassVector* class_intern(ClassVector* v) {
    for (size_t i = 0; i < class_count; ++i) {
        if (std::memcmp(class_table[i]->bits, v->bits, sizeof v->bits) == 0) {
            free_obj(v);
            return class_table[i];
        }
    }
    if (class_count == class_capacity) {
        size_t cap = class_capacity + 6;
        class_table = static_cast<const ClassVector**>(
            block_realloc(class_table, class_capacity * sizeof *class_table, cap * sizeof *class_table));
        class_capacity = cap;
    }
    class_table[class_count++] = v;
    return v;
}

}  // namespace pelk
