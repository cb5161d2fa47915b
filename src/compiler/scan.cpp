// The scanner: program text to tokens.
//
// The program is an inline text or one or more program files read one
// after the other as one text.  Besides cutting tokens the scanner installs
// names, builds number and string constants, compiles regex literals,
// resolves constant field references, and decides from the previous token
// and the parser's flags what /, >, | and < mean.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "base/array.h"
#include "base/cell.h"
#include "base/chars.h"
#include "base/diag.h"
#include "base/profile.h"
#include "base/symtab.h"
#include "compiler/compile.h"
#include "compiler/compiler.h"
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

struct ProgramFileNode {
    ProgramFileNode* next;
    const char* name;
};
const char* first_program_file;
ProgramFileNode* more_program_files;

SourcePosition scanner_position() { return {current_program_file, token_line}; }

uint32_t current_source;  // add_source's number of the text being read

// ---- program source -------------------------------------------------------------

int source_fd = -1;           // -1 inline text, 0 standard input, else a program file
char* file_buffer;            // program_buffer_size bytes of text, a newline and a NUL
StringObj* inline_text;       // the inline program followed by a newline
const char* read_pos;         // next character
const char* text_end;         // end of the text held (a NUL is stored there)
bool end_of_source;
bool line_open;               // the text read from this file so far ends inside a line

void open_program_file(const char* name) {
    current_program_file = name;
    current_source = add_source(name);
    line_open = false;
    if (std::strcmp(name, "-") == 0) {
        source_fd = 0;
        return;
    }
    source_fd = open(name, O_RDONLY | O_CLOEXEC);
    if (source_fd < 0) {
        diag(errno, "cannot open %s", shown_text(name));
        exit_program(1);
    }
}

void close_program_file() {
    if (source_fd > 0) close(source_fd);
    source_fd = -1;
}

// Reads up to a buffer of program text.  A file that does not end in a
// newline gets one after its last byte, so every file ends a line: also when
// that byte ends a full buffer and the read after it finds nothing more.
void refill() {
    size_t got = 0;
    while (got < profile::program_buffer_size) {
        ssize_t n = read(source_fd, file_buffer + got, profile::program_buffer_size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            diag(errno, "read error");
            std::exit(1);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > 0) line_open = file_buffer[got - 1] != '\n';
    if (got < profile::program_buffer_size) {
        end_of_source = true;
        if (line_open) {
            file_buffer[got++] = '\n';
            line_open = false;
        }
    }
    file_buffer[got] = 0;
    read_pos = file_buffer;
    text_end = file_buffer + got;
}

// Makes more text available; false at the end of the last program file.
bool more_text() {
    if (source_fd < 0) return false;
    if (!end_of_source) {
        refill();
        return true;
    }
    ProgramFileNode* node = more_program_files;
    if (!node) return false;
    close_program_file();
    more_program_files = node->next;
    const char* name = node->name;
    free_obj(node);
    end_of_source = false;
    open_program_file(name);
    line_number = token_line = 1;
    refill();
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
            diag_compile("runaway string constant \"%.10s ...", token_text);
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
            diag_compile("runaway regular expression /%.10s ...", token_text);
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

void add_program_file(const char* name) {
    if (!first_program_file) {
        first_program_file = name;
        return;
    }
    auto* node = zalloc_obj<ProgramFileNode>();
    node->name = name;
    ProgramFileNode** link = &more_program_files;
    while (*link) link = &(*link)->next;
    *link = node;
}

bool program_files_given() { return first_program_file != nullptr; }

void diag_bad_char(int c) {
    c &= 0xff;
    std::fprintf(stderr, "%s: %u: ", program_name, token_line);
    if (c >= 33 && c <= 126)
        std::fprintf(stderr, "unexpected character '%c'\n", c);
    else
        std::fprintf(stderr, "unexpected character 0x%02x\n", c);
}

void diag_missing(int c, const char* near_text, unsigned line) {
    if (current_program_file)
        diag(0, "%s: line %u: missing %c near %s", shown_text(current_program_file), line, c, near_text);
    else
        diag(0, "line %u: missing %c near %s", line, c, near_text);
}


void open_program(const char* text) {
    set_source_position_hook(scanner_position);
    if (text) {
        size_t len = std::strlen(text);
        inline_text = new_string(len + 1);
        std::memcpy(inline_text->text, text, len);
        inline_text->text[len] = '\n';
        read_pos = inline_text->text;
        text_end = inline_text->text + len + 1;
        end_of_source = true;
        source_fd = -1;
        current_program_file = nullptr;
        current_source = add_source(nullptr);
    } else {
        file_buffer = static_cast<char*>(bytes_alloc(profile::program_buffer_size + 8));
        read_pos = text_end = file_buffer;
        end_of_source = false;
        open_program_file(first_program_file);
        refill();
    }
    skip_newlines();
    int c = next_char();
    if (c < 0) {
        diag(0, "no program");
        exit_program(1);
    }
    unread(c);
}

int next_token() {
    for (;;) {
        token_line = line_number;
        token_source = current_source;
        int c = next_char();
        if (c < 0) {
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
            if (c == '\'' && source_fd < 0 && inline_text) return scan_string('\'');
            token_value.ival = c;
            return give(TK_BAD_CHAR);
        }
    }
}

void finish_scanning() {
    if (inline_text) {
        string_unref(inline_text);
        inline_text = nullptr;
    }
    if (file_buffer) {
        bytes_free(file_buffer, profile::program_buffer_size + 8);
        file_buffer = nullptr;
    }
    close_program_file();
    read_pos = text_end = nullptr;
    bool paragraph = holds_string(RS_cell->kind) && cell_string(RS_cell)->len == 0;
    set_runtime_classes(paragraph);
}

}  // namespace pelk
