// The execution loop's sizing of the evaluation stack: stack_need over
// hand-built code, whose exact depth is known.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "compiler/symtab.h"
#include "interp/array.h"
#include "base/cell.h"
#include "interp/builtins.h"
#include "interp/code.h"
#include "interp/stack.h"

using namespace pelk;

namespace {

// A code sequence written as opcodes, integers and references.
struct Code {
    std::vector<Instr> cells;
    Code& op(int o) {
        Instr i{};
        i.op = o;
        cells.push_back(i);
        return *this;
    }
    Code& n(long v) { return op(static_cast<int>(v)); }
    Code& ptr(void* p) {
        Instr i{};
        i.ptr = p;
        cells.push_back(i);
        return *this;
    }
    Code& routine(BuiltinRoutine r) {
        Instr i{};
        i.routine = r;
        cells.push_back(i);
        return *this;
    }
    int here() const { return static_cast<int>(cells.size()); }
    // Makes the operand at position at jump to target.
    void patch(int at, int target) { cells[at].op = target - at; }
    uint32_t need() const { return stack_need(cells.data(), static_cast<uint32_t>(cells.size())); }
};

double one = 1;
Cell some_cell;
StringObj* const no_string = nullptr;

TEST(StackNeed, StraightLineCode) {
    Code c;  // (1 + 1) * 1, popped
    c.op(OP_PUSHD).ptr(&one).op(OP_PUSHD).ptr(&one).op(OP_ADD).op(OP_PUSHD).ptr(&one).op(OP_MUL);
    c.op(OP_POP).op(OP_HALT);
    EXPECT_EQ(c.need(), 2u);
    EXPECT_EQ(code_cells_to_halt(c.cells.data()), c.cells.size());
}

TEST(StackNeed, BranchesJoinAtTheirDepth) {
    // c ? x : (y + z): the else branch is deeper than the then branch, and
    // the code after the join starts again from one cell.
    Code c;
    c.op(OP_PUSHI).ptr(&some_cell).op(OP_JZ);
    int jz = c.here();
    c.n(0).op(OP_PUSHD).ptr(&one).op(OP_JMP);
    int jmp = c.here();
    c.n(0);
    c.patch(jz, c.here());
    c.op(OP_PUSHD).ptr(&one).op(OP_PUSHD).ptr(&one).op(OP_ADD);
    c.patch(jmp, c.here());
    c.op(OP_POP).op(OP_PUSHD).ptr(&one).op(OP_POP).op(OP_HALT);
    EXPECT_EQ(c.need(), 2u);
}

TEST(StackNeed, RoutinesTakeTheirArguments) {
    struct Case {
        const char* what;
        Code code;
        uint32_t need;
    };
    std::vector<Case> cases;
    {
        Code c;  // print x, y > "f"; then one more push
        c.op(OP_PUSHI).ptr(&some_cell).op(OP_PUSHI).ptr(&some_cell).op(OP_PUSHINT).n(2);
        c.op(OP_PUSHS).ptr(no_string).op(OP_PUSHINT).n(-1).op(OP_PRINT).routine(bi_print);
        c.op(OP_PUSHD).ptr(&one).op(OP_POP).op(OP_HALT);
        cases.push_back({"redirected print", c, 5});
    }
    {
        Code c;  // substr(s, 1, 1) three times in a row stays at four cells
        for (int i = 0; i < 3; i++) {
            c.op(OP_PUSHS).ptr(no_string).op(OP_PUSHD).ptr(&one).op(OP_PUSHD).ptr(&one);
            c.op(OP_PUSHINT).n(3).op(OP_BUILTIN).routine(bi_substr).op(OP_POP);
        }
        c.op(OP_HALT);
        cases.push_back({"variable-count built-in", c, 4});
    }
    {
        Code c;  // index(a, b) + rand()
        c.op(OP_PUSHS).ptr(no_string).op(OP_PUSHS).ptr(no_string).op(OP_BUILTIN).routine(bi_index);
        c.op(OP_BUILTIN).routine(bi_rand).op(OP_ADD).op(OP_POP).op(OP_HALT);
        cases.push_back({"fixed-count built-ins", c, 2});
    }
    {
        Code c;  // getline < "f" (target, name, form) then sub(r, s, target)
        c.op(OP_F_PUSHA).ptr(&some_cell).op(OP_PUSHS).ptr(no_string).op(OP_PUSHINT).n(-5);
        c.op(OP_BUILTIN).routine(bi_getline).op(OP_POP);
        c.op(OP_PUSHC).ptr(&some_cell).op(OP_PUSHS).ptr(no_string).op(OP_PUSHA).ptr(&some_cell);
        c.op(OP_BUILTIN).routine(bi_sub).op(OP_POP).op(OP_HALT);
        cases.push_back({"getline and sub", c, 3});
    }
    for (const Case& k : cases) EXPECT_EQ(k.code.need(), k.need) << k.what;
}

TEST(StackNeed, CallsCountMissingParametersAndTheResult) {
    FunctionBlock f{};
    f.param_count = 5;  // called with one argument: four locals and the result
    Code c;
    c.op(OP_PUSHD).ptr(&one).op(OP_PUSHD).ptr(&one).op(OP_CALL).ptr(&f).n(1);
    c.op(OP_ADD).op(OP_POP).op(OP_RET0);
    EXPECT_EQ(c.need(), 7u);
}

TEST(StackNeed, ForInAndRangeBodies) {
    ArrayLoopState state{};
    Code c;  // for (k in A) print k
    c.op(OP_PUSHA).ptr(&some_cell).op(OP_A_PUSHA).ptr(nullptr).op(OP_S_ALOOP);
    int start = c.here();
    c.n(0);
    int body = c.here();
    c.op(OP_PUSHI).ptr(&some_cell).op(OP_PUSHINT).n(1).op(OP_PRINT).routine(bi_print);
    c.patch(start, c.here());
    c.op(OP_ALOOP);
    int back = c.here();
    c.n(0).ptr(&state);
    c.patch(back, body);
    // NR == 1, NR == 2 { print }: the patterns run as sub-blocks.
    c.op(OP_RANGE);
    int r = c.here();
    c.n(1).n(0).n(0).n(0);
    c.op(OP_PUSHI).ptr(&some_cell).op(OP_PUSHD).ptr(&one).op(OP_EQ).op(OP_STOP);
    c.cells[r + 1].op = c.here() - r;
    c.op(OP_PUSHI).ptr(&some_cell).op(OP_PUSHD).ptr(&one).op(OP_EQ).op(OP_STOP);
    c.cells[r + 2].op = c.here() - r;
    c.op(OP_PUSHINT).n(0).op(OP_PRINT).routine(bi_print);
    c.cells[r + 3].op = c.here() - r;
    c.op(OP_HALT);
    EXPECT_EQ(c.need(), 2u);
}

TEST(StackNeed, UnknownShapesFallBackToASafeBound) {
    // A print whose count is not a pushint cannot be followed exactly; the
    // bound then counts every push once, which still covers the code.
    Code c;
    for (int i = 0; i < 6; i++) c.op(OP_PUSHI).ptr(&some_cell);
    c.op(OP_PRINT).routine(bi_print).op(OP_HALT);
    EXPECT_GE(c.need(), 6u);
}

}  // namespace
