// The caches of compiled regular expressions and of sub/gsub replacements.
//
// A regular expression is compiled once per text: the cache, a hash table
// keyed by the source text, hands out the same machine for the same text.
// Replacement texts are split once around their & markers, and the split
// form is cached the same way.
//
// Entries made while the program is compiled (literals, -F, start-up
// separators) stay for the run.  Entries made while it runs (dynamic
// expressions, replacements computed from data) are bounded: past
// DYNAMIC_ENTRIES of them, or DYNAMIC_BYTES of their sources, the least
// recently used one is dropped, so that a million distinct expressions run
// in linear time and flat memory.  A machine that FS or RS holds is never
// dropped (regex_hold); every other user of a machine, a pattern, match(),
// split() or gsub(), is done with it before the next expression is compiled.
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

// Bounds on the entries made at run time, per cache.  A working set of this
// many dynamic expressions stays compiled (bench/cache_bench.cpp measures the
// cost of cycling through more of them than this).  The bytes of an
// expression are those of its text and of its machine, automata included,
// so that expressions whose automata grow large are dropped sooner; the few
// used most recently stay whatever their size, so that a program that uses
// some large expressions in turn does not compile them again and again.
constexpr uint32_t DYNAMIC_ENTRIES = 1024;
constexpr size_t DYNAMIC_BYTES = size_t(16) << 20;
constexpr uint32_t DYNAMIC_KEPT = 8;

uint64_t hash_text(const char* t, size_t n) {
    uint64_t h = 1469598103934665603ULL ^ n;
    for (size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(t[i]);
        h *= 1099511628211ULL;
    }
    return h;
}

// One cache: a hash table of entries, and a list of the dynamic ones in
// most-recently-used order.
template <class Value>
struct TextCache {
    struct Entry {
        StringObj* source;  // one counted reference
        uint64_t hash;
        Value value;
        Entry* chain;        // next in the bucket
        Entry* newer;        // the dynamic list; both null for a kept entry
        Entry* older;
        uint32_t holds;      // users that keep the entry (never dropped while > 0)
        bool dynamic;
        size_t counted;      // what the entry adds to dynamic_bytes
    };
    Entry** buckets = nullptr;
    size_t n_buckets = 0;
    size_t n_entries = 0;
    Entry* newest = nullptr;
    Entry* oldest = nullptr;
    uint32_t n_dynamic = 0;
    size_t dynamic_bytes = 0;
    // The texts looked up last, the latest first, held by reference: a
    // dynamic expression used record after record, or a few used in turn, is
    // found again by its string without hashing the text (which may be large).
    static constexpr int RECENT = 4;
    StringObj* recent_source[RECENT] = {};
    Entry* recent[RECENT] = {};

    Entry* last() const { return recent[0]; }

    Entry* find(const StringObj* source, uint64_t h) {
        if (!n_buckets) return nullptr;
        for (Entry* e = buckets[h & (n_buckets - 1)]; e; e = e->chain)
            if (e->hash == h && (e->source == source || (e->source->len == source->len &&
                                                         std::memcmp(e->source->text, source->text, source->len) == 0)))
                return e;
        return nullptr;
    }

    void unlink_dynamic(Entry* e) {
        (e->newer ? e->newer->older : newest) = e->older;
        (e->older ? e->older->newer : oldest) = e->newer;
        e->newer = e->older = nullptr;
    }
    void push_newest(Entry* e) {
        e->older = newest;
        e->newer = nullptr;
        (newest ? newest->newer : oldest) = e;
        newest = e;
    }
    void touch(Entry* e) {
        if (e->dynamic && newest != e) {
            unlink_dynamic(e);
            push_newest(e);
        }
    }

    void grow() {
        size_t n = n_buckets ? 2 * n_buckets : 64;
        auto** b = static_cast<Entry**>(bytes_alloc(n * sizeof(Entry*)));
        std::memset(b, 0, n * sizeof(Entry*));
        for (size_t i = 0; i < n_buckets; ++i)
            for (Entry* e = buckets[i]; e;) {
                Entry* next = e->chain;
                e->chain = b[e->hash & (n - 1)];
                b[e->hash & (n - 1)] = e;
                e = next;
            }
        if (buckets) bytes_free(buckets, n_buckets * sizeof(Entry*));
        buckets = b;
        n_buckets = n;
    }

    Entry* insert(const StringObj* source, uint64_t h, Value value, bool is_dynamic) {
        if (n_entries + 1 > n_buckets) grow();
        auto* e = zalloc_obj<Entry>();
        e->source = string_ref(const_cast<StringObj*>(source));
        e->hash = h;
        e->value = value;
        e->dynamic = is_dynamic;
        e->chain = buckets[h & (n_buckets - 1)];
        buckets[h & (n_buckets - 1)] = e;
        ++n_entries;
        if (is_dynamic) {
            push_newest(e);
            ++n_dynamic;
            e->counted = source->len;
            dynamic_bytes += e->counted;
        }
        return e;
    }

    // The entry now holds `bytes` in all.
    void recount(Entry* e, size_t bytes) {
        if (!e->dynamic) return;
        dynamic_bytes = dynamic_bytes - e->counted + bytes;
        e->counted = bytes;
    }

    // Drops the least recently used dynamic entries past the bounds, never
    // `keep` (the one just made) nor a held one; drop(value) releases a value.
    template <class Drop>
    void trim(Entry* keep, Drop&& drop) {
        size_t byte_limit = regex_cache_byte_limit ? regex_cache_byte_limit : DYNAMIC_BYTES;
        Entry* e = oldest;
        while (e && (n_dynamic > DYNAMIC_ENTRIES || (dynamic_bytes > byte_limit && n_dynamic > DYNAMIC_KEPT))) {
            Entry* next = e->newer;
            if (e != keep && !e->holds) remove(e, drop);
            e = next;
        }
    }

    // Drops every dynamic entry that is not held.
    template <class Drop>
    void drop_unheld(Drop&& drop) {
        for (Entry* e = oldest; e;) {
            Entry* next = e->newer;
            if (!e->holds) remove(e, drop);
            e = next;
        }
    }

    template <class Drop>
    void remove(Entry* e, Drop&& drop) {
        unlink_dynamic(e);
        Entry** link = &buckets[e->hash & (n_buckets - 1)];
        while (*link != e) link = &(*link)->chain;
        *link = e->chain;
        --n_entries;
        --n_dynamic;
        dynamic_bytes -= e->counted;
        forget(e);
        drop(e->value);
        string_unref(e->source);
        free_obj(e);
    }

    // The entry of one of the recent texts, moved to the front; or null.
    Entry* find_recent(const StringObj* source) {
        for (int i = 0; i < RECENT; ++i) {
            if (recent_source[i] != source) continue;
            StringObj* t = recent_source[i];
            Entry* e = recent[i];
            for (; i > 0; --i) {
                recent_source[i] = recent_source[i - 1];
                recent[i] = recent[i - 1];
            }
            recent_source[0] = t;
            recent[0] = e;
            return e;
        }
        return nullptr;
    }
    void remember(const StringObj* source, Entry* e) {
        if (recent_source[RECENT - 1]) string_unref(recent_source[RECENT - 1]);
        for (int i = RECENT - 1; i > 0; --i) {
            recent_source[i] = recent_source[i - 1];
            recent[i] = recent[i - 1];
        }
        recent_source[0] = string_ref(const_cast<StringObj*>(source));
        recent[0] = e;
    }
    // A dropped entry leaves the recent ones.
    void forget(const Entry* e) {
        int k = 0;
        for (int i = 0; i < RECENT; ++i) {
            if (recent[i] == e) {
                string_unref(recent_source[i]);
                continue;
            }
            recent_source[k] = recent_source[i];
            recent[k++] = recent[i];
        }
        for (; k < RECENT; ++k) {
            recent_source[k] = nullptr;
            recent[k] = nullptr;
        }
    }

    template <class Visit>
    void each(Visit&& visit) const {
        for (size_t i = 0; i < n_buckets; ++i)
            for (Entry* e = buckets[i]; e; e = e->chain) visit(e);
    }
};

TextCache<RegexMachine*> regex_cache;
TextCache<Cell> replacement_cache;

// The machine handed out after a compile-time error: one class state with
// no members, so it matches nothing.  The program does not run anyway.
ClassVector no_members;
RegexState never_states[2] = {{S_CLASS, 0, {.cls = &no_members}}, {S_ACCEPT, 0, {.text = nullptr}}};
RegexMachine never_machine = {never_states, 2, 0, nullptr, nullptr, false, RegexPlan{}, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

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

namespace {

// The machine the cache holds for the text, or null; *h receives the text's
// hash when it had to be computed.
RegexMachine* find_cached(const StringObj* source, uint64_t* h) {
    auto& cache = regex_cache;
    auto* last = cache.last();
    if (last && cache.recent_source[0] == source) return last->value;
    // The machine used last is done with: its automata may have grown while
    // it matched, and what it holds now counts against the bound.
    if (last) cache.recount(last, last->source->len + machine_bytes(last->value));
    if (auto* e = cache.find_recent(source)) {
        cache.touch(e);
        cache.trim(e, [](RegexMachine* dropped) { machine_release(dropped); });
        return e->value;
    }
    *h = hash_text(source->text, source->len);
    if (auto* e = cache.find(source, *h)) {
        cache.touch(e);
        cache.remember(source, e);
        cache.trim(e, [](RegexMachine* dropped) { machine_release(dropped); });
        return e->value;
    }
    return nullptr;
}

}  // namespace

RegexMachine* compile_cached_regex(const StringObj* source) {
    auto& cache = regex_cache;
    uint64_t h = 0;
    if (RegexMachine* found = find_cached(source, &h)) return found;
    RegexMachine* re = regex_compile(source->text, source->len);
    if (!re) {
        // Shown cut as a long token is: one built at run time can be megabytes.
        const char* message = re_error_message(re_error_code);
        if (!in_execution) {
            diag_compile("regular expression compile failed (%s)\n%s", message, shown_token(source->text));
            return &never_machine;
        }
        diag_runtime("regular expression compile failed (%s)\n%s", message, shown_token(source->text));
    }
    auto* e = cache.insert(source, h, re, in_execution != 0);
    re->source = e->source;
    cache.recount(e, source->len + machine_bytes(re));
    cache.trim(e, [](RegexMachine* dropped) { machine_release(dropped); });
    cache.remember(source, e);
    return re;
}

RegexMachine* folded_machine(const RegexMachine* re) {
    if (re->folded) return re->folded;
    auto* m = const_cast<RegexMachine*>(re);
    if (!re->source) return m->folded = m;  // not the cache's: as it is
    re_fold_case = true;
    RegexMachine* f = regex_compile(re->source->text, re->source->len);
    re_fold_case = false;
    // The text compiled once already, so only the state limit can refuse it:
    // a letter of a literal run is a class of its own when case is ignored.
    // Matching with case would answer wrongly; the run ends as it would for
    // any expression too large to compile.
    if (!f)
        diag_runtime("regular expression compile failed (%s)\n%s", re_error_message(re_error_code),
                     shown_token(re->source->text));
    f->source = re->source;
    f->folded = f;
    f->unfolded = re;
    return m->folded = f;
}

const RegexMachine* cached_regex(const StringObj* source) {
    uint64_t h;
    return find_cached(source, &h);
}

void regex_hold(const RegexMachine* re, bool hold) {
    regex_cache.each([&](auto* e) {
        if (e->value == re) e->holds += hold ? 1 : -1;
    });
}

size_t regex_cache_entries() { return regex_cache.n_entries; }

void regex_cache_drop_unheld() {
    regex_cache.drop_unheld([](RegexMachine* dropped) { machine_release(dropped); });
}
size_t regex_cache_byte_limit;

size_t regex_cache_machine_bytes() {
    size_t bytes = 0;
    regex_cache.each([&](auto* e) {
        if (e->dynamic) bytes += e->source->len + machine_bytes(e->value);
    });
    return bytes;
}
size_t replacement_cache_entries() { return replacement_cache.n_entries; }

const StringObj* regex_source_string(const RegexMachine* re) {
    const StringObj* found = nullptr;
    regex_cache.each([&](auto* e) {
        if (e->value == re) found = e->source;
    });
    return found;
}

const char* regex_source_of(const RegexMachine* re) {
    const char* found = nullptr;
    regex_cache.each([&](auto* e) {
        if (e->value == re) found = e->source->text;
    });
    return found;
}

// Splits a replacement text around its & markers: \& stands for a plain &,
// \\ for one backslash, every other backslash stays as it is.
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
        if (text[i] == '\\' && i + 1 < len && (text[i + 1] == '&' || text[i + 1] == '\\')) {
            buffer[used++] = text[i + 1];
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
    auto& cache = replacement_cache;
    if (auto* e = cache.find_recent(source)) {
        cache.touch(e);
        return &e->value;
    }
    uint64_t h = hash_text(source->text, source->len);
    if (auto* e = cache.find(source, h)) {
        cache.touch(e);
        cache.remember(source, e);
        return &e->value;
    }
    auto* e = cache.insert(source, h, split_replacement(source->text, source->len), in_execution != 0);
    cache.trim(e, [](Cell& dropped) { release_replacement(&dropped); });
    cache.remember(source, e);
    return &e->value;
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
    const char* found = nullptr;
    replacement_cache.each([&](auto* e) {
        const Cell& cell = e->value;
        if (found || cell.kind != c->kind) return;
        if (c->kind == CELL_REPL && cell.ref == c->ref) found = e->source->text;
        if (c->kind == CELL_REPLV && cell.piece_count >= c->piece_count &&
            std::memcmp(cell.ref, c->ref, c->piece_count * sizeof(StringObj*)) == 0)
            found = e->source->text;
    });
    return found;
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
