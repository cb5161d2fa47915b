// Weak placeholders for routines whose subsystems are still being written.
// A real definition anywhere else overrides these.
#include <cstdio>
#include <cstdlib>

#include "compiler/compiler.h"
#include "driver/diag.h"
#include "fields/field.h"
#include "interp/builtins.h"
#include "interp/code.h"
#include "io/io.h"
#include "regex/regex.h"

#define WEAK __attribute__((weak))

namespace {
[[noreturn]] void missing(const char* what) {
    std::fprintf(stderr, "pelk: %s is not available in this build\n", what);
    std::exit(1);
}
}  // namespace

// Compiler.
WEAK void init_code() {}
WEAK void open_program(const char*) {}
WEAK int parse_program() { return 0; }
WEAK void finish_scanning() {}
WEAK Instr* finish_code() { std::exit(0); }

// Execution.
WEAK CodeBlock begin_block, main_block, end_block;
WEAK Instr* record_loop;
WEAK Cell* run_code(Instr*, Cell* top, Cell*) { return top; }
WEAK void execute_program(Instr*) { exit_program(0); }
WEAK Cell* bi_length(Cell*) { missing("length"); }
WEAK Cell* bi_index(Cell*) { missing("index"); }
WEAK Cell* bi_substr(Cell*) { missing("substr"); }
WEAK Cell* bi_sin(Cell*) { missing("sin"); }
WEAK Cell* bi_cos(Cell*) { missing("cos"); }
WEAK Cell* bi_atan2(Cell*) { missing("atan2"); }
WEAK Cell* bi_exp(Cell*) { missing("exp"); }
WEAK Cell* bi_log(Cell*) { missing("log"); }
WEAK Cell* bi_int(Cell*) { missing("int"); }
WEAK Cell* bi_sqrt(Cell*) { missing("sqrt"); }
WEAK Cell* bi_rand(Cell*) { missing("rand"); }
WEAK Cell* bi_srand(Cell* top) { return top; }
WEAK Cell* bi_toupper(Cell*) { missing("toupper"); }
WEAK Cell* bi_tolower(Cell*) { missing("tolower"); }
WEAK Cell* bi_match(Cell*) { missing("match"); }
WEAK Cell* bi_sub(Cell*) { missing("sub"); }
WEAK Cell* bi_gsub(Cell*) { missing("gsub"); }
WEAK Cell* bi_print(Cell*) { missing("print"); }
WEAK Cell* bi_printf(Cell*) { missing("printf"); }
WEAK Cell* bi_sprintf(Cell*) { missing("sprintf"); }

// Regular expressions.
WEAK RegexMachine* compile_cached_regex(const StringObj*) { return nullptr; }
WEAK bool REtest(const RegexMachine*, const char*, size_t) { missing("regex"); }
WEAK const char* REmatch(const RegexMachine*, const char*, size_t, size_t*, bool) { missing("regex"); }
WEAK const char* machine_literal(const RegexMachine*, size_t*) { return nullptr; }
WEAK const char* find_substring(const char*, size_t, const char*, size_t) { missing("regex"); }
WEAK const char* regex_source_of(const RegexMachine*) { return ""; }
WEAK const Cell* compile_cached_replacement(const StringObj*) { missing("regex"); }
WEAK void copy_replacement(Cell*, const Cell*) { missing("regex"); }
WEAK void release_replacement(Cell*) {}
WEAK StringObj* expand_replacement(const Cell*, const char*, size_t) { missing("regex"); }
WEAK const char* replacement_source_of(const Cell*) { return ""; }


// Restored placeholders (output, fields).
WEAK Cell* bi_close(Cell*) { missing("close"); }
WEAK Cell* bi_system(Cell*) { missing("system"); }
WEAK void finish_commands() {}
WEAK bool flush_all_output() { return std::fflush(stdout) == 0; }
WEAK void init_file_table() {}
WEAK void init_standard_output() {}
WEAK void split_record() { missing("fields"); }
WEAK void rebuild_record() { missing("fields"); }
WEAK Cell* field_cell_at(int n) { return n < profile::field_table_size ? &field_table[n] : nullptr; }
WEAK int field_index_of(const Cell* c) { return static_cast<int>(c - field_table); }
