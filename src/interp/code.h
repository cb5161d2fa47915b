// The compiled code: instruction cells, opcodes, built-in rows, run_code.
//
// An instruction is its opcode cell followed by its operand cells.  Jump
// operands are signed distances in cells from the operand cell itself
// (range: from its first operand cell).
#pragma once

#include <cstdint>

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

enum Opcode : int {
    OP_FE_PUSHA = 0,
    OP_FE_PUSHI = 1,
    OP_F_PUSHA = 2,
    OP_F_PUSHI = 3,
    OP_NF_PUSHI = 4,
    OP_HALT = 5,
    OP_STOP = 6,
    OP_PUSHC = 7,
    OP_PUSHD = 8,
    OP_PUSHS = 9,
    OP_PUSHINT = 10,
    OP_PUSHA = 11,
    OP_PUSHI = 12,
    OP_L_PUSHA = 13,
    OP_L_PUSHI = 14,
    OP_AE_PUSHA = 15,
    OP_AE_PUSHI = 16,
    OP_A_PUSHA = 17,
    OP_LAE_PUSHA = 18,
    OP_LAE_PUSHI = 19,
    OP_LA_PUSHA = 20,
    OP_POP = 21,
    OP_DUP = 22,
    OP_ADD = 23,
    OP_SUB = 24,
    OP_MUL = 25,
    OP_DIV = 26,
    OP_MOD = 27,
    OP_POW = 28,
    OP_NOT = 29,
    OP_TEST = 30,
    OP_A_TEST = 31,
    OP_A_DEL = 32,
    OP_ALOOP = 33,
    OP_A_CAT = 34,
    OP_UMINUS = 35,
    OP_UPLUS = 36,
    OP_ASSIGN = 37,
    OP_ADD_ASG = 38,
    OP_SUB_ASG = 39,
    OP_MUL_ASG = 40,
    OP_DIV_ASG = 41,
    OP_MOD_ASG = 42,
    OP_POW_ASG = 43,
    OP_F_ASSIGN = 44,
    OP_F_ADD_ASG = 45,
    OP_F_SUB_ASG = 46,
    OP_F_MUL_ASG = 47,
    OP_F_DIV_ASG = 48,
    OP_F_MOD_ASG = 49,
    OP_F_POW_ASG = 50,
    OP_CAT = 51,
    OP_BUILTIN = 52,
    OP_PRINT = 53,
    OP_POST_INC = 54,
    OP_POST_DEC = 55,
    OP_PRE_INC = 56,
    OP_PRE_DEC = 57,
    OP_F_POST_INC = 58,
    OP_F_POST_DEC = 59,
    OP_F_PRE_INC = 60,
    OP_F_PRE_DEC = 61,
    OP_JMP = 62,
    OP_JNZ = 63,
    OP_JZ = 64,
    OP_EQ = 65,
    OP_NEQ = 66,
    OP_LT = 67,
    OP_LTE = 68,
    OP_GT = 69,
    OP_GTE = 70,
    OP_MATCH0 = 71,
    OP_MATCH1 = 72,
    OP_MATCH2 = 73,
    OP_EXIT = 74,
    OP_EXIT0 = 75,
    OP_NEXT = 76,
    OP_RANGE = 77,
    OP_CALL = 78,
    OP_RET = 79,
    OP_RET0 = 80,
    OP_S_ALOOP = 81,
    OP_OL_GL = 82,
    OP_OL_GL_NR = 83,
    OP_OMAIN = 84,
    OP_JMAIN = 85,
    OP_COUNT = 86
};

// The names the code listing prints, indexed by opcode.
extern const char* const opcode_names[OP_COUNT];

// A row of the built-in function table.
struct BuiltinEntry {
    const char* name;
    BuiltinRoutine routine;
    int16_t min_args;
    int16_t max_args;
};

// The table rows in table order, ended by a row with a null name.
extern const BuiltinEntry builtin_table[];
// Enters every row into the symbol table and seeds the generator.
void install_builtins();

// Routines the grammar emits directly (no table row).
Cell* bi_split(Cell* top);
Cell* bi_match(Cell* top);
Cell* bi_sub(Cell* top);
Cell* bi_gsub(Cell* top);
Cell* bi_getline(Cell* top);
// The print statement routines (operand of OP_PRINT) and sprintf.
Cell* bi_print(Cell* top);
Cell* bi_printf(Cell* top);
Cell* bi_sprintf(Cell* top);

// Program blocks, set when compilation finishes.
struct CodeBlock {
    Instr* start;  // null when absent
    uint32_t size; // cells
};
extern CodeBlock begin_block, main_block, end_block;
extern Instr* record_loop;  // the ol_gl / ol_gl_nr instruction in the main block

// Runs code until halt, stop, ret or ret0 (or the end of the program).
// Returns the top of the stack at return.
Cell* run_code(Instr* code, Cell* top, Cell* frame);
// Starts the run at the first block with an empty stack; never returns.
[[noreturn]] void execute_program(Instr* start);

}  // namespace pelk
