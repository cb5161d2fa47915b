// Input buffers, the table of open files and commands, and output streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace pelk {

struct Array;
struct Cell;
struct StringObj;

// Redirection codes carried by the compiled code of print, printf and getline.
enum : int16_t {
    REDIR_TRUNCATE = -1,
    REDIR_APPEND = -2,
    REDIR_TO_COMMAND = -3,
    REDIR_FROM_COMMAND = -4,
    REDIR_FROM_FILE = -5,
};

// ---- input (io/input.cpp) -------------------------------------------------

struct InputBuffer;

// Opens a file for reading ("-" is standard input); null after printing
// "cannot open %s" with the system's text.
InputBuffer* open_input_file(const char* name, bool is_main);
// Next record by the current RS: its text (valid until the next read from
// this input) and length, or null at end of input.
const char* read_record(InputBuffer* in, size_t* len);
void close_input(InputBuffer* in);
// An InputBuffer on a descriptor that is already open (a command's output).
InputBuffer* open_input_fd(int fd, bool is_main);
// Gives back the buffer and the descriptor; later reads give end of input.
void semi_close_input(InputBuffer* in);

// The main input walk over ARGV.
void open_main_input();
// Next main-input record, or null at the end of the last operand.
const char* read_main_record(size_t* len);
bool main_input_open();

// "name=value" assignment from the command line or ARGV: true when done,
// false when the text is not an assignment.
bool command_line_assign(char* text);

// ---- output (io/files.cpp, io/commands.cpp) ---------------------------------

// Output stream: a FILE* for files and standard output.
// Stream (output kinds) or InputBuffer (input kinds); null only for input
// kinds that cannot be opened.
void* open_redirection(StringObj* name, int kind);
int close_redirection(StringObj* name);
void finish_commands();
void init_file_table();
void init_standard_output();
// Reports "write error on %s" for a stream whose write failed (errno holds
// the cause) and ends the run with status 1.
[[noreturn]] void output_write_failed(FILE* f);
// Writes len bytes to an output stream, reporting a write error.  Inline:
// print calls it for every piece it writes.
inline void write_output(FILE* f, const char* s, size_t len) {
    if (len == 1) {
        if (putc_unlocked(*s, f) == EOF) output_write_failed(f);
    } else if (fwrite_unlocked(s, 1, len, f) != len) {
        output_write_failed(f);
    }
}
// Flushes every output stream; reports a write error and returns false.
bool flush_all_output();
// The work of the exit routine: finish_commands, then flush_all_output.
bool finish_output();

// Runs a command through the command interpreter; its status.
int run_command(const char* command);

#ifdef PELK_FUZZ
// Fuzzing builds confine a program to its scratch folder: only relative
// names without "..", and no commands are ever started.
inline bool confined_name_ok(const char* name) {
    if (name[0] == '/' || name[0] == 0) return false;
    for (const char* p = name; *p; p++)
        if (p[0] == '.' && p[1] == '.') return false;
    return true;
}
#endif

// ---- print, printf and sprintf (io/print.cpp) --------------------------------

// Writes one value: numbers by the integral test and OFMT, strings by length.
void print_cell(const Cell* c, FILE* f);
// The printf format interpreter over argc cells from args.  With a stream the
// text is written there and the result is null; without one it is built in
// the sprintf work area and returned as a new string.
StringObj* format_values(FILE* f, const StringObj* format, int argc, Cell* args);

// The sprintf work area and its size (-W sprintf=N replaces it; print.cpp
// writes into it).
extern char* sprintf_buffer;
extern size_t sprintf_buffer_size;

// Copies the process environment into the array (keys before the first =).
void fill_environ(Array* a);

// ---- built-in routines of io (stack convention of the execution loop) --------

// getline in all its forms (the operand cells say which), close, system.
Cell* bi_getline(Cell* top);
Cell* bi_close(Cell* top);
Cell* bi_system(Cell* top);
// The print statement routines (operand of OP_PRINT) and sprintf.
Cell* bi_print(Cell* top);
Cell* bi_printf(Cell* top);
Cell* bi_sprintf(Cell* top);

}  // namespace pelk
