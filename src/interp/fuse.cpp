// Superinstructions: common sequences of the compiled code rewritten so
// that one dispatch does the work of several.
//
// Only the opcode cell of a sequence's first instruction changes.  Every
// other cell keeps its plain instruction, so a jump that lands inside a
// sequence (the join of a conditional expression, say) runs the plain
// instructions from there, and a walk over the code reads each fused cell
// as the plain instruction it was (plain_opcode).
#include <cstdlib>

#include "base/alloc.h"
#include "base/cell.h"
#include "interp/code.h"
#include "interp/stack.h"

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
    case OP_CAT:  // cat; assign: v = v x may append in place
        return op2 == OP_ASSIGN ? OP_CAT_APPEND : -1;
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

// ---- concatenations of several operands ---------------------------------------
//
// a b c d compiles to a; b; cat; c; cat; d; cat.  The cats of such a chain
// are rewritten so that the string is built once, at the last of them:
// cat_open and every cat_more only set their operands aside (converted to
// strings where and when the plain cat would convert them), and cat_close
// joins all of them into one new string.  The operand code between two cats
// runs unchanged.
//
// The cat at q continues the chain of the cat at p when the cell p leaves
// is the one q takes as its first operand: q is reached with the depth p
// was, every instruction between them leaves that cell alone, and control
// between them stays between them (no jump from outside lands after p up
// to q, none from between them leaves, nothing between them ends the code).

// The positions of the jumps of the instruction at i (at most three).
int jump_targets(const Instr* code, uint32_t i, long* targets) {
    const Instr* to[3];
    int n = jump_targets(code + i, to);
    for (int k = 0; k < n; k++) targets[k] = to[k] - code;
    return n;
}

void fuse_concatenations(Instr* code, uint32_t cells) {
    int cats = 0;
    for (uint32_t i = 0; i < cells && cats < 2;) {
        auto op = static_cast<unsigned long>(code[i].op);
        if (op >= OP_COUNT || op == OP_HALT) break;
        if (plain_opcode(op) == OP_CAT) cats++;
        i += instruction_cells(op);
    }
    if (cats < 2) return;

    // Per cell: the depths, and the first and last position of the jumps
    // that land there.
    struct Place {
        StackDepth depth;
        uint32_t first_from, last_from;
        bool is_start;  // an instruction starts here
        bool follows;   // a cat that continues a chain
        bool leads;     // a cat that a chain continues from
    };
    auto* at = static_cast<Place*>(checked_alloc((cells + 1) * sizeof(Place)));
    for (uint32_t i = 0; i <= cells; i++) at[i] = {{-1, -1}, UINT32_MAX, 0, false, false, false};
    auto* depths = static_cast<StackDepth*>(checked_alloc((cells + 1) * sizeof(StackDepth)));
    for (uint32_t i = 0; i <= cells; i++) depths[i] = {-1, -1};
    bool ok = stack_depths(code, cells, depths);
    for (uint32_t i = 0; ok && i < cells;) {
        auto op = static_cast<unsigned long>(code[i].op);
        if (op >= OP_COUNT) break;
        at[i].depth = depths[i];
        at[i].is_start = true;
        long targets[3];
        int n = jump_targets(code, i, targets);
        for (int k = 0; k < n; k++) {
            if (targets[k] < 0 || targets[k] > static_cast<long>(cells)) {
                ok = false;
                break;
            }
            Place& t = at[targets[k]];
            if (i < t.first_from) t.first_from = i;
            if (i > t.last_from) t.last_from = i;
        }
        i += instruction_cells(op);
    }
    std::free(depths);

    for (uint32_t p = 0; ok && p < cells && at[p].is_start; p += instruction_cells(static_cast<unsigned long>(code[p].op))) {
        if (plain_opcode(static_cast<unsigned long>(code[p].op)) != OP_CAT || at[p].depth.before < 2) continue;
        int32_t d = at[p].depth.before;
        int32_t kept = d - 1;  // the cell p leaves: the depth once it ran
        // From p on: the first instruction that takes the cell p leaves.
        long lowest_target = cells, highest_target = 0;
        uint32_t first_from = UINT32_MAX, last_from = 0;
        for (uint32_t r = p + 1; r < cells;) {
            auto op = static_cast<unsigned long>(code[r].op);
            if (op >= OP_COUNT || !at[r].is_start || at[r].depth.before < 0) break;
            op = plain_opcode(op);
            if (at[r].first_from < first_from) first_from = at[r].first_from;
            if (at[r].last_from > last_from) last_from = at[r].last_from;
            if (op == OP_CAT && at[r].depth.before == d) {
                if (first_from > p && last_from < r && lowest_target > static_cast<long>(p) &&
                    highest_target <= static_cast<long>(r)) {
                    at[p].leads = true;
                    at[r].follows = true;
                }
                break;
            }
            Flow flow = opcode_info[op].flow;
            if (at[r].depth.taken_to < kept || flow == Flow::ends || flow == Flow::returns ||
                flow == Flow::loop || flow == Flow::range)
                break;
            long targets[3];
            int n = jump_targets(code, r, targets);
            for (int k = 0; k < n; k++) {
                if (targets[k] < lowest_target) lowest_target = targets[k];
                if (targets[k] > highest_target) highest_target = targets[k];
            }
            r += instruction_cells(op);
        }
    }
    for (uint32_t i = 0; ok && i < cells; i++) {
        // A chain's last cat keeps the appending form of one whose result is
        // assigned; a cat that a chain continues from is never followed by
        // the assignment (that would take its cell).
        if (at[i].leads)
            code[i].op = at[i].follows ? OP_CAT_MORE : OP_CAT_OPEN;
        else if (at[i].follows)
            code[i].op = code[i].op == OP_CAT_APPEND ? OP_CAT_CLOSE_APPEND : OP_CAT_CLOSE;
        // A field pushed just before a cat that continues a chain goes into
        // the chain as the span it is (f_pushi takes three cells).
        constexpr uint32_t f_pushi_cells = instruction_cells(OP_F_PUSHI);
        if (at[i].follows && i >= f_pushi_cells && at[i - f_pushi_cells].is_start &&
            code[i - f_pushi_cells].op == OP_F_PUSHI)
            code[i - f_pushi_cells].op = at[i].leads ? OP_F_PUSHI_CAT_MORE : OP_F_PUSHI_CAT_CLOSE;
    }
    std::free(at);
}

// ---- fields taken as numbers ------------------------------------------------
//
// A field pushed by f_pushi or fe_pushi whose cell the instruction that
// takes it only converts to a number becomes f_pushn or fe_pushn, which
// push that number, read from the field's text without making its string.
// The code from the push to the taker must run straight on (every
// instruction between goes to the next) and leave the cell alone; a jump
// landing between them brings other cells, not this one.

// Whether the instruction takes the cell `below` places under its top
// operand (0: the top) as a number and nothing else.
bool takes_as_number(long op, int32_t below) {
    switch (op) {
    case OP_ADD: case OP_SUB: case OP_MUL: case OP_DIV: case OP_MOD: case OP_POW:
        return below == 0 || below == 1;
    case OP_UMINUS: case OP_UPLUS:
    case OP_ADD_ASG: case OP_SUB_ASG: case OP_MUL_ASG: case OP_DIV_ASG: case OP_MOD_ASG: case OP_POW_ASG:
    case OP_F_ADD_ASG: case OP_F_SUB_ASG: case OP_F_MUL_ASG: case OP_F_DIV_ASG: case OP_F_MOD_ASG:
    case OP_F_POW_ASG:
        return below == 0;  // the value, not the address under it
    default:
        return false;
    }
}

void fuse_numeric_fields(Instr* code, uint32_t cells) {
    bool any = false;
    for (uint32_t i = 0; i < cells && !any;) {
        auto op = static_cast<unsigned long>(code[i].op);
        if (op >= OP_COUNT || op == OP_HALT) break;
        any = op == OP_F_PUSHI || op == OP_FE_PUSHI;
        i += instruction_cells(op);
    }
    if (!any) return;
    auto* depths = static_cast<StackDepth*>(checked_alloc((cells + 1) * sizeof(StackDepth)));
    for (uint32_t i = 0; i <= cells; i++) depths[i] = {-1, -1};
    if (!stack_depths(code, cells, depths)) {
        std::free(depths);
        return;
    }
    for (uint32_t i = 0; i < cells;) {
        auto op = static_cast<unsigned long>(code[i].op);
        if (op >= OP_COUNT) break;
        uint32_t next = i + instruction_cells(op);
        if ((op == OP_F_PUSHI || op == OP_FE_PUSHI) && depths[i].before >= 0) {
            // The field's cell is the d-th from the bottom once the push ran.
            int32_t d = depths[i].before + (op == OP_F_PUSHI ? 1 : 0);
            for (uint32_t r = next; r < cells;) {
                long plain = op_at(code, cells, r);
                if (plain < 0 || depths[r].before < 0) break;
                if (depths[r].taken_to < d) {
                    if (takes_as_number(plain, depths[r].before - d))
                        code[i].op = op == OP_F_PUSHI ? OP_F_PUSHN : OP_FE_PUSHN;
                    break;
                }
                if (opcode_info[plain].flow != Flow::next) break;
                r += instruction_cells(static_cast<unsigned long>(plain));
            }
        }
        i = next;
    }
    std::free(depths);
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
    fuse_concatenations(code, cells);
    fuse_numeric_fields(code, cells);
}

}  // namespace pelk
