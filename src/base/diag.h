// Diagnostics and the exit routine.
//
// Every message goes to standard error and begins with "pelk: ".  Compile
// errors add the program file and line and are counted (the fifth ends the
// run); run-time errors add the input position trailer and end the run.
#pragma once

namespace pelk {

struct Symbol;

#define PELK_PRINTF(f, a) __attribute__((format(printf, f, a)))

// "pelk: " message [" (" strerror(errnum) ")"] "\n"; errnum 0 adds nothing.
void diag(int errnum, const char* fmt, ...) PELK_PRINTF(2, 3);
// "pelk: " [file ": "] "line N: " message; counts, exits at the fifth.
void diag_compile(const char* fmt, ...) PELK_PRINTF(1, 2);
// "pelk: run time error: " message, the trailer, exit status 1.
[[noreturn]] void diag_runtime(const char* fmt, ...) PELK_PRINTF(1, 2);
// "pelk: bozo: text", exit status 1.
[[noreturn]] void diag_internal(const char* text);
// "pelk: program limit exceeded: what size=N", exit status 1.
[[noreturn]] void diag_limit(const char* what, unsigned long size);
// The same followed by the run-time trailer.
[[noreturn]] void diag_runtime_limit(const char* what, unsigned long size);
// The run-time trailer: "\tFILENAME=\"...\"" [" FNR=%g NR=%g"] "\n".
void diag_where();
// "pelk: N: unexpected character ..." (not counted by itself).
void diag_bad_char(int c);
// "pelk: " [file ": "] "line N: missing c near text".
void diag_missing(int c, const char* near_text, unsigned line);
// Compile error "illegal reference to <kind> <name>".
void diag_kind_clash(const Symbol* sym);
const char* type_to_str(int kind);
// Counts one compile error without printing (for messages printed otherwise).
void count_compile_error();

// Ends the process: finishes pending commands, flushes output (a write
// error there is reported and turns the status into 1), exits.  A second
// entry ends the process at once with status 1.
[[noreturn]] void exit_program(int status);

}  // namespace pelk
