// The table of open files and commands, shared by io/files.cpp (the table,
// output streams) and io/commands.cpp (running commands, pipe emulation).
#pragma once

#include <cstdint>
#include <cstdio>

namespace pelk {

struct StringObj;

// One redirection the program has named.  The list is kept in most recently
// used order; the entry holds one counted reference to its name.
struct OutputFile {
    OutputFile* next;
    StringObj* name;       // file name or command text, as the program gave it
    int16_t kind;          // REDIR_*
    bool write_failed;     // a write error on this stream was reported already
    uint32_t temp_number;  // command entries: the number of the pipe
    int command_status;    // REDIR_FROM_COMMAND: the status the command ended with
    void* handle;          // FILE* (output kinds) or InputBuffer* (input kinds); null once finished
    char* buffer;          // the stream buffer installed by open_output_stream, or null
};

// Opens the pipe of a command entry: for REDIR_TO_COMMAND a fresh temporary
// file to collect the output (FILE*), for REDIR_FROM_COMMAND the command's
// complete output (InputBuffer*).  Fills temp_number and command_status.
// Null when the temporary file cannot be made (errno tells why) or, for an
// input command, when the command cannot be started.
void* open_command_pipe(OutputFile* entry);
// Runs a REDIR_TO_COMMAND entry's command on the output collected so far,
// then closes the collecting stream; the command's status.
int finish_output_command(OutputFile* entry);

// Flushes standard error and standard output before a command runs; a write
// error on standard output is reported and ends the run.
void flush_standard_streams();
// Flushes one output stream (of entry e when given; else it is looked up);
// on failure reports "write error on %s" once for it and returns false.
bool flush_checked(FILE* f, OutputFile* e = nullptr);

}  // namespace pelk
