#include "compiler/symtab.h"
#include "interp/builtins.h"
#include "base/cell.h"
#include "interp/code.h"

namespace pelk {

const BuiltinEntry builtin_table[] = {
    {"length", bi_length, 0, 1},    {"index", bi_index, 2, 2},     {"substr", bi_substr, 2, 3},
    {"sprintf", bi_sprintf, 1, 255}, {"sin", bi_sin, 1, 1},         {"cos", bi_cos, 1, 1},
    {"atan2", bi_atan2, 2, 2},      {"exp", bi_exp, 1, 1},         {"log", bi_log, 1, 1},
    {"int", bi_int, 1, 1},          {"sqrt", bi_sqrt, 1, 1},       {"rand", bi_rand, 0, 0},
    {"srand", bi_srand, 0, 1},      {"close", bi_close, 1, 1},     {"system", bi_system, 1, 1},
    {"toupper", bi_toupper, 1, 1},  {"tolower", bi_tolower, 1, 1}, {nullptr, nullptr, 0, 0},
};

void install_builtins() {
    for (const BuiltinEntry* e = builtin_table; e->name; e++) {
        Symbol* s = insert_symbol(e->name);
        s->kind = e->routine == bi_length ? SYM_LENGTH : SYM_BUILTIN;
        s->payload.builtin = e;
    }
    // Every run starts with the generator seeded from the clock: srand() with
    // no argument takes a count cell of 0.
    Cell seed[1] = {};
    bi_srand(seed);
}

}  // namespace pelk
