// Input buffers and record reading; the main input's walk over ARGV.
//
// The interface of an input buffer (io.h): open_input_file / open_input_fd
// make one, read_record hands out the next record, semi_close_input and
// close_input give it back.  A record is handed out in place: its text lies
// in the buffer, with a zero byte stored over the first byte of its
// separator, and stays valid until the next read from the same input.  NUL
// bytes are data: the buffered text is delimited by `end`, never by a zero
// byte.  Inside the buffer, [position, end) is the text not yet handed out;
// a caller that wants to look at whole buffers (a separator count, a search
// over many records) finds them there between two reads.
//
// Two ways of reading:
// - a regular file is read in large blocks, each read filling the free space
//   behind the unread text, so that most records cost no system call;
// - anything else (a pipe, a socket, a terminal, a FIFO, a device) streams:
//   one read(2) takes whatever has arrived, a short read is not the end, and
//   a record is handed out as soon as its separator is in the buffer (for a
//   regular-expression RS, as soon as a match is there that more input could
//   not extend).  The end of input is a read of 0 bytes.  A datagram or
//   sequenced-packet socket gives one message per read and drops what does
//   not fit, so the buffer is first made large enough for the next one.
// A record that does not fit makes the buffer double, in both profiles, as
// long as memory lasts: only a failed allocation ends the run.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/alloc.h"
#include "base/array.h"
#include "base/cell.h"
#include "base/diag.h"
#include "base/unicode.h"
#include "base/profile.h"
#include "base/symtab.h"
#include "fields/field.h"
#include "io/io.h"
#include "io/read_ahead.h"
#include "regex/regex.h"

namespace pelk {

namespace {

enum : uint16_t {
    IN_MAIN = 1,     // the main input: moves on to the next operand at end of file
    IN_EOF = 2,      // nothing more can be read from fd
    IN_SKIP_NL = 4,  // at a record start where newlines do not count (paragraph mode)
    IN_LINES = 8,    // a terminal: records are lines, each read as soon as typed
    IN_STREAM = 16,  // not a regular file: each read takes what has arrived
    IN_OWN_FD = 32,  // fd is closed with the input (not standard input)
    IN_MESSAGES = 64,  // a datagram or sequenced-packet socket: one read takes one message
    IN_PIPE = 128,     // the main input on standard input, a pipe: may be read ahead
    IN_PAST_START = 256,  // a record has been handed out: ^ in RS no longer matches
};

// A semi-closed input's buffer and the exhausted main input's.
char empty_buffer[1];

}  // namespace

struct InputBuffer {
    int fd;
    uint16_t flags;
    size_t size;     // buffer capacity in bytes (the allocation has 8 more)
    char* buffer;    // or empty_buffer
    char* position;  // first byte not yet handed out
    char* end;       // end of the buffered text; a zero byte is stored there
    ReadAhead* ahead;  // the thread that reads fd ahead, or null
    double records;    // CSV records handed out (for the warning of an open quote)
    StringObj* name;   // the name a redirected input was opened by, for that warning, or null
    // The character before `position` for the word assertions of an
    // expression RS (\< \> \y \B), kept as a record is handed out (its
    // separator's first byte is overwritten then, and the text may move
    // before the next search): good while before_at is position.
    const char* before_at;
    int before;
};

namespace {

// Stands for a main input that is used up; never closed.
InputBuffer exhausted_input = {0, IN_EOF, 0, empty_buffer, empty_buffer, empty_buffer, nullptr, 0, nullptr, nullptr, -1};

InputBuffer* main_input;  // null until the first record is needed

// Text read into or moved within any buffer may be where ASCII was known.
inline void forget_ascii_text() { ascii_known_from = ascii_known_to = 0; }

// The unread text moved from `from` to position: the character kept for
// the record that starts there goes with it.
inline void unread_moved(InputBuffer* in, const char* from) {
    in->before_at = in->before_at == from ? in->position : nullptr;
}
uint64_t buffer_reads;    // reads into any buffer so far (fill_buffer)
ReadAhead* stdin_ahead;   // standard input's read-ahead thread, while it reads
double argv_index = 1;    // next ARGV index to look at

// One read into [place, place + wanted): the count, 0 at the end.  A failing
// read ends the process at once.  A stream is polled first, so that a
// signal that arrives while pelk waits for it is dealt with
// (io/process.cpp) whenever it comes; a regular file's read does not wait.
size_t read_some(int fd, bool stream, char* place, size_t wanted) {
    for (;;) {
        if (stream) wait_readable(fd);
        blocking_begin();
        ssize_t r = read(fd, place, wanted);
        int err = errno;
        blocking_end();
        if (r >= 0) return static_cast<size_t>(r);
        if (err == EINTR) continue;
        diag(err, "read error");
        exit_directly(1);
    }
}

void reserve(InputBuffer* in, size_t bytes);

#ifdef PELK_FUZZ
constexpr bool may_read_ahead = false;  // the fuzzing process starts no thread
#else
constexpr bool may_read_ahead = profile::input_read_ahead;
#endif

// A pipe that gives this much in one read carries a bulk of data rather
// than a dialogue: it is read ahead from then on.
constexpr size_t read_ahead_threshold = 32768;

size_t read_into_buffer(InputBuffer* in);

// Takes the next block read ahead.  The unread text, normally the start of
// one record, is copied into the block's headroom and the block becomes the
// buffer (the old one goes back to the thread); a longer unread text gets
// the block's text copied behind it instead.  When the thread is put aside,
// the buffer is read into here, in its turn.
void fill_from_read_ahead(InputBuffer* in) {
    ReadAheadBlock b;
    if (!read_ahead_take(in->ahead, &b)) {
        read_into_buffer(in);
        read_ahead_release(in->ahead);
        return;
    }
    if (b.len == 0) {
        read_ahead_give(in->ahead, b.block, b.capacity);
        if (b.err) {
            read_ahead_stop(in->ahead);
            diag(b.err, "read error");
            exit_directly(1);
        }
        in->flags |= IN_EOF;
        read_ahead_stop(in->ahead);  // the thread has ended: joined
        in->ahead = stdin_ahead = nullptr;
        *in->end = 0;
        return;
    }
    size_t part = static_cast<size_t>(in->end - in->position);
    char* text = b.block + read_ahead_headroom;
    if (part <= read_ahead_headroom) {
        std::memcpy(text - part, in->position, part);
        read_ahead_give(in->ahead, in->buffer, in->size + 8);
        const char* from = in->position;
        in->buffer = b.block;
        in->size = b.capacity - 8;
        in->position = text - part;
        unread_moved(in, from);
        in->end = text + b.len;
    } else {
        reserve(in, b.len);
        std::memcpy(in->end, text, b.len);
        in->end += b.len;
        read_ahead_give(in->ahead, b.block, b.capacity);
    }
    *in->end = 0;
}

// Reads behind the buffered text into the free space and stores a zero byte
// after it.  A regular file fills all the space (or reaches its end); a
// stream takes one read.  Sets IN_EOF at the end.
void fill_buffer(InputBuffer* in) {
    ++buffer_reads;
    forget_ascii_text();
    if (in->ahead) {
        if (!read_ahead_stopped(in->ahead) || read_ahead_ready(in->ahead)) {
            fill_from_read_ahead(in);
            return;
        }
        in->ahead = stdin_ahead = nullptr;  // stopped, and all it read taken: read directly
    }
    size_t got = read_into_buffer(in);
    if ((in->flags & IN_PIPE) && !in->ahead && got >= read_ahead_threshold && !(in->flags & IN_EOF) && fast_paths)
        in->ahead = stdin_ahead = read_ahead_start(in->fd);
}

// One read of the descriptor behind the buffered text (a regular file: as
// many as fill the free space), a zero byte stored after it; the count.
size_t read_into_buffer(InputBuffer* in) {
    if (in->flags & IN_MESSAGES) {
        // The kernel drops what does not fit of a message: make room for
        // the whole of the next one first.
        wait_readable(in->fd);
        ssize_t next = recv(in->fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (next > 0) reserve(in, static_cast<size_t>(next));
    }
    char* place = in->end;
    size_t wanted = in->size - static_cast<size_t>(in->end - in->buffer);
    // A worker of a parallel run reads its range of the file, no further.
    bool range_end = (in->flags & IN_MAIN) && wanted >= main_range_left;
    if (range_end) wanted = main_range_left;
    size_t got = 0;
    while (got < wanted) {
        size_t r = read_some(in->fd, in->flags & IN_STREAM, place + got, wanted - got);
        if (r == 0) {
            in->flags |= IN_EOF;
            break;
        }
        got += r;
        if (in->flags & IN_STREAM) break;
    }
    if (in->flags & IN_MAIN) main_range_left -= got;
    if (range_end && got == wanted) in->flags |= IN_EOF;
    in->end += got;
    *in->end = 0;
    return got;
}

// Is more input waiting on a stream, so that a read now would not block?
bool input_waiting(const InputBuffer* in) {
    if (in->ahead && read_ahead_ready(in->ahead)) return true;
    struct pollfd p = {in->fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// Moves the unread text to the start of the buffer.
void move_to_start(InputBuffer* in) {
    forget_ascii_text();
    if (in->position == in->buffer) return;
    const char* from = in->position;
    size_t part = static_cast<size_t>(in->end - in->position);
    std::memmove(in->buffer, in->position, part);
    in->position = in->buffer;
    in->end = in->buffer + part;
    unread_moved(in, from);
}

// Doubles a buffer whose unread text is at its start.  Doubling makes a
// huge record cost linear time in copying and searching; a large
// reallocation moves pages rather than bytes.
void grow_buffer(InputBuffer* in) {
    forget_ascii_text();
    size_t part = static_cast<size_t>(in->end - in->buffer);
    size_t size = in->size * 2;
    char* grown = static_cast<char*>(std::realloc(in->buffer, size + 8));
    if (!grown) {
        // The allocator reports the failure with the input position.
        grown = static_cast<char*>(checked_alloc(size + 8));
        std::memcpy(grown, in->buffer, part);
        std::free(in->buffer);
    }
    const char* from = in->position;
    in->buffer = in->position = grown;
    in->end = grown + part;
    unread_moved(in, from);
    in->size = size;
}

// Makes room behind the unread text: moves it to the start of the buffer
// and, when it fills the buffer, grows the buffer.
void make_room(InputBuffer* in) {
    move_to_start(in);
    if (static_cast<size_t>(in->end - in->position) == in->size) grow_buffer(in);
}

// Makes room for `bytes` more behind the unread text.
void reserve(InputBuffer* in, size_t bytes) {
    move_to_start(in);
    while (in->size - static_cast<size_t>(in->end - in->buffer) < bytes) grow_buffer(in);
}

// In paragraph mode the newlines before a record are no part of it (at the
// start of an input, and after a separator handed out before more newlines
// could arrive).
void skip_newlines(InputBuffer* in) {
    if (rs_shadow.type != RS_PARAGRAPH) {
        in->flags &= ~IN_SKIP_NL;
        return;
    }
    while (in->position < in->end && *in->position == '\n') in->position++;
    if (in->position < in->end) in->flags &= ~IN_SKIP_NL;
}

// The first non-empty match of the expression in the buffered text from p,
// as next_separator finds it, when no more input could change it; null when
// there is none or more input could (a longer match, one that starts
// earlier, or a non-empty one where an empty one was passed over).
char* final_separator(const RegexMachine* re, char* p, char* end, size_t* sep_len, bool not_at_start,
                      int before) {
    const char* start = p;
    for (;;) {
        bool grows;
        char* m = const_cast<char*>(
            regex_match_open_end(re, p, static_cast<size_t>(end - p), sep_len, &grows, not_at_start || p != start,
                                 p != start ? regex_char_before(start, p) : before));
        if (grows || !m) return nullptr;
        if (*sep_len > 0) return m;
        // An empty match never separates: look again one character further.
        if (m >= end) return nullptr;
        p = m + 1;
    }
}

// The end of the record at p: its position and the separator's length in
// *sep_len, or null when the buffered text holds no whole separator.  The
// first `clean` bytes from p are known to hold no start of a separator.
char* find_separator(InputBuffer* in, char* p, size_t clean, size_t* sep_len) {
    size_t n = static_cast<size_t>(in->end - p);
    if (in->flags & IN_LINES) {
        *sep_len = 1;
        return static_cast<char*>(std::memchr(p + clean, '\n', n - clean));
    }
    switch (rs_shadow.type) {
    case RS_CHAR:
        *sep_len = 1;
        return static_cast<char*>(std::memchr(p + clean, rs_shadow.ch, n - clean));
    case RS_STRING: {
        auto* s = static_cast<const StringObj*>(rs_shadow.sep);
        *sep_len = s->len;
        return const_cast<char*>(find_substring(p + clean, n - clean, s->text, s->len));
    }
    case RS_REGEX:
    case RS_PARAGRAPH: {
        auto* re = static_cast<const RegexMachine*>(rs_shadow.sep);
        // ^ matches only at the start of the input; the word assertions
        // see the character before the record.
        bool past_start = (in->flags & IN_PAST_START) != 0;
        int before = p == in->before_at ? in->before : -1;
        if (in->flags & IN_EOF) return const_cast<char*>(next_separator(p, n, re, sep_len, past_start, before));
        if (rs_shadow.type == RS_PARAGRAPH) {
            // Two newlines are a whole separator: more newlines only move
            // the start of the next record, and are skipped there.
            char* q = const_cast<char*>(next_separator(p, n, re, sep_len));
            if (q && q + *sep_len == in->end) in->flags |= IN_SKIP_NL;
            return q;
        }
        // A match counts once no more input could change it: no attempt
        // that starts at or before it is still alive at the end of what is
        // buffered.  Otherwise more is read and the search runs again.
        return final_separator(re, p, in->end, sep_len, past_start, before);
    }
    default:
        diag_internal("type of rs_shadow");
    }
}

// How many bytes from p a failed search has cleared for the next one: with
// a character or string RS, all but the last separator length - 1 bytes.
size_t cleared(const InputBuffer* in, const char* p) {
    size_t n = static_cast<size_t>(in->end - p);
    if (in->flags & IN_LINES) return n;
    switch (rs_shadow.type) {
    case RS_CHAR:
        return n;
    case RS_STRING: {
        size_t keep = static_cast<const StringObj*>(rs_shadow.sep)->len - 1;
        return n > keep ? n - keep : 0;
    }
    default:
        return 0;
    }
}

InputBuffer* advance_main_input(bool first);

void set_fnr_zero() {
    release(FNR_cell);
    set_number(FNR_cell, 0);
}

// A file whose BEGINFILE rule has run and whose ENDFILE rule has not.
bool file_begun;

// The BEGINFILE rule for the file just named in FILENAME, which in is
// open on (null: it cannot be opened, for the reason err); true when the
// rule skipped it.
bool begin_file(InputBuffer* in, int err) {
    set_errno_text(in ? 0 : err);
    bool skipped = run_file_rule(FILE_BEGIN);
    if (skipped && in) close_input(in);
    file_begun = !skipped && in;
    return skipped;
}

// The ENDFILE rule of the file just read, if it has not run yet.
void end_file() {
    if (!file_begun) return;
    file_begun = false;
    if (run_file_rule) run_file_rule(FILE_END);
}

InputBuffer* main_from_stdin() {
    release(FILENAME_cell);
    set_string(FILENAME_cell, make_string("-"));
    set_fnr_zero();
    InputBuffer* in = open_input_fd(0, true);
    main_input = run_file_rule && begin_file(in, 0) ? &exhausted_input : in;
    return main_input;
}

Array* argv_array() {
    Symbol* sym = find_symbol("ARGV");
    return sym->kind == SYM_ARRAY ? sym->payload.array : nullptr;
}

// Moves the main input to the next file operand, performing the assignment
// operands on the way.  ARGV and ARGC are read afresh each time, so the
// program may change them before or during input.
InputBuffer* advance_main_input(bool first) {
    if (main_input && main_input != &exhausted_input) close_input(main_input);
    main_input = nullptr;
    if (main_range_next) {
        main_input = open_input_fd(main_range_next(), true);
        return main_input;
    }
    end_file();
    inplace_finish();
    // Counting by one in a double stands still at 2^53, so the operands
    // end there: an index at or past it would be taken again and again.
    constexpr double index_end = 9007199254740992.0;
    double argc = number_of(ARGC_cell);
    uint64_t misses = 0;
    bool file_named = false;  // a file operand, even one that BEGINFILE skipped
    for (bool none_left = false;;) {
        if (none_left || argv_index >= argc || argv_index >= index_end) {
            if (first && !file_named) return main_from_stdin();
            main_input = &exhausted_input;
            return main_input;
        }
        Cell key;
        set_number(&key, argv_index);
        argv_index += 1;
        Array* argv = argv_array();
        Cell* element = argv ? array_find(argv, &key, CREATE_NONE) : nullptr;
        if (!element) {
            // ARGC may stand far past the last element (1e10, inf, a NaN,
            // which is above every number): after as many misses in a row
            // as ARGV has elements, go to its next integer key, or end
            // when there is none.  The walk costs no more than the misses.
            if (!argv) {
                none_left = true;
            } else if (++misses >= std::max<uint64_t>(1024, argv->live)) {
                misses = 0;
                int64_t next = array_next_int_key(argv, argv_index);
                if (next < 0 || static_cast<double>(next) >= index_end)
                    none_left = true;
                else
                    argv_index = static_cast<double>(next);
            }
            continue;
        }
        Cell name;
        cell_copy(&name, element);
        to_string(&name);
        StringObj* s = cell_string(&name);
        // command_line_assign leaves the text as it is.
        if (s->len == 0 || command_line_assign(s->text)) {
            release(&name);
            continue;
        }
        file_named = true;
        int err = 0;
        InputBuffer* in = open_input_quietly(s->text, true, &err);
        if (in && inplace_mode) inplace_begin(s->text, in->fd);
        if (run_file_rule) {
            // The rule may assign FILENAME: the name stays for the message.
            string_ref(s);
            release(FILENAME_cell);
            *FILENAME_cell = name;  // takes over the reference
            set_fnr_zero();
            bool skipped = begin_file(in, err);
            if (skipped) inplace_abandon();
            if (!skipped && !in) {
                diag(err, "cannot open %s", shown_text(s->text));
                exit_program(1);
            }
            string_unref(s);
            if (skipped) continue;
        } else {
            if (!in) {
                diag(err, "cannot open %s", shown_text(s->text));
                exit_program(1);
            }
            release(FILENAME_cell);
            *FILENAME_cell = name;  // takes over the reference
            set_fnr_zero();
        }
        main_input = in;
        return main_input;
    }
}

}  // namespace

// ---- input buffers ------------------------------------------------------

bool (*run_file_rule)(int which);
bool in_file_rule;

void stop_reading_ahead() {
    if (stdin_ahead) read_ahead_stop(stdin_ahead);
}

size_t input_block_bytes = profile::input_block_size;

InputBuffer* open_input_fd(int fd, bool is_main) {
    auto* in = zalloc_obj<InputBuffer>();
    in->fd = fd;
    in->flags = is_main ? IN_SKIP_NL | IN_MAIN : IN_SKIP_NL;
    if (fd > STDERR_FILENO) in->flags |= IN_OWN_FD;
    in->size = input_block_bytes < 16 ? 16 : input_block_bytes;
    in->buffer = static_cast<char*>(checked_alloc(in->size + 8));
    in->buffer[0] = 0;
    in->position = in->end = in->buffer;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) in->flags |= IN_STREAM;
    int type = 0;
    socklen_t type_len = sizeof type;
    if ((in->flags & IN_STREAM) && S_ISSOCK(st.st_mode) && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0 &&
        (type == SOCK_DGRAM || type == SOCK_SEQPACKET))
        in->flags |= IN_MESSAGES;
    // A terminal in the default line mode is read a line at a time, so that
    // each line is processed as soon as it has been typed.
    if ((in->flags & IN_STREAM) && isatty(fd) && rs_shadow.type == RS_CHAR && rs_shadow.ch == '\n')
        in->flags |= IN_LINES;
    // Standard input as the main input, on a pipe, is read ahead once it
    // brings a bulk of data (fill_buffer); a later main input on it takes
    // over the thread and what it has read.  Never another descriptor,
    // which pelk may close while the thread reads it.
    if (is_main && fd == STDIN_FILENO && S_ISFIFO(st.st_mode) && may_read_ahead) {
        in->flags |= IN_PIPE;
        in->ahead = stdin_ahead;
    }
    return in;
}

InputBuffer* open_input_quietly(const char* name, bool is_main, int* err) {
    // Binary mode is the only mode here: the BINMODE input bit changes nothing.
    if (name[0] == '-' && name[1] == 0) {
        if (!is_main) stop_reading_ahead();  // two readers of one descriptor
        return open_input_fd(0, is_main);
    }
    int fd;
    if (int n = standard_descriptor_name(name, false); n >= 0) {
        // "/dev/stdin" and "/dev/fd/N" are the descriptors pelk already
        // has, never reopened (a reopened file would start from its
        // beginning again).  Standard input is used as it is; another
        // descriptor is duplicated so that close gives back only the copy.
        if (n == STDIN_FILENO) {
            if (!is_main) stop_reading_ahead();  // two readers of one descriptor
            return open_input_fd(n, is_main);
        }
        fd = duplicate_descriptor(n);
        if (fd < 0) {
            *err = errno;
            return nullptr;
        }
        return open_input_fd(fd, is_main);
    }
#ifdef PELK_FUZZ
    if (!confined_name_ok(name)) {
        *err = EACCES;
        return nullptr;
    }
#endif
    fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        *err = EISDIR;
        return nullptr;
    }
    return open_input_fd(fd, is_main);
}

InputBuffer* open_input_file(const char* name, bool is_main) {
    int err = 0;
    InputBuffer* in = open_input_quietly(name, is_main, &err);
    if (!in) {
        diag(err, "cannot open %s", shown_text(name));
        errno = err;
    }
    return in;
}

void semi_close_input(InputBuffer* in) {
    in->flags |= IN_EOF;
    if (in->buffer == empty_buffer) return;
    std::free(in->buffer);
    if (in->flags & IN_OWN_FD) close(in->fd);  // the standard descriptors stay open
    in->buffer = in->position = in->end = empty_buffer;
}

void close_input(InputBuffer* in) {
    if (in == &exhausted_input) return;
    semi_close_input(in);
    if (in->name) string_unref(in->name);
    free_obj(in);
}

void name_input(InputBuffer* in, StringObj* name) {
    if (!in->name) in->name = string_ref(name);
}

namespace {

// A quoted field still open at the end of an input ends there, with a
// warning that names the input and the record.
void warn_open_quote(const InputBuffer* in) {
    if (in->flags & IN_MAIN) {
        Cell name;
        cell_copy(&name, FILENAME_cell);
        to_string(&name);
        std::fprintf(stderr, "%s: warning: a quoted field is still open at the end of the input\n\tFILENAME=\"%s\" FNR=%.0f\n",
                     program_name, cell_string(&name)->text, in->records);
        release(&name);
    } else {
        std::fprintf(stderr, "%s: warning: a quoted field is still open at the end of \"%s\" (record %.0f)\n",
                     program_name, in->name ? in->name->text : "-", in->records);
    }
}

// read_record with --csv: a record ends at the first newline outside
// quotes, and a CR just before that newline is no part of it.  The scan
// goes on where it stopped, with its state, so a long record costs one pass
// however often the buffer is read into; it finds the record's fields on
// the way.
const char* read_csv_record(InputBuffer* in, size_t* len) {
    CsvScan scan;
    csv_scan_begin(&scan);
    for (;;) {
        char* p = in->position;
        if (p == in->end) {
            if (in->flags & IN_EOF) {
                if (in->flags & IN_MAIN) {
                    in = advance_main_input(false);
                    csv_scan_begin(&scan);
                    continue;
                }
                *len = 0;
                return nullptr;
            }
            in->position = in->end = in->buffer;
            fill_buffer(in);
            continue;
        }
        char* q = csv_scan(p, in->end, &scan);
        if (q) {
            size_t n = static_cast<size_t>(q - p);
            if (n && p[n - 1] == '\r') n--;
            p[n] = 0;
            *len = n;
            in->position = q + 1;
            in->records += 1;
            csv_scan_done(p, n, &scan);
            return p;
        }
        if (in->flags & IN_EOF) {
            // The rest is the last record, without a newline (a zero byte is
            // stored at the end already).
            *len = static_cast<size_t>(in->end - p);
            in->position = in->end;
            in->records += 1;
            if (csv_scan_done(p, *len, &scan)) warn_open_quote(in);
            return p;
        }
        make_room(in);
        fill_buffer(in);
    }
}

}  // namespace

const char* read_record(InputBuffer* in, size_t* len) {
    if (csv_input) return read_csv_record(in, len);
    size_t clean = 0;        // bytes from position that hold no separator start
    size_t searched = 0;     // text length of the last failed regex search
    for (;;) {
        if (in->flags & IN_SKIP_NL) skip_newlines(in);
        char* p = in->position;
        if (p == in->end) {
            if (in->flags & IN_EOF) {
                if (in->flags & IN_MAIN) {
                    in = advance_main_input(false);
                    clean = searched = 0;
                    continue;
                }
                *len = 0;
                return nullptr;
            }
            const char* from = in->position;
            in->position = in->end = in->buffer;
            unread_moved(in, from);
            fill_buffer(in);
            continue;
        }

        size_t sep_len;
        char* q = find_separator(in, p, clean, &sep_len);
        if (q) {
            if (rt_referenced) set_rt(q, sep_len);
            if (rs_shadow.type == RS_REGEX) {
                in->before = regex_char_before(p, q + sep_len);
                in->before_at = q + sep_len;
            }
            *q = 0;
            *len = static_cast<size_t>(q - p);
            in->position = q + sep_len;
            in->flags |= IN_PAST_START;
            return p;
        }
        if (in->flags & IN_EOF) {
            // The rest is the last record, without a separator.
            size_t n = static_cast<size_t>(in->end - p);
            bool newline = rs_shadow.type == RS_PARAGRAPH && !(in->flags & IN_LINES) && p[n - 1] == '\n';
            if (rt_referenced) set_rt("\n", newline);
            if (newline) p[--n] = 0;
            *len = n;
            in->position = in->end;
            return p;
        }
        clean = cleared(in, p);
        size_t n = static_cast<size_t>(in->end - p);
        searched = n;
        // A regular expression is searched from the record's start each
        // time: on a stream, read what is already waiting before searching
        // again, so that a long record arriving in small pieces is not
        // searched over and over.
        do {
            make_room(in);
            fill_buffer(in);
        } while (!clean && (in->flags & (IN_STREAM | IN_EOF)) == IN_STREAM &&
                 static_cast<size_t>(in->end - in->position) < 2 * searched && input_waiting(in));
    }
}

// ---- counting records ---------------------------------------------------

namespace {

// Occurrences of byte c in [p, end): sixteen bytes at a time, the matches
// of each column summed in bytes for up to 255 rounds, then added up.
size_t count_byte(const char* p, const char* end, char c) {
    size_t n = 0;
#if defined(__SSE2__)
    const __m128i pattern = _mm_set1_epi8(c);
    const __m128i zero = _mm_setzero_si128();
    while (end - p >= 16) {
        size_t rounds = static_cast<size_t>(end - p) / 16;
        if (rounds > 255) rounds = 255;
        __m128i acc = zero;
        for (size_t i = 0; i < rounds; i++, p += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, pattern));  // a match adds 1
        }
        __m128i sums = _mm_sad_epu8(acc, zero);  // two 64-bit sums of eight bytes each
        n += static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; p < end; p++) n += *p == c;
    return n;
}

}  // namespace

const char* skip_main_records(size_t* len, double* skipped, const RegexMachine* pattern, bool* matched) {
    *skipped = 0;
    if (matched) *matched = false;
    if (!main_input) open_main_input();
    InputBuffer* in = main_input;
    // Only a one-character RS on a buffer read in blocks: the complete
    // records buffered are looked at as one text, and those that need not
    // be handed out are counted.
    if (rs_shadow.type != RS_CHAR || csv_input || (in->flags & (IN_LINES | IN_SKIP_NL)) || in->position == in->end)
        return read_record(in, len);
    char c = rs_shadow.ch;
    char* p = in->position;
    // The last separator buffered stays where it is until the buffer is
    // read into again: it is looked for once per read.
    static const InputBuffer* seen_in;
    static uint64_t seen_reads;
    static char seen_c;
    static char* last;
    if (seen_in != in || seen_reads != buffer_reads || seen_c != c) {
        seen_in = in;
        seen_reads = buffer_reads;
        seen_c = c;
        last = static_cast<char*>(memrchr(in->buffer, c, static_cast<size_t>(in->end - in->buffer)));
    }
    if (!last || last < p) return read_record(in, len);
    if (pattern) {
        // The complete records that match are found a batch at a time; the
        // batch holds while the input is where its last record handed out
        // left it.  Each is handed out in turn, known to match, and the
        // records between are counted.  p is a record start, where ^ holds.
        static struct {
            const InputBuffer* in;
            uint64_t reads;
            char c;
            const RegexMachine* re;
            char* expect;  // the input's position where the batch goes on
            char* base;    // the origin of the offsets
            size_t known;  // from base, the records up to here not listed do not match
            size_t next, count;
            RecordSpan spans[64];
        } batch;
        size_t region = static_cast<size_t>(last + 1 - p);
        bool holds = batch.in == in && batch.reads == buffer_reads && batch.c == c && batch.re == pattern &&
                     batch.expect == p;
        if (!holds || (batch.next == batch.count && batch.base + batch.known < last + 1)) {
            batch.in = in;
            batch.reads = buffer_reads;
            batch.c = c;
            batch.re = pattern;
            batch.base = p;
            batch.next = 0;
            batch.count = regex_matching_records(pattern, p, region, c, batch.spans, 64, &batch.known);
        }
        if (batch.next < batch.count) {
            const RecordSpan& r = batch.spans[batch.next++];
            char* start = batch.base + r.start;
            char* q = batch.base + r.end;
            if (start > p) *skipped = static_cast<double>(count_byte(p, start - 1, c) + 1);
            // Handed out as read_record would: the separator is overwritten.
            if (rt_referenced) set_rt(q, 1);
            *q = 0;
            *len = static_cast<size_t>(q - start);
            in->position = batch.expect = q + 1;
            if (matched) *matched = true;
            return start;
        }
        batch.in = nullptr;
        char* unsure = batch.base + batch.known;
        if (unsure < last + 1) {
            // The scan could not tell beyond this record: it is read and
            // tested as usual.
            if (unsure > p) {
                *skipped = static_cast<double>(count_byte(p, unsure - 1, c) + 1);
                in->position = unsure;
            }
            return read_record(in, len);
        }
    }
    // No record needs to be seen but the last complete one, which is $0
    // should the input end after it.
    auto* before = last > p ? static_cast<char*>(memrchr(p, c, static_cast<size_t>(last - p))) : nullptr;
    if (before) {
        *skipped = static_cast<double>(count_byte(p, before, c) + 1);
        in->position = before + 1;
    }
    return read_record(in, len);
}

// ---- the main input -----------------------------------------------------

void (*main_input_start)();
int (*main_range_next)();
size_t main_range_left = SIZE_MAX;

void main_input_resume(int fd, double argv_next) {
    main_input = fd >= 0 ? open_input_fd(fd, true) : &exhausted_input;
    argv_index = argv_next;
}

void open_main_input() {
    if (main_input_start) {
        void (*start)() = main_input_start;
        main_input_start = nullptr;
        start();
        if (main_input) return;
    }
    if (main_range_next) {
        advance_main_input(true);
        return;
    }
    // Standard descriptors have no text mode to leave: the BINMODE bits
    // need no switching here.
    if (number_of(ARGC_cell) == 1)
        main_from_stdin();
    else
        advance_main_input(true);
}

const char* read_main_record(size_t* len) {
    if (!main_input) open_main_input();
    return read_record(main_input, len);
}

uintptr_t ascii_known_from, ascii_known_to;

bool main_text_is_ascii(const char* text, size_t len) {
    InputBuffer* in = main_input;
    auto t = reinterpret_cast<uintptr_t>(text);
    if (!in || in->buffer == empty_buffer || t < reinterpret_cast<uintptr_t>(in->buffer) ||
        t + len > reinterpret_cast<uintptr_t>(in->end))
        return false;
    // Look from the record on through what is buffered, so that the
    // records after it are known at once; the look stops at the first
    // byte above 0x7F.
    ascii_known_from = t;
    ascii_known_to = t + ascii_prefix(text, static_cast<size_t>(in->end - text));
    return t + len <= ascii_known_to;
}

bool main_input_open() { return main_input != nullptr; }

void end_main_input_file() {
    if (!main_input || main_input == &exhausted_input) return;
    // What is buffered is dropped and nothing more is read from this file:
    // the next read finds its end and moves to the next operand.
    main_input->position = main_input->end;
    main_input->flags |= IN_EOF;
}

}  // namespace pelk
