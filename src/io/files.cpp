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
//
// A stream that appends (a file opened with >>, standard output on a file
// opened for appending) is written in pieces that end where a record ends,
// so that processes appending to one file interleave whole records: see
// "record sinks" below.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

namespace {

OutputFile* open_files;  // head of the list, most recently used first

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

// ---- record sinks: appending in whole records -------------------------------
//
// A stream that appends is a stream of the C library whose writes come here
// (fopencookie) instead of going to the descriptor.  The library's buffer
// fills as for any file; when it must be written, the sink writes it up to
// the end of its last record and keeps the rest, the start of an unfinished
// record, in a tail of its own that grows as the record does.  The next
// write goes out as the tail and the new text in one system call (writev),
// so a record longer than the buffer still goes out whole in one write, and
// every write ends at the end of a record.  A flush (fflush, close, before a
// command, the end of the run) writes everything, tail included.
//
// A record ends with ORS as it is when the text is written: an ORS of
// several characters is found whole, also across the tail and the new text;
// when ORS is empty the records are lines, and a newline ends one.

struct RecordSink {
    RecordSink* next;
    FILE* stream;
    int fd;
    bool owns_fd;    // closed with the stream (standard output's is not)
    bool write_all;  // a flush: the whole text goes out, tail included
    char* tail;      // the unfinished record kept back
    size_t tail_len;
    size_t tail_cap;
};

RecordSink* record_sinks;

RecordSink* sink_of(FILE* f) {
    for (RecordSink* s = record_sinks; s; s = s->next)
        if (s->stream == f) return s;
    return nullptr;
}

// The text that ends a record now: ORS, or a newline when it is empty.
const char* record_end(char* buf, size_t size, size_t* len) {
    const Cell* c = ORS_cell;
    const char* text;
    size_t n;
    if (c->kind == CELL_NUMBER) {
        n = format_number(c->num, ofmt_string, buf, size);
        if (n >= size) n = 0;
        text = buf;
    } else if (c->kind == CELL_UNSET) {
        n = 0;
        text = "";
    } else {
        const StringObj* str = cell_string(c);
        text = str->text;
        n = str->len;
    }
    if (n == 0) {
        text = "\n";
        n = 1;
    }
    *len = n;
    return text;
}

// The end of the last record in the tail followed by text[0, n): the number
// of bytes of text up to it, or 0 when no record ends in text.
size_t last_record_end(const RecordSink* s, const char* text, size_t n) {
    char buf[64];
    size_t m;
    const char* end = record_end(buf, sizeof buf, &m);
    char last = end[m - 1];
    for (size_t k = n; k > 0;) {
        auto* hit = static_cast<const char*>(memrchr(text, last, k));
        if (!hit) return 0;
        k = static_cast<size_t>(hit - text) + 1;  // a candidate: the record ends after text[k - 1]
        if (m == 1) return k;
        if (k + s->tail_len >= m) {
            size_t i = 0;  // compared from the end backwards
            while (i < m) {
                size_t at = k - 1 - i;  // may reach into the tail
                char ch = i < k ? text[at] : s->tail[s->tail_len - (i - k) - 1];
                if (ch != end[m - 1 - i]) break;
                i++;
            }
            if (i == m) return k;
        }
        k--;
    }
    return 0;
}

// Writes the tail and then text[0, n) with as few system calls as the system
// allows (one, for a file); false with errno set on failure.
bool write_pieces(RecordSink* s, const char* text, size_t n) {
    iovec v[2] = {{s->tail, s->tail_len}, {const_cast<char*>(text), n}};
    iovec* at = v;
    int count = 2;
    if (!s->tail_len) {
        at++;
        count--;
    }
    while (count > 0) {
        ssize_t w = writev(s->fd, at, count);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto done = static_cast<size_t>(w);
        while (count > 0 && done >= at->iov_len) {
            done -= at->iov_len;
            at++;
            count--;
        }
        if (count > 0) {
            at->iov_base = static_cast<char*>(at->iov_base) + done;
            at->iov_len -= done;
        }
    }
    s->tail_len = 0;
    return true;
}

void keep_in_tail(RecordSink* s, const char* text, size_t n) {
    grow_array(s->tail, s->tail_cap, s->tail_len + n, s->tail_len, 256);
    std::memcpy(s->tail + s->tail_len, text, n);
    s->tail_len += n;
}

// The C library's write: all of it is taken, some of it maybe kept back.
ssize_t sink_write(void* cookie, const char* text, size_t n) {
    auto* s = static_cast<RecordSink*>(cookie);
    size_t upto = s->write_all ? n : last_record_end(s, text, n);
    if (upto == 0) {
        keep_in_tail(s, text, n);
        return static_cast<ssize_t>(n);
    }
    if (!write_pieces(s, text, upto)) {
        s->tail_len = 0;  // dropped with the library's buffer, as for any failed stream
        return -1;
    }
    if (upto < n) keep_in_tail(s, text + upto, n - upto);
    return static_cast<ssize_t>(n);
}

int sink_close(void* cookie) {
    auto* s = static_cast<RecordSink*>(cookie);
    int result = 0;
    if (s->tail_len && !write_pieces(s, nullptr, 0)) result = -1;
    int err = errno;
    if (s->owns_fd && close(s->fd) != 0) result = -1;
    else errno = err;
    for (RecordSink** link = &record_sinks; *link; link = &(*link)->next) {
        if (*link == s) {
            *link = s->next;
            break;
        }
    }
    std::free(s->tail);
    std::free(s);
    return result;
}

// Writes what a sink's stream holds, its tail included.
int sink_flush(RecordSink* s) {
    s->write_all = true;
    int r = std::fflush(s->stream);
    s->write_all = false;
    if (r == 0 && s->tail_len && !write_pieces(s, nullptr, 0)) {
        s->tail_len = 0;
        return EOF;
    }
    return r;
}

// At the run's end, however it ends (after the exit work, which flushed the
// sinks and reported failures, or directly after a fatal error): what is
// still kept goes out.
void flush_sinks_at_end(int, int) {
    for (RecordSink* s = record_sinks; s; s = s->next) sink_flush(s);
}

// A stream on descriptor fd that appends in whole records; null with errno
// set when none can be made.
FILE* open_record_sink(int fd, bool owns_fd) {
    static bool end_flush_set;
    if (!end_flush_set) {
        at_run_end(flush_sinks_at_end);
        end_flush_set = true;
    }
    auto* s = static_cast<RecordSink*>(checked_alloc(sizeof(RecordSink)));
    *s = RecordSink{record_sinks, nullptr, fd, owns_fd, false, nullptr, 0, 0};
    cookie_io_functions_t io{nullptr, sink_write, nullptr, sink_close};
    FILE* f = fopencookie(s, "w", io);
    if (!f) {
        std::free(s);
        return nullptr;
    }
    s->stream = f;
    record_sinks = s;
    return f;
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
// writes, never truncated.  A file opened for appending that is not a
// terminal is a record sink.
FILE* open_output_stream(const StringObj* name, bool append, OutputFile* entry) {
    int fd;
    if (int n = standard_descriptor_name(name->text, true); n >= 0) {
        fd = duplicate_descriptor(n);
        if (fd < 0) return nullptr;
        if (append) {
            int flags = fcntl(fd, F_GETFL);
            if (flags >= 0 && !(flags & O_APPEND)) fcntl(fd, F_SETFL, flags | O_APPEND);
        }
    } else {
#ifdef PELK_FUZZ
        if (!confined_name_ok(name->text)) {
            errno = EACCES;
            return nullptr;
        }
#endif
        // No translation on this system, in binary mode or not.
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
        fd = open(name->text, flags, 0666);
        if (fd < 0) return nullptr;
    }
    FILE* f = append && !isatty(fd) ? open_record_sink(fd, true) : fdopen(fd, append ? "a" : "w");
    if (!f) {
        int err = errno;
        close(fd);
        errno = err;
        return nullptr;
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
    // Appended to, as by the shell's >>: a record sink on descriptor 1 takes
    // standard output's place.  (Not when editing in place, which moves
    // descriptor 1 from file to file.)
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_APPEND) && !inplace_mode) {
        if (FILE* f = open_record_sink(STDOUT_FILENO, false)) {
            std::fflush(stdout);
            stdout = f;
        }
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
    RecordSink* s = record_sinks ? sink_of(f) : nullptr;
    if ((s ? sink_flush(s) : std::fflush(f)) == 0) return true;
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

// ---- one write per statement on unbuffered streams ------------------------------

namespace {

FILE* staging;  // an in-memory stream collecting one statement's text
char* staging_text;
size_t staging_size;

}  // namespace

FILE* statement_staging(FILE* f) {
    if (!terminal_files || !isatty(fileno(f))) {
        if (f != stderr && f != staged_stdout) return f;
    }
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
    if (n > 0) write_output(f, staging_text, static_cast<size_t>(n));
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
