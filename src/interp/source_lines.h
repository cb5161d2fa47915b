// Where compiled code came from: for each block of code, the positions at
// which the program's source line changes.  The compiler writes the marks
// as it emits code; they are read only when a run-time error is reported,
// so the execution loop never looks at them.
#pragma once

#include <cstdint>

namespace pelk {

union Instr;

// From position pos of its block on, the code is that of line `line` of
// source `source` (line 0: code of no line, such as the record loop).
struct LineMark {
    uint32_t pos;
    uint32_t line;
    uint32_t source;
};

// The marks of one block, in order of position.  base and cells are set
// when the block's code is final (place_lines).
struct LineTable {
    LineMark* marks;
    uint32_t count;
    uint32_t cap;
    const Instr* base;
    uint32_t cells;
    LineTable* next_placed;
    bool on_list;  // placed: on the list of lookups
};

// The names of the program's sources, numbered from 0 in the order they are
// read; a null name is the program text operand.
uint32_t add_source(const char* name);
const char* source_name(uint32_t source);
// How many sources the program has.
uint32_t source_count();

// Adds a mark at pos unless the last one already says the same.
void mark_line(LineTable* t, uint32_t pos, uint32_t line, uint32_t source);
// Drops the marks at pos and after (code there is emitted again).
void drop_lines_from(LineTable* t, uint32_t pos);
// The mark in force at pos, or null.
const LineMark* line_at(const LineTable* t, uint32_t pos);
// Empties the table, keeping its area.
inline void clear_lines(LineTable* t) { t->count = 0; }
// Registers a table for lookups, for code at base of that many cells.  A
// table already placed is moved to the new code.
void place_lines(LineTable* t, const Instr* base, uint32_t cells);
// Takes a placed table off the list (its code is freed).
void unplace_lines(const Instr* base);

// The source line of the instruction at pc: false when no placed block
// holds it or it is code of no line.
bool source_line_of(const Instr* pc, uint32_t* line, const char** name);

// Run-time errors: the innermost activation of the execution loop notes
// where it was; the run's outer level then writes the line
// ("\tsource line N of FILE") and ends the run.
void note_error_position(const Instr* pc);
void write_error_position();

}  // namespace pelk
