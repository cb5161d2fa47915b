// Diagnostics and the exit routine.
//
// Every message goes to standard error and begins with "pelk: ".  Compile
// errors add the program file and line and are counted (the fifth ends the
// run); run-time errors add the input position trailer and end the run.
#pragma once

#include <cstddef>

namespace pelk {

#define PELK_PRINTF(f, a) __attribute__((format(printf, f, a)))

// "pelk: " message [" (" strerror(errnum) ")"] "\n"; errnum 0 adds nothing.
void diag(int errnum, const char* fmt, ...) PELK_PRINTF(2, 3);
// "pelk: " [file ": "] "line N: " message; counts, exits at the fifth.
void diag_compile(const char* fmt, ...) PELK_PRINTF(1, 2);
// "pelk: run time error: " message, the trailer, exit status 1.
[[noreturn]] void diag_runtime(const char* fmt, ...) PELK_PRINTF(1, 2);
// Times an internal consistency check has failed in this process (a "bozo"
// message or a regex engine panic); the fuzz targets read it, since the text
// of such a message can also be the echo of a program's own text.
extern unsigned long internal_faults;
// "pelk: bozo: text", exit status 1.
[[noreturn]] void diag_internal(const char* text);
// "pelk: program limit exceeded: what size=N", exit status 1.
[[noreturn]] void diag_limit(const char* what, unsigned long size);
// The same followed by the run-time trailer.
[[noreturn]] void diag_runtime_limit(const char* what, unsigned long size);
// After a run-time error's message: the trailer, then the end of the run.
// While the program runs (run_time_errors_unwind, set by the execution
// loop's outer level) a RunTimeError is thrown instead of exiting here: it
// passes through each activation of the loop, the innermost of which notes
// the instruction it was running, and the outer level writes that
// instruction's source line and ends the run.
struct RunTimeError {};
extern bool run_time_errors_unwind;
[[noreturn]] void end_run_time_error();
// The run-time trailer, through its hook: "\tFILENAME=\"...\"" [" FNR=%g NR=%g"] "\n".
void diag_where();
// Counts one compile error without printing (for messages printed otherwise).
void count_compile_error();
// A text as a message shows it: one longer than profile::shown_token_max
// bytes is cut there and ends in "...", so that a huge literal, or an
// expression built at run time, does not fill the diagnostic.
const char* shown_token(const char* text);
// A text from outside the program (a file or command name, an option's
// argument, a value of FILENAME) or a quoted program text as a message
// shows it: each control character and DEL is an escape (\n, \t, \033),
// so that no text can start a line of its own or drive a terminal; other
// bytes, a backslash among them, stay as they are.  A text without control
// characters is returned itself; otherwise the result is one of a few
// rotating areas, valid until as many more calls have been made, so that
// one message may show several texts.
const char* shown_text(const char* text, size_t len);
const char* shown_text(const char* text);

extern const char* program_name;  // "pelk", printed at the head of every message
extern int in_execution;          // 0 while starting and compiling, 1 once code runs (driver writes)
extern int compile_errors;        // compile errors reported so far

// Where compile errors are: the program file being read (null for inline
// text) and the line of the current token.  The scanner supplies it.
struct SourcePosition {
    const char* file;
    unsigned line;
};
void set_source_position_hook(SourcePosition (*hook)());
// After a compile error's message: the source line it is about, with a caret.
void set_source_excerpt_hook(void (*hook)());
SourcePosition source_position();

// The run-time trailer is written by the layer that owns FILENAME and NR;
// at exit, pending output is finished by the layer that owns it (the hook
// returns false when a write failed).
void set_runtime_trailer_hook(void (*hook)());
void set_exit_hook(bool (*hook)());

// Ends the process: runs the exit hook (finishing pending commands and
// flushing output; a write error there is reported and turns the status
// into 1), then the run-end work, and exits.  A second entry does the
// run-end work left and ends the process at once with status 1.
[[noreturn]] void exit_program(int status);
// True once exit_program has been entered.
bool exit_started();

// Run-end work: what a layer must do on every way out of the run but a
// crash or SIGKILL, after pending output is finished: a scratch file to
// remove, a file to put in place.  It runs at the end of exit_program, and
// when a signal stops the run (io/process.cpp), after the output is
// finished and before the signal ends the process.  Each function runs
// once, the last registered first; status is the exit status (128 plus the
// signal's number when a signal stops the run) and sig the signal, or 0.
// A function may not end the process itself.
void at_run_end(void (*work)(int status, int sig));
void run_end_work(int status, int sig);

// Ends the process at once with status, without the exit hook: pending
// output commands are not waited for (the standard streams' buffers are
// flushed, as at any exit, and the run-end work is done).  The exits the manual
// documents as direct go through it: a read error (of the program text or
// of input), the regular-expression engine's exits with status 100, and a
// PELKSHELL that names no program.
[[noreturn]] void exit_directly(int status);

}  // namespace pelk
