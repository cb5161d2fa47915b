// Sizing the evaluation stack from the code it runs.
#pragma once

#include <cstdint>

namespace pelk {

union Instr;

// The greatest number of cells the code of the given length pushes above
// the top it starts with (calls' missing parameters and return cells
// included; a called function's own body is counted at its call).
uint32_t stack_need(const Instr* code, uint32_t cells);
// Length in cells of a block that ends with its first halt instruction.
uint32_t code_cells_to_halt(const Instr* code);

}  // namespace pelk
