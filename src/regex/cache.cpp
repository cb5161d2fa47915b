// The caches of compiled regular expressions and of sub/gsub replacements.
//
// Every regular expression of a run, literal or computed, is compiled once:
// the cache is keyed by the source text and hands out the same machine for
// the same text for the rest of the run.  Replacement texts are split once
// around their & markers, and the split form is cached the same way.  Both
// caches are lists in most-recently-used order; entries are never removed.
#include <cstring>

#include "base/alloc.h"
#include "base/cell.h"
#include "base/check.h"
#include "base/diag.h"
#include "base/profile.h"
#include "regex/machine.h"
#include "regex/regex.h"

namespace pelk {

namespace {

struct RegexCacheEntry {
    StringObj* source;  // one counted reference
    RegexMachine* machine;
    RegexCacheEntry* next;
};
RegexCacheEntry* regex_cache;

struct ReplacementCacheEntry {
    ReplacementCacheEntry* next;
    StringObj* source;  // one counted reference
    Cell cell;          // the split form, owned by the entry and never changed
};
ReplacementCacheEntry* replacement_cache;

bool same_text(const StringObj* a, const StringObj* b) {
    return a == b || (a->len == b->len && std::memcmp(a->text, b->text, a->len) == 0);
}

// The machine handed out after a compile-time error: one class state with
// no members, so it matches nothing.  The program does not run anyway.
ClassVector no_members;
RegexState never_states[2] = {{S_CLASS, 0, {.cls = &no_members}}, {S_ACCEPT, 0, {.text = nullptr}}};
RegexMachine never_machine = {never_states, 2, 0, nullptr};

StringObj** piece_vector(const Cell* c) {
    PELK_ASSERT(c->kind == CELL_REPLV);
    return static_cast<StringObj**>(c->ref);
}

// A split form: pieces[0 .. n) with null standing for the matched text.
Cell make_split_form(StringObj** pieces, uint32_t n) {
    Cell c{};
    if (n == 1 && pieces[0]) {
        c.kind = CELL_REPL;
        c.ref = pieces[0];
        return c;
    }
    auto** v = static_cast<StringObj**>(block_alloc(n));
    std::memcpy(v, pieces, n * sizeof *v);
    c.kind = CELL_REPLV;
    c.piece_count = n;
    c.ref = v;
    return c;
}

}  // namespace

RegexMachine* compile_cached_regex(const StringObj* source) {
    RegexCacheEntry* prev = nullptr;
    for (RegexCacheEntry* e = regex_cache; e; prev = e, e = e->next) {
        if (!same_text(e->source, source)) continue;
        if (prev) {
            prev->next = e->next;
            e->next = regex_cache;
            regex_cache = e;
        }
        return e->machine;
    }
    RegexMachine* re = regex_compile(source->text, source->len);
    if (!re) {
        const char* message = re_error_message(re_error_code);
        if (!in_execution) {
            diag_compile("regular expression compile failed (%s)\n%s", message, source->text);
            return &never_machine;
        }
        diag_runtime("regular expression compile failed (%s)\n%s", message, source->text);
    }
    auto* e = zalloc_obj<RegexCacheEntry>();
    e->source = string_ref(const_cast<StringObj*>(source));
    e->machine = re;
    e->next = regex_cache;
    regex_cache = e;
    return re;
}

const char* regex_source_of(const RegexMachine* re) {
    for (const RegexCacheEntry* e = regex_cache; e; e = e->next)
        if (e->machine == re) return e->source->text;
    return nullptr;
}

// Splits a replacement text around its & markers: \& stands for a plain &,
// every other backslash stays as it is.
Cell split_replacement(const char* text, size_t len) {
    StringObj* pieces[profile::replacement_pieces + 1];
    uint32_t n = 0;
    // The literal run being gathered is never longer than the text.
    auto* buffer = static_cast<char*>(bytes_alloc(len + 1));
    size_t used = 0;
    auto add_piece = [&](StringObj* piece) {
        if (n == uint32_t(profile::replacement_pieces)) diag_limit("replacement pieces", profile::replacement_pieces);
        pieces[n++] = piece;
    };
    for (size_t i = 0; i < len; ++i) {
        if (text[i] == '\\' && i + 1 < len && text[i + 1] == '&') {
            buffer[used++] = '&';
            ++i;
        } else if (text[i] == '&') {
            if (used) add_piece(make_string(buffer, used));
            used = 0;
            add_piece(nullptr);
        } else {
            buffer[used++] = text[i];
        }
    }
    if (used || n == 0) add_piece(make_string(buffer, used));
    bytes_free(buffer, len + 1);
    return make_split_form(pieces, n);
}

const Cell* compile_cached_replacement(const StringObj* source) {
    ReplacementCacheEntry* prev = nullptr;
    for (ReplacementCacheEntry* e = replacement_cache; e; prev = e, e = e->next) {
        if (!same_text(e->source, source)) continue;
        if (prev) {
            prev->next = e->next;
            e->next = replacement_cache;
            replacement_cache = e;
        }
        return &e->cell;
    }
    auto* e = zalloc_obj<ReplacementCacheEntry>();
    e->source = string_ref(const_cast<StringObj*>(source));
    e->cell = split_replacement(source->text, source->len);
    e->next = replacement_cache;
    replacement_cache = e;
    return &e->cell;
}

void release_replacement(Cell* c) {
    if (c->kind == CELL_REPL) {
        string_unref(cell_string(c));
        return;
    }
    if (c->kind != CELL_REPLV) return;
    StringObj** v = piece_vector(c);
    for (uint32_t i = 0; i < c->piece_count; ++i)
        if (v[i]) string_unref(v[i]);
    block_free(v, c->piece_count);
}

StringObj* expand_replacement(const Cell* repl, const char* match, size_t match_len) {
    if (repl->kind == CELL_REPL) return string_ref(cell_string(repl));
    StringObj** v = piece_vector(repl);
    size_t total = 0;
    for (uint32_t i = 0; i < repl->piece_count; ++i) total += v[i] ? v[i]->len : match_len;
    StringObj* out = new_string(total);
    char* p = out->text;
    for (uint32_t i = 0; i < repl->piece_count; ++i) {
        if (v[i]) {
            std::memcpy(p, v[i]->text, v[i]->len);
            p += v[i]->len;
        } else if (match_len) {
            std::memcpy(p, match, match_len);
            p += match_len;
        }
    }
    return out;
}

const char* replacement_source_of(const Cell* c) {
    for (const ReplacementCacheEntry* e = replacement_cache; e; e = e->next) {
        if (e->cell.kind != c->kind) continue;
        if (c->kind == CELL_REPL && e->cell.ref == c->ref) return e->source->text;
        if (c->kind == CELL_REPLV && e->cell.piece_count >= c->piece_count &&
            std::memcmp(e->cell.ref, c->ref, c->piece_count * sizeof(StringObj*)) == 0)
            return e->source->text;
    }
    return nullptr;
}

// ---- conversions -----------------------------------------------------------------

void to_regex(Cell* c) {
    StringObj* s = string_arg(c);
    RegexMachine* re = compile_cached_regex(s);
    string_unref(s);
    c->kind = CELL_REGEX;
    c->ref = re;
}

void to_separator(Cell* c) {
    StringObj* s = string_arg(c);
    if (s->len == 1 && s->text[0] == ' ') {
        string_unref(s);
        c->kind = CELL_SPACE_SPLIT;
        return;
    }
    if (s->len == 1 && s->text[0] && std::strchr("^$.*+?|[]()", s->text[0])) {
        char buf[2] = {'\\', s->text[0]};
        c->ref = make_string(buf, 2);
        c->kind = CELL_STRING;
        string_unref(s);
        to_regex(c);
        return;
    }
    if (s->len == 0) {
        string_unref(s);
        c->kind = CELL_NULL_SPLIT;
        return;
    }
    to_regex(c);
}

void to_replacement(Cell* c) {
    StringObj* s = string_arg(c);
    const Cell* r = compile_cached_replacement(s);
    cell_copy(c, r);
    string_unref(s);
}

}  // namespace pelk
