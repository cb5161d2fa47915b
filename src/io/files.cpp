// The table of open files and commands, and the output streams.
//
// Every redirection the program names is found by name in one list kept in
// most recently used order, so the stream a loop writes to is found with one
// comparison.  An entry owns one reference to its name and, for files, the
// stream and its buffer.  "/dev/stdout" and "/dev/stderr" are the process's
// own standard streams, never second streams on descriptors 1 and 2 (which
// would truncate a redirected file and reorder the output).
//
// Write errors are reported ("write error on %s" with the system's text) and
// end the run with status 1; a close whose flush fails reports the error,
// returns -1, and the run still ends with status 1.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdio_ext.h>

#include "base/alloc.h"
#include "base/cell.h"
#include "base/diag.h"
#include "base/profile.h"
#include "fields/field.h"
#include "io/file_table.h"
#include "io/io.h"

namespace pelk {

namespace {

OutputFile* open_files;  // head of the list, most recently used first

// Set once any write error has been reported: the run then ends with status 1.
bool output_failed;
bool stdout_failed;  // standard output's error was reported already
bool stderr_failed;  // the same for standard error

char stdout_buffer[profile::output_buffer_size];

inline bool is_file_kind(int kind) { return kind == REDIR_TRUNCATE || kind == REDIR_APPEND; }
inline bool is_output_kind(int kind) { return kind >= REDIR_TO_COMMAND; }

inline bool same_name(const StringObj* a, const StringObj* b) {
    return a == b || (a->len == b->len && std::memcmp(a->text, b->text, a->len) == 0);
}

bool names_standard_stream(const StringObj* name, FILE** stream) {
    static constexpr char out_name[] = "/dev/stdout";
    static constexpr char err_name[] = "/dev/stderr";
    if (name->len == sizeof out_name - 1 && std::memcmp(name->text, out_name, name->len) == 0) {
        *stream = stdout;
        return true;
    }
    if (name->len == sizeof err_name - 1 && std::memcmp(name->text, err_name, name->len) == 0) {
        *stream = stderr;
        return true;
    }
    return false;
}

inline bool is_standard_stream(const void* handle) { return handle == stdout || handle == stderr; }

OutputFile* new_entry(StringObj* name, int kind) {
    auto* e = zalloc_obj<OutputFile>();
    e->name = string_ref(name);
    e->kind = static_cast<int16_t>(kind);
    return e;
}

void free_entry(OutputFile* e) {
    string_unref(e->name);
    free_obj(e);
}

// The entry of an output stream, or null.
OutputFile* entry_of(FILE* f) {
    for (OutputFile* e = open_files; e; e = e->next) {
        if (e->handle == f && is_output_kind(e->kind)) return e;
    }
    return nullptr;
}

// Reports a failed write, flush or close once per stream and marks the run as
// failed.  The name is shown as it is, without any conversion that could fail.
void report_once(bool* reported, const char* name, int errnum) {
    output_failed = true;
    if (*reported) return;
    *reported = true;
    diag(errnum, "write error on %s", name);
}

void report_write_error(FILE* f, OutputFile* e, int errnum) {
    static bool other_failed;  // a stream without an entry: cannot happen, but say something
    if (f == stdout) {
        report_once(&stdout_failed, "/dev/stdout", errnum);
    } else if (f == stderr) {
        report_once(&stderr_failed, "/dev/stderr", errnum);
    } else if (e || (e = entry_of(f))) {
        report_once(&e->write_failed, e->name->text, errnum);
    } else {
        report_once(&other_failed, "output", errnum);
    }
}

// Reports a failed write on a stream that stays open; its unwritten text is
// discarded so that the flush at exit does not fail on it again.
void stream_failed(FILE* f, OutputFile* e, int errnum) {
    report_write_error(f, e, errnum);
    __fpurge(f);
}

// Opens an output file and chooses its buffering: a terminal is unbuffered so
// that output shows at once; anything else (large profile) gets its own
// buffer of output_buffer_size bytes.  Every descriptor is close-on-exec.
FILE* open_output_stream(const StringObj* name, bool append, OutputFile* entry) {
    bool binary = (binmode_flags() & 2) != 0;  // no translation on this system either way
    const char* mode = append ? (binary ? "abe" : "ae") : (binary ? "wbe" : "we");
#ifdef PELK_FUZZ
    if (!confined_name_ok(name->text)) {
        errno = EACCES;
        return nullptr;
    }
#endif
    FILE* f = std::fopen(name->text, mode);
    if (!f) return nullptr;
    if (isatty(fileno(f))) {
        std::setvbuf(f, nullptr, _IONBF, 0);
    } else if (profile::install_output_buffers) {
        entry->buffer = static_cast<char*>(bytes_alloc(profile::output_buffer_size));
        if (std::setvbuf(f, entry->buffer, _IOFBF, profile::output_buffer_size) != 0) {
            diag(errno, "setvbuf failed on fileno %d", fileno(f));
            exit_program(1);
        }
    }
    return f;
}

// Closes one entry's stream or input; the value close() reports for it.
int close_entry(OutputFile* e) {
    if (!e->handle) return e->kind == REDIR_FROM_COMMAND ? e->command_status : 0;
    int result = 0;
    switch (e->kind) {
    case REDIR_FROM_FILE:
        close_input(static_cast<InputBuffer*>(e->handle));
        break;
    case REDIR_FROM_COMMAND:
        // The temporary file was unlinked when it was made: closing the
        // input gives it back.
        close_input(static_cast<InputBuffer*>(e->handle));
        result = e->command_status;
        break;
    case REDIR_TO_COMMAND:
        result = finish_output_command(e);
        break;
    default: {
        auto* f = static_cast<FILE*>(e->handle);
        if (!flush_checked(f, e)) result = -1;
        if (is_standard_stream(f)) break;  // descriptors 1 and 2 stay open
        if (std::fclose(f) != 0 && result == 0) {
            report_once(&e->write_failed, e->name->text, errno);
            result = -1;
        }
        break;
    }
    }
    e->handle = nullptr;
    if (e->buffer) {
        bytes_free(e->buffer, profile::output_buffer_size);
        e->buffer = nullptr;
    }
    return result;
}

}  // namespace

// ---- the table ---------------------------------------------------------------

void init_file_table() {
    OutputFile* e = new_entry(make_string("/dev/stderr"), REDIR_TRUNCATE);
    string_unref(e->name);  // new_entry took its own reference
    e->handle = stderr;
    open_files = e;
}

void init_standard_output() {
    if (isatty(STDOUT_FILENO)) {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    } else if (profile::install_output_buffers) {
        if (std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer) != 0) {
            diag(errno, "setvbuf failed on fileno %d", STDOUT_FILENO);
            exit_program(1);
        }
    }
    // Binary output mode needs no switch of descriptors 1 and 2 here: there is
    // no text-mode translation to turn off.
}

namespace {

// The search and the opening, apart from open_redirection's fast path.
[[gnu::noinline]] void* find_or_open(StringObj* name, int kind) {
    bool file_kind = is_file_kind(kind);
    OutputFile* prev = nullptr;
    for (OutputFile* e = open_files; e; prev = e, e = e->next) {
        if ((e->kind == kind || (file_kind && is_file_kind(e->kind))) && same_name(e->name, name)) {
            if (prev) {
                prev->next = e->next;
                e->next = open_files;
                open_files = e;
            }
            return e->handle;
        }
    }

    OutputFile* e = new_entry(name, kind);
    void* handle;
    FILE* standard;
    if (file_kind && names_standard_stream(name, &standard)) {
        handle = standard;
    } else if (file_kind) {
        handle = open_output_stream(name, kind == REDIR_APPEND, e);
    } else if (kind == REDIR_FROM_FILE) {
        handle = open_input_file(name->text, false);
    } else {
        handle = open_command_pipe(e);
    }
    if (!handle) {
        int errnum = errno;
        free_entry(e);
        if (kind == REDIR_FROM_FILE || kind == REDIR_FROM_COMMAND) return nullptr;
        diag(errnum, "cannot open \"%s\" for output", name->text);
        exit_program(1);
    }
    e->handle = handle;
    e->next = open_files;
    open_files = e;
    return handle;
}

}  // namespace

void* open_redirection(StringObj* name, int kind) {
    // A loop printing to one file hands over the same constant string each
    // time, and finds its entry first.
    OutputFile* head = open_files;
    if (head && head->name == name && head->kind == kind) return head->handle;
    return find_or_open(name, kind);
}

int close_redirection(StringObj* name) {
    int result = -1;
    OutputFile** link = &open_files;
    while (OutputFile* e = *link) {
        if (!same_name(e->name, name)) {
            link = &e->next;
            continue;
        }
        *link = e->next;  // unlinked before its command runs
        result = close_entry(e);
        free_entry(e);
    }
    return result;
}

void finish_commands() {
    // Input commands first: their output is no longer wanted.
    for (OutputFile* e = open_files; e; e = e->next) {
        if (e->kind == REDIR_FROM_COMMAND && e->handle) close_entry(e);
    }
    // Output commands run on their collected text, most recently used first.
    for (OutputFile* e = open_files; e; e = e->next) {
        if (e->kind == REDIR_TO_COMMAND && e->handle) close_entry(e);
    }
}

// ---- writing and flushing ----------------------------------------------------------

void output_write_failed(FILE* f) {
    stream_failed(f, nullptr, errno);
    exit_program(1);
}

bool flush_checked(FILE* f, OutputFile* e) {
    if (std::fflush(f) == 0) return true;
    stream_failed(f, e, errno);
    return false;
}

void flush_standard_streams() {
    std::fflush(stderr);
    if (!flush_checked(stdout)) exit_program(1);
}

bool flush_all_output() {
    for (OutputFile* e = open_files; e; e = e->next) {
        if (is_file_kind(e->kind) && e->handle) flush_checked(static_cast<FILE*>(e->handle));
    }
    flush_checked(stdout);
    return !output_failed;
}

bool finish_output() {
    finish_commands();
    return flush_all_output();
}

}  // namespace pelk
