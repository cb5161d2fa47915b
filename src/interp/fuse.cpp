// Superinstructions: common sequences of the compiled code rewritten so
// that one dispatch does the work of several.
//
// Only the opcode cell of a sequence's first instruction changes.  Every
// other cell keeps its plain instruction, so a jump that lands inside a
// sequence (the join of a conditional expression, say) runs the plain
// instructions from there, and a walk over the code reads each fused cell
// as the plain instruction it was (plain_opcode).
#include "base/cell.h"
#include "interp/code.h"

namespace pelk {

namespace {

// The plain opcode at position i (which must be an opcode cell), or -1
// past the end of the code.
long op_at(const Instr* code, uint32_t cells, uint32_t i) {
    if (i >= cells) return -1;
    auto op = static_cast<unsigned long>(code[i].op);
    return op < OP_COUNT ? static_cast<long>(plain_opcode(op)) : -1;
}

bool is_increment(long op) { return op == OP_POST_INC || op == OP_PRE_INC; }
bool is_decrement(long op) { return op == OP_POST_DEC || op == OP_PRE_DEC; }

// The superinstruction for a comparison followed by a conditional jump.
long compare_jump(long compare, long jump) {
    static constexpr long on_zero[] = {OP_EQ_JZ, OP_NEQ_JZ, OP_LT_JZ, OP_LTE_JZ, OP_GT_JZ, OP_GTE_JZ};
    static constexpr long on_true[] = {OP_EQ_JNZ, OP_NEQ_JNZ, OP_LT_JNZ, OP_LTE_JNZ, OP_GT_JNZ, OP_GTE_JNZ};
    static_assert(OP_NEQ == OP_EQ + 1 && OP_LT == OP_EQ + 2 && OP_LTE == OP_EQ + 3 && OP_GT == OP_EQ + 4 &&
                      OP_GTE == OP_EQ + 5,
                  "the comparisons are in table order");
    if (compare < OP_EQ || compare > OP_GTE) return -1;
    if (jump == OP_JZ) return on_zero[compare - OP_EQ];
    if (jump == OP_JNZ) return on_true[compare - OP_EQ];
    return -1;
}

// The superinstruction for the sequence at position i, or -1.
long fused_at(const Instr* code, uint32_t cells, uint32_t i) {
    long op = op_at(code, cells, i);
    uint32_t next = i + instruction_cells(static_cast<unsigned long>(op));
    long op2 = op_at(code, cells, next);
    switch (op) {
    case OP_PUSHA:  // pusha x; post_inc; pop
        if (!is_increment(op2) && !is_decrement(op2)) return -1;
        if (op_at(code, cells, next + 1) != OP_POP) return -1;
        return is_increment(op2) ? OP_INC_STMT : OP_DEC_STMT;
    case OP_AE_PUSHA:  // ae_pusha A; post_inc; pop
        return is_increment(op2) && op_at(code, cells, next + 1) == OP_POP ? OP_AE_INC_STMT : -1;
    case OP_ASSIGN:
        return op2 == OP_POP ? OP_ASSIGN_POP : -1;
    case OP_ADD_ASG:
        return op2 == OP_POP ? OP_ADD_ASG_POP : -1;
    case OP_PUSHD:
        switch (op2) {
        case OP_ADD: return OP_ADD_D;
        case OP_SUB: return OP_SUB_D;
        case OP_MUL: return OP_MUL_D;
        case OP_DIV: return OP_DIV_D;
        case OP_MOD: return OP_MOD_D;
        default: return -1;
        }
    case OP_PUSHI:  // pushi x; nf_pushi; lte; jnz: the loop test i <= NF
        if (op2 != OP_NF_PUSHI || op_at(code, cells, next + 1) != OP_LTE) return -1;
        return op_at(code, cells, next + 2) == OP_JNZ ? OP_PUSHI_LTE_NF_JNZ : -1;
    default:
        return compare_jump(op, op2);
    }
}

}  // namespace

void fuse_code(Instr* code, uint32_t cells) {
    if (!fast_paths || !code) return;
    for (uint32_t i = 0; i < cells;) {
        auto op = static_cast<unsigned long>(code[i].op);
        if (op >= OP_COUNT || op == OP_HALT) break;
        long fused = fused_at(code, cells, i);
        if (fused >= 0) code[i].op = fused;
        i += instruction_cells(op);
    }
}

}  // namespace pelk
