// The table of open files and commands, shared by io/files.cpp (the table,
// output streams) and io/commands.cpp (running commands, their pipes).
#pragma once

#include <sys/types.h>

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
    bool reader_gone;      // REDIR_TO_COMMAND: the command stopped reading
    pid_t pid;             // command entries: the running command, 0 once waited for
    int command_status;    // command entries: its status once waited for
    void* handle;          // FILE* (output kinds) or InputBuffer* (input kinds); null once finished
    char* buffer;          // the stream buffer installed for the stream, or null
};

// Starts the command of a command entry with a pipe to it (REDIR_TO_COMMAND:
// the handle is a FILE* writing into the command's standard input) or from
// it (REDIR_FROM_COMMAND: an InputBuffer reading its standard output), and
// fills the entry's pid.  Standard output and the files are flushed first.  Null with errno set
// when no pipe can be made or the command cannot be started.
void* open_command_pipe(OutputFile* entry);
// Waits for an entry's command once its pipe is closed; its status.
int wait_command(OutputFile* entry);

// Installs the output buffer on a stream that is not a terminal (large
// profile), remembering it in the entry; a terminal stays unbuffered.
void choose_buffering(FILE* f, OutputFile* entry);
// Flushes one output stream (of entry e when given; else it is looked up);
// on failure reports "write error on %s" once for it and returns false.  A
// command that stopped reading is no failure: its output is dropped.
bool flush_checked(FILE* f, OutputFile* e = nullptr);

}  // namespace pelk
