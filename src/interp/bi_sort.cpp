// Sorting: asort, asorti and the ordered for (k in A) that
// PROCINFO["sorted_in"] asks for.
//
// The elements are taken once into a vector with what the ordering
// compares (the key's or the value's number, the value's text), so that a
// comparison converts nothing, and the vector is merge sorted: n log n
// comparisons, and a permutation even when a user's comparison function
// is not consistent.  Ties are broken by the index compared as a string,
// so every built-in ordering is total; a _desc ordering reverses the whole
// order.
#include <cstring>

#include "base/alloc.h"
#include "base/array.h"
#include "base/cell.h"
#include "base/diag.h"
#include "base/procinfo.h"
#include "base/symtab.h"
#include "interp/builtins.h"
#include "interp/code.h"

namespace pelk {

namespace {

enum class By : uint8_t { unsorted, ind_str, ind_num, val_str, val_num, val_type, function };

struct Ordering {
    By by;
    bool descending;
    FunctionBlock* function;
};

struct OrderName {
    char name[16];
    By by;
    bool descending;
};
constexpr OrderName order_names[] = {
    {"@unsorted", By::unsorted, false},     {"@ind_str_asc", By::ind_str, false},
    {"@ind_str_desc", By::ind_str, true},   {"@ind_num_asc", By::ind_num, false},
    {"@ind_num_desc", By::ind_num, true},   {"@val_str_asc", By::val_str, false},
    {"@val_str_desc", By::val_str, true},   {"@val_num_asc", By::val_num, false},
    {"@val_num_desc", By::val_num, true},   {"@val_type_asc", By::val_type, false},
    {"@val_type_desc", By::val_type, true},
};

// The user function of that name, or null.
FunctionBlock* function_named(const char* name) {
    for (auto* n = symtab_detail::buckets[symtab_detail::bucket_of(name)]; n; n = n->next)
        if (n->sym.kind == SYM_FUNCTION && std::strcmp(n->sym.name, name) == 0 && n->sym.payload.function->code)
            return n->sym.payload.function;
    return nullptr;
}

// The ordering a text names; who is "asort", "asorti" or the PROCINFO
// entry, for the message when it names none.
Ordering ordering_of(const StringObj* how, const char* who) {
    if (how->len == 0) return {By::unsorted, false, nullptr};
    for (const OrderName& o : order_names)
        if (std::strlen(o.name) == how->len && std::memcmp(o.name, how->text, how->len) == 0)
            return {o.by, o.descending, nullptr};
    if (FunctionBlock* f = how->text[0] != '@' && std::strlen(how->text) == how->len ? function_named(how->text)
                                                                                    : nullptr) {
        for (uint32_t i = 0; i < f->param_count && i < 4; i++)
            if (f->param_types && f->param_types[i] == SYM_LOCAL_ARRAY)
                diag_runtime("%s: the comparison function %s takes an array as argument %u", who, f->name, i + 1);
        return {By::function, false, f};
    }
    diag_runtime("%s: \"%s\" is no ordering and no function", who, shown_text(how->text, how->len));
}

// An element as the sort sees it.
struct Item {
    StringObj* key;
    Cell* value;     // the element's value cell (asort: a copy of it)
    double num;      // the key's or value's number, as the ordering wants
    StringObj* str;  // the value's text (val_str, val_num, val_type), counted
    bool is_string;  // val_type: the value is a string (not a number)
};

int compare_text(const StringObj* a, const StringObj* b) {
    uint32_t n = a->len < b->len ? a->len : b->len;
    int r = std::memcmp(a->text, b->text, n);
    if (r) return r < 0 ? -1 : 1;
    return a->len < b->len ? -1 : a->len > b->len ? 1 : 0;
}

double number_of_text(const StringObj* s) {
    bool range_error;
    return scan_decimal(s->text, s->len, nullptr, &range_error);
}

// Whether a value counts as a number (numbers, numeric strings from input,
// unset values) and its number.
bool value_is_number(Cell* v, double* num) {
    if (v->kind == CELL_MAYBE_NUM) test_strnum(v);
    switch (v->kind) {
    case CELL_UNSET:
        *num = 0;
        return true;
    case CELL_NUMBER:
    case CELL_STRNUM:
        *num = v->num;
        return true;
    default:
        *num = number_of_text(cell_string(v));
        return false;
    }
}

StringObj* text_of(const Cell* v) {
    Cell c;
    cell_copy(&c, v);
    StringObj* s = string_ref(string_arg(&c));
    release(&c);
    return s;
}

struct Sorter {
    Ordering how;
    Item* items;

    // The order of two items before the tie break.
    int primary(const Item& a, const Item& b) const {
        switch (how.by) {
        case By::ind_num:
        case By::val_num:
            if (int r = compare_doubles(a.num, b.num)) return r;
            return how.by == By::val_num ? compare_text(a.str, b.str) : 0;
        case By::val_str:
            return compare_text(a.str, b.str);
        case By::val_type:
            if (a.is_string != b.is_string) return a.is_string ? 1 : -1;
            return a.is_string ? compare_text(a.str, b.str) : compare_doubles(a.num, b.num);
        case By::function: {
            Cell args[4];
            set_string(&args[0], a.key);
            args[1] = *a.value;
            set_string(&args[2], b.key);
            args[3] = *b.value;
            uint32_t n = how.function->param_count < 4 ? how.function->param_count : 4;
            Cell r;
            call_user_function(how.function, args, static_cast<int>(n), &r);
            if (r.kind != CELL_NUMBER) to_number(&r);
            release(&r);
            return r.num < 0 ? -1 : r.num > 0 ? 1 : 0;
        }
        default:
            return 0;
        }
    }

    bool before(uint32_t i, uint32_t j) const {
        const Item& a = items[i];
        const Item& b = items[j];
        int r = primary(a, b);
        if (!r) r = compare_text(a.key, b.key);
        return how.descending ? r > 0 : r < 0;
    }

    // Sorts v[0, n) by merging, with t as room of the same size.
    void merge_sort(uint32_t* v, uint32_t* t, uint32_t n) const {
        if (n < 12) {
            for (uint32_t i = 1; i < n; i++) {
                uint32_t x = v[i], j = i;
                for (; j > 0 && before(x, v[j - 1]); j--) v[j] = v[j - 1];
                v[j] = x;
            }
            return;
        }
        uint32_t h = n / 2;
        merge_sort(v, t, h);
        merge_sort(v + h, t + h, n - h);
        if (!before(v[h], v[h - 1])) return;  // already in order
        std::memcpy(t, v, n * sizeof(uint32_t));
        uint32_t i = 0, j = h, k = 0;
        while (i < h && j < n) v[k++] = before(t[j], t[i]) ? t[j++] : t[i++];
        while (i < h) v[k++] = t[i++];
        while (j < n) v[k++] = t[j++];
    }
};

// The elements of a in the order, as a vector of n items (null when a is
// empty); order[] receives their positions in that order.  With
// copy_values, each item's value is a copy of the element's.
struct Sorted {
    Item* items;
    uint32_t* order;
    uint32_t n;
};

Sorted sort_elements(Array* a, Ordering how, bool copy_values) {
    // A comparison function may change the array: it compares copies.
    copy_values |= how.by == By::function;
    Sorted s{nullptr, nullptr, a->live};
    if (s.n == 0) return s;
    s.items = static_cast<Item*>(block_alloc(blocks_for(s.n * sizeof(Item))));
    s.order = static_cast<uint32_t*>(block_alloc(blocks_for(s.n * sizeof(uint32_t))));
    Cell key{};
    ArrayLoopState walk{};
    walk.variable = &key;
    walk.table = a;
    walk.bucket = -1;
    uint32_t n = 0;
    while (n < s.n && array_next(&walk)) {
        Item& it = s.items[n];
        it.key = cell_string(&key);
        key.kind = CELL_UNSET;  // the item holds the reference now
        if (copy_values) {
            it.value = zalloc_obj<Cell>();
            cell_copy(it.value, walk.value);
        } else {
            it.value = walk.value;
        }
        it.str = nullptr;
        it.num = 0;
        it.is_string = false;
        switch (how.by) {
        case By::ind_num:
            it.num = number_of_text(it.key);
            break;
        case By::val_str:
            it.str = text_of(it.value);
            break;
        case By::val_num:
            value_is_number(it.value, &it.num);
            it.str = text_of(it.value);
            break;
        case By::val_type:
            it.is_string = !value_is_number(it.value, &it.num);
            if (it.is_string) it.str = text_of(it.value);
            break;
        default:
            break;
        }
        s.order[n] = n;
        n++;
    }
    s.n = n;
    if (how.by != By::unsorted) {
        auto* room = static_cast<uint32_t*>(block_alloc(blocks_for(s.n * sizeof(uint32_t))));
        Sorter{how, s.items}.merge_sort(s.order, room, s.n);
        block_free(room, blocks_for(s.n * sizeof(uint32_t)));
    }
    return s;
}

// Frees the vectors; the keys and copied values still held are released.
void free_sorted(Sorted& s, bool keys_held, bool values_held) {
    for (uint32_t i = 0; i < s.n; i++) {
        Item& it = s.items[i];
        if (keys_held) string_unref(it.key);
        if (it.str) string_unref(it.str);
        if (values_held) {
            release(it.value);
            free_obj(it.value);
        }
    }
    if (s.items) {
        block_free(s.items, blocks_for(s.n * sizeof(Item)));
        block_free(s.order, blocks_for(s.n * sizeof(uint32_t)));
    }
}

// Whether a key is the decimal form of an integer 1 <= k <= n.
bool key_in_range(const StringObj* key, uint32_t n) {
    if (key->len == 0 || key->len > 10 || key->text[0] == '0') return false;
    uint64_t v = 0;
    for (uint32_t i = 0; i < key->len; i++) {
        if (key->text[i] < '0' || key->text[i] > '9') return false;
        v = v * 10 + static_cast<uint64_t>(key->text[i] - '0');
    }
    return v <= n;
}

// Leaves in a only the keys 1..n, whose values are overwritten next: an
// element that stays keeps its node, which a refill of a whole emptied
// table would have to seek a free slot for.
void keep_keys_up_to(Array* a, uint32_t n) {
    if (a->live == 0) return;
    Cell key{};
    ArrayLoopState walk{};
    walk.variable = &key;
    walk.table = a;
    walk.bucket = -1;
    while (array_next(&walk))
        if (!key_in_range(cell_string(&key), n)) array_delete(a, &key);
    release(&key);
}

// asort and asorti: count cell on top; below it src, and dest and how
// when given.
Cell* sort_routine(Cell* top, bool indices, const char* who) {
    int n = count_of(top);
    Cell* first = top - n;
    auto* src = static_cast<Array*>(first[0].ref);
    Array* dest = n >= 2 ? static_cast<Array*>(first[1].ref) : src;
    Ordering how = indices ? Ordering{By::ind_str, false, nullptr} : Ordering{By::val_type, false, nullptr};
    if (n >= 3) {
        how = ordering_of(string_arg(first + 2), who);
        release(first + 2);
    }
    Sorted s = sort_elements(src, how, true);
    keep_keys_up_to(dest, s.n);
    Cell key;
    for (uint32_t i = 0; i < s.n; i++) {
        Item& it = s.items[s.order[i]];
        set_number(&key, i + 1);
        Cell* target = array_find(dest, &key, CREATE_YES);
        release(target);
        if (indices) {
            target->kind = CELL_MAYBE_NUM;  // an index is text that may look numeric, as data
            target->ref = it.key;
        } else {
            *target = *it.value;
            it.value->kind = CELL_UNSET;
            string_unref(it.key);
        }
    }
    double count = s.n;
    free_sorted(s, false, true);
    set_number(first, count);
    return first;
}

}  // namespace

Cell* bi_asort(Cell* top) { return sort_routine(top, false, "asort"); }
Cell* bi_asorti(Cell* top) { return sort_routine(top, true, "asorti"); }

void order_loop(ArrayLoopState* st) {
    static const char entry[] = "sorted_in";
    Cell* v = find_by_text(procinfo, entry, sizeof entry - 1, CREATE_NONE);
    if (!v || st->table->live == 0) return;
    Ordering how = ordering_of(string_arg(v), "PROCINFO[\"sorted_in\"]");
    if (how.by == By::unsorted) return;
    Sorted s = sort_elements(st->table, how, false);
    if (s.n == 0) return;
    st->keys = static_cast<StringObj**>(block_alloc(blocks_for(s.n * sizeof(StringObj*))));
    st->key_count = s.n;
    st->key_next = 0;
    for (uint32_t i = 0; i < s.n; i++) st->keys[i] = s.items[s.order[i]].key;
    free_sorted(s, false, how.by == By::function);
}

}  // namespace pelk
