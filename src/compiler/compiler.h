// The compiler as the driver sees it.
#pragma once

namespace pelk {

union Instr;

// -W dump (large profile): list the compiled code.
extern int dump_requested;

// Program files named with -f, read in command-line order as one text.
void add_program_file(const char* name);
bool program_files_given();

// Creates the code blocks: the main block with its first instruction.
void init_code();
// Installs the program source: the inline text, or (null) the -f files.
void open_program(const char* inline_text);
// Parses the whole program; 0 on success, 1 when the parser gave up.
int parse_program();
// Releases the program source and sets the run-time character classes.
void finish_scanning();
// Closes every block, lists the code when asked, exits 0 when nothing is
// left to run; returns where execution starts.
Instr* finish_code();

}  // namespace pelk
