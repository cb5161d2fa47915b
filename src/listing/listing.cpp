// The code listing of -W dump (large profile only): one line per
// instruction, with names for variables, arrays, fields, built-ins and
// functions, and absolute positions for jump targets.
#include "base/profile.h"

#if PELK_PROFILE_LARGE

#include <cstdint>
#include <cstdio>

#include "base/alloc.h"
#include "base/cell.h"
#include "base/symtab.h"
#include "fields/field.h"
#include "interp/code.h"
#include "io/io.h"
#include "listing/listing.h"
#include "regex/regex.h"

namespace pelk {

namespace {

bool is_record_variable(const Cell* c) {
    return c == NF_cell || c == RS_cell || c == FS_cell || c == CONVFMT_cell || c == OFMT_cell;
}

unsigned long address_of(const void* p) { return reinterpret_cast<unsigned long>(p); }

// The name of a variable, array or field cell: the first symbol of that
// kind holding it, as symbol_name_of finds it.  The listing comes after
// compilation, when the table no longer changes, so one table of every named
// payload, made at the first lookup, keeps a listing of a program with very
// many names linear.  The table is open addressing by the payload's
// address, at most half full.
struct NamedPayload {
    const void* ref;  // null: a free slot
    const char* name;
    int kind;
};

NamedPayload* named;
size_t named_mask;

bool listed_kind(int kind) { return kind == SYM_VAR || kind == SYM_ARRAY || kind == SYM_FIELD; }

size_t payload_slot(const void* ref, int kind) {
    auto h = (reinterpret_cast<uintptr_t>(ref) >> 3) * 0x9E3779B97F4A7C15u + static_cast<unsigned>(kind);
    return static_cast<size_t>(h ^ (h >> 29)) & named_mask;
}

void build_named_payloads() {
    size_t count = 0;
    for_each_symbol([&](const Symbol* sym) { count += listed_kind(sym->kind); });
    size_t slots = 16;
    while (slots < 2 * count) slots *= 2;
    named = static_cast<NamedPayload*>(checked_alloc(slots * sizeof(NamedPayload)));
    for (size_t i = 0; i < slots; i++) named[i] = {nullptr, nullptr, 0};
    named_mask = slots - 1;
    for_each_symbol([](const Symbol* sym) {
        if (!listed_kind(sym->kind) || !sym->payload.ptr) return;
        size_t i = payload_slot(sym->payload.ptr, sym->kind);
        while (named[i].ref && !(named[i].ref == sym->payload.ptr && named[i].kind == sym->kind))
            i = (i + 1) & named_mask;
        if (!named[i].ref) named[i] = {sym->payload.ptr, sym->name, sym->kind};  // the first one stays
    });
}

const char* name_of(int kind, const void* ref) {
    if (!named) build_named_payloads();
    for (size_t i = payload_slot(ref, kind); named[i].ref; i = (i + 1) & named_mask)
        if (named[i].ref == ref && named[i].kind == kind) return named[i].name;
    return "unknown";
}

void list_pushc(const Cell* c, std::FILE* out) {
    switch (c->kind) {
    case CELL_REGEX: {
        const RegexMachine* re = static_cast<const RegexMachine*>(c->ref);
        std::fprintf(out, "pushc\t0x%lx\t/%s/\n", address_of(re), regex_source_of(re));
        break;
    }
    case CELL_SPACE_SPLIT:
        std::fputs("pushc\tspace split\n", out);
        break;
    case CELL_NULL_SPLIT:
        std::fputs("pushc\tnull split\n", out);
        break;
    case CELL_REPL:
        std::fprintf(out, "pushc\trepl\t%s\n", replacement_source_of(c));
        break;
    case CELL_REPLV:
        std::fprintf(out, "pushc\treplv\t%s\n", replacement_source_of(c));
        break;
    default:
        std::fputs("pushc\tWEIRD\n", out);
    }
}

void list_pushi(const Cell* c, std::FILE* out) {
    const char* name;
    if (c == field_cell_at(0)) name = "$0";
    else if (c == &fs_shadow) name = "@fs_shadow";
    else if (c == RS_cell || c == FS_cell || c == CONVFMT_cell || c == OFMT_cell)
        name = name_of(SYM_FIELD, c);
    else name = name_of(SYM_VAR, c);
    std::fprintf(out, "pushi\t%s\n", name);
}

// Prints the instruction at p: its name, and its operands for those that
// have a form of their own here.
void list_instruction(const Instr* start, const Instr* p, std::FILE* out) {
    // A superinstruction is listed as the sequence it stands for.
    long op = static_cast<long>(plain_opcode(static_cast<unsigned long>(p[0].op)));
    long at = p - start;  // position of the opcode cell
    const char* name = opcode_info[op].name;
    switch (op) {
    case OP_PUSHC:
        list_pushc(p[1].cell, out);
        break;
    case OP_PUSHD:
        std::fprintf(out, "%s\t%.6g\n", name, *p[1].dbl);
        break;
    case OP_PUSHS:
        std::fprintf(out, "%s\t\"%s\"\n", name, p[1].str->text);
        break;
    case OP_MATCH0:
    case OP_MATCH1:
        std::fprintf(out, "%s\t0x%lx\t/%s/\n", name, address_of(p[1].re), regex_source_of(p[1].re));
        break;
    case OP_PUSHA:
        std::fprintf(out, "%s\t%s\n", name, name_of(SYM_VAR, p[1].cell));
        break;
    case OP_PUSHI:
        list_pushi(p[1].cell, out);
        break;
    case OP_L_PUSHA:
    case OP_L_PUSHI:
    case OP_LAE_PUSHA:
    case OP_LAE_PUSHI:
    case OP_LA_PUSHA:
    case OP_PUSHINT:
        std::fprintf(out, "%s\t%d\n", name, static_cast<int>(p[1].op));
        break;
    case OP_F_PUSHA:
        if (is_record_variable(p[1].cell))
            std::fprintf(out, "%s\t%s\n", name, name_of(SYM_FIELD, p[1].cell));
        else std::fprintf(out, "%s\t$%d\n", name, field_index_of(p[1].cell));
        break;
    case OP_F_PUSHI:
        std::fprintf(out, "%s\t$%d\n", name, static_cast<int>(p[2].op));
        break;
    case OP_AE_PUSHA:
    case OP_AE_PUSHI:
    case OP_A_PUSHA:
        std::fprintf(out, "%s\t%s\n", name, name_of(SYM_ARRAY, p[1].array));
        break;
    case OP_BUILTIN:
    case OP_PRINT:
        std::fprintf(out, "%s\n", builtin_name(p[1].routine));
        break;
    case OP_JMP:
    case OP_JNZ:
    case OP_JZ:
        std::fprintf(out, "%s\t\t%03ld\n", name, at + 1 + p[1].op);
        break;
    case OP_S_ALOOP:
    case OP_ALOOP:
        std::fprintf(out, "%s\t%03ld\n", name, at + 1 + p[1].op);
        break;
    case OP_CALL:
        std::fprintf(out, "%s\t%s\t%d\n", name, p[1].function->name, static_cast<int>(p[2].op));
        break;
    case OP_RANGE:
        std::fprintf(out, "%s\t%03ld %03ld %03ld\n", name, at + 1 + p[2].op, at + 1 + p[3].op,
                     at + 1 + p[4].op);
        break;
    default:
        std::fprintf(out, "%s\n", name);
        break;
    }
}

}  // namespace

const char* builtin_name(BuiltinRoutine routine) {
    const BuiltinEntry* e = find_builtin(routine);
    return e ? e->name : "unknown builtin";
}

void list_code(const Instr* start, std::FILE* out) {
    const Instr* p = start;
    while (p->op != OP_HALT) {
        std::fprintf(out, "%03ld ", static_cast<long>(p - start));
        auto op = static_cast<unsigned long>(p->op);
        if (op >= OP_COUNT) {
            std::fputs("bad instruction\n", out);
            p++;
            continue;
        }
        list_instruction(start, p, out);
        p += instruction_cells(op);
    }
}

}  // namespace pelk

#endif
