// The scanner: program text to tokens.
//
// The program is an inline text or one or more program files read one
// after the other as one text.  Besides cutting tokens the scanner installs
// names, builds number and string constants, compiles regex literals,
// resolves constant field references, and decides from the previous token
// and the parser's flags what /, >, | and < mean.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/alloc.h"
#include "base/array.h"
#include "base/cell.h"
#include "base/chars.h"
#include "base/diag.h"
#include "base/mode.h"
#include "base/profile.h"
#include "base/symtab.h"
#include "compiler/compile.h"
#include "compiler/compiler.h"
#include "compiler/lint.h"
#include "compiler/scan.h"
#include "fields/field.h"
#include "grammar.tab.h"
#include "interp/code.h"
#include "io/io.h"
#include "regex/regex.h"

namespace pelk {

ParseValue token_value;
namespace {
char token_text_area[profile::token_text_size + 1];
size_t token_text_cap = profile::token_text_size;  // bytes it holds before its NUL
}  // namespace
char* token_text = token_text_area;
int in_print;
int in_getline;
const char* current_program_file;
unsigned token_line = 1;
uint32_t token_source;
unsigned line_number = 1;
int current_token = -1;
bool token_as_written;
int paren_depth;
int brace_depth;

namespace {

// ---- program source -------------------------------------------------------------
//
// The program is a list of parts, read one after the other as one text: the
// program text operand, or the -f files and -e texts in command-line order.
// An @include pushes the named file in front of the rest of the text that
// includes it.  Each source keeps a copy of the text read from it, from
// which a compile error shows the line it is about.

struct ProgramPart {
    ProgramPart* next;
    const char* text;  // a file name, or the program text itself
    bool is_file;
};
ProgramPart* parts;
ProgramPart** parts_end = &parts;
uint32_t part_count;  // parts given: with more than one, each -e text is named by its number

struct Source {
    Source* outer;          // the source that included this one, or null
    const char* name;       // shown in messages; null for an unnamed program text
    uint32_t id;            // add_source's number
    int fd;                 // -1: the text is held whole (text_copy)
    char* buffer;           // a file's buffer: program_buffer_size bytes, a newline and a NUL
    const char* base;       // start of the text held now
    const char* read_pos;   // saved while an included file is read
    const char* text_end;
    bool end_of_source;
    bool line_open;         // the text read from this file so far ends inside a line
    unsigned line;          // saved line_number
    char* copy;             // the text read so far
    size_t copy_len, copy_cap;
    size_t origin;          // where base lies in the copy
};
Source* src;            // the source being read, null at the end
const char* read_pos;   // next character
const char* text_end;   // end of the text held (a NUL is stored there)

uint32_t current_source;  // add_source's number of the text being read
size_t token_offset;      // where the current token starts in its source's copy
size_t last_token_end;    // where the last token given ended
unsigned last_token_line;

SourcePosition scanner_position() { return {current_program_file, token_line}; }

size_t current_offset() { return src ? src->origin + static_cast<size_t>(read_pos - src->base) : 0; }

void keep_copy(Source* s, const char* text, size_t n) {
    if (s->copy_len + n + 1 > s->copy_cap) {
        size_t cap = s->copy_cap ? s->copy_cap : 256;
        while (cap < s->copy_len + n + 1) cap *= 2;
        auto* grown = static_cast<char*>(checked_alloc(cap));
        if (s->copy_len) std::memcpy(grown, s->copy, s->copy_len);
        std::free(s->copy);
        s->copy = grown;
        s->copy_cap = cap;
    }
    std::memcpy(s->copy + s->copy_len, text, n);
    s->copy_len += n;
    s->copy[s->copy_len] = 0;
}

// Reads up to a buffer of program text.  A file that does not end in a
// newline gets one after its last byte, so every file ends a line: also when
// that byte ends a full buffer and the read after it finds nothing more.
void refill() {
    Source* s = src;
    size_t got = 0;
    while (got < profile::program_buffer_size) {
        ssize_t n = read(s->fd, s->buffer + got, profile::program_buffer_size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            diag(errno, "read error");
            exit_directly(1);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > 0) s->line_open = s->buffer[got - 1] != '\n';
    if (got < profile::program_buffer_size) {
        s->end_of_source = true;
        if (s->line_open) {
            s->buffer[got++] = '\n';
            s->line_open = false;
        }
    }
    s->buffer[got] = 0;
    s->origin = s->copy_len;
    keep_copy(s, s->buffer, got);
    s->base = read_pos = s->buffer;
    text_end = s->buffer + got;
}

void make_current(Source* s) {
    src = s;
    current_source = s->id;
    current_program_file = s->name;
}

// Starts reading a source in front of the rest (fd -1: the text given).
void push_source(const char* name, int fd, const char* text) {
    if (src) {
        src->read_pos = read_pos;
        src->text_end = text_end;
        src->line = line_number;
    }
    auto* s = zalloc_obj<Source>();
    s->outer = src;
    s->name = name;
    s->id = add_source(name);
    s->fd = fd;
    make_current(s);
    line_number = 1;
    if (fd < 0) {
        size_t len = std::strlen(text);
        keep_copy(s, text, len);
        keep_copy(s, "\n", 1);
        s->base = read_pos = s->copy;
        text_end = s->copy + s->copy_len;
        s->end_of_source = true;
    } else {
        s->buffer = static_cast<char*>(bytes_alloc(profile::program_buffer_size + 8));
        refill();
    }
}

// Ends the source being read; the one that included it goes on.
void pop_source() {
    Source* s = src;
    if (s->fd > 0) close(s->fd);
    if (s->buffer) bytes_free(s->buffer, profile::program_buffer_size + 8);
    std::free(s->copy);
    Source* outer = s->outer;
    free_obj(s);
    src = nullptr;
    if (!outer) return;
    make_current(outer);
    read_pos = outer->read_pos;
    text_end = outer->text_end;
    line_number = outer->line;
}

// The files read so far, by device and inode: each is read once, however
// often it is included.
struct FileId {
    dev_t dev;
    ino_t ino;
};
FileId* files_read;
size_t files_read_count, files_read_cap;

bool first_reading(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return true;
    for (size_t i = 0; i < files_read_count; i++)
        if (files_read[i].dev == st.st_dev && files_read[i].ino == st.st_ino) return false;
    grow_array(files_read, files_read_cap, files_read_count + 1, files_read_count, 8);
    files_read[files_read_count++] = {st.st_dev, st.st_ino};
    return true;
}

void open_part(const ProgramPart* p) {
    if (!p->is_file) {
        const char* name = nullptr;
        if (part_count > 1) {
            // Several parts: each -e text is named by its number.
            static unsigned texts_named;
            char label[32];
            std::snprintf(label, sizeof label, "-e %u", ++texts_named);
            size_t n = std::strlen(label) + 1;
            char* kept = static_cast<char*>(checked_alloc(n));
            std::memcpy(kept, label, n);
            name = kept;
        }
        push_source(name, -1, p->text);
        return;
    }
    int fd = std::strcmp(p->text, "-") == 0 ? 0 : open(p->text, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        diag(errno, "cannot open %s", shown_text(p->text));
        exit_program(1);
    }
    if (fd > 0) first_reading(fd);
    push_source(p->text, fd, nullptr);
}

// Makes more text available; false at the end of the program.
bool more_text() {
    if (!src) return false;
    if (!src->end_of_source) {
        refill();
        return true;
    }
    // The last text stays until the scanning is finished, for messages
    // about the end of the program.
    if (!src->outer && !parts) return false;
    pop_source();
    if (src) return true;
    if (!parts) return false;
    ProgramPart* p = parts;
    parts = p->next;
    open_part(p);
    free_obj(p);
    return true;
}

// The next character of the text (0..255), or -1 at its end.
inline int next_char() {
    while (read_pos >= text_end)
        if (!more_text()) return -1;
    return static_cast<unsigned char>(*read_pos++);
}

inline void unread(int c) {
    if (c >= 0) read_pos--;
}

inline int class_of(int c) { return c < 0 ? int{CC_EOF} : int{class_table[c]}; }

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// ---- token text ------------------------------------------------------------------

size_t text_len;

void text_start() { text_len = 0; }

// The large profile moves the token text to an area twice as large; the
// small one stops at the end of its fixed area.
[[gnu::noinline]] void grow_token_text() {
    if (!profile::token_text_grows) {
        token_text[profile::token_text_size] = 0;
        diag_limit("token text", profile::token_text_size);
    }
    size_t cap = token_text_cap * 2;
    char* text = static_cast<char*>(checked_alloc(cap + 1));
    std::memcpy(text, token_text, text_len);
    if (token_text != token_text_area) std::free(token_text);
    token_text = text;
    token_text_cap = cap;
}

void text_put(int c) {
    if (text_len >= token_text_cap) grow_token_text();
    token_text[text_len++] = static_cast<char>(c);
}

void text_end_here() { token_text[text_len] = 0; }

// length( was just given: a name next may be length's array argument.
bool length_given;
bool after_length_paren;

int give(int token) {
    if (token != TK_NEWLINE && token != TK_SEMICOLON) {
        last_token_end = current_offset();
        last_token_line = token_line;
    }
    after_length_paren = token == TK_LPAREN && length_given;
    length_given = false;
    current_token = token;
    token_as_written = false;
    return token;
}

// A token whose text in token_text is what the program wrote, where that
// differs from the token's usual text (** for ^, func for function).
int give_as_written(int token) {
    give(token);
    token_as_written = true;
    return token;
}

// The text of a two-character operator, for syntax-error messages.
void set_text(const char* s) {
    std::strcpy(token_text, s);
    text_len = std::strlen(s);
}

// A NUL byte inside a literal: reported, and left out of the literal.
void bad_nul_in_literal() {
    diag_bad_char(0);
    count_compile_error();
}

// ---- numbers -----------------------------------------------------------------------

double zero_constant = 0.0;
double one_constant = 1.0;

// Collects a numeric literal starting with c into token_text and converts it.
// Returns TK_NUMBER (value in *d), TK_BAD_NUMBER or TK_BAD_CHAR.
int scan_number(int c, double* d) {
    text_start();
    text_put(c);
    if (c == '.') {
        int c2 = next_char();
        if (!is_digit(c2)) {
            token_value.ival = '.';  // the character after the point stays consumed
            return TK_BAD_CHAR;
        }
        text_put(c2);
    } else {
        while (is_digit(c = next_char())) text_put(c);
        if (c == '.') text_put(c);
        else unread(c);
    }
    while (is_digit(c = next_char())) text_put(c);
    if (c == 'e' || c == 'E') {
        text_put(c);
        c = next_char();
        if (!is_digit(c) && c != '-' && c != '+') {
            if (c >= 0) text_put(c);
            text_end_here();
            return TK_BAD_NUMBER;
        }
        text_put(c);
        while (is_digit(c = next_char())) text_put(c);
    }
    unread(c);
    text_end_here();

    const char* end;
    bool range_error = false;
    *d = scan_decimal(token_text, text_len, &end, &range_error);
    if (range_error) diag_compile("%s : decimal %sflow", shown_token(token_text), *d != 0.0 ? "over" : "under");
    if (end != token_text + text_len) return TK_BAD_NUMBER;
    return TK_NUMBER;
}

double* number_constant(double d) {
    if (d == 0.0) return &zero_constant;
    if (d == 1.0) return &one_constant;
    double* p = static_cast<double*>(block_alloc(1));
    *p = d;
    return p;
}

// $ followed by an optional number.
// $N with a constant N: the field's cell is the token's value, made now when
// N is at most this; a larger N is given as $ followed by the number.
constexpr double constant_field_most = 65536;
double pending_number;
bool number_pending;

int scan_dollar() {
    int c;
    while (class_of(c = next_char()) == CC_BLANK) {
    }
    if (!is_digit(c) && c != '.') {
        unread(c);
        return give(TK_DOLLAR);
    }
    double d;
    int t = scan_number(c, &d);
    if (t != TK_NUMBER) return give(t);
    if (d > constant_field_most) {
        // A field this far up is found when it is used, as $(d) is: its
        // cell is not made at compile time, so that reading it takes no
        // memory.
        pending_number = d;
        number_pending = true;
        return give(TK_DOLLAR);
    }
    int index = 0;
    if (d != 0.0) {
        if (d > profile::max_field) {
            diag_compile("$%g exceeds maximum field(%d)", d, profile::max_field);
            d = profile::max_field;
        }
        index = static_cast<int>(d);
    }
    token_value.cell = field_cell_at(index);
    return give(TK_FIELD);
}

// ---- lint ------------------------------------------------------------------------

// A backslash in a string literal before a character that makes no escape.
void lint_escapes() {
    for (const char* p = token_text; (p = std::strchr(p, '\\')); p += 2) {
        if (!p[1]) break;
        if (p[1] != '/' && !known_escape(p + 1))
            lint_warning("the escape \\%s in a string means a backslash and that character",
                         shown_text(p + 1, 1));
    }
}

// A name of the newer dialect, which --posix leaves to the program.
void lint_dialect_name() {
    static std::string warned;
    bool dialect = false;
    for (const char* const* n = dialect_names; *n; n++) dialect = dialect || std::strcmp(*n, token_text) == 0;
    for (const BuiltinEntry* e = builtin_table; e->name[0]; e++)
        dialect = dialect || (e->newer && std::strcmp(e->name, token_text) == 0);
    std::string mark = std::string(" ") + token_text + " ";
    if (!dialect || warned.find(mark) != std::string::npos) return;
    warned += mark;
    lint_warning("%s is an ordinary name with --posix", token_text);
}

// ---- literals ----------------------------------------------------------------------

// A string literal after its opening quote.  A literal opened by an
// apostrophe (inline programs, where it stands for a double quote) also
// ends at an apostrophe.
int scan_string(int opener) {
    text_start();
    bool escapes = false;
    for (;;) {
        int c = next_char();
        if (c == '"' || (opener == '\'' && c == '\'')) break;
        if (c == '\n' || c < 0) {
            text_end_here();
            diag_compile("runaway string constant \"%s ...", shown_text(token_text, std::min<size_t>(text_len, 10)));
            exit_program(1);
        }
        if (c == 0) {
            bad_nul_in_literal();
            continue;
        }
        if (c == '\\') {
            int c2 = next_char();
            if (c2 == '\n') {
                line_number++;
                continue;
            }
            text_put('\\');
            if (c2 < 0) continue;  // runaway on the next step
            if (c2 == 0) {
                bad_nul_in_literal();
                continue;
            }
            text_put(c2);
            escapes = true;
            continue;
        }
        text_put(c);
    }
    text_end_here();
    if (escapes && lint_level) lint_escapes();
    size_t len = escapes ? remove_escapes(token_text) : text_len;
    token_value.str = make_string(token_text, len);
    return give(TK_STRING);
}

// A regex literal after its opening slash.  A / inside a bracket list
// ([/], [^/], [[:punct:]/]) is a member, not the end of the literal; so the
// scanner follows the lists as the regex lexer reads them: ] first in a list
// is a member, and [: :], [. .] and [= =] are items of their own.
int scan_regex() {
    text_start();
    bool in_list = false;
    bool list_start = false;  // only the [ (and a ^) of the list read so far
    bool caret_ok = false;    // a ^ here negates the list
    bool bracket = false;     // the previous character is a [ inside a list
    int item_delim = 0;       // inside [: :], [. .] or [= =]: its delimiter
    int prev = 0;
    for (;;) {
        int c = next_char();
        if (c == '/' && !in_list) break;
        if (c == '\n' || c < 0) {
            text_end_here();
            diag_compile("runaway regular expression /%s ...", shown_text(token_text, std::min<size_t>(text_len, 10)));
            exit_program(1);
        }
        if (c == 0) {
            bad_nul_in_literal();
            continue;
        }
        if (c == '\\' && !item_delim) {
            int c2 = next_char();
            if (c2 == '/') {
                text_put('/');
            } else if (c2 == '\n') {
                line_number++;
                continue;
            } else if (c2 == 0) {
                bad_nul_in_literal();
            } else if (c2 >= 0) {
                text_put('\\');
                text_put(c2);
            }
            list_start = caret_ok = bracket = false;
            continue;
        }
        text_put(c);
        if (!in_list) {
            if (c == '[') in_list = list_start = caret_ok = true;
            bracket = false;
        } else if (item_delim) {
            // The item ends at its delimiter followed by ].
            if (c == ']' && prev == item_delim) item_delim = 0;
        } else if (c == '^' && caret_ok) {
            caret_ok = false;  // a ] next is still the first member
        } else {
            bool first = list_start;
            list_start = caret_ok = false;
            if (c == ']' && !first) {
                in_list = false;
            } else if (bracket && (c == ':' || c == '.' || c == '=')) {
                item_delim = c;
                bracket = false;
                prev = 0;  // the delimiter that opens the item does not close it
                continue;
            } else {
                bracket = c == '[';
            }
        }
        prev = c;
    }
    text_end_here();
    StringObj* source = make_string(token_text, text_len);
    token_value.re = compile_cached_regex(source);
    string_unref(source);
    return give(TK_REGEX);
}

// The tokens after which a slash divides; after any other a regex starts.
constexpr int div_predecessors[] = {TK_NUMBER, TK_STRING,      TK_RPAREN,   TK_NAME,
                                    TK_DOLLAR_NAME, TK_REGEX,  TK_RBRACKET, TK_FIELD,
                                    TK_GETLINE, TK_INCDEC};

int scan_slash() {
    for (int t : div_predecessors) {
        if (t != current_token) continue;
        int c = next_char();
        if (t != TK_INCDEC) {
            if (c == '=') return give(TK_DIV_ASSIGN);
            unread(c);
            return give(TK_SLASH);
        }
        unread(c);
        if (c == '=') return scan_regex();
        return give(TK_SLASH);
    }
    return scan_regex();
}

// ---- names -------------------------------------------------------------------------

int name_token(Symbol* s) {
    token_value.sym = s;
    return give(current_token == TK_DOLLAR ? TK_DOLLAR_NAME : TK_NAME);
}

// A name right after length( and before ) is length's whole argument: it
// gets a token of its own, so that an array can stand there.
bool length_argument_here() {
    if (!after_length_paren) return false;
    int next;
    while (class_of(next = next_char()) == CC_BLANK) {
    }
    unread(next);
    return next == ')';
}

int length_name_token(Symbol* s) {
    token_value.sym = s;
    return give(TK_LENGTH_NAME);
}

int scan_name(int c) {
    text_start();
    text_put(c);
    while (class_of(c = next_char()) == CC_LETTER || class_of(c) == CC_DIGIT) text_put(c);
    unread(c);
    text_end_here();
    if (lint_level && posix_dialect) lint_dialect_name();
    Symbol* s = find_symbol(token_text);
    switch (s->kind) {
    case SYM_NONE: {
        int next = next_char();
        unread(next);
        if (next == '(') {
            // A new name is a function only when ( follows it at once.
            FunctionBlock* fn = zalloc_obj<FunctionBlock>();
            fn->name = s->name;
            s->kind = SYM_FUNCTION;
            s->payload.function = fn;
            token_value.fn = fn;
            return give(TK_FUNC_NAME);
        }
        if (length_argument_here()) return length_name_token(s);
        return name_token(s);
    }
    case SYM_VAR:
    case SYM_ARRAY:
    case SYM_LOCAL_NONE:
    case SYM_LOCAL_VAR:
    case SYM_LOCAL_ARRAY:
        if (length_argument_here()) return length_name_token(s);
        return name_token(s);
    case SYM_KEYWORD:
        return give_as_written(s->payload.token);
    case SYM_BUILTIN:
        token_value.builtin = s->payload.builtin;
        if (s->payload.builtin->array_args || s->payload.builtin->regex_args) return give(TK_BUILTIN_ARGS);
        return give(TK_BUILTIN);
    case SYM_FIELD:
        token_value.cell = s->payload.cell;
        return give(TK_FIELD);
    case SYM_FUNCTION:
        if (length_argument_here()) return length_name_token(s);
        token_value.fn = s->payload.function;
        return give(TK_FUNC_NAME);
    case SYM_NR:
        nr_referenced = 1;
        s->kind = SYM_VAR;
        return name_token(s);
    case SYM_RT:
        rt_referenced = 1;
        s->kind = SYM_VAR;
        return name_token(s);
    case SYM_ENVIRON: {
        Array* a = new_array();
        s->kind = SYM_ARRAY;
        s->payload.array = a;
        fill_environ(a);
        if (length_argument_here()) return length_name_token(s);
        return name_token(s);
    }
    case SYM_LENGTH: {
        token_value.builtin = s->payload.builtin;
        int next;
        while (class_of(next = next_char()) == CC_BLANK) {
        }
        unread(next);
        int t = give(next == '(' ? TK_BUILTIN : TK_LENGTH);
        length_given = t == TK_BUILTIN;
        return t;
    }
    default:
        diag_internal("find returned bad st type");
    }
}

// ---- @include ---------------------------------------------------------------------

const char* kept_text(const std::string& t) {
    char* kept = static_cast<char*>(checked_alloc(t.size() + 1));
    std::memcpy(kept, t.c_str(), t.size() + 1);
    return kept;
}

// Opens an included file where it is found: beside the including file,
// then in the directories of AWKPATH, then in the current directory.
// Returns its descriptor (and its name as found in *path), or -1.
int find_include(const char* name, std::string* path) {
    auto try_open = [&](const std::string& candidate) {
        int fd = open(candidate.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return -1;
        struct stat st;
        if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
            close(fd);
            return -1;
        }
        *path = candidate;
        return fd;
    };
    if (name[0] == '/') return try_open(name);
    for (Source* s = src; s; s = s->outer) {
        if (s->fd <= 0 || !s->name) continue;
        if (const char* slash = std::strrchr(s->name, '/')) {
            int fd = try_open(std::string(s->name, static_cast<size_t>(slash - s->name) + 1) + name);
            if (fd >= 0) return fd;
        }
        break;
    }
    if (const char* dirs = std::getenv("AWKPATH")) {
        for (const char* p = dirs;;) {
            const char* colon = std::strchr(p, ':');
            std::string dir(p, colon ? static_cast<size_t>(colon - p) : std::strlen(p));
            if (!dir.empty()) {
                int fd = try_open(dir + "/" + name);
                if (fd >= 0) return fd;
            }
            if (!colon) break;
            p = colon + 1;
        }
    }
    return try_open(name);
}

// After @: the directive's name and operand.  True when the scanner goes
// on (the directive done, or reported); false for a lone @.
bool scan_directive() {
    text_start();
    int c;
    while (class_of(c = next_char()) == CC_LETTER || class_of(c) == CC_DIGIT) text_put(c);
    unread(c);
    text_end_here();
    if (text_len == 0) {
        token_value.ival = '@';
        return false;
    }
    if (std::strcmp(token_text, "include") != 0) {
        diag_compile("unknown directive @%s", shown_text(token_text));
        return true;
    }
    while (class_of(c = next_char()) == CC_BLANK) {
    }
    if (c != '"') {
        unread(c);
        diag_compile("@include needs a file name in double quotes");
        return true;
    }
    text_start();
    while ((c = next_char()) >= 0 && c != '"' && c != '\n') text_put(c);
    text_end_here();
    if (c != '"') {
        unread(c);
        diag_compile("runaway @include file name \"%s", shown_text(token_text));
        return true;
    }
    std::string path;
    int fd = find_include(token_text, &path);
    if (fd < 0) diag_compile("@include file \"%s\" not found", shown_text(token_text));
    // The rest of the line is blanks or a comment; the lines of the
    // including text go on after the included file, which is read once.
    while (class_of(c = next_char()) == CC_BLANK) {
    }
    if (c == '#')
        while ((c = next_char()) >= 0 && c != '\n') {
        }
    if (c == '\n') {
        line_number++;
        skip_newlines();
    } else {
        unread(c);
    }
    if (fd >= 0 && first_reading(fd))
        push_source(kept_text(path), fd, nullptr);
    else if (fd >= 0)
        close(fd);
    return true;
}

// ---- the closing brace -------------------------------------------------------------

void skip_blanks_and_semicolon() {
    int c;
    while (class_of(c = next_char()) == CC_BLANK) {
    }
    if (c != ';') unread(c);
}

}  // namespace

// ---- interface ---------------------------------------------------------------------

bool is_shared_number(const double* d) { return d == &zero_constant || d == &one_constant; }

void skip_newlines() {
    for (;;) {
        int c = next_char();
        switch (class_of(c)) {
        case CC_BLANK:
            continue;
        case CC_NEWLINE:
            line_number++;
            continue;
        case CC_HASH:
            while ((c = next_char()) >= 0 && c != '\n') {
            }
            unread(c);
            continue;
        default:
            unread(c);
            return;
        }
    }
}

void add_program_part(const char* text, bool is_file) {
    auto* p = zalloc_obj<ProgramPart>();
    p->text = text;
    p->is_file = is_file;
    *parts_end = p;
    parts_end = &p->next;
    part_count++;
}

void add_program_file(const char* name) { add_program_part(name, true); }
void add_program_text(const char* text) { add_program_part(text, false); }
bool program_parts_given() { return parts != nullptr; }

void diag_bad_char(int c) {
    c &= 0xff;
    std::fprintf(stderr, "%s: %u: ", program_name, token_line);
    if (c >= 33 && c <= 126)
        std::fprintf(stderr, "unexpected character '%c'\n", c);
    else
        std::fprintf(stderr, "unexpected character 0x%02x\n", c);
    write_source_excerpt();
}

namespace {

// Where each brace and parenthesis still open was opened, by depth.
struct Opened {
    unsigned line;
    uint32_t source;
};
Opened* opened[2];
size_t opened_cap[2];

void note_opened(int which, int depth) {
    if (depth < 0) return;
    auto d = static_cast<size_t>(depth);
    grow_array(opened[which], opened_cap[which], d + 1, opened_cap[which], 16);
    opened[which][d] = {token_line, current_source};
}

}  // namespace

void diag_missing(int c, const char* near_text, unsigned line) {
    int which = c == '}' ? 0 : 1;
    int depth = which == 0 ? brace_depth : paren_depth;
    char where[96] = "";
    if (depth > 0 && static_cast<size_t>(depth) <= opened_cap[which]) {
        const Opened& o = opened[which][depth - 1];
        const char* file = source_name(o.source);
        if (o.source != current_source && file)
            std::snprintf(where, sizeof where, ": the %c of line %u of %s is not closed", c == '}' ? '{' : '(',
                          o.line, shown_text(file));
        else
            std::snprintf(where, sizeof where, ": the %c of line %u is not closed", c == '}' ? '{' : '(', o.line);
    }
    if (current_program_file)
        diag(0, "%s: line %u: missing %c near %s%s", shown_text(current_program_file), line, c, near_text, where);
    else
        diag(0, "line %u: missing %c near %s%s", line, c, near_text, where);
    write_source_excerpt();
}

// The line of the current token, and a caret under the token:
//     \t<the line>
//     \t<blanks>^
// Tabs are kept so that the caret lines up; other control characters are
// shown as escapes.  A long line is shown around the token.
void write_source_excerpt() {
    if (!src || token_source != src->id || token_offset > src->copy_len) return;
    const char* text = src->copy;
    size_t at = token_offset, start = at, end = at;
    while (start > 0 && text[start - 1] != '\n') start--;
    while (end < src->copy_len && text[end] != '\n') end++;
    constexpr size_t before = 60, after = 60;
    bool cut_start = at - start > before, cut_end = end - at > after;
    if (cut_start) start = at - before;
    if (cut_end) end = at + after;
    std::string_view line(text + start, end - start);
    std::string shown = cut_start ? "..." : "", pad = cut_start ? "   " : "";
    for (size_t i = 0; i < line.size(); i++) {
        auto ch = static_cast<unsigned char>(line[i]);
        std::string piece = ch == '\t' ? std::string("\t") : std::string(shown_text(line.data() + i, 1));
        shown += piece;
        if (i >= at - start) continue;
        if (ch == '\t')
            pad += '\t';
        else if ((ch & 0xc0) != 0x80)
            pad.append(piece.size(), ' ');
    }
    if (cut_end) shown += "...";
    std::fprintf(stderr, "\t%s\n\t%s^\n", shown.c_str(), pad.c_str());
}

void open_program(const char* text) {
    set_source_position_hook(scanner_position);
    set_source_excerpt_hook(write_source_excerpt);
    if (text) add_program_text(text);
    ProgramPart* p = parts;
    parts = p->next;
    open_part(p);
    free_obj(p);
    skip_newlines();
    int c = next_char();
    if (c < 0) {
        diag(0, "no program");
        exit_program(1);
    }
    unread(c);
}

int next_token() {
    if (number_pending) {  // after the $ of a far field
        number_pending = false;
        token_value.dbl = number_constant(pending_number);
        return give(TK_NUMBER);
    }
    for (;;) {
        token_line = line_number;
        token_source = current_source;
        token_offset = current_offset();
        int c = next_char();
        if (c < 0) {
            // The end is shown where the last token ended.
            token_line = last_token_line ? last_token_line : token_line;
            token_offset = last_token_end;
            if (src && token_offset <= src->copy_len)
                while (token_offset > 0 && std::strchr(" \t\r\n;", src->copy[token_offset - 1])) token_offset--;
            current_token = -1;
            token_as_written = false;
            return -1;
        }
        int c2;
        switch (class_table[c]) {
        case CC_EOF:  // a NUL byte in the program text
            token_value.ival = 0;
            return give(TK_BAD_CHAR);
        case CC_BLANK:
            continue;
        case CC_NEWLINE:
            line_number++;
            skip_newlines();
            return give(TK_NEWLINE);
        case CC_SEMICOLON:
            skip_newlines();
            return give(TK_SEMICOLON);
        case CC_LBRACE:
            note_opened(0, brace_depth);
            skip_newlines();
            brace_depth++;
            return give(TK_LBRACE);
        case CC_RBRACE:
            if (--brace_depth < 0) {
                diag_compile("extra '}'");
                skip_blanks_and_semicolon();
                brace_depth = 0;
                continue;
            }
            if (current_token == TK_NEWLINE || current_token == TK_SEMICOLON ||
                current_token == TK_SYNTH_SEMI || current_token == TK_RBRACE) {
                if (brace_depth == 0) skip_blanks_and_semicolon();
                skip_newlines();
                return give(TK_RBRACE);
            }
            // The statement before the brace has no terminator: give one,
            // and the brace again on the next call.
            brace_depth++;
            unread(c);
            current_token = TK_SYNTH_SEMI;
            token_as_written = false;
            return TK_SEMICOLON;
        case CC_QUESTION:
            return give(TK_QUESTION);
        case CC_COLON:
            return give(TK_COLON);
        case CC_BAR:
            c2 = next_char();
            if (c2 == '|') {
                skip_newlines();
                return give(TK_OR);
            }
            unread(c2);
            if (in_print && paren_depth == 0) {
                in_print = 0;
                token_value.ival = REDIR_TO_COMMAND;
                set_text("|");
                return give(TK_OUT_REDIR);
            }
            return give(TK_PIPE);
        case CC_AMPERSAND:
            c2 = next_char();
            if (c2 == '&') {
                skip_newlines();
                return give(TK_AND);
            }
            unread(c2);
            token_value.ival = '&';
            return give(TK_BAD_CHAR);
        case CC_PLUS:
        case CC_MINUS:
            c2 = next_char();
            if (c2 == c) {
                token_value.ival = c;
                set_text(c == '+' ? "++" : "--");
                return give(TK_INCDEC);
            }
            if (c2 == '=') return give(c == '+' ? TK_ADD_ASSIGN : TK_SUB_ASSIGN);
            unread(c2);
            return give(c == '+' ? TK_PLUS : TK_MINUS);
        case CC_STAR:
        case CC_PERCENT:
        case CC_CARET:
            c2 = next_char();
            if (c == '*' && c2 == '*') {
                // ** and **= are ^ and ^=.
                c2 = next_char();
                if (c2 == '=') {
                    set_text("**=");
                    return give_as_written(TK_POW_ASSIGN);
                }
                unread(c2);
                set_text("**");
                return give_as_written(TK_CARET);
            }
            if (c2 == '=')
                return give(c == '*' ? TK_MUL_ASSIGN : c == '%' ? TK_MOD_ASSIGN : TK_POW_ASSIGN);
            unread(c2);
            return give(c == '*' ? TK_STAR : c == '%' ? TK_PERCENT : TK_CARET);
        case CC_SLASH:
            return scan_slash();
        case CC_LPAREN:
            note_opened(1, paren_depth);
            paren_depth++;
            return give(TK_LPAREN);
        case CC_RPAREN:
            if (--paren_depth < 0) {
                diag_compile("extra ')'");
                paren_depth = 0;
                continue;
            }
            return give(TK_RPAREN);
        case CC_LBRACKET:
            return give(TK_LBRACKET);
        case CC_RBRACKET:
            return give(TK_RBRACKET);
        case CC_LETTER:
            return scan_name(c);
        case CC_DIGIT:
        case CC_DOT: {
            double d;
            int t = scan_number(c, &d);
            if (t == TK_NUMBER) token_value.dbl = number_constant(d);
            return give(t);
        }
        case CC_QUOTE:
            return scan_string('"');
        case CC_BACKSLASH:
            while (class_of(c2 = next_char()) == CC_BLANK) {
            }
            if (c2 == '\n') {
                line_number++;  // a line continuation
                continue;
            }
            if (c2 < 0) {
                current_token = -1;
                token_as_written = false;
                return -1;
            }
            unread(c2);
            token_value.ival = '\\';
            return give(TK_BAD_CHAR);
        case CC_HASH:
            while ((c2 = next_char()) >= 0 && c2 != '\n') {
            }
            unread(c2);
            continue;
        case CC_EQUAL:
            c2 = next_char();
            if (c2 == '=') return give(TK_EQ);
            unread(c2);
            return give(TK_ASSIGN);
        case CC_BANG:
            c2 = next_char();
            if (c2 == '~') {
                set_text("!~");
                token_value.ival = 0;
                return give(TK_MATCH);
            }
            if (c2 == '=') return give(TK_NE);
            unread(c2);
            return give(TK_NOT);
        case CC_LT:
            c2 = next_char();
            if (c2 == '=') return give(TK_LE);
            unread(c2);
            if (in_getline) {
                in_getline = 0;
                return give(TK_IN_REDIR);
            }
            return give(TK_LT);
        case CC_GT:
            if (in_print && paren_depth == 0) {
                in_print = 0;
                c2 = next_char();
                if (c2 == '>') {
                    token_value.ival = REDIR_APPEND;
                    set_text(">>");
                } else {
                    unread(c2);
                    token_value.ival = REDIR_TRUNCATE;
                    set_text(">");
                }
                return give(TK_OUT_REDIR);
            }
            c2 = next_char();
            if (c2 == '=') return give(TK_GE);
            unread(c2);
            return give(TK_GT);
        case CC_COMMA:
            skip_newlines();
            return give(TK_COMMA);
        case CC_TILDE:
            set_text("~");
            token_value.ival = 1;
            return give(TK_MATCH);
        case CC_DOLLAR:
            return scan_dollar();
        default:
            // An apostrophe of an inline program stands for a double quote.
            if (c == '\'' && src && src->fd < 0) return scan_string('\'');
            if (c == '@' && !posix_dialect) {
                if (scan_directive()) continue;
                return give(TK_BAD_CHAR);
            }
            token_value.ival = c;
            return give(TK_BAD_CHAR);
        }
    }
}

void finish_scanning() {
    while (src) pop_source();
    read_pos = text_end = nullptr;
    bool paragraph = holds_string(RS_cell->kind) && cell_string(RS_cell)->len == 0;
    set_runtime_classes(paragraph);
}

}  // namespace pelk
