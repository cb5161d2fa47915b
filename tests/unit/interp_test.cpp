// The instruction and built-in tables, and the execution loop's sizing of
// the evaluation stack: stack_need over hand-built code, whose exact depth
// is known.
#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/cell.h"
#include "base/symtab.h"
#include "fields/field.h"
#include "interp/builtins.h"
#include "interp/code.h"
#include "interp/stack.h"
#include "io/io.h"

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

// Cells left and right of "->" in a stack picture; -1 when it has "...".
bool picture_cells(const char* picture, int* before, int* after) {
    std::istringstream words(picture);
    std::string w;
    int* side = before;
    *before = *after = 0;
    bool arrow = false;
    while (words >> w) {
        if (w == "...") return false;
        if (w == "->") {
            arrow = true;
            side = after;
        } else {
            ++*side;
        }
    }
    return arrow;
}

TEST(InstructionTable, RowsAgreeWithThemselves) {
    std::set<std::string> names;
    for (int op = 0; op < OP_COUNT; op++) {
        const OpcodeInfo& row = opcode_info[op];
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(names.insert(row.name).second) << "name listed twice";
        int before, after;
        if (row.rule == StackRule::fixed) {
            ASSERT_TRUE(picture_cells(row.picture, &before, &after)) << row.picture;
            EXPECT_EQ(after - before, row.effect) << row.picture;
        } else {
            EXPECT_EQ(row.effect, 0);
        }
        // The flow and the rule find the operands they read where the row
        // says they are: a jump target first, a range's three targets after
        // its flag, a count, a routine, a function and its argument count.
        auto kinds = [&](std::initializer_list<Operand> want) {
            ASSERT_EQ(row.operands.count, want.size());
            int k = 0;
            for (Operand w : want) EXPECT_EQ(row.operands.kind[k++], w) << "operand " << k - 1;
        };
        const Operand* first = row.operands.count ? &row.operands.kind[0] : nullptr;
        if (row.flow == Flow::jump || row.flow == Flow::branch || row.flow == Flow::loop) {
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(*first, Operand::jump);
        }
        if (row.flow == Flow::range) kinds({Operand::integer, Operand::jump, Operand::jump, Operand::jump});
        if (row.rule == StackRule::count || row.rule == StackRule::subscripts) kinds({Operand::integer});
        if (row.rule == StackRule::routine) kinds({Operand::routine});
        if (row.rule == StackRule::call) kinds({Operand::function, Operand::integer});
        // Only the flows that jump have jump operands (stack_need and the
        // fusing follow no other).
        for (int k = 0; k < row.operands.count; k++)
            if (row.operands.kind[k] == Operand::jump) {
                EXPECT_TRUE(row.flow == Flow::jump || row.flow == Flow::branch || row.flow == Flow::loop ||
                            row.flow == Flow::range);
            }
        // A superinstruction's operands are those of its plain instruction.
        if (row.plain != op) {
            EXPECT_EQ(row.operands.count, 0);
            EXPECT_EQ(opcode_info[row.plain].plain, row.plain);
        }
    }
    // The loop head jumps past the aloop at the end of its body.
    EXPECT_EQ(opcode_info[OP_S_ALOOP].flow, Flow::loop);
    EXPECT_EQ(opcode_info[OP_ALOOP].flow, Flow::branch);
}

TEST(BuiltinTable, RowsTellTheCellsTheRoutineTakes) {
    std::set<BuiltinRoutine> seen;
    for (const BuiltinEntry* e = builtin_table; e->name[0]; e++) {
        SCOPED_TRACE(e->name);
        EXPECT_TRUE(seen.insert(e->routine).second) << "routine in two rows";
        EXPECT_EQ(find_builtin(e->routine), e);
        EXPECT_LE(e->min_args, e->max_args);
        // A routine called by name with a fixed number of cells gets exactly
        // the arguments written: no count cell tells it how many there are.
        if (!e->keyword && e->args == ArgCells::fixed) {
            EXPECT_EQ(e->min_args, e->max_args);
        }
        EXPECT_EQ(e->results, e->args == ArgCells::print ? 0 : 1);
    }
    // Every routine the grammar emits has its row.
    for (BuiltinRoutine r : {bi_split, bi_match, bi_sub, bi_gsub, bi_getline, bi_print, bi_printf}) {
        const BuiltinEntry* e = find_builtin(r);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(e->keyword) << e->name;
    }
    EXPECT_EQ(find_builtin(nullptr), nullptr);
}

double one = 1;
Cell some_cell;
StringObj* const no_string = nullptr;

// Superinstructions replace the first opcode cell of a sequence and
// nothing else: the code keeps its length and every other cell, and walks
// over it (stack_need, the cells to halt) read it as before.
TEST(Superinstructions, OnlyTheFirstCellChanges) {
    Array* array = new_array();
    struct Case {
        const char* what;
        Code code;
        long fused;  // the opcode expected in cell 0, or -1: none
    };
    std::vector<Case> cases;
    {
        Case c{"x++;", {}, OP_INC_STMT};
        c.code.op(OP_PUSHA).ptr(&some_cell).op(OP_POST_INC).op(OP_POP);
        cases.push_back(c);
    }
    {
        Case c{"--x;", {}, OP_DEC_STMT};
        c.code.op(OP_PUSHA).ptr(&some_cell).op(OP_PRE_DEC).op(OP_POP);
        cases.push_back(c);
    }
    {
        Case c{"y = x++ (no pop)", {}, -1};
        c.code.op(OP_PUSHA).ptr(&some_cell).op(OP_POST_INC).op(OP_ASSIGN);
        cases.push_back(c);
    }
    {
        Case c{"A[k]++;", {}, OP_AE_INC_STMT};
        c.code.op(OP_AE_PUSHA).ptr(array).op(OP_POST_INC).op(OP_POP);
        cases.push_back(c);
    }
    {
        Case c{"x = v;", {}, OP_ASSIGN_POP};
        c.code.op(OP_ASSIGN).op(OP_POP);
        cases.push_back(c);
    }
    {
        Case c{"v % 7", {}, OP_MOD_D};
        c.code.op(OP_PUSHD).ptr(&one).op(OP_MOD);
        cases.push_back(c);
    }
    {
        Case c{"v ^ 7 (no superinstruction)", {}, -1};
        c.code.op(OP_PUSHD).ptr(&one).op(OP_POW);
        cases.push_back(c);
    }
    {
        Case c{"a >= b jz", {}, OP_GTE_JZ};
        c.code.op(OP_GTE).op(OP_JZ).n(2).op(OP_POP);
        cases.push_back(c);
    }
    {
        Case c{"i <= NF jnz", {}, OP_PUSHI_LTE_NF_JNZ};
        c.code.op(OP_PUSHI).ptr(&some_cell).op(OP_NF_PUSHI).op(OP_LTE).op(OP_JNZ).n(-5);  // back to the pushi
        cases.push_back(c);
    }
    {
        Case c{"i <= NF jz (the lte and jz fuse instead)", {}, -1};
        c.code.op(OP_PUSHI).ptr(&some_cell).op(OP_NF_PUSHI).op(OP_LTE).op(OP_JZ).n(1);
        cases.push_back(c);
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.code.op(OP_HALT);
        std::vector<Instr> before = c.code.cells;
        uint32_t need = c.code.need();
        uint32_t cells = code_cells_to_halt(c.code.cells.data());
        fuse_code(c.code.cells.data(), static_cast<uint32_t>(c.code.cells.size()));
        EXPECT_EQ(c.code.cells[0].op, c.fused >= 0 ? c.fused : before[0].op);
        // (An lte inside a sequence starts a sequence of its own with the jump.)
        for (size_t i = 1; i < before.size(); i++) {
            if (before[i].op != OP_LTE) {
                EXPECT_EQ(c.code.cells[i].op, before[i].op) << "cell " << i;
            }
        }
        EXPECT_EQ(c.code.need(), need);
        EXPECT_EQ(code_cells_to_halt(c.code.cells.data()), cells);
    }
    // With the fast paths off, nothing is fused.
    fast_paths = false;
    Code plain;
    plain.op(OP_ASSIGN).op(OP_POP).op(OP_HALT);
    fuse_code(plain.cells.data(), static_cast<uint32_t>(plain.cells.size()));
    fast_paths = true;
    EXPECT_EQ(plain.cells[0].op, OP_ASSIGN);
    free_array(array);
}

// The cats of a concatenation of several operands become one chain
// (cat_open, cat_more ..., cat_close) exactly when each cat's result is the
// first operand of the next one: the code between them leaves that cell
// alone and no jump enters or leaves it.  Every other cell stays, and walks
// over the code read it as before.
TEST(Superinstructions, ConcatenationChains) {
    FunctionBlock f{};
    f.param_count = 1;
    struct Case {
        const char* what;
        Code code;
        std::vector<long> cats;    // what each cat becomes, in code order
        std::vector<long> fields;  // what each f_pushi becomes
    };
    std::vector<Case> cases;
    auto s = [](Code& c) -> Code& { return c.op(OP_PUSHS).ptr(no_string); };
    auto field = [](Code& c, int k) -> Code& { return c.op(OP_F_PUSHI).ptr(&some_cell).n(k); };
    {
        Case c{"a b c d", {}, {OP_CAT_OPEN, OP_CAT_MORE, OP_CAT_CLOSE}, {}};
        s(s(c.code)).op(OP_CAT);
        s(c.code).op(OP_CAT);
        s(c.code).op(OP_CAT).op(OP_POP);
        cases.push_back(c);
    }
    {
        // A field just before a cat that continues the chain goes in with it.
        Case c{"$1 $2 $3 (a $4)", {}, {OP_CAT_OPEN, OP_CAT_MORE, OP_CAT, OP_CAT_CLOSE},
               {OP_F_PUSHI, OP_F_PUSHI, OP_F_PUSHI_CAT_MORE, OP_F_PUSHI}};
        field(field(c.code, 1), 2).op(OP_CAT);
        field(c.code, 3).op(OP_CAT);
        field(s(c.code), 4).op(OP_CAT).op(OP_CAT).op(OP_POP);
        cases.push_back(c);
    }
    {
        Case c{"a $1 $2", {}, {OP_CAT_OPEN, OP_CAT_CLOSE}, {OP_F_PUSHI, OP_F_PUSHI_CAT_CLOSE}};
        field(field(s(c.code), 1).op(OP_CAT), 2).op(OP_CAT).op(OP_POP);
        cases.push_back(c);
    }
    {
        Case c{"a b", {}, {OP_CAT}, {}};
        s(s(c.code)).op(OP_CAT).op(OP_POP);
        cases.push_back(c);
    }
    {
        Case c{"(a b) + 1 c: the add takes the first cat's result", {}, {OP_CAT, OP_CAT}, {}};
        s(s(c.code)).op(OP_CAT).op(OP_PUSHD).ptr(&one).op(OP_ADD);
        s(c.code).op(OP_CAT).op(OP_POP);
        cases.push_back(c);
    }
    {
        Case c{"(a b) < (c d): a cat above the first one's result", {}, {OP_CAT, OP_CAT}, {}};
        s(s(c.code)).op(OP_CAT);
        s(s(c.code)).op(OP_CAT).op(OP_LT).op(OP_POP);
        cases.push_back(c);
    }
    {
        Case c{"a b f(c) d: a call between", {}, {OP_CAT_OPEN, OP_CAT_MORE, OP_CAT_CLOSE}, {}};
        s(s(c.code)).op(OP_CAT);
        s(c.code).op(OP_CALL).ptr(&f).n(1).op(OP_CAT);
        s(c.code).op(OP_CAT).op(OP_POP);
        cases.push_back(c);
    }
    {
        Case c{"a (b c d) e: a chain inside a chain", {}, {OP_CAT_OPEN, OP_CAT_CLOSE, OP_CAT_OPEN, OP_CAT_CLOSE}, {}};
        s(s(s(c.code))).op(OP_CAT);
        s(c.code).op(OP_CAT).op(OP_CAT);
        s(c.code).op(OP_CAT).op(OP_POP);
        cases.push_back(c);
    }
    {
        // The conditional's jumps stay inside the operand; its join is the last cat.
        Case c{"a b (p ? x : y)", {}, {OP_CAT_OPEN, OP_CAT_CLOSE}, {}};
        s(s(c.code)).op(OP_CAT).op(OP_PUSHI).ptr(&some_cell).op(OP_JZ);
        int jz = c.code.here();
        s(c.code.n(0)).op(OP_JMP);
        int jmp = c.code.here();
        c.code.n(0);
        c.code.patch(jz, c.code.here());
        s(c.code);
        c.code.patch(jmp, c.code.here());
        c.code.op(OP_CAT).op(OP_POP);
        cases.push_back(c);
    }
    {
        // (p ? a b : x) y and (p ? a b : x y) z: the cell the last cat takes
        // may come from the other branch.
        Case c{"(p ? a b : x) y", {}, {OP_CAT, OP_CAT}, {}};
        c.code.op(OP_PUSHI).ptr(&some_cell).op(OP_JZ);
        int jz = c.code.here();
        s(s(c.code.n(0))).op(OP_CAT).op(OP_JMP);
        int jmp = c.code.here();
        c.code.n(0);
        c.code.patch(jz, c.code.here());
        s(c.code);
        c.code.patch(jmp, c.code.here());
        s(c.code).op(OP_CAT).op(OP_POP);
        cases.push_back(c);
    }
    {
        Case c{"(p ? a b : x y) z", {}, {OP_CAT, OP_CAT, OP_CAT}, {}};
        c.code.op(OP_PUSHI).ptr(&some_cell).op(OP_JZ);
        int jz = c.code.here();
        s(s(c.code.n(0))).op(OP_CAT).op(OP_JMP);
        int jmp = c.code.here();
        c.code.n(0);
        c.code.patch(jz, c.code.here());
        s(s(c.code)).op(OP_CAT);
        c.code.patch(jmp, c.code.here());
        s(c.code).op(OP_CAT).op(OP_POP);
        cases.push_back(c);
    }
    {
        // x || (a b) c: the jump of || passes over the first cat to the test,
        // which then takes a cell made on either path.
        Case c{"(x || a b) c d", {}, {OP_CAT, OP_CAT_OPEN, OP_CAT_CLOSE}, {}};
        c.code.op(OP_PUSHI).ptr(&some_cell).op(OP_DUP).op(OP_JNZ);
        int jnz = c.code.here();
        s(s(c.code.n(0).op(OP_POP))).op(OP_CAT);
        c.code.patch(jnz, c.code.here());
        c.code.op(OP_TEST);
        s(c.code).op(OP_CAT);
        s(c.code).op(OP_CAT).op(OP_POP);
        cases.push_back(c);
    }
    {
        // Code a compiler would not make: a jump from between two cats past
        // the second, which would then never see the chain's end.
        Case c{"a b; jmp past (c cat)", {}, {OP_CAT, OP_CAT}, {}};
        s(s(c.code)).op(OP_CAT).op(OP_JMP);
        int jmp = c.code.here();
        s(c.code.n(0)).op(OP_CAT);
        c.code.patch(jmp, c.code.here());
        c.code.op(OP_POP);
        cases.push_back(c);
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.code.op(OP_HALT);
        std::vector<Instr> before = c.code.cells;
        uint32_t need = c.code.need();
        fuse_code(c.code.cells.data(), static_cast<uint32_t>(c.code.cells.size()));
        std::vector<long> cats, fields;
        for (size_t i = 0; i < before.size();) {
            auto op = static_cast<unsigned long>(before[i].op);
            if (op == OP_CAT)
                cats.push_back(c.code.cells[i].op);
            else if (op == OP_F_PUSHI)
                fields.push_back(c.code.cells[i].op);
            else  // (pushd 1; add fuses as well)
                EXPECT_EQ(plain_opcode(static_cast<unsigned long>(c.code.cells[i].op)), op) << "cell " << i;
            for (size_t k = 1; k < instruction_cells(op); k++)
                EXPECT_EQ(c.code.cells[i + k].op, before[i + k].op) << "cell " << i + k;
            i += instruction_cells(op);
        }
        EXPECT_EQ(cats, c.cats);
        EXPECT_EQ(fields, c.fields);
        EXPECT_EQ(c.code.need(), need);
        EXPECT_EQ(code_cells_to_halt(c.code.cells.data()), before.size());
    }
}

// A field pushed for an instruction that takes it only as a number
// becomes f_pushn (fe_pushn for $v), read from the field's text: exactly
// when the code runs straight on from the push to that instruction and the
// instruction is arithmetic, unary minus or plus, or a compound
// assignment's value.  A comparison, a test, an assignment, a subscript, a
// call's argument or a concatenation keeps the plain push.
TEST(Superinstructions, FieldsTakenAsNumbers) {
    FunctionBlock f{};
    f.param_count = 1;
    struct Case {
        const char* what;
        Code code;
        std::vector<long> fields;  // what each f_pushi and fe_pushi becomes
    };
    std::vector<Case> cases;
    auto field = [](Code& c, int k) -> Code& { return c.op(OP_F_PUSHI).ptr(&some_cell).n(k); };
    auto d = [](Code& c) -> Code& { return c.op(OP_PUSHD).ptr(&one); };
    {
        Case c{"$1 + $2", {}, {OP_F_PUSHN, OP_F_PUSHN}};
        field(field(c.code, 1), 2).op(OP_ADD).op(OP_POP);
        cases.push_back(c);
    }
    for (int op : {OP_SUB, OP_MUL, OP_DIV, OP_MOD, OP_POW}) {
        Case c{"$1 op 1 (pushd; op fuses too)", {}, {OP_F_PUSHN}};
        d(field(c.code, 1)).op(op).op(OP_POP);
        cases.push_back(c);
    }
    for (int op : {OP_UMINUS, OP_UPLUS}) {
        Case c{"-$1, +$1", {}, {OP_F_PUSHN}};
        field(c.code, 1).op(op).op(OP_POP);
        cases.push_back(c);
    }
    {
        Case c{"s += $1", {}, {OP_F_PUSHN}};
        field(c.code.op(OP_PUSHA).ptr(&some_cell), 1).op(OP_ADD_ASG).op(OP_POP);
        cases.push_back(c);
    }
    {
        Case c{"$1 *= $2", {}, {OP_F_PUSHN}};
        field(c.code.op(OP_F_PUSHA).ptr(&some_cell), 2).op(OP_F_MUL_ASG).op(OP_POP);
        cases.push_back(c);
    }
    {
        Case c{"$i + 1", {}, {OP_FE_PUSHN}};
        d(c.code.op(OP_PUSHI).ptr(&some_cell).op(OP_FE_PUSHI)).op(OP_ADD).op(OP_POP);
        cases.push_back(c);
    }
    {
        Case c{"$1 + (x = 1): an assignment between", {}, {OP_F_PUSHN}};
        d(field(c.code, 1).op(OP_PUSHA).ptr(&some_cell)).op(OP_ASSIGN).op(OP_ADD).op(OP_POP);
        cases.push_back(c);
    }
    {
        Case c{"$1 + f($2): the call takes $2", {}, {OP_F_PUSHN, OP_F_PUSHI}};
        field(field(c.code, 1), 2).op(OP_CALL).ptr(&f).n(1).op(OP_ADD).op(OP_POP);
        cases.push_back(c);
    }
    {
        Case c{"$1 < 1, $1 == $2", {}, {OP_F_PUSHI, OP_F_PUSHI, OP_F_PUSHI}};
        d(field(c.code, 1)).op(OP_LT).op(OP_POP);
        field(field(c.code, 1), 2).op(OP_EQ).op(OP_POP);
        cases.push_back(c);
    }
    {
        Case c{"x = $1; !$1; $1 (y + 1)", {}, {OP_F_PUSHI, OP_F_PUSHI, OP_F_PUSHI}};
        field(c.code.op(OP_PUSHA).ptr(&some_cell), 1).op(OP_ASSIGN).op(OP_POP);
        field(c.code, 1).op(OP_NOT).op(OP_POP);
        d(field(c.code, 1).op(OP_PUSHI).ptr(&some_cell)).op(OP_ADD).op(OP_CAT).op(OP_POP);
        cases.push_back(c);
    }
    {
        Case c{"A[$1] += 1", {}, {OP_F_PUSHI}};
        d(field(c.code, 1).op(OP_AE_PUSHA).ptr(&some_cell)).op(OP_ADD_ASG).op(OP_POP);
        cases.push_back(c);
    }
    {
        // The jump of the then-branch lies between $1 and the add; $2 runs
        // straight on to it.
        Case c{"(p ? $1 : $2) + 1", {}, {OP_F_PUSHI, OP_F_PUSHN}};
        c.code.op(OP_PUSHI).ptr(&some_cell).op(OP_JZ);
        int jz = c.code.here();
        field(c.code.n(0), 1).op(OP_JMP);
        int jmp = c.code.here();
        c.code.n(0);
        c.code.patch(jz, c.code.here());
        field(c.code, 2);
        c.code.patch(jmp, c.code.here());
        d(c.code).op(OP_ADD).op(OP_POP);
        cases.push_back(c);
    }
    {
        Case c{"$1 && 1: the jump takes it", {}, {OP_F_PUSHI}};
        field(c.code, 1).op(OP_JZ).n(1).op(OP_NEXT);
        cases.push_back(c);
    }
    for (bool fast : {true, false}) {
        for (Case& c : cases) {
            SCOPED_TRACE(c.what);
            Code code = c.code;
            code.op(OP_HALT);
            std::vector<Instr> before = code.cells;
            uint32_t need = code.need();
            fast_paths = fast;
            fuse_code(code.cells.data(), static_cast<uint32_t>(code.cells.size()));
            fast_paths = true;
            std::vector<long> fields;
            for (size_t i = 0; i < before.size();) {
                auto op = static_cast<unsigned long>(before[i].op);
                if (op == OP_F_PUSHI || op == OP_FE_PUSHI) fields.push_back(code.cells[i].op);
                for (size_t k = 1; k < instruction_cells(op); k++)
                    EXPECT_EQ(code.cells[i + k].op, before[i + k].op) << "cell " << i + k;
                i += instruction_cells(op);
            }
            if (fast) {
                EXPECT_EQ(fields, c.fields);
            } else {  // the general paths: every field pushed as it is
                for (size_t k = 0; k < fields.size(); k++)
                    EXPECT_EQ(plain_opcode(static_cast<unsigned long>(fields[k])), fields[k]);
            }
            EXPECT_EQ(code.need(), need);
        }
    }
}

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

#ifdef PELK_SANITIZE
// The sanitizer build compares each block's highest top with the figure
// stack_need gave for it.  A function whose figure is too small (here set
// by hand) ends the run, naming the function.
TEST(StackWatchDeathTest, ABodyAboveItsFigureEndsTheRun) {
    Code body;  // pushes three cells
    body.op(OP_PUSHD).ptr(&one).op(OP_PUSHD).ptr(&one).op(OP_PUSHD).ptr(&one);
    body.op(OP_POP).op(OP_POP).op(OP_RET);
    FunctionBlock f{};
    f.name = "deep";
    f.code = body.cells.data();
    f.code_cells = static_cast<uint32_t>(body.cells.size());
    Code caller;
    caller.op(OP_CALL).ptr(&f).n(0).op(OP_POP).op(OP_HALT);
    Cell stack[16] = {};

    f.stack_need = 0;  // measured at the call: the run ends normally
    EXPECT_EQ(run_code(caller.cells.data(), stack, nullptr), stack);
    f.stack_need = 2 + 1;  // a figure of 2 (0 means not measured yet)
    EXPECT_DEATH(run_code(caller.cells.data(), stack, nullptr),
                 "evaluation stack of function deep reached 3 cells; stack_need gave 2");
}
#endif

}  // namespace
