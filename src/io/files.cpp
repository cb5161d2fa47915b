// The table of open files and commands, and the output streams.
//
// Every redirection the program names is found by name in one list kept in
// most recently used order, so the stream a loop writes to is found with one
// comparison.  An entry owns one reference to its name and, for files, the
// stream and its buffer.  "/dev/stdout", "/dev/stderr", "/dev/fd/1" and
// "/dev/fd/2" are the process's own standard streams, never second streams
// on descriptors 1 and 2 (which would truncate a redirected file and reorder
// the output); "/dev/fd/N" is a copy of descriptor N, never a reopened file.
//
// Write errors are one rule everywhere: a failed write, flush or close of
// standard output or an output file (print, printf, close, fflush, the flush
// before a command or system, the end of the run) is reported once per
// stream ("write error on %s" with the system's text) and ends the run with
// status 1.  At the end of the run (or when a signal stops it), a failure is
// reported and the other streams are still flushed.  A command that stops
// reading is no error: the rest of its output is dropped without a word.
#include <fcntl.h>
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

FILE* staged_stdout;
int terminal_files;
int append_streams;

namespace {

OutputFile* open_files;  // head of the list, most recently used first
bool stdout_appends;     // standard output is a file opened for appending

// Set once any write error has been reported: the run then ends with status 1.
bool output_failed;
bool stdout_failed;  // standard output's error was reported already
bool stderr_failed;  // the same for standard error

char stdout_buffer[profile::output_buffer_size];
char stderr_buffer[profile::output_buffer_size];



inline bool is_file_kind(int kind) { return kind == REDIR_TRUNCATE || kind == REDIR_APPEND; }
inline bool is_output_kind(int kind) { return kind >= REDIR_TO_COMMAND; }

inline bool same_name(const StringObj* a, const StringObj* b) {
    return a == b || (a->len == b->len && std::memcmp(a->text, b->text, a->len) == 0);
}

// "/dev/stdout", "/dev/stderr", "/dev/fd/1" and "/dev/fd/2": the standard
// streams themselves.
bool names_standard_stream(const StringObj* name, FILE** stream) {
    int fd = standard_descriptor_name(name->text, true);
    if (fd == STDOUT_FILENO)
        *stream = stdout;
    else if (fd == STDERR_FILENO)
        *stream = stderr;
    else
        return false;
    return true;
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
    diag(errnum, "write error on %s", shown_text(name));
}

// After a reported failure: the run ends, unless it is ending already, when
// the other streams are still to be flushed and the status becomes 1.
void end_after_write_error() {
    if (!exit_started() && !stopping_by_signal()) exit_program(1);
}

void report_write_error(FILE* f, OutputFile* e, int errnum) {
    static bool other_failed;  // a stream without an entry: cannot happen, but say something
    if (f == stdout) {
        report_once(&stdout_failed, inplace_name ? inplace_name : "/dev/stdout", errnum);
    } else if (f == stderr) {
        report_once(&stderr_failed, "/dev/stderr", errnum);
    } else if (e || (e = entry_of(f))) {
        report_once(&e->write_failed, e->name->text, errnum);
    } else {
        report_once(&other_failed, "output", errnum);
    }
}

// A command that stopped reading: from now on its stream writes to
// /dev/null, so that the rest of its output is dropped at no cost, and
// close still waits for the command and returns its status.
void drop_command_output(FILE* f, OutputFile* e) {
    e->reader_gone = true;
    __fpurge(f);
    clearerr(f);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup3(null_fd, fileno(f), O_CLOEXEC);
        close(null_fd);
    }
}

// A failed write on a stream that stays open: true when it is a command that
// stopped reading (its output is dropped from now on); otherwise the failure
// is reported and the stream's unwritten text discarded, so that the flush
// at exit does not fail on it again.  Standard output or a file on a closed
// pipe ends the run quietly, by SIGPIPE.
bool stream_failed(FILE* f, OutputFile* e, int errnum) {
    if (errnum == EPIPE) {
        if (!e && f != stdout && f != stderr) e = entry_of(f);
        if (e && e->kind == REDIR_TO_COMMAND) {
            drop_command_output(f, e);
            return true;
        }
        end_by_broken_pipe();
    }
    report_write_error(f, e, errnum);
    __fpurge(f);
    end_after_write_error();
    return false;
}

// Opens an output file and chooses its buffering.  Every descriptor is
// close-on-exec.  "/dev/fd/N" is a copy of descriptor N: written where N
// writes, never truncated.
FILE* open_output_stream(const StringObj* name, bool append, OutputFile* entry) {
    bool binary = (binmode_flags() & 2) != 0;  // no translation on this system either way
    const char* mode = append ? (binary ? "abe" : "ae") : (binary ? "wbe" : "we");
    FILE* f;
    if (int n = standard_descriptor_name(name->text, true); n >= 0) {
        int fd = duplicate_descriptor(n);
        if (fd < 0) return nullptr;
        f = fdopen(fd, append ? "a" : "w");
        if (!f) {
            int err = errno;
            close(fd);
            errno = err;
            return nullptr;
        }
    } else {
#ifdef PELK_FUZZ
        if (!confined_name_ok(name->text)) {
            errno = EACCES;
            return nullptr;
        }
#endif
        f = std::fopen(name->text, mode);
        if (!f) return nullptr;
    }
    choose_buffering(f, entry);
    return f;
}

void free_buffer(OutputFile* e) {
    if (e->buffer) {
        bytes_free(e->buffer, profile::output_buffer_size);
        e->buffer = nullptr;
    }
}

// Closes one entry's stream or input; the value close() reports for it.
int close_entry(OutputFile* e) {
    if (!e->handle) return e->command_status;  // a command finished already
    int result = 0;
    switch (e->kind) {
    case REDIR_FROM_FILE:
        close_input(static_cast<InputBuffer*>(e->handle));
        break;
    case REDIR_FROM_COMMAND:
        close_input(static_cast<InputBuffer*>(e->handle));
        e->handle = nullptr;
        result = wait_command(e);
        break;
    case REDIR_TO_COMMAND: {
        // What pelk wrote before comes first: a command often writes when
        // its input ends.
        flush_before_command();
        auto* f = static_cast<FILE*>(e->handle);
        // The pipe's close cannot fail in a way that matters: a reader that
        // went away is the command's business, reported by its status.
        std::fclose(f);
        e->handle = nullptr;
        free_buffer(e);
        result = wait_command(e);
        break;
    }
    default: {
        auto* f = static_cast<FILE*>(e->handle);
        if (!flush_checked(f, e)) result = -1;
        if (is_standard_stream(f)) break;  // descriptors 1 and 2 stay open
        if (isatty(fileno(f))) terminal_files--;
        if (e->kind == REDIR_APPEND) append_streams--;
        if (std::fclose(f) != 0 && result == 0) {
            report_once(&e->write_failed, e->name->text, errno);
            result = -1;
            end_after_write_error();
        }
        break;
    }
    }
    e->handle = nullptr;
    free_buffer(e);
    return result;
}

}  // namespace

void choose_buffering(FILE* f, OutputFile* entry) {
    if (isatty(fileno(f))) {
        std::setvbuf(f, nullptr, _IONBF, 0);
        terminal_files++;
    } else if (profile::install_output_buffers) {
        entry->buffer = static_cast<char*>(bytes_alloc(profile::output_buffer_size));
        if (std::setvbuf(f, entry->buffer, _IOFBF, profile::output_buffer_size) != 0) {
            diag(errno, "setvbuf failed on fileno %d", fileno(f));
            exit_program(1);
        }
    }
}

// ---- the table ---------------------------------------------------------------

void init_file_table() {
    OutputFile* e = new_entry(make_string("/dev/stderr"), REDIR_TRUNCATE);
    string_unref(e->name);  // new_entry took its own reference
    e->handle = stderr;
    open_files = e;
}

void init_standard_output() {
    // Standard error is line buffered: a message goes out as one write of
    // whole lines, and formatting it needs no buffer on the machine stack
    // (the C library formats for an unbuffered stream through an 8 KiB one
    // there, more than a small stack limit leaves to a message).
    std::setvbuf(stderr, stderr_buffer, _IOLBF, sizeof stderr_buffer);
    // In-place editing writes most output to files: buffered, as for one.
    if (isatty(STDOUT_FILENO) && !inplace_mode) {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        staged_stdout = stdout;
        return;
    }
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_APPEND)) {  // appended to, as by >>: whole statements
        stdout_appends = true;
        staged_stdout = stdout;
        append_streams++;
    }
    if (profile::install_output_buffers) {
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
        if (handle && kind == REDIR_APPEND) append_streams++;
    } else if (kind == REDIR_FROM_FILE) {
        // getline from a file that cannot be opened gives -1 and sets
        // ERRNO, without a message: the program tests for it.
        int err = 0;
        handle = open_input_quietly(name->text, false, &err);
        if (!handle) errno = err;
    } else {
        handle = open_command_pipe(e);
    }
    if (!handle) {
        int errnum = errno;
        free_buffer(e);
        free_entry(e);
        if (kind == REDIR_FROM_FILE || kind == REDIR_FROM_COMMAND) {
            errno = errnum;  // for ERRNO
            return nullptr;
        }
        diag(errnum, "cannot open \"%s\" for output", shown_text(name->text, name->len));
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
        *link = e->next;  // unlinked before its command is waited for
        result = close_entry(e);
        free_entry(e);
    }
    return result;
}

void finish_commands(bool readers_too) {
    // What pelk wrote comes before what the commands write when their input
    // ends; then each command is closed and waited for, in the table's
    // order.
    flush_before_command();
    for (OutputFile* e = open_files; e; e = e->next) {
        if (e->kind == REDIR_FROM_COMMAND && !readers_too) continue;
        if ((e->kind == REDIR_TO_COMMAND || e->kind == REDIR_FROM_COMMAND) && e->pid) close_entry(e);
    }
}

// ---- writing and flushing ----------------------------------------------------------

void output_write_failed(FILE* f) {
    if (!stream_failed(f, nullptr, errno)) exit_program(1);
}

bool flush_checked(FILE* f, OutputFile* e) {
    if (std::fflush(f) == 0) return true;
    return stream_failed(f, e, errno);
}

bool flush_all_output() {
    for (OutputFile* e = open_files; e; e = e->next) {
        if (is_output_kind(e->kind) && e->handle) flush_checked(static_cast<FILE*>(e->handle), e);
    }
    flush_checked(stdout);
    std::fflush(stderr);
    return !output_failed;
}

void flush_before_command() {
    for (OutputFile* e = open_files; e; e = e->next) {
        if (is_file_kind(e->kind) && e->handle) flush_checked(static_cast<FILE*>(e->handle), e);
    }
    flush_checked(stdout);
    std::fflush(stderr);
}

bool flush_redirection(const StringObj* name) {
    bool found = false;
    for (OutputFile* e = open_files; e; e = e->next) {
        if (is_output_kind(e->kind) && e->handle && same_name(e->name, name)) {
            found = true;
            if (!flush_checked(static_cast<FILE*>(e->handle), e)) exit_program(1);
        }
    }
    FILE* standard;
    if (!found && names_standard_stream(name, &standard)) {
        found = true;
        if (!flush_checked(standard)) exit_program(1);
    }
    return found;
}

// ---- whole statements: unbuffered streams and appending -------------------------
//
// An unbuffered stream (standard error, a terminal) gets each print or printf
// statement's text in one write.  A stream that appends (a file opened with
// >>, standard output on a file opened for appending) is written only
// between statements: a statement that does not fit in what is left of the
// buffer first flushes it, and one longer than the buffer goes out whole in
// one write of its own.  Each write then holds whole statements, each of
// print's ending with ORS, so that processes appending to one file
// interleave whole records and never tear a line.

namespace {

FILE* staging;  // an in-memory stream collecting one statement's text
char* staging_text;
size_t staging_size;

bool appends(FILE* f) {
    if (!append_streams) return false;
    if (f == stdout) return stdout_appends;
    if (is_standard_stream(f)) return false;
    OutputFile* e = entry_of(f);
    return e && e->kind == REDIR_APPEND;
}

// Writes all of the text with as few writes as the system allows (one, for a
// file), after the buffer.
void write_whole(FILE* f, const char* text, size_t n) {
    if (!flush_checked(f)) return;
    int fd = fileno(f);
    while (n > 0) {
        ssize_t w = write(fd, text, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            output_write_failed(f);
            return;
        }
        text += w;
        n -= static_cast<size_t>(w);
    }
}

// One statement's text to a stream that appends.
void append_statement(FILE* f, const char* text, size_t n) {
    size_t size = __fbufsize(f);
    if (size == 0) size = 1024;  // no buffer yet: it will have at least that much
    if (__fpending(f) + n > size && __fpending(f) && !flush_checked(f)) return;
    if (n > size)
        write_whole(f, text, n);
    else
        write_output(f, text, n);
}

}  // namespace

FILE* statement_staging(FILE* f) {
    bool whole = f == stderr || f == staged_stdout || (terminal_files && isatty(fileno(f))) || appends(f);
    if (!whole) return f;
    if (!staging) {
        staging = open_memstream(&staging_text, &staging_size);
        if (!staging) return f;
    }
    return staging;
}

void statement_done(FILE* f) {
    std::fflush(staging);
    long n = std::ftell(staging);
    std::fseek(staging, 0, SEEK_SET);
    if (n > 0) {
        if (appends(f))
            append_statement(f, staging_text, static_cast<size_t>(n));
        else
            write_output(f, staging_text, static_cast<size_t>(n));
    }
    // The statement's last line, when it has no newline, is not kept back.
    if (f == stderr && std::fflush(stderr) != 0) output_write_failed(stderr);
}

bool finish_output() {
    finish_commands(true);
    bool flushed = flush_all_output();
    // A signal noted since the last safe point ends the run by it.
    if (signal_pending) end_by_signal(signal_pending);
    return flushed;
}

}  // namespace pelk
