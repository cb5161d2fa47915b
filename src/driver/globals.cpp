/*
 * Gives the shared state its start values; variables without an initializer begin as zero or null,
 * while both line counters begin at 1.
 */
#include "driver/globals.h"

#include "base/profile.h"

namespace pelk {

const char* program_name = "pelk";
int in_execution;
int dump_requested;
int strict_space;

const char* first_program_file;
ProgramFileNode* more_program_files;

int compile_errors;
int exit_status;

const char* current_program_file;
unsigned token_line = 1;
unsigned line_number = 1;
int current_token = -1;
int paren_depth;
int brace_depth;
int nr_referenced;

static char default_sprintf_buffer[profile::sprintf_buffer_size];
// Points at the static array until a larger size is requested.
char* sprintf_buffer = default_sprintf_buffer;
size_t sprintf_buffer_size = profile::sprintf_buffer_size;

}  // namespace pelk
