// How many evaluation-stack cells a code sequence can need.
//
// The compiler produces structured code: every position is reached with
// one stack depth, whichever way control gets there.  One walk over the
// code in order, carrying the depth and recording it at forward jump
// targets, therefore finds the greatest depth any run can reach.  The
// execution loop sizes its stacks by it, so pushes need no check.
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "compiler/symtab.h"
#include "interp/code.h"
#include "interp/stack.h"

namespace pelk {

namespace {

// Operand cells of each opcode, in opcode order.
constexpr uint8_t operand_cells[OP_COUNT] = {
    0, 0, 1, 2, 0, 0, 0, 1, 1, 1,  //  0 fe_pusha .. 9 pushs
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 10 pushint .. 19 lae_pushi
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 20 la_pusha .. 29 not
    0, 0, 0, 2, 1, 0, 0, 0, 0, 0,  // 30 test .. 39 sub_asg
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 40 mul_asg .. 49 f_mod_asg
    0, 0, 1, 1, 0, 0, 0, 0, 0, 0,  // 50 f_pow_asg .. 59 f_post_dec
    0, 0, 1, 1, 1, 0, 0, 0, 0, 0,  // 60 f_pre_inc .. 69 gt
    0, 1, 1, 0, 0, 0, 0, 4, 2, 0,  // 70 gte .. 79 ret
    0, 1, 0, 0, 0, 0,              // 80 ret0 .. 85 jmain
};

constexpr long UNKNOWN = -0x7fffffffL;

// Cells a routine takes and leaves, read from the count cell on top (count)
// when the routine has one.  False when the routine is not known.
bool routine_effect(BuiltinRoutine r, long count, long* taken) {
    for (const BuiltinEntry* e = builtin_table; e->name; e++) {
        if (e->routine != r) continue;
        if (e->min_args == e->max_args) {
            *taken = e->min_args;
            return true;
        }
        if (count == UNKNOWN || count < 0) return false;
        *taken = count + 1;
        return true;
    }
    if (r == bi_match) {
        *taken = 2;
    } else if (r == bi_sub || r == bi_gsub || r == bi_split) {
        *taken = 3;
    } else if (r == bi_getline) {
        if (count == 0)
            *taken = 2;
        else if (count == -4 || count == -5)
            *taken = 3;
        else
            return false;
    } else {
        return false;
    }
    return true;
}

// A bound that holds for any structured code: every instruction pushing
// its most, once.
uint32_t crude_bound(const Instr* code, uint32_t cells) {
    uint32_t total = 0;
    for (uint32_t i = 0; i < cells;) {
        auto op = static_cast<unsigned long>(code[i].op);
        if (op >= OP_COUNT) break;
        if (op == OP_CALL && i + 1 < cells && code[i + 1].function)
            total += code[i + 1].function->param_count + 1u;
        else
            total += 1;
        i += 1 + operand_cells[op];
    }
    return total;
}

}  // namespace

uint32_t code_cells_to_halt(const Instr* code) {
    uint32_t i = 0;
    for (;;) {
        auto op = static_cast<unsigned long>(code[i].op);
        if (op >= OP_COUNT || op == OP_HALT) return i + 1;
        i += 1 + operand_cells[op];
    }
}

uint32_t stack_need(const Instr* code, uint32_t cells) {
    // Depth recorded at each position by a jump to it (-1: none), and the
    // value of each count cell by depth.
    long* at = static_cast<long*>(checked_alloc((cells + 1) * sizeof(long)));
    for (uint32_t i = 0; i <= cells; i++) at[i] = -1;
    size_t counts_cap = 64;
    long* counts = static_cast<long*>(checked_alloc(counts_cap * sizeof(long)));
    long depth = 0, most = 0;
    bool live = true, ok = true;

    auto target = [&](long pos, long d) {
        if (pos < 0 || pos > static_cast<long>(cells)) {
            ok = false;
            return;
        }
        if (at[pos] < d) at[pos] = d;
    };
    auto push = [&](long value) {
        depth++;
        if (static_cast<size_t>(depth) >= counts_cap) {
            size_t n = counts_cap * 2 + static_cast<size_t>(depth);
            long* c = static_cast<long*>(checked_alloc(n * sizeof(long)));
            std::memcpy(c, counts, counts_cap * sizeof(long));
            std::free(counts);
            counts = c;
            counts_cap = n;
        }
        counts[depth] = value;
    };
    auto count_at = [&](long d) { return d >= 1 ? counts[d] : UNKNOWN; };

    for (uint32_t i = 0; i < cells && ok;) {
        if (!live)
            depth = at[i] >= 0 ? at[i] : depth;
        else if (at[i] > depth)
            depth = at[i];
        live = true;
        auto op = static_cast<unsigned long>(code[i].op);
        if (op >= OP_COUNT) {
            ok = false;
            break;
        }
        const Instr* p = code + i + 1;  // first operand
        long pos = static_cast<long>(i) + 1;
        switch (op) {
        case OP_F_PUSHA: case OP_F_PUSHI: case OP_NF_PUSHI: case OP_PUSHC: case OP_PUSHD:
        case OP_PUSHS: case OP_PUSHA: case OP_PUSHI: case OP_L_PUSHA: case OP_L_PUSHI:
        case OP_A_PUSHA: case OP_LA_PUSHA: case OP_DUP: case OP_MATCH0:
            push(UNKNOWN);
            break;
        case OP_PUSHINT:
            push(static_cast<long>(static_cast<int16_t>(p->op)));
            break;
        case OP_POP: case OP_ADD: case OP_SUB: case OP_MUL: case OP_DIV: case OP_MOD: case OP_POW:
        case OP_A_TEST: case OP_CAT: case OP_EQ: case OP_NEQ: case OP_LT: case OP_LTE: case OP_GT:
        case OP_GTE: case OP_MATCH2:
            depth -= 1;
            break;
        case OP_ASSIGN: case OP_ADD_ASG: case OP_SUB_ASG: case OP_MUL_ASG: case OP_DIV_ASG:
        case OP_MOD_ASG: case OP_POW_ASG: case OP_F_ASSIGN: case OP_F_ADD_ASG: case OP_F_SUB_ASG:
        case OP_F_MUL_ASG: case OP_F_DIV_ASG: case OP_F_MOD_ASG: case OP_F_POW_ASG:
            depth -= 1;
            break;
        case OP_A_DEL:
            depth -= 2;
            break;
        case OP_A_CAT:
            depth -= p->op - 1;
            break;
        case OP_BUILTIN: case OP_PRINT: {
            long taken;
            long count = count_at(depth);
            if (op == OP_PRINT) {
                if (count == UNKNOWN) {
                    ok = false;
                    break;
                }
                long n = count >= 0 ? count : count_at(depth - 2);
                if (n == UNKNOWN || n < 0) {
                    ok = false;
                    break;
                }
                depth -= count >= 0 ? n + 1 : n + 3;
                break;
            }
            if (!routine_effect(p->routine, count, &taken)) {
                ok = false;
                break;
            }
            if (taken == 0) {
                push(UNKNOWN);  // rand: a new cell on top
            } else {
                depth -= taken - 1;
                if (depth >= 1) counts[depth] = UNKNOWN;
            }
            break;
        }
        case OP_JMP:
            target(pos + p->op, depth);
            live = false;
            break;
        case OP_JNZ: case OP_JZ:
            depth -= 1;
            target(pos + p->op, depth);
            break;
        case OP_ALOOP:
            target(pos + p->op, depth);
            break;
        case OP_S_ALOOP:
            depth -= 2;
            target(pos + p->op + 3, depth);
            break;
        case OP_RANGE:
            target(pos + p[1].op, depth);
            target(pos + p[2].op, depth);
            target(pos + p[3].op, depth);
            break;
        case OP_CALL: {
            const FunctionBlock* f = p[0].function;
            long n = p[1].op;
            long during = depth - n + (f ? f->param_count : n) + 1;
            if (during > most) most = during;
            depth = depth - n + 1;
            if (depth >= 1) counts[depth] = UNKNOWN;
            break;
        }
        case OP_RET:
            depth -= 1;
            live = false;
            break;
        case OP_RET0:
            if (depth + 1 > most) most = depth + 1;
            live = false;
            break;
        case OP_EXIT:
            depth -= 1;
            live = false;
            break;
        case OP_HALT: case OP_STOP: case OP_EXIT0: case OP_NEXT: case OP_OL_GL: case OP_OL_GL_NR:
        case OP_OMAIN: case OP_JMAIN:
            live = false;
            break;
        default:  // fe_pusha, fe_pushi, ae_*, lae_*, not, test, uminus, uplus, match1, ++, --
            break;
        }
        if (depth < 0) ok = false;
        if (depth > most) most = depth;
        i += 1 + operand_cells[op];
    }
    std::free(at);
    std::free(counts);
    if (!ok) return crude_bound(code, cells);
    return static_cast<uint32_t>(most);
}

}  // namespace pelk
