// Sizing the evaluation stack from the code it runs.
#pragma once

#include <cstdint>

namespace pelk {

union Instr;

// The greatest number of cells the code of the given length pushes above
// the top it starts with (calls' missing parameters and return cells
// included; a called function's own body is counted at its call).
uint32_t stack_need(const Instr* code, uint32_t cells);
// The depth of the evaluation stack at an instruction: before it runs, and
// once it has taken the cells it reads (before it leaves its results).
struct StackDepth {
    int32_t before;
    int32_t taken_to;
};
// Sets depths[i] for every instruction i of the code that the walk of
// stack_need reaches (depths has an entry per cell; the others are left as
// they were).  False when the code is not as the compiler makes it: then
// the depths are not all known.
bool stack_depths(const Instr* code, uint32_t cells, StackDepth* depths);
// Length in cells of a block that ends with its first halt instruction.
uint32_t code_cells_to_halt(const Instr* code);

}  // namespace pelk
