// The string and regular-expression built-ins: length, index, substr,
// toupper, tolower, match, sub and gsub.
//
// Each routine gets the top of the evaluation stack and returns the new top,
// which holds the result (see code.h).  Rows with a variable argument count
// find the count in the kind field of the top cell.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/alloc.h"
#include "base/array.h"
#include "base/cell.h"
#include "base/chars.h"
#include "base/mode.h"
#include "base/unicode.h"
#include "fields/field.h"
#include "interp/builtins.h"
#include "interp/code.h"
#include "regex/regex.h"

namespace pelk {

namespace {

inline int arg_count(const Cell* count_cell) { return count_of(count_cell); }


inline RegexMachine* regex_arg(Cell* c) {
    if (c->kind != CELL_REGEX) to_regex(c);
    return static_cast<RegexMachine*>(c->ref);
}

inline void replacement_arg(Cell* c) {
    if (c->kind != CELL_REPL && c->kind != CELL_REPLV) to_replacement(c);
}

// A growing work area for the result of sub and gsub.
struct WorkText {
    char* text = nullptr;
    size_t len = 0;
    size_t cap = 0;

    void reserve(size_t more) {
        if (len + more <= cap) return;
        size_t n = cap ? cap : 256;
        while (n < len + more) n *= 2;
        char* t = static_cast<char*>(checked_alloc(n));
        if (len) std::memcpy(t, text, len);
        std::free(text);
        text = t;
        cap = n;
    }
    void append(const char* s, size_t n) {
        if (!n) return;
        reserve(n);
        std::memcpy(text + len, s, n);
        len += n;
    }
};

WorkText work;

// Appends the replacement for one match: & in a piece vector stands for the
// matched text.
void append_replacement(const Cell* repl, const char* match, size_t match_len) {
    if (repl->kind == CELL_REPL) {
        const StringObj* s = cell_string(repl);
        work.append(s->text, s->len);
        return;
    }
    // The pieces go straight into the work area: no string is made per match.
    auto* const* pieces = static_cast<StringObj* const*>(repl->ref);
    for (uint32_t i = 0; i < repl->piece_count; ++i) {
        if (pieces[i])
            work.append(pieces[i]->text, pieces[i]->len);
        else
            work.append(match, match_len);
    }
}

// Stores the text of the work area into the target of sub or gsub; a field
// or $0 goes through the field assignment.
void store_result(Cell* target) {
    Cell v;
    set_string(&v, make_string(work.text, work.len));
    assign_maybe_field(target, &v);
    release(&v);
}

// The case mappings: ASCII letters in byte mode; in character mode every
// character by Unicode's simple mapping, whose UTF-8 form may be longer or
// shorter than the original's (a byte of no valid sequence stays as it is).
StringObj* map_characters(const StringObj* s, uint32_t (*map)(uint32_t)) {
    std::string out;
    out.reserve(s->len + 8);
    const char* p = s->text;
    const char* end = p + s->len;
    while (p < end) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            out += static_cast<char>(map(static_cast<unsigned char>(*p)));
            p++;
            continue;
        }
        uint32_t cp;
        unsigned n = utf8_decode(p, end, &cp);
        uint32_t m = cp & NOT_A_CHAR ? cp : map(cp);
        if (m == cp) {
            out.append(p, n);
        } else {
            char buf[4];
            out.append(buf, utf8_encode(m, buf));
        }
        p += n;
    }
    return make_string(out.data(), out.size());
}

Cell* map_case(Cell* top, char from, char to) {
    if (top->kind != CELL_STRING) to_string(top);
    StringObj* s = cell_string(top);
    StringObj* r;
    if (char_mode && !all_ascii(s->text, s->len)) {
        r = map_characters(s, from == 'a' ? unicode_upper : unicode_lower);
    } else {
        r = new_string(s->len);
        for (uint32_t i = 0; i < s->len; i++) {
            char c = s->text[i];
            r->text[i] = c >= from && c <= static_cast<char>(from + 25) ? static_cast<char>(c - from + to) : c;
        }
    }
    string_unref(s);
    set_string(top, r);
    return top;
}

// The length of a string: bytes, or characters in character mode.
inline double text_length(const StringObj* s) {
    return static_cast<double>(char_mode ? char_count(s) : s->len);
}

// In character mode, the first place at or after from where needle's bytes
// stand in hay as whole characters of it (a needle that is part of one
// character is not found there), or null.
const char* find_characters(const char* hay, size_t hay_len, const char* from, const StringObj* needle) {
    const char* end = hay + hay_len;
    const char* boundary = hay;  // the start of a character of hay at or before the candidate
    while (from < end) {
        const char* at = find_substring(from, static_cast<size_t>(end - from), needle->text, needle->len);
        if (!at) return nullptr;
        while (boundary < at)
            boundary += utf8_length_at(reinterpret_cast<const unsigned char*>(boundary),
                                       reinterpret_cast<const unsigned char*>(end));
        if (boundary == at) {
            const char* q = at;
            const char* stop = at + needle->len;
            while (q < stop)
                q += utf8_length_at(reinterpret_cast<const unsigned char*>(q),
                                    reinterpret_cast<const unsigned char*>(end));
            if (q == stop) return at;
        }
        from = at + 1;
    }
    return nullptr;
}

}  // namespace

Cell* bi_length(Cell* top) {
    if (arg_count(top) == 0) {
        Cell rec;
        cell_copy(&rec, field_table);
        to_string(&rec);
        set_number(top, text_length(cell_string(&rec)));
        release(&rec);
        return top;
    }
    Cell* s = top - 1;
    double n = text_length(string_arg(s));
    release(s);
    set_number(s, n);
    return s;
}

Cell* bi_length_value(Cell* top) {
    double n = text_length(string_arg(top));
    release(top);
    set_number(top, n);
    return top;
}

Cell* bi_length_array(Cell* top) {
    set_number(top, static_cast<Array*>(top->ref)->live);
    return top;
}

namespace {

// The first place of t in s, the ASCII letters of both ignoring case.
const char* find_folded(const StringObj* s, const StringObj* t) {
    if (t->len > s->len) return nullptr;
    auto folded = [](char c) { return fold_case(static_cast<unsigned char>(c)); };
    for (size_t i = 0; i + t->len <= s->len; i++) {
        size_t k = 0;
        while (k < t->len && folded(s->text[i + k]) == folded(t->text[k])) k++;
        if (k == t->len) return s->text + i;
    }
    return nullptr;
}

}  // namespace

Cell* bi_index(Cell* top) {
    Cell* s = top - 1;
    if (s->kind != CELL_STRING) to_string(s);
    if (top->kind != CELL_STRING) to_string(top);
    const StringObj* hay = cell_string(s);
    const StringObj* needle = cell_string(top);
    double pos = 1;
    if (needle->len && ignore_case && char_mode && !(all_ascii(hay->text, hay->len) && all_ascii(needle->text, needle->len))) {
        // Both mapped to lower case, which keeps the number of characters.
        StringObj* h = map_characters(hay, unicode_lower);
        StringObj* t = map_characters(needle, unicode_lower);
        const char* at = find_characters(h->text, h->len, h->text, t);
        pos = at ? static_cast<double>(utf8_count(h->text, static_cast<size_t>(at - h->text)) + 1) : 0;
        string_unref(h);
        string_unref(t);
    } else if (needle->len && ignore_case) {
        const char* at = find_folded(hay, needle);
        auto bytes = static_cast<size_t>(at - hay->text);
        pos = !at ? 0 : static_cast<double>(text_places(hay->text, bytes) + 1);
    } else if (needle->len && char_mode) {
        const char* at = find_characters(hay->text, hay->len, hay->text, needle);
        pos = at ? static_cast<double>(utf8_count(hay->text, static_cast<size_t>(at - hay->text)) + 1) : 0;
    } else if (needle->len) {
        const char* at = find_substring(hay->text, hay->len, needle->text, needle->len);
        pos = at ? static_cast<double>(at - hay->text + 1) : 0;
    }
    release(top);
    release(s);
    set_number(s, pos);
    return s;
}

// substr(s, start [, n]): positions count from 1 and are truncated toward
// zero; the arithmetic is done in 128 bits so that no position overflows.
Cell* bi_substr(Cell* top) {
    int n = arg_count(top);
    Cell* s = top - n;
    if (s->kind != CELL_STRING) to_string(s);
    StringObj* str = cell_string(s);
    if (str->len == 0) {
        for (Cell* c = s + 1; c < top; c++) release(c);
        return s;
    }
    Cell* start = s + 1;
    if (start->kind != CELL_NUMBER) to_number(start);
    __int128 i = static_cast<__int128>(clamp_to_long(start->num)) - 1;
    // In character mode positions count characters: the bounds become
    // byte offsets found from the start (or from the place the last search
    // in this string reached), with no count of the whole string.
    bool by_chars = char_mode;
    __int128 size = by_chars ? static_cast<__int128>(INT64_MAX) : str->len;
    __int128 len = size;  // two arguments: the rest of the string
    if (n == 3) {
        if (start[1].kind != CELL_NUMBER) to_number(start + 1);
        len = clamp_to_long(start[1].num);
        if (i < 0) len += i;
        if (std::isnan(start[1].num)) len = 0;
    }
    if (std::isnan(start->num)) len = 0;  // a NaN position selects nothing
    if (i < 0) i = 0;
    if (size - i < len) len = size - i;
    if (len > 0 && by_chars) {
        size_t from = char_offset(str, static_cast<size_t>(i));
        size_t to = n == 3 ? char_offset(str, static_cast<size_t>(i + len)) : str->len;
        i = from;
        len = static_cast<__int128>(to - from);
    }
    if (len <= 0) {
        string_unref(str);
        set_string(s, string_ref(empty_string));
    } else if (len != str->len) {
        StringObj* r = make_string(str->text + static_cast<size_t>(i), static_cast<size_t>(len));
        string_unref(str);
        set_string(s, r);
    }
    return s;
}

Cell* bi_toupper(Cell* top) { return map_case(top, 'a', 'A'); }
Cell* bi_tolower(Cell* top) { return map_case(top, 'A', 'a'); }

// match(s, r): sets RSTART and RLENGTH and returns RSTART.
Cell* bi_match(Cell* top) {
    Cell* s = top - 1;
    RegexMachine* re = regex_arg(top);
    const StringObj* str = string_arg(s);
    size_t mlen = 0;
    const char* at = regex_match(re, str->text, str->len, &mlen);
    double start = 0, length = -1;
    if (at) {
        start = static_cast<double>(text_places(str->text, static_cast<size_t>(at - str->text)) + 1);
        length = static_cast<double>(text_places(at, mlen));
    }
    release(RSTART_cell);
    release(RLENGTH_cell);
    set_number(RSTART_cell, start);
    set_number(RLENGTH_cell, length);
    release(s);
    set_number(s, start);
    return s;
}

namespace {

// The arguments of sub and gsub: the expression, the replacement and the
// target's address; the target is read through a copy made a string, and
// changes only when something was replaced.
struct SubCall {
    Cell* r;
    Cell* repl;
    Cell* target;
    RegexMachine* re;
    Cell subject;
};

void begin_sub(SubCall* c, Cell* top) {
    c->r = top - 2;
    c->repl = top - 1;
    c->target = static_cast<Cell*>(top->ref);
    c->re = regex_arg(c->r);
    replacement_arg(c->repl);
    cell_copy(&c->subject, c->target);
    to_string(&c->subject);
}

Cell* end_sub(SubCall* c, double result) {
    release(&c->subject);
    release_replacement(c->repl);
    set_number(c->r, result);
    return c->r;
}

}  // namespace

// sub(r, repl, target): the leftmost-longest match in the target is
// replaced; an unmatched target is left as it was, not even converted.
Cell* bi_sub(Cell* top) {
    SubCall c;
    begin_sub(&c, top);
    const StringObj* s = cell_string(&c.subject);
    size_t mlen = 0;
    const char* at = regex_match(c.re, s->text, s->len, &mlen);
    if (at) {
        size_t before = static_cast<size_t>(at - s->text);
        work.len = 0;
        work.append(s->text, before);
        append_replacement(c.repl, at, mlen);
        work.append(at + mlen, s->len - before - mlen);
        store_result(c.target);
    }
    return end_sub(&c, at ? 1 : 0);
}

// gsub(r, repl, target): every match, left to right.  An empty match is
// replaced at the start, between characters and at the end, but never right
// after a non-empty match; ^ matches only at the start of the whole target.
Cell* bi_gsub(Cell* top) {
    SubCall c;
    begin_sub(&c, top);
    const StringObj* s = cell_string(&c.subject);
    const char* rest = s->text;
    const char* end = s->text + s->len;
    bool empty_ok = true;
    uint64_t count = 0;
    work.len = 0;
    for (;;) {
        size_t mlen = 0;
        const char* at = regex_match(c.re, rest, static_cast<size_t>(end - rest), &mlen, rest != s->text,
                                     regex_char_before(s->text, rest));
        if (!at) {
            work.append(rest, static_cast<size_t>(end - rest));
            break;
        }
        if (mlen == 0 && at == rest && !empty_ok) {
            if (rest == end) break;
            // On by one character: in character mode, all its bytes.
            size_t step = char_mode ? utf8_length_at(reinterpret_cast<const unsigned char*>(rest),
                                                     reinterpret_cast<const unsigned char*>(end))
                                    : 1;
            work.append(rest, step);
            rest += step;
            empty_ok = true;
            continue;
        }
        count++;
        work.append(rest, static_cast<size_t>(at - rest));
        append_replacement(c.repl, at, mlen);
        if (at == end) break;
        rest = at + mlen;
        empty_ok = false;
    }
    if (count) store_result(c.target);
    return end_sub(&c, static_cast<double>(count));
}

}  // namespace pelk
