// The compiled code: instruction cells, opcodes, built-in rows, run_code.
//
// An instruction is its opcode cell followed by its operand cells.  Jump
// operands are signed distances in cells from the operand cell itself
// (range: from its first operand cell).
#pragma once

#include <cstdint>
#include <initializer_list>

#include "base/check.h"

namespace pelk {

struct Cell;
struct StringObj;
struct Array;
struct RegexMachine;
struct FunctionBlock;
struct ArrayLoopState;

// A built-in routine gets the top of the evaluation stack and returns the new top.
using BuiltinRoutine = Cell* (*)(Cell* top);

union Instr {
    intptr_t op;  // opcode, offset, count, index or flag
    void* ptr;
    Cell* cell;
    double* dbl;
    StringObj* str;
    Array* array;
    RegexMachine* re;
    BuiltinRoutine routine;
    FunctionBlock* function;
    ArrayLoopState* loop;
};

// A user function: its body and what a call needs to know.
struct FunctionBlock {
    const char* name;       // shared with its symbol
    Instr* code;            // compiled body; null until defined
    uint32_t param_count;
    uint8_t* param_types;   // per parameter: SYM_LOCAL_NONE, _VAR or _ARRAY; null when none
    uint32_t code_cells;    // cells in code (for the listing and freeing)
    uint32_t stack_need;    // evaluation-stack cells the body needs; 0 until its first call
};

// The opcodes, numbered in the order of the instruction table.
enum Opcode : int {
#define OPCODE(id, name, operands, effect, flow, picture) OP_##id,
#define FUSED(id, name, plain, effect, picture) OP_##id,
#include "interp/opcodes.def"
#undef FUSED
#undef OPCODE
    OP_COUNT
};

// The kinds of operand an instruction's row lists (described in opcodes.def).
enum class Operand : uint8_t { none, jump, cell, constant, number, string, regex, array, routine, function, loop, integer };

// The operand kinds of a row, as its operands column lists them (at most
// four: a longer list does not compile, as the table is a constant).
struct OperandKinds {
    Operand kind[4];
    uint8_t count;
};

constexpr OperandKinds operand_kinds(std::initializer_list<Operand> list) {
    OperandKinds k{{Operand::none, Operand::none, Operand::none, Operand::none}, 0};
    for (Operand o : list) k.kind[k.count++] = o;
    return k;
}

// How stack_need works out the change of depth of an instruction whose
// effect is not fixed (the rules are described in opcodes.def).
enum class StackRule : uint8_t { fixed, count, subscripts, routine, call };

// Where control goes after an instruction (described in opcodes.def).
enum class Flow : uint8_t { next, ends, returns, jump, branch, loop, range };

// The row of an instruction, as stack_need and the listing read it.  The
// texts are held in the row, not pointed to, so that the table needs no
// relocation when the program is loaded.
struct OpcodeInfo {
    char name[18];
    OperandKinds operands;  // the cells after the opcode cell
    int8_t effect;          // change of depth when rule is fixed
    StackRule rule;
    Flow flow;
    char picture[14];
    uint8_t plain;          // the instruction a superinstruction's cell held; itself otherwise
};

inline constexpr OpcodeInfo opcode_info[OP_COUNT] = {
#define FIXED(n) n, StackRule::fixed
#define COMPUTED(rule) 0, StackRule::rule
// The operands column names the kinds bare: (cell, integer).
#define OPERANDS(...) [] { using enum Operand; return operand_kinds({__VA_ARGS__}); }()
#define OPCODE(id, name, operands, effect, flow, picture) \
    {name, OPERANDS operands, effect, Flow::flow, picture, OP_##id},
#define FUSED(id, name, plain, effect, picture) \
    {name, {}, effect, StackRule::fixed, Flow::next, picture, OP_##plain},
#include "interp/opcodes.def"
#undef FUSED
#undef OPCODE
#undef OPERANDS
#undef COMPUTED
#undef FIXED
};
static_assert(OP_COUNT <= 256, "opcodes fit the plain column");

// The plain instruction an opcode cell stands for: what every walk over
// the code reads, so that a superinstruction counts as the sequence it
// replaces.
constexpr unsigned long plain_opcode(unsigned long op) { return opcode_info[op].plain; }

// Cells an instruction takes, its opcode cell included.
constexpr uint32_t instruction_cells(unsigned long op) { return 1u + opcode_info[plain_opcode(op)].operands.count; }

// ---- operands, by kind -------------------------------------------------------
//
// Each accessor reads operand k of the instruction whose first operand cell
// is at first (the cell after its opcode cell), as the kind its row lists:
// the sanitizer build checks that the row lists that kind there.

// The kind of operand k of the instruction whose first operand is at first.
inline Operand operand_kind(const Instr* first, int k) {
    auto op = static_cast<unsigned long>(first[-1].op);
    return op < OP_COUNT && k < opcode_info[plain_opcode(op)].operands.count
               ? opcode_info[plain_opcode(op)].operands.kind[k] : Operand::none;
}

inline const Instr& operand_of(const Instr* first, int k, [[maybe_unused]] Operand kind) {
    PELK_ASSERT(operand_kind(first, k) == kind);
    return first[k];
}

// Where a jump operand leads: its distance counts from the first operand.
inline Instr* jump_target(Instr* first, int k = 0) { return first + operand_of(first, k, Operand::jump).op; }
inline const Instr* jump_target(const Instr* first, int k = 0) {
    return first + operand_of(first, k, Operand::jump).op;
}
inline Cell* cell_operand(const Instr* first, int k = 0) { return operand_of(first, k, Operand::cell).cell; }
inline Cell* constant_operand(const Instr* first, int k = 0) { return operand_of(first, k, Operand::constant).cell; }
inline double number_operand(const Instr* first, int k = 0) { return *operand_of(first, k, Operand::number).dbl; }
inline StringObj* string_operand(const Instr* first, int k = 0) { return operand_of(first, k, Operand::string).str; }
inline RegexMachine* regex_operand(const Instr* first, int k = 0) { return operand_of(first, k, Operand::regex).re; }
inline Array* array_operand(const Instr* first, int k = 0) { return operand_of(first, k, Operand::array).array; }
inline BuiltinRoutine routine_operand(const Instr* first, int k = 0) {
    return operand_of(first, k, Operand::routine).routine;
}
inline FunctionBlock* function_operand(const Instr* first, int k = 0) {
    return operand_of(first, k, Operand::function).function;
}
inline ArrayLoopState* loop_operand(const Instr* first, int k = 0) { return operand_of(first, k, Operand::loop).loop; }
inline intptr_t integer_operand(const Instr* first, int k = 0) { return operand_of(first, k, Operand::integer).op; }
// The one operand the code changes as it runs: the flag of a range pattern.
inline void set_integer_operand(Instr* first, int k, intptr_t value) {
    PELK_ASSERT(operand_kind(first, k) == Operand::integer);
    first[k].op = value;
}

// The places other than the following instruction to which control may go
// from the instruction at ins (its opcode cell): the targets of its jump
// operands, or for a loop head the place past the aloop its operand points
// to.  Returns how many (at most three).
inline int jump_targets(const Instr* ins, const Instr* targets[3]) {
    const OpcodeInfo& row = opcode_info[plain_opcode(static_cast<unsigned long>(ins->op))];
    const Instr* first = ins + 1;
    if (row.flow == Flow::loop) {
        targets[0] = jump_target(first) + instruction_cells(OP_ALOOP);
        return 1;
    }
    if (row.flow != Flow::jump && row.flow != Flow::branch && row.flow != Flow::range) return 0;
    int n = 0;
    for (int k = 0; k < row.operands.count; k++)
        if (row.operands.kind[k] == Operand::jump) targets[n++] = jump_target(first, k);
    return n;
}

// Rewrites common sequences of the code into superinstructions (rows FUSED
// of the instruction table); run once on each block and function body
// before it first runs.  Does nothing while fast_paths is off.
void fuse_code(Instr* code, uint32_t cells);

// How the cells a routine takes are counted.
enum class ArgCells : uint8_t {
    fixed,    // max_args cells: the compiler supplies a missing argument
    counted,  // a count cell on top, below it that many arguments
    getline,  // a code cell on top (0 or a redirection), below it the target,
              // and below that the source when the code is a redirection
    print,    // a count cell on top, below it that many arguments; or a
              // redirection code on top, the destination and the count below it
};

// A row of the built-in routine table.  The routines that the grammar
// emits for keywords (split, match, sub, gsub, getline, print, printf) have
// rows too, so that every routine an instruction names is found here.
// max_args of a routine that takes as many arguments as memory allows.
constexpr int16_t ANY_ARGS = INT16_MAX;
struct BuiltinEntry {
    char name[10];     // held in the row: the table needs no relocation at load
    BuiltinRoutine routine;
    int16_t min_args;  // arguments a program may give
    int16_t max_args;
    ArgCells args;     // cells taken from the stack
    uint8_t results;   // cells left in their place
    bool keyword;      // emitted by the grammar; not a name in the symbol table
    // A name of the newer dialect: not installed under --posix, so that a
    // program may use it for its own function or variable.
    bool newer = false;
    // Bit i set: argument i + 1 is an array (its name is passed, as to a
    // user function), or a regular expression (a constant one is compiled
    // once, as for match, and /re/ there is the expression, not a match
    // against $0).
    uint8_t array_args = 0;
    uint8_t regex_args = 0;
};

// The table rows in table order, ended by a row with an empty name.
extern const BuiltinEntry builtin_table[];
// The row of a routine, or null.
const BuiltinEntry* find_builtin(BuiltinRoutine routine);
// Enters every row that is not a keyword's into the symbol table and seeds
// the generator.
void install_builtins();

// Routines the grammar emits for keywords (split, getline and the print
// routines are declared with their layers, fields and io).
Cell* bi_match(Cell* top);
// match(s, r, A): the cells s, r and the array.
Cell* bi_match_groups(Cell* top);
Cell* bi_sub(Cell* top);
Cell* bi_gsub(Cell* top);

// Program blocks, set when compilation finishes.
struct CodeBlock {
    Instr* start;  // null when absent
    uint32_t size; // cells
};
extern CodeBlock begin_block, main_block, end_block;
extern CodeBlock beginfile_block, endfile_block;  // the per-file rules, run by the input's walk
extern Instr* record_loop;  // the ol_gl / ol_gl_nr instruction in the main block

// Runs code until halt, stop, ret or ret0 (or the end of the program).
// Returns the top of the stack at return.
Cell* run_code(Instr* code, Cell* top, Cell* frame);
// Calls a user function from a routine with n arguments (copied) on a stack
// segment of its own; its value is left in *result.
void call_user_function(FunctionBlock* f, const Cell* args, int n, Cell* result);
// A for (k in A) loop about to start: when PROCINFO["sorted_in"] asks for
// an order, gives the state the keys in that order.
void order_loop(ArrayLoopState* state);

// Starts the run at the first block with an empty stack; never returns.
[[noreturn]] void execute_program(Instr* start);

}  // namespace pelk
