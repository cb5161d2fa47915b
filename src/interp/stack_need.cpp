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
#include "base/check.h"
#include "base/symtab.h"
#include "fields/field.h"
#include "interp/code.h"
#include "interp/stack.h"
#include "io/io.h"

namespace pelk {

namespace {

constexpr long UNKNOWN = -0x7fffffffL;

// Cells the routine of a row takes, read where the row says so from the
// value of the count cell on top (top) or of the cell two below it
// (below).  False when those values are not known.
bool routine_takes(const BuiltinEntry& e, long top, long below, long* taken) {
    switch (e.args) {
    case ArgCells::fixed:
        *taken = e.max_args;
        return true;
    case ArgCells::counted:
        if (top == UNKNOWN || top < 0) return false;
        *taken = top + 1;
        return true;
    case ArgCells::getline:  // 0, or a redirection code (negative)
        if (top == UNKNOWN || top > 0) return false;
        *taken = top == 0 ? 2 : 3;
        return true;
    case ArgCells::print:
        if (top == UNKNOWN) return false;
        if (top >= 0) {
            *taken = top + 1;
            return true;
        }
        if (below == UNKNOWN || below < 0) return false;
        *taken = below + 3;
        return true;
    }
    return false;
}

// The cells a row of fixed effect takes: the entries left of "->" in its
// picture.
constexpr long picture_takes(const char* picture) {
    long n = 0;
    for (const char* c = picture; *c && !(c[0] == '-' && c[1] == '>'); c++)
        if (*c == 'v' || *c == 'a' || *c == 'A' || *c == 'n') n++;
    return n;
}
static_assert(picture_takes("a v -> v") == 2 && picture_takes("-> v") == 0 && picture_takes("v A ->") == 2);

// A bound that holds for any structured code: every instruction pushing
// its most, once (a call its whole frame and result; any other at least
// one cell, as a routine leaves its result).
uint32_t crude_bound(const Instr* code, uint32_t cells) {
    uint32_t total = 0;
    for (uint32_t i = 0; i < cells;) {
        auto op = static_cast<unsigned long>(code[i].op);
        if (op >= OP_COUNT) break;
        op = plain_opcode(op);
        const OpcodeInfo& info = opcode_info[op];
        if (info.rule == StackRule::call && i + 1 < cells && function_operand(code + i + 1))
            total += function_operand(code + i + 1)->param_count + 1u;
        else if (info.rule == StackRule::fixed && info.effect > 1)
            total += static_cast<uint32_t>(info.effect);
        else
            total += 1;
        i += instruction_cells(op);
    }
    return total;
}

}  // namespace

uint32_t code_cells_to_halt(const Instr* code) {
    uint32_t i = 0;
    for (;;) {
        auto op = static_cast<unsigned long>(code[i].op);
        if (op >= OP_COUNT || op == OP_HALT) return i + 1;
        op = plain_opcode(op);
        i += instruction_cells(op);
    }
}

namespace {

// The walk of stack_need.  Returns false when the code is not structured as
// the compiler makes it; else sets *need and, when depths is given, the
// depths at every instruction.
bool walk_depths(const Instr* code, uint32_t cells, uint32_t* need, StackDepth* depths) {
    // Depth recorded at each position by a jump to it (-1: none), and the
    // value of each count cell by depth.
    long* at = static_cast<long*>(checked_alloc((cells + 1) * sizeof(long)));
    for (uint32_t i = 0; i <= cells; i++) at[i] = -1;
    size_t counts_cap = 64;
    long* counts = static_cast<long*>(checked_alloc(counts_cap * sizeof(long)));
    long depth = 0, most = 0;
    bool live = true, ok = true;

    auto target = [&](const Instr* to, long d) {
        long pos = to - code;
        PELK_ASSERT(pos >= 0 && pos < static_cast<long>(cells));  // compiled jumps land inside their block
        if (pos < 0 || pos > static_cast<long>(cells)) {
            ok = false;
            return;
        }
        if (at[pos] < d) at[pos] = d;
    };
    auto push = [&](long value) {
        depth++;
        if (depth < 1) return;  // malformed code: the walk stops after this instruction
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
        op = plain_opcode(op);
        const OpcodeInfo& info = opcode_info[op];
        const Instr* p = code + i + 1;  // first operand

        // The change of depth.
        if (depths) depths[i] = {static_cast<int32_t>(depth), static_cast<int32_t>(depth)};
        long taken = 0;
        switch (info.rule) {
        case StackRule::fixed:
            if (depths) taken = picture_takes(info.picture);
            if (info.effect > 0)
                for (int k = 0; k < info.effect; k++) push(UNKNOWN);
            else
                depth += info.effect;
            break;
        case StackRule::count:
            push(static_cast<long>(static_cast<int32_t>(integer_operand(p))));
            break;
        case StackRule::subscripts:
            taken = integer_operand(p);
            depth -= taken - 1;
            break;
        case StackRule::routine: {
            const BuiltinEntry* e = find_builtin(routine_operand(p));
            if (!e || !routine_takes(*e, count_at(depth), count_at(depth - 2), &taken)) {
                ok = false;
                break;
            }
            depth -= taken;
            for (int k = 0; k < e->results; k++) push(UNKNOWN);
            break;
        }
        case StackRule::call: {
            const FunctionBlock* f = function_operand(p, 0);
            long n = integer_operand(p, 1);
            taken = n;
            long during = depth - n + (f ? f->param_count : n) + 1;
            if (during > most) most = during;
            depth -= n;
            push(UNKNOWN);
            break;
        }
        }
        if (!ok) break;
        if (depths) depths[i].taken_to = static_cast<int32_t>(depths[i].before - taken);

        // Where control goes.
        const Instr* targets[3];
        for (int k = 0, n = jump_targets(code + i, targets); k < n; k++) target(targets[k], depth);
        if (info.flow == Flow::returns && depth + 1 > most) most = depth + 1;
        if (info.flow == Flow::ends || info.flow == Flow::returns || info.flow == Flow::jump) live = false;
        if (depth < 0) ok = false;
        if (depth > most) most = depth;
        i += instruction_cells(op);
    }
    std::free(at);
    std::free(counts);
    *need = static_cast<uint32_t>(most);
    return ok;
}

}  // namespace

uint32_t stack_need(const Instr* code, uint32_t cells) {
    uint32_t need;
    return walk_depths(code, cells, &need, nullptr) ? need : crude_bound(code, cells);
}

bool stack_depths(const Instr* code, uint32_t cells, StackDepth* depths) {
    uint32_t need;
    return walk_depths(code, cells, &need, depths);
}

}  // namespace pelk
