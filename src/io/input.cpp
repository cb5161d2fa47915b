// Input buffers and record reading; the main input's walk over ARGV.
//
// An InputBuffer reads its descriptor with read(2) in blocks and hands out
// each record in place: the record's text lies in the buffer, with a zero
// byte stored over the first byte of its separator, and stays valid until the
// next read from the same input.  NUL bytes are data: the buffered text is
// delimited by `end`, never by a zero byte.  A record that does not fit makes
// the buffer grow (up to a bound in the large profile).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "base/array.h"
#include "base/diag.h"
#include "base/symtab.h"
#include "fields/field.h"
#include "io/io.h"
#include "regex/regex.h"

namespace pelk {

namespace {

enum : uint16_t {
    IN_MAIN = 1,   // the main input: moves on to the next operand at end of file
    IN_EOF = 2,    // nothing more can be read from fd
    IN_START = 4,  // no record has been handed out yet
    IN_LINES = 8,  // a terminal: records are lines, each read as soon as typed
};

// A semi-closed input's buffer and the exhausted main input's.
char empty_buffer[1];

}  // namespace

struct InputBuffer {
    int fd;
    uint16_t flags;
    size_t blocks;   // buffer size in units of input_block_size
    char* buffer;    // blocks * input_block_size + 8 bytes, or empty_buffer
    char* position;  // first byte not yet handed out
    char* end;       // end of the buffered text; a zero byte is stored there
};

namespace {

constexpr size_t block_bytes = profile::input_block_size;

// Stands for a main input that is used up; never closed.
InputBuffer exhausted_input = {0, IN_EOF, 1, empty_buffer, empty_buffer, empty_buffer};

InputBuffer* main_input;  // null until the first record is needed
double argv_index = 1;    // next ARGV index to look at

inline size_t capacity(const InputBuffer* in) { return in->blocks * block_bytes; }
inline size_t allocation(size_t blocks) { return blocks * block_bytes + 8; }

// Reads up to `wanted` bytes to `place` and stores a zero byte after them.
// A block-mode input reads until the count is reached or the file ends; a
// terminal returns what one read gives.  Sets IN_EOF when a read finds the
// end.  A failing read ends the process at once.
size_t fill_buffer(InputBuffer* in, char* place, size_t wanted) {
    size_t got = 0;
    while (got < wanted) {
        ssize_t r = read(in->fd, place + got, wanted - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            diag(errno, "read error");
            std::exit(1);
        }
        if (r == 0) {
            in->flags |= IN_EOF;
            break;
        }
        got += static_cast<size_t>(r);
        if (in->flags & IN_LINES) break;
    }
    place[got] = 0;
    return got;
}

// The partial record at position does not hold a whole separator: move it to
// the start of the buffer, grow the buffer if the record fills it, and read
// more behind it.
void read_more(InputBuffer* in) {
    size_t part = static_cast<size_t>(in->end - in->position);
    if (in->position != in->buffer) {
        std::memmove(in->buffer, in->position, part);
        in->position = in->buffer;
        in->end = in->buffer + part;
    }
    if (part == capacity(in)) {
        constexpr size_t max_blocks = profile::input_buffer_blocks_max;
        if (max_blocks && in->blocks >= max_blocks) {
            diag(0, "out of input buffer space");
            exit_program(1);
        }
        // Without a bound the buffer doubles, so that a huge record costs
        // linear time in copying and searching.
        size_t blocks = max_blocks ? in->blocks + 1 : in->blocks * 2;
        char* grown = static_cast<char*>(bytes_alloc(allocation(blocks)));
        std::memcpy(grown, in->buffer, part);
        bytes_free(in->buffer, allocation(in->blocks));
        in->buffer = in->position = grown;
        in->end = grown + part;
        in->blocks = blocks;
    }
    in->end += fill_buffer(in, in->end, capacity(in) - part);
}

// In paragraph mode the newlines before a file's first record are no record.
void skip_leading_newlines(InputBuffer* in) {
    while (in->position < in->end && *in->position == '\n') in->position++;
    if (in->position < in->end) in->flags &= ~IN_START;
}

// The end of the record at p: its position and the separator's length in
// *sep_len, or null when the buffered text holds no whole separator.
char* find_separator(InputBuffer* in, char* p, size_t* sep_len) {
    size_t n = static_cast<size_t>(in->end - p);
    if (in->flags & IN_LINES) {
        *sep_len = 1;
        return static_cast<char*>(std::memchr(p, '\n', n));
    }
    switch (rs_shadow.type) {
    case RS_CHAR:
        *sep_len = 1;
        return static_cast<char*>(std::memchr(p, rs_shadow.ch, n));
    case RS_STRING: {
        auto* s = static_cast<const StringObj*>(rs_shadow.sep);
        *sep_len = s->len;
        return const_cast<char*>(find_substring(p, n, s->text, s->len));
    }
    case RS_REGEX:
    case RS_PARAGRAPH: {
        auto* re = static_cast<const RegexMachine*>(rs_shadow.sep);
        char* q = const_cast<char*>(next_separator(p, n, re, sep_len));
        // A match that reaches the end of the text could grow with more input.
        if (q && q + *sep_len == in->end && !(in->flags & IN_EOF)) return nullptr;
        return q;
    }
    default:
        diag_internal("type of rs_shadow");
    }
}

InputBuffer* advance_main_input(bool first);

void set_fnr_zero() {
    release(FNR_cell);
    set_number(FNR_cell, 0);
}

double number_of(const Cell* c) {
    Cell n;
    cellcpy(&n, c);
    to_number(&n);
    return n.num;
}

InputBuffer* main_from_stdin() {
    release(FILENAME_cell);
    set_string(FILENAME_cell, make_string("-"));
    set_fnr_zero();
    main_input = open_input_fd(0, true);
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
    double argc = number_of(ARGC_cell);
    for (;;) {
        if (argv_index >= argc) {
            if (first) return main_from_stdin();
            main_input = &exhausted_input;
            return main_input;
        }
        Cell key;
        set_number(&key, argv_index);
        argv_index += 1;
        Array* argv = argv_array();
        Cell* element = argv ? array_find(argv, &key, CREATE_NONE) : nullptr;
        if (!element) continue;
        Cell name;
        cellcpy(&name, element);
        to_string(&name);
        StringObj* s = cell_string(&name);
        // command_line_assign leaves the text as it is.
        if (s->len == 0 || command_line_assign(s->text)) {
            release(&name);
            continue;
        }
        main_input = open_input_file(s->text, true);
        if (!main_input) exit_program(1);
        release(FILENAME_cell);
        *FILENAME_cell = name;  // takes over the reference
        set_fnr_zero();
        return main_input;
    }
}

}  // namespace

// ---- input buffers ------------------------------------------------------

InputBuffer* open_input_fd(int fd, bool is_main) {
    auto* in = zalloc_obj<InputBuffer>();
    in->fd = fd;
    in->flags = is_main ? IN_START | IN_MAIN : IN_START;
    in->blocks = 1;
    in->buffer = static_cast<char*>(bytes_alloc(allocation(1)));
    in->buffer[0] = 0;
    in->position = in->end = in->buffer;
    // A terminal in the default line mode is read a line at a time, so that
    // each line is processed as soon as it has been typed.
    if (isatty(fd) && rs_shadow.type == RS_CHAR && rs_shadow.ch == '\n') in->flags |= IN_LINES;
    return in;
}

InputBuffer* open_input_file(const char* name, bool is_main) {
    // Binary mode is the only mode here: the BINMODE input bit changes nothing.
    if (name[0] == '-' && name[1] == 0) return open_input_fd(0, is_main);
#ifdef PELK_FUZZ
    if (!confined_name_ok(name)) {
        diag(EACCES, "cannot open %s", name);
        return nullptr;
    }
#endif
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        diag(errno, "cannot open %s", name);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        diag(EISDIR, "cannot open %s", name);
        return nullptr;
    }
    return open_input_fd(fd, is_main);
}

void semi_close_input(InputBuffer* in) {
    in->flags |= IN_EOF;
    if (in->buffer == empty_buffer) return;
    bytes_free(in->buffer, allocation(in->blocks));
    if (in->fd != 0) close(in->fd);  // standard input stays open
    in->buffer = in->position = in->end = empty_buffer;
}

void close_input(InputBuffer* in) {
    if (in == &exhausted_input) return;
    semi_close_input(in);
    free_obj(in);
}

const char* read_record(InputBuffer* in, size_t* len) {
    for (;;) {
        char* p = in->position;
        if (p == in->end) {
            if (in->flags & IN_EOF) {
                if (in->flags & IN_MAIN) {
                    in = advance_main_input(false);
                    continue;
                }
                *len = 0;
                return nullptr;
            }
            in->position = in->buffer;
            in->end = in->buffer + fill_buffer(in, in->buffer, capacity(in));
            if ((in->flags & IN_START) && in->end > in->buffer) {
                if (rs_shadow.type == RS_PARAGRAPH)
                    skip_leading_newlines(in);
                else
                    in->flags &= ~IN_START;
            }
            continue;
        }

        size_t sep_len;
        char* q = find_separator(in, p, &sep_len);
        if (q) {
            *q = 0;
            *len = static_cast<size_t>(q - p);
            in->position = q + sep_len;
            return p;
        }
        if (in->flags & IN_EOF) {
            // The rest is the last record, without a separator.
            size_t n = static_cast<size_t>(in->end - p);
            if (rs_shadow.type == RS_PARAGRAPH && !(in->flags & IN_LINES) && p[n - 1] == '\n')
                p[--n] = 0;
            *len = n;
            in->position = in->end;
            return p;
        }
        read_more(in);
    }
}

// ---- the main input -----------------------------------------------------

void open_main_input() {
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

bool main_input_open() { return main_input != nullptr; }

}  // namespace pelk
