// The routines that report capture groups: match(s, r, A) and
// gensub(r, s, h [, t]).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "base/array.h"
#include "base/cell.h"
#include "base/mode.h"
#include "base/unicode.h"
#include "fields/field.h"
#include "interp/builtins.h"
#include "interp/code.h"
#include "regex/regex.h"

namespace pelk {

namespace {

RegexMachine* expression_arg(Cell* c) {
    if (c->kind != CELL_REGEX) to_regex(c);
    return static_cast<RegexMachine*>(c->ref);
}

// A growing text: gensub's result, and the keys of match's array.
struct Text {
    char* text = nullptr;
    size_t len = 0;
    size_t cap = 0;

    void append(const char* s, size_t n) {
        if (!n) return;
        if (len + n > cap) {
            size_t c = cap ? cap : 256;
            while (c < len + n) c *= 2;
            char* t = static_cast<char*>(checked_alloc(c));
            if (len) std::memcpy(t, text, len);
            std::free(text);
            text = t;
            cap = c;
        }
        std::memcpy(text + len, s, n);
        len += n;
    }
};

Text result, key;

Cell* element(Array* a, const char* k, size_t len) {
    Cell* v = find_by_text(a, k, static_cast<uint32_t>(len), CREATE_YES);
    release(v);
    return v;
}

// A[g], A[g SUBSEP "start"], A[g SUBSEP "length"] for a group that took
// part; its place counts characters in character mode.
void store_group(Array* a, size_t g, const char* text, size_t start, size_t len) {
    char num[24];
    size_t n = 0;
    do num[sizeof num - 1 - n++] = static_cast<char>('0' + g % 10);
    while ((g /= 10) != 0);
    std::memmove(num, num + sizeof num - n, n);
    Cell* v = element(a, num, n);
    v->kind = CELL_MAYBE_NUM;  // the text of data, as a split piece is
    v->ref = make_string(text + start, len);
    const StringObj* sep = string_arg(SUBSEP_cell);
    static const char* const names[] = {"start", "length"};
    for (int i = 0; i < 2; i++) {
        key.len = 0;
        key.append(num, n);
        key.append(sep->text, sep->len);
        key.append(names[i], std::strlen(names[i]));
        size_t place = i == 0 ? text_places(text, start) + 1 : text_places(text + start, len);
        set_number(element(a, key.text, key.len), static_cast<double>(place));
    }
}

// A piece of gensub's replacement: text, or the group it stands for.
struct Piece {
    const char* text;
    size_t len;
    int group;  // -1: text
};

// Splits the replacement: \0 and & the match, \1 ... \9 a group, \& a
// literal &, \\ one backslash; any other backslash stays as written.
// Returns the highest group named (0 when none).
int split_pieces(const StringObj* s, Piece** pieces, size_t* count, size_t* room) {
    int highest = 0;
    size_t n = 0;
    auto add = [&](const char* t, size_t len, int g) {
        if (n == *room) {
            size_t r = *room ? *room * 2 : 16;
            auto* p = static_cast<Piece*>(checked_alloc(r * sizeof(Piece)));
            if (n) std::memcpy(p, *pieces, n * sizeof(Piece));
            std::free(*pieces);
            *pieces = p;
            *room = r;
        }
        (*pieces)[n++] = {t, len, g};
        if (g > highest) highest = g;
    };
    const char* p = s->text;
    const char* end = p + s->len;
    const char* lit = p;
    while (p < end) {
        if (*p == '&') {
            add(lit, static_cast<size_t>(p - lit), -1);
            add(nullptr, 0, 0);
            lit = ++p;
        } else if (*p == '\\' && p + 1 < end && (p[1] == '&' || p[1] == '\\' || (p[1] >= '0' && p[1] <= '9'))) {
            add(lit, static_cast<size_t>(p - lit), -1);
            if (p[1] >= '0' && p[1] <= '9')
                add(nullptr, 0, p[1] - '0');
            else
                add(p + 1, 1, -1);
            p += 2;
            lit = p;
        } else {
            p++;
        }
    }
    add(lit, static_cast<size_t>(end - lit), -1);
    *count = n;
    return highest;
}

}  // namespace

// match(s, r, A): as match(s, r), and A emptied, then A[0] the match and
// A[g] each group that took part, with their places.
Cell* bi_match_groups(Cell* top) {
    auto* a = static_cast<Array*>(top->ref);
    Cell* s = top - 2;
    RegexMachine* re = expression_arg(top - 1);
    const StringObj* str = string_arg(s);
    size_t mlen = 0;
    const char* at = regex_match(re, str->text, str->len, &mlen);
    array_clear(a);
    double start = 0, length = -1;
    if (at) {
        size_t off = static_cast<size_t>(at - str->text);
        start = static_cast<double>(text_places(str->text, off) + 1);
        length = static_cast<double>(text_places(at, mlen));
        const GroupSpan* g = regex_groups(re, str->text, str->len, off, mlen, false);
        size_t n = regex_group_count(re);
        for (size_t i = 0; i <= n; i++)
            if (g[i].start != NO_GROUP) store_group(a, i, str->text, g[i].start, g[i].len);
    }
    release(RSTART_cell);
    release(RLENGTH_cell);
    set_number(RSTART_cell, start);
    set_number(RLENGTH_cell, length);
    release(top - 1);
    release(s);
    set_number(s, start);
    return s;
}

// gensub(r, s, h [, t]): t (or $0) with the first match, every match (h "g"
// or "G") or the h-th match of r replaced by s; t is not changed.  Matches
// are found as gsub finds them.
Cell* bi_gensub(Cell* top) {
    int nargs = count_of(top);
    Cell* first = top - nargs;
    RegexMachine* re = expression_arg(first);
    const StringObj* repl = string_arg(first + 1);
    Cell* how = first + 2;
    bool global = false;
    double nth = 1;
    if (how->kind == CELL_MAYBE_NUM) test_strnum(how);
    if ((how->kind == CELL_STRING) && cell_string(how)->len && (cell_string(how)->text[0] == 'g' || cell_string(how)->text[0] == 'G')) {
        global = true;
    } else {
        if (how->kind != CELL_NUMBER) to_number(how);
        nth = std::trunc(how->num);
        if (!(nth >= 1)) nth = 1;
    }
    Cell subject;
    cell_copy(&subject, nargs == 4 ? first + 3 : field_cell_at(0));
    to_string(&subject);
    const StringObj* s = cell_string(&subject);

    static Piece* pieces;
    static size_t room;
    size_t count;
    int highest = split_pieces(repl, &pieces, &count, &room);
    size_t groups = highest > 0 ? regex_group_count(re) : 0;

    const char* rest = s->text;
    const char* end = s->text + s->len;
    bool empty_ok = true;
    double seen = 0;
    result.len = 0;
    for (;;) {
        size_t mlen = 0;
        const char* at = regex_match(re, rest, static_cast<size_t>(end - rest), &mlen, rest != s->text);
        if (!at) break;
        if (mlen == 0 && at == rest && !empty_ok) {
            if (rest == end) break;
            result.append(rest, 1);
            rest++;
            empty_ok = true;
            continue;
        }
        seen++;
        result.append(rest, static_cast<size_t>(at - rest));
        if (global || seen == nth) {
            const GroupSpan* g = nullptr;
            if (highest > 0)
                g = regex_groups(re, rest, static_cast<size_t>(end - rest), static_cast<size_t>(at - rest), mlen,
                                 rest != s->text);
            for (size_t i = 0; i < count; i++) {
                const Piece& p = pieces[i];
                if (p.group < 0)
                    result.append(p.text, p.len);
                else if (p.group == 0)
                    result.append(at, mlen);
                else if (static_cast<size_t>(p.group) <= groups && g[p.group].start != NO_GROUP)
                    result.append(rest + g[p.group].start, g[p.group].len);
            }
        } else {
            result.append(at, mlen);
        }
        if (at == end || (!global && seen == nth)) {
            rest = at + mlen;
            break;
        }
        rest = at + mlen;
        empty_ok = false;
    }
    result.append(rest, static_cast<size_t>(end - rest));
    StringObj* out = make_string(result.text ? result.text : "", result.len);
    release(&subject);
    for (int i = nargs - 1; i >= 0; i--) release(first + i);
    set_string(first, out);
    return first;
}

}  // namespace pelk
