// --lint: warnings about likely mistakes, on standard error, without
// changing the run.  With --lint=fatal each warning is a compile error.
#pragma once

#include <cstdint>

namespace pelk {

struct Symbol;
struct FunctionBlock;

enum { LINT_OFF = 0, LINT_WARN = 1, LINT_FATAL = 2 };
extern int lint_level;

enum { LINT_READ = 1, LINT_ASSIGN = 2 };
// A global variable or array read or assigned (both: a use whose kind is not known).
void lint_use(const Symbol* s, int how);
// A user function defined, or called.
void lint_defined(const FunctionBlock* fn);
void lint_called(const FunctionBlock* fn);
// "pelk: [file: ]line N: warning: ..." for the current source.
void lint_warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// After the program is compiled: the variables read and never assigned (nor
// given by -v or as an operand), assigned and never read, the functions
// never called.
void lint_program(int argc, char** argv);

}  // namespace pelk
