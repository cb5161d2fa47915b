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

bool in_field_vars(const Cell* c) { return c >= field_vars && c < field_vars + FV_COUNT; }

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

// A constant cell: a regular expression, a split mode or a replacement.
void list_constant(const Cell* c, std::FILE* out) {
    switch (c->kind) {
    case CELL_REGEX: {
        const RegexMachine* re = static_cast<const RegexMachine*>(c->ref);
        std::fprintf(out, "0x%lx\t/%s/", address_of(re), regex_source_of(re));
        break;
    }
    case CELL_SPACE_SPLIT:
        std::fputs("space split", out);
        break;
    case CELL_NULL_SPLIT:
        std::fputs("null split", out);
        break;
    case CELL_REPL:
        std::fprintf(out, "repl\t%s", replacement_source_of(c));
        break;
    case CELL_REPLV:
        std::fprintf(out, "replv\t%s", replacement_source_of(c));
        break;
    default:
        std::fputs("WEIRD", out);
    }
}

// A variable's cell by its name; a field as $k; the field-like variables
// by the names of their symbols.
void list_cell(const Cell* c, std::FILE* out) {
    const char* name;
    if (c == &fs_shadow) name = "@fs_shadow";
    else if (in_field_vars(c)) name = name_of(SYM_FIELD, c);
    else if (int k = field_index_of(c); k >= 0) {
        std::fprintf(out, "$%d", k);
        return;
    }
    else name = name_of(SYM_VAR, c);
    std::fputs(name, out);
}

// Operand k of the instruction whose first operand is at first, in the
// form of its kind.
void list_operand(const Instr* start, const Instr* first, int k, std::FILE* out) {
    switch (operand_kind(first, k)) {
    case Operand::jump:
        std::fprintf(out, "%03ld", static_cast<long>(jump_target(first, k) - start));
        break;
    case Operand::cell:
        list_cell(cell_operand(first, k), out);
        break;
    case Operand::constant:
        list_constant(constant_operand(first, k), out);
        break;
    case Operand::number:
        std::fprintf(out, "%.6g", number_operand(first, k));
        break;
    case Operand::string:
        std::fprintf(out, "\"%s\"", string_operand(first, k)->text);
        break;
    case Operand::regex: {
        const RegexMachine* re = regex_operand(first, k);
        std::fprintf(out, "0x%lx\t/%s/", address_of(re), regex_source_of(re));
        break;
    }
    case Operand::array:
        std::fputs(name_of(SYM_ARRAY, array_operand(first, k)), out);
        break;
    case Operand::routine:
        std::fputs(builtin_name(routine_operand(first, k)), out);
        break;
    case Operand::function:
        std::fputs(function_operand(first, k)->name, out);
        break;
    case Operand::integer:
        std::fprintf(out, "%d", static_cast<int>(integer_operand(first, k)));
        break;
    case Operand::loop:
    case Operand::none:
        break;
    }
}

// Prints the instruction at p: its name and its operands, each after a tab
// in the form of its kind.  A loop state is not shown, and an instruction
// that calls a routine is shown as the routine's name.
void list_instruction(const Instr* start, const Instr* p, std::FILE* out) {
    // A superinstruction is listed as the sequence it stands for.
    auto op = plain_opcode(static_cast<unsigned long>(p[0].op));
    const OpcodeInfo& row = opcode_info[op];
    const Instr* first = p + 1;
    // The forms the listing has always had for a few rows: the jumps' target
    // in a column of its own, a range's targets (not its flag) on one
    // column, a constant field by its number, a subscript join without its
    // count.
    switch (op) {
    case OP_JMP:
    case OP_JNZ:
    case OP_JZ:
        std::fprintf(out, "%s\t\t%03ld\n", row.name, static_cast<long>(jump_target(first) - start));
        return;
    case OP_RANGE:
        std::fprintf(out, "%s\t%03ld %03ld %03ld\n", row.name, static_cast<long>(jump_target(first, 1) - start),
                     static_cast<long>(jump_target(first, 2) - start),
                     static_cast<long>(jump_target(first, 3) - start));
        return;
    case OP_F_PUSHI:
        std::fprintf(out, "%s\t$%d\n", row.name, static_cast<int>(integer_operand(first, 1)));
        return;
    case OP_A_CAT:
        std::fprintf(out, "%s\n", row.name);
        return;
    default:
        break;
    }
    int k = 0;
    if (row.operands.count && row.operands.kind[0] == Operand::routine) {
        list_operand(start, first, 0, out);
        k = 1;
    } else {
        std::fputs(row.name, out);
    }
    for (; k < row.operands.count; k++) {
        if (row.operands.kind[k] == Operand::loop) continue;
        std::fputc('\t', out);
        list_operand(start, first, k, out);
    }
    std::fputc('\n', out);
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
