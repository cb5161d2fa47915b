// Input buffers, the table of open files and commands, and output streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <csignal>
#include <sys/types.h>
#include <cstdio>

namespace pelk {

struct RegexMachine;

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
// The same without a message: null with the cause in *err.
InputBuffer* open_input_quietly(const char* name, bool is_main, int* err);
// Next record by the current RS: its text (valid until the next read from
// this input) and length, or null at end of input.
const char* read_record(InputBuffer* in, size_t* len);
void close_input(InputBuffer* in);
// An InputBuffer on a descriptor that is already open (a command's output).
InputBuffer* open_input_fd(int fd, bool is_main);
// Gives back the buffer and the descriptor; later reads give end of input.
void semi_close_input(InputBuffer* in);
// The name a redirected input goes by in messages (the first one given is
// kept, with a reference of its own).
void name_input(InputBuffer* in, StringObj* name);
// Standard input read ahead by a thread (a pipe that brings a bulk of data)
// is from now on read by pelk itself, after what the thread has read: a
// command that pelk starts, or a second input on standard input, then finds
// the data that follows.
void stop_reading_ahead();
// The starting size of an input buffer, which is also the most a regular
// file gives per read: the profile's input block.  Tests make it small, so
// that records and separators cross many loads and the buffer's growth.
extern size_t input_block_bytes;

// The main input walk over ARGV.
void open_main_input();
// Parallel runs (interp/jobs.cpp).  main_input_start, when set, runs once
// before the main input is first opened.  A worker reads ranges of files:
// main_range_next, when set, gives the descriptor of the next range (at its
// start) each time the main input ends, in place of ARGV's walk, and reads
// of the main input stop after main_range_left more bytes.
extern void (*main_input_start)();
extern int (*main_range_next)();
extern size_t main_range_left;
// Makes fd, at a record's start, the main input (fd < 0: the main input is
// used up); ARGV's walk goes on at index argv_next when it ends.
void main_input_resume(int fd, double argv_next);
// Next main-input record, or null at the end of the last operand.
const char* read_main_record(size_t* len);
// Whether [text, text + len), a record just handed out by the main input,
// holds ASCII alone (character mode's counting then needs no look at it).
// What the look learns of the text buffered behind the record is kept, as
// the range below, until a buffer is read into or moved, so that most
// records are told by main_text_known_ascii alone.
bool main_text_is_ascii(const char* text, size_t len);
extern uintptr_t ascii_known_from, ascii_known_to;
inline bool main_text_known_ascii(const char* text, size_t len) {
    auto t = reinterpret_cast<uintptr_t>(text);
    return t >= ascii_known_from && t + len <= ascii_known_to;
}
bool main_input_open();
// As read_main_record, for a main block with no items (which needs only NR,
// FNR and, in END, the last record): the complete records buffered before
// the last one are counted in *skipped instead of being handed out.  The
// record returned is the one that follows them, so NR, FNR, FILENAME, the
// ARGV assignments and $0 come out as if every record had been read.
// With a pattern (a main block that is one regular-expression pattern),
// only the records before the first buffered one that may match it are
// counted; *matched tells whether the record returned is known to match.
const char* skip_main_records(size_t* len, double* skipped, const RegexMachine* pattern = nullptr,
                              bool* matched = nullptr);
// nextfile: the rest of the current main-input file is skipped; the next
// read goes on with the next operand (which sets FILENAME and FNR).
void end_main_input_file();

// The per-file rules, BEGINFILE and ENDFILE.  The interpreter registers the
// routine that runs them when the program has any; the main input's walk
// calls it when a file operand (or standard input) is about to be read,
// with FILENAME set, FNR 0 and ERRNO the system's text when it cannot be
// opened (FILE_BEGIN; true when the rule skipped the file by nextfile), and
// after its last record (FILE_END).  A file skipped in BEGINFILE, or one
// that cannot be opened, has no FILE_END; one that cannot be opened and is
// not skipped ends the run as without the rules.
enum : int { FILE_BEGIN, FILE_END };
extern bool (*run_file_rule)(int which);
// True while a per-file rule runs: getline from the main input is an error.
extern bool in_file_rule;

// "name=value" assignment from the command line or ARGV: true when done,
// false when the text is not an assignment.
bool command_line_assign(char* text);

// ---- in-place editing (io/inplace.cpp) ----------------------------------------

// --inplace or -i inplace (the driver sets it before any output).
extern bool inplace_mode;
// The operand being edited as given, while its new file takes standard
// output; null otherwise.
extern const char* inplace_name;
// A file operand of the main input is open on fd: from now on standard
// output goes to a new file beside it (standard input and anything but a
// regular file are read as they are, the latter with a warning).  A new
// file that cannot be made ends the run with status 1.
void inplace_begin(const char* name, int fd);
// Its last record (and ENDFILE) done: the new file, flushed, replaces it
// (the original kept under INPLACE_SUFFIX when that is set); standard
// output is its own again.
void inplace_finish();
// The run ends (as run-end work), or the file is skipped, without finishing
// it: the new file is removed and the operand stays as it was.
void inplace_abandon();
// exit: with status 0 the file being edited is finished, otherwise abandoned.
void inplace_exit(int status);
// What a signal handler may do about it: removes the new file.
void inplace_remove_in_handler();
// SIGXFSZ was set to be ignored for the editing (commands get it back).
extern bool xfsz_ignored;

// ---- output (io/files.cpp, io/commands.cpp) ---------------------------------

// Output stream: a FILE* for files, commands and standard output.
// Stream (output kinds) or InputBuffer (input kinds); null only for input
// kinds that cannot be opened.
void* open_redirection(StringObj* name, int kind);
int close_redirection(StringObj* name);
// At the end of the run: flushes standard output and the files, then closes each command
// still open (in the table's order) and waits for it.  Without readers_too,
// the commands pelk reads from are left to the end of the process (they
// get the end of their pipe), as when a signal stops the run.
void finish_commands(bool readers_too);
void init_file_table();
// Buffering of standard output (full, unless a terminal) and standard error
// (by line).
void init_standard_output();
// Called when a write to an output stream failed (errno holds the cause).
// A command that stopped reading: the rest of its output is dropped and
// this returns.  Standard output or a file on a closed pipe: the run ends
// quietly by SIGPIPE.  Anything else: "write error on %s" and the run ends
// with status 1.
void output_write_failed(FILE* f);
// Writes len bytes to an output stream, reporting a write error.  Inline:
// print calls it for every piece it writes.
inline void write_output(FILE* f, const char* s, size_t len) {
    if (len == 1) {
        if (putc_unlocked(*s, f) == EOF) output_write_failed(f);
    } else if (fwrite_unlocked(s, 1, len, f) != len) {
        output_write_failed(f);
    }
}
// Flushes every output stream: files, commands, standard output and
// standard error.  A write error is reported; false after any.
bool flush_all_output();
// Before a command starts or an output command is closed: flushes the
// output files, standard output and standard error (not the pipes to other
// commands, which would then write in an order nobody chose).
void flush_before_command();
// fflush(name): flushes the output file or command of that name; false when
// nothing of that name is open for output.
bool flush_redirection(const StringObj* name);
// Unbuffered streams (standard error, terminals) get each print or printf
// statement's text in one write: the statement is built in a staging stream
// and then handed over whole (statement_done).  statement_stream is the
// stream a statement writes to: f itself when it is buffered.
extern FILE* staged_stdout;  // standard output when it is a terminal, else null
extern int terminal_files;   // output files open on terminals
FILE* statement_staging(FILE* f);
inline FILE* statement_stream(FILE* f) {
    if (f == stdout && !staged_stdout) return f;
    if (f != stderr && f != staged_stdout && !terminal_files) return f;
    return statement_staging(f);
}
void statement_done(FILE* f);
// The work of the exit routine: finish_commands, then flush_all_output.
bool finish_output();

// Runs a command through the command interpreter and waits for it; its
// status (exit code; 256 + signal for INT, QUIT, HUP, TERM; 512 + signal for
// any other; -1 when it cannot be started).
int run_command(const char* command);

// ---- the process's surroundings (io/process.cpp) ---------------------------

// Start-up, before anything is opened: secures the standard descriptors and
// installs the signal handling.
void init_process_io();
// Was descriptor fd (0, 1 or 2) closed when pelk started?
bool standard_descriptor_closed(int fd);
// The descriptor a name stands for, or -1: "/dev/fd/N" for both
// directions, "/dev/stdin" for input, "/dev/stdout" and "/dev/stderr" for
// output.
int standard_descriptor_name(const char* name, bool output);
// A close-on-exec copy of descriptor fd above 2, or -1 with errno set.
int duplicate_descriptor(int fd);
// Around a call that may wait for input or for a command: a terminating
// signal that arrives meanwhile flushes the output and ends the process by
// that signal (at blocking_end, or when the call returns EINTR and the
// caller comes back to blocking_begin).  Only for calls that cannot wait
// indefinitely (a read that poll found ready, a regular file): a signal
// noted between blocking_begin and such a call is acted on when it returns.
void blocking_begin();
void blocking_end();
// Waits until fd has input (or its end) to read; a terminating signal that
// arrives at any moment before ends the process as at blocking_end.
void wait_readable(int fd);
// waitpid(pid, wait_status, 0) as a blocking point: a terminating signal
// ends the process, even one that arrived just before the wait.
pid_t wait_for_child(pid_t pid, int* wait_status);
// A terminating signal noted by the handler and not yet acted on, 0 if
// none: the execution loop looks at its safe points (jumps, calls,
// records) and then calls end_by_signal.
extern volatile sig_atomic_t signal_pending;
// Finishes the run as at a normal end (commands closed and waited for,
// output flushed, the run-end work done) and ends the process by the
// signal.  A broken pipe (SIGPIPE) only flushes the other output.
[[noreturn]] void end_by_signal(int sig);
// True while a signal stops the run (in end_by_signal).
bool stopping_by_signal();
// Standard output or a file on a closed pipe: ends quietly by SIGPIPE, or
// returns when SIGPIPE was ignored at start (the caller reports the error).
void end_by_broken_pipe();
// Around a command that pelk runs to completion (system, close): SIGINT and
// SIGQUIT are the command's meanwhile.  command_run_end, given the
// command's wait status, ends pelk by the signal when the command ended by
// SIGINT or SIGQUIT, or when one of them reached pelk while the command
// could not get it (before it started, after it ended).  pid is the
// command, or 0 when it is yet to be started.
void command_run_begin(pid_t pid);
void command_run_end(int wait_status);
// Around posix_spawn: SIGINT and SIGQUIT are held back while a command
// starts, so that one arriving then is seen as pelk's own in
// command_run_end (the command gets it only if it already existed); for a
// pipe command, one ends pelk as soon as spawn_end lets it through.
void spawn_begin(sigset_t* saved);
void spawn_end(const sigset_t* saved, pid_t pid);
// The signals a command must start with at their default disposition.
void command_signal_defaults(sigset_t* set);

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
// --csv-output: print writes each value as one CSV field (quoted, with "
// doubled, when it holds a comma, a quote, CR or LF), and print alone or
// print $0 writes the fields $1..$NF.
extern bool csv_output;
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

// getline in all its forms (the operand cells say which), close, fflush, system.
Cell* bi_getline(Cell* top);
Cell* bi_close(Cell* top);
Cell* bi_fflush(Cell* top);
Cell* bi_system(Cell* top);
// The print statement routines (operand of OP_PRINT) and sprintf.
Cell* bi_print(Cell* top);
Cell* bi_printf(Cell* top);
Cell* bi_sprintf(Cell* top);

}  // namespace pelk
