/*
 * Records, while the program is parsed, where each global name is first read and first assigned
 * and which functions are defined and called, then turns these records into warnings. The hooks
 * fill two tables keyed by symbol and function pointers; lint_program reads them, so it has to run
 * after the last hook. Its warnings and the immediate ones of lint_warning both end in vwarn. The
 * hooks record nothing while lint_level is 0, so the level must be set before parsing starts.
 */
#include "compiler/lint.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/cell.h"
#include "base/diag.h"
#include "base/symtab.h"
#include "compiler/compile.h"
#include "fields/field.h"
#include "interp/code.h"
#include "interp/source_lines.h"

namespace pelk {

int lint_level;

namespace {

// Where a name was first read, first assigned (line 0: never).
struct Place {
    unsigned line;
    uint32_t source;
};
struct Usage {
    Place read, assigned;
};
std::unordered_map<const Symbol*, Usage> variables;

struct FunctionUse {
    Place defined;
    bool called;
};
std::unordered_map<const FunctionBlock*, FunctionUse> functions;

// Gives the token the scanner stands at when a hook runs, which need not be the name's own token.
Place here() { return {token_line, token_source}; }

void vwarn(Place at, const char* fmt, va_list ap) {
    const char* file = source_name(at.source);
    if (file)
        std::fprintf(stderr, "%s: %s: line %u: warning: ", program_name, shown_text(file), at.line);
    else
        std::fprintf(stderr, "%s: line %u: warning: ", program_name, at.line);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    if (lint_level == LINT_FATAL) count_compile_error();
}

void warn_at(Place at, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void warn_at(Place at, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vwarn(at, fmt, ap);
    va_end(ap);
}

// A name the program gives a value from outside: -v, or an operand name=value.
bool given_outside(const Symbol* s, int argc, char** argv) {
    if (s->kind == SYM_VAR && s->payload.cell->kind != CELL_UNSET) return true;
    size_t n = std::strlen(s->name);
    // Equal first n bytes mean the operand has at least n, so reading index n stays inside it: for
    // the name n, "n=5" matches and "nr=5" does not.
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], s->name, n) == 0 && argv[i][n] == '=') return true;
    return false;
}

bool user_name(const Symbol* s) {
    if (s->kind != SYM_VAR && s->kind != SYM_ARRAY) return false;
    // Built-in variables are told by address, since their cells lie in the builtin_vars array.
    if (s->kind == SYM_VAR && s->payload.cell >= builtin_vars && s->payload.cell < builtin_vars + BV_COUNT)
        return false;
    for (const char* name : {"ARGV", "ENVIRON", "PROCINFO"})
        if (std::strcmp(s->name, name) == 0) return false;
    return true;
}

}  // namespace

void lint_use(const Symbol* s, int how) {
    if (!lint_level) return;
    // A new entry starts zeroed, so both lines read as never until set below.
    Usage& u = variables[s];
    if ((how & LINT_READ) && !u.read.line) u.read = here();
    if ((how & LINT_ASSIGN) && !u.assigned.line) u.assigned = here();
}

void lint_defined(const FunctionBlock* fn) {
    if (lint_level) functions[fn].defined = here();
}

void lint_called(const FunctionBlock* fn) {
    if (lint_level) functions[fn].called = true;
}

void lint_warning(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vwarn(here(), fmt, ap);
    va_end(ap);
}

void lint_program(int argc, char** argv) {
    if (!lint_level) return;
    struct Warning {
        Place at;
        std::string text;
    };
    // Gathered first because the hash tables have no useful order.
    std::vector<Warning> found;
    for (const auto& [s, u] : variables) {
        if (!user_name(s)) continue;
        if (u.read.line && !u.assigned.line && !given_outside(s, argc, argv))
            found.push_back({u.read, std::string(s->name) + " is read but never assigned"});
        else if (u.assigned.line && !u.read.line)
            found.push_back({u.assigned, std::string(s->name) + " is assigned but never read"});
    }
    for (const auto& [fn, f] : functions)
        if (f.defined.line && !f.called)
            found.push_back({f.defined, std::string("function ") + fn->name + " is defined but never called"});
    // In the order of the program text.
    std::sort(found.begin(), found.end(), [](const Warning& a, const Warning& b) {
        if (a.at.source != b.at.source) return a.at.source < b.at.source;
        if (a.at.line != b.at.line) return a.at.line < b.at.line;
        // The text breaks ties, so warnings for one line keep the same order from run to run.
        return a.text < b.text;
    });
    for (const Warning& w : found) warn_at(w.at, "%s", w.text.c_str());
}

}  // namespace pelk
