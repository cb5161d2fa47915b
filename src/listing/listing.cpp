// The code listing of -W dump (large profile only): one line per
// instruction, with names for variables, arrays, fields, built-ins and
// functions, and absolute positions for jump targets.
#include "base/profile.h"

#if PELK_PROFILE_LARGE

#include <cstdio>

#include "base/cell.h"
#include "compiler/compile.h"
#include "compiler/symtab.h"
#include "fields/field.h"
#include "interp/code.h"
#include "regex/regex.h"

namespace pelk {

namespace {

// Instructions listed by their name alone, in search order; ended by halt.
constexpr int plain_opcodes[] = {
    OP_STOP,       OP_FE_PUSHA,   OP_FE_PUSHI,   OP_A_TEST,     OP_A_DEL,      OP_A_CAT,
    OP_POP,        OP_ADD,        OP_SUB,        OP_MUL,        OP_DIV,        OP_MOD,
    OP_POW,        OP_NOT,        OP_UMINUS,     OP_UPLUS,      OP_DUP,        OP_TEST,
    OP_CAT,        OP_ASSIGN,     OP_ADD_ASG,    OP_SUB_ASG,    OP_MUL_ASG,    OP_DIV_ASG,
    OP_MOD_ASG,    OP_POW_ASG,    OP_NF_PUSHI,   OP_F_ASSIGN,   OP_F_ADD_ASG,  OP_F_SUB_ASG,
    OP_F_MUL_ASG,  OP_F_DIV_ASG,  OP_F_MOD_ASG,  OP_F_POW_ASG,  OP_POST_INC,   OP_POST_DEC,
    OP_PRE_INC,    OP_PRE_DEC,    OP_F_POST_INC, OP_F_POST_DEC, OP_F_PRE_INC,  OP_F_PRE_DEC,
    OP_EQ,         OP_NEQ,        OP_LT,         OP_LTE,        OP_GT,         OP_GTE,
    OP_MATCH2,     OP_EXIT,       OP_EXIT0,      OP_NEXT,       OP_RET,        OP_RET0,
    OP_OMAIN,      OP_JMAIN,      OP_OL_GL,      OP_OL_GL_NR,   OP_HALT,
};

const char* plain_name(long op) {
    for (int p : plain_opcodes)
        if (p == op) return opcode_names[p];
    return nullptr;
}

struct SpecialBuiltin {
    BuiltinRoutine routine;
    const char* name;
};

bool is_record_variable(const Cell* c) {
    return c == NF_cell || c == RS_cell || c == FS_cell || c == CONVFMT_cell || c == OFMT_cell;
}

unsigned long address_of(const void* p) { return reinterpret_cast<unsigned long>(p); }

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
        name = symbol_name_of(SYM_FIELD, c);
    else name = symbol_name_of(SYM_VAR, c);
    std::fprintf(out, "pushi\t%s\n", name);
}

// Prints the instruction at p and returns the number of cells it takes.
int list_instruction(const Instr* start, const Instr* p, std::FILE* out) {
    long op = p[0].op;
    long at = p - start;  // position of the opcode cell
    switch (op) {
    case OP_PUSHC:
        list_pushc(p[1].cell, out);
        return 2;
    case OP_PUSHD:
        std::fprintf(out, "pushd\t%.6g\n", *p[1].dbl);
        return 2;
    case OP_PUSHS:
        std::fprintf(out, "pushs\t\"%s\"\n", p[1].str->text);
        return 2;
    case OP_MATCH0:
    case OP_MATCH1:
        std::fprintf(out, "match%d\t0x%lx\t/%s/\n", op == OP_MATCH0 ? 0 : 1, address_of(p[1].re),
                     regex_source_of(p[1].re));
        return 2;
    case OP_PUSHA:
        std::fprintf(out, "pusha\t%s\n", symbol_name_of(SYM_VAR, p[1].cell));
        return 2;
    case OP_PUSHI:
        list_pushi(p[1].cell, out);
        return 2;
    case OP_L_PUSHA:
    case OP_L_PUSHI:
    case OP_LAE_PUSHA:
    case OP_LAE_PUSHI:
    case OP_LA_PUSHA:
    case OP_PUSHINT:
        std::fprintf(out, "%s\t%d\n", opcode_names[op], static_cast<int>(p[1].op));
        return 2;
    case OP_F_PUSHA:
        if (is_record_variable(p[1].cell))
            std::fprintf(out, "f_pusha\t%s\n", symbol_name_of(SYM_FIELD, p[1].cell));
        else std::fprintf(out, "f_pusha\t$%d\n", field_index_of(p[1].cell));
        return 2;
    case OP_F_PUSHI:
        std::fprintf(out, "f_pushi\t$%d\n", static_cast<int>(p[2].op));
        return 3;
    case OP_AE_PUSHA:
    case OP_AE_PUSHI:
    case OP_A_PUSHA:
        std::fprintf(out, "%s\t%s\n", opcode_names[op], symbol_name_of(SYM_ARRAY, p[1].array));
        return 2;
    case OP_BUILTIN:
        std::fprintf(out, "%s\n", builtin_name(p[1].routine));
        return 2;
    case OP_PRINT:
        std::fprintf(out, "%s\n", p[1].routine == bi_printf ? "printf" : "print");
        return 2;
    case OP_JMP:
    case OP_JNZ:
    case OP_JZ:
        std::fprintf(out, "%s\t\t%03ld\n", opcode_names[op], at + 1 + p[1].op);
        return 2;
    case OP_S_ALOOP:
        std::fprintf(out, "s_aloop\t%03ld\n", at + 1 + p[1].op);
        return 2;
    case OP_ALOOP:
        std::fprintf(out, "aloop\t%03ld\n", at + 1 + p[1].op);
        return 3;
    case OP_CALL:
        std::fprintf(out, "call\t%s\t%d\n", p[1].function->name, static_cast<int>(p[2].op));
        return 3;
    case OP_RANGE:
        std::fprintf(out, "range\t%03ld %03ld %03ld\n", at + 1 + p[2].op, at + 1 + p[3].op,
                     at + 1 + p[4].op);
        return 5;
    case OP_A_CAT:
        std::fprintf(out, "%s\n", opcode_names[op]);
        return 2;
    default:
        if (const char* name = plain_name(op)) {
            std::fprintf(out, "%s\n", name);
        } else {
            std::fputs("bad instruction\n", out);
        }
        return 1;
    }
}

}  // namespace

const char* builtin_name(BuiltinRoutine routine) {
    for (const BuiltinEntry* e = builtin_table; e->name; e++)
        if (e->routine == routine) return e->name;
    static const SpecialBuiltin special[] = {
        {bi_split, "split"}, {bi_match, "match"}, {bi_getline, "getline"},
        {bi_sub, "sub"},     {bi_gsub, "gsub"},
    };
    for (const SpecialBuiltin& s : special)
        if (s.routine == routine) return s.name;
    return "unknown builtin";
}

void list_code(const Instr* start, std::FILE* out) {
    const Instr* p = start;
    while (p->op != OP_HALT) {
        std::fprintf(out, "%03ld ", static_cast<long>(p - start));
        p += list_instruction(start, p, out);
    }
}

}  // namespace pelk

#endif
