// The built-in routine table: a row for every routine an instruction can
// name, with its arguments and the cells it takes from the stack.
#include <cstdint>

#include "base/cell.h"
#include "base/mode.h"
#include "base/symtab.h"
#include "fields/field.h"
#include "interp/builtins.h"
#include "interp/code.h"
#include "io/io.h"

namespace pelk {

namespace {

// print and printf take any number of arguments, and so, in the large
// profile, do sprintf and the other built-ins that take a list; the small
// profile keeps them to 255.
constexpr int16_t ANY = ANY_ARGS;
constexpr int16_t LIST_MOST = profile::large ? ANY : 255;

}  // namespace

constexpr BuiltinEntry builtin_table[] = {
    // name      routine      args  args  cells on the stack    results keyword
    {"length",   bi_length,   0,    1,    ArgCells::counted,    1,      false},
    {"index",    bi_index,    2,    2,    ArgCells::fixed,      1,      false},
    {"substr",   bi_substr,   2,    3,    ArgCells::counted,    1,      false},
    {"sprintf",  bi_sprintf,  1,    LIST_MOST, ArgCells::counted,    1,      false},
    {"sin",      bi_sin,      1,    1,    ArgCells::fixed,      1,      false},
    {"cos",      bi_cos,      1,    1,    ArgCells::fixed,      1,      false},
    {"atan2",    bi_atan2,    2,    2,    ArgCells::fixed,      1,      false},
    {"exp",      bi_exp,      1,    1,    ArgCells::fixed,      1,      false},
    {"log",      bi_log,      1,    1,    ArgCells::fixed,      1,      false},
    {"int",      bi_int,      1,    1,    ArgCells::fixed,      1,      false},
    {"sqrt",     bi_sqrt,     1,    1,    ArgCells::fixed,      1,      false},
    {"rand",     bi_rand,     0,    0,    ArgCells::fixed,      1,      false},
    {"srand",    bi_srand,    0,    1,    ArgCells::counted,    1,      false},
    {"close",    bi_close,    1,    1,    ArgCells::fixed,      1,      false},
    {"system",   bi_system,   1,    1,    ArgCells::fixed,      1,      false},
    {"toupper",  bi_toupper,  1,    1,    ArgCells::fixed,      1,      false},
    {"tolower",  bi_tolower,  1,    1,    ArgCells::fixed,      1,      false},
    {"fflush",   bi_fflush,   0,    1,    ArgCells::counted,    1,      false},
    // The newer dialect's functions (names left to the program under --posix).
    //                                                                 newer arrays regexes
    {"and",      bi_and,      2,    LIST_MOST,  ArgCells::counted,    1,      false, true},
    {"or",       bi_or,       2,    LIST_MOST,  ArgCells::counted,    1,      false, true},
    {"xor",      bi_xor,      2,    LIST_MOST,  ArgCells::counted,    1,      false, true},
    {"compl",    bi_compl,    1,    1,    ArgCells::fixed,      1,      false, true},
    {"lshift",   bi_lshift,   2,    2,    ArgCells::fixed,      1,      false, true},
    {"rshift",   bi_rshift,   2,    2,    ArgCells::fixed,      1,      false, true},
    {"strtonum", bi_strtonum, 1,    1,    ArgCells::fixed,      1,      false, true},
    {"systime",  bi_systime,  0,    0,    ArgCells::fixed,      1,      false, true},
    {"strftime", bi_strftime, 0,    3,    ArgCells::counted,    1,      false, true},
    {"mktime",   bi_mktime,   1,    2,    ArgCells::counted,    1,      false, true},
    {"asort",    bi_asort,    1,    3,    ArgCells::counted,    1,      false, true,  0b011},
    {"asorti",   bi_asorti,   1,    3,    ArgCells::counted,    1,      false, true,  0b011},
    {"gensub",   bi_gensub,   3,    4,    ArgCells::counted,    1,      false, true,  0,      0b1},
    // Emitted by the grammar for keywords.  split always gets its separator
    // (FS when none is given), sub and gsub their target ($0 when none is given).
    {"split",    bi_split,    2,    3,    ArgCells::fixed,      1,      true},
    {"match",    bi_match,    2,    2,    ArgCells::fixed,      1,      true},
    {"match",    bi_match_groups, 3, 3,   ArgCells::fixed,      1,      true},
    {"sub",      bi_sub,      2,    3,    ArgCells::fixed,      1,      true},
    {"gsub",     bi_gsub,     2,    3,    ArgCells::fixed,      1,      true},
    {"getline",  bi_getline,  0,    1,    ArgCells::getline,    1,      true},
    // length(name): the name's value, or the array it names.
    {"length",   bi_length_value, 1, 1,   ArgCells::fixed,      1,      true},
    {"length",   bi_length_array, 1, 1,   ArgCells::fixed,      1,      true},
    {"print",    bi_print,    0,    ANY,  ArgCells::print,      0,      true},
    {"printf",   bi_printf,   1,    ANY,  ArgCells::print,      0,      true},
    {"",         nullptr,     0,    0,    ArgCells::fixed,      0,      false},
};

namespace {
constexpr NameHashes builtin_hashes(builtin_table, [](const BuiltinEntry& e) { return e.name; });
}  // namespace

const BuiltinEntry* find_builtin(BuiltinRoutine routine) {
    for (const BuiltinEntry* e = builtin_table; e->name[0]; e++)
        if (e->routine == routine) return e;
    return nullptr;
}

void install_builtins() {
    const uint32_t* hash = builtin_hashes.of;
    for (const BuiltinEntry* e = builtin_table; e->name[0]; e++, hash++) {
        if (e->keyword || (e->newer && posix_dialect)) continue;
        Symbol* s = insert_symbol(e->name, *hash);
        s->kind = e->routine == bi_length ? SYM_LENGTH : SYM_BUILTIN;
        s->payload.builtin = e;
    }
    // Every run starts with the generator seeded from the clock: srand() with
    // no argument takes a count cell of 0.
    Cell seed[1];
    set_count(seed, 0);
    bi_srand(seed);
}

}  // namespace pelk
