// Program-wide state shared by several subsystems.
//
// Every variable here has exactly one writer named in its comment; the
// definitions are in driver/globals.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelk {

struct StringObj;

// Driver.
extern const char* program_name;   // "pelk", printed at the head of every message
extern int in_execution;           // 0 while starting and compiling, 1 once code runs
extern int dump_requested;         // -W dump (large profile): list the compiled code
extern int strict_space;           // -W posix_space: newline is no blank at run time

// Program files named with -f, in command-line order (driver writes, scanner reads).
extern const char* first_program_file;
struct ProgramFileNode {
    ProgramFileNode* next;
    const char* name;
};
extern ProgramFileNode* more_program_files;

// Diagnostics.
extern int compile_errors;         // compile errors reported so far
extern int exit_status;            // set by the AWK exit statement

// Scanner state read by the diagnostics (scanner writes).
extern const char* current_program_file;  // file being read, or null for inline text
extern unsigned token_line;               // line where the current token started
extern unsigned line_number;              // line being read
extern int current_token;                 // last token returned, or SYNTH_SEMI
extern int paren_depth;
extern int brace_depth;
extern int nr_referenced;                 // program text names NR or FNR

// The sprintf work area and its size (-W sprintf=N replaces it; print writes).
extern char* sprintf_buffer;
extern size_t sprintf_buffer_size;

}  // namespace pelk
