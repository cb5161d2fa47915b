// The compiler as the driver sees it.
#pragma once

namespace pelk {

union Instr;

// -W dump (large profile): list the compiled code.
extern int dump_requested;

// Program files named with -f and program texts given with -e (--source),
// read in command-line order as one text; each keeps its own line numbers.
void add_program_file(const char* name);
void add_program_text(const char* text);
bool program_parts_given();

// Creates the code blocks: the main block with its first instruction.
void init_code();
// Installs the program source: the inline text, or (null) the -f files and -e texts.
void open_program(const char* inline_text);
// Parses the whole program; 0 on success, 1 when the parser gave up.
int parse_program();
// Releases the program source and sets the run-time character classes.
void finish_scanning();
// Closes every block, lists the code when asked, exits 0 when nothing is
// left to run; returns where execution starts.
Instr* finish_code();

}  // namespace pelk
