#include "base/diag.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/cell.h"
#include "base/profile.h"
#include "compiler/symtab.h"
#include "driver/globals.h"
#include "fields/field.h"
#include "io/io.h"

namespace pelk {

namespace {

void file_part(const char** p, const char** s) {
    if (current_program_file) {
        *p = current_program_file;
        *s = ": ";
    } else {
        *p = *s = "";
    }
}

// Writes the text of a string cell as it is, or the value of a number, without
// any conversion that could fail or allocate.
void show_value(const Cell* c) {
    switch (c->kind) {
    case CELL_NUMBER:
        std::fprintf(stderr, "%g", c->num);
        break;
    case CELL_STRING:
    case CELL_STRNUM:
    case CELL_MAYBE_NUM: {
        const StringObj* s = cell_string(c);
        std::fwrite(s->text, 1, s->len, stderr);
        break;
    }
    default:
        break;
    }
}

double number_of(const Cell* c) {
    switch (c->kind) {
    case CELL_NUMBER:
    case CELL_STRNUM:
        return c->num;
    case CELL_STRING:
    case CELL_MAYBE_NUM: {
        const StringObj* s = cell_string(c);
        bool range_error;
        return scan_decimal(s->text, s->len, nullptr, &range_error);
    }
    default:
        return 0;
    }
}

}  // namespace

void diag(int errnum, const char* fmt, ...) {
    std::fprintf(stderr, "%s: ", program_name);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    if (errnum > 0) {
        // strerror gives "Unknown error N" for numbers the system has no text for.
        const char* text = errnum < 4096 ? std::strerror(errnum) : nullptr;
        if (!text || std::strncmp(text, "Unknown error", 13) == 0) text = "(null)";
        std::fprintf(stderr, " (%s)", text);
    }
    std::fputc('\n', stderr);
}

void count_compile_error() {
    if (++compile_errors >= profile::max_compile_errors) exit_program(1);
}

void diag_compile(const char* fmt, ...) {
    const char *p, *s;
    file_part(&p, &s);
    std::fprintf(stderr, "%s: %s%sline %u: ", program_name, p, s, token_line);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    count_compile_error();
}

void diag_runtime(const char* fmt, ...) {
    std::fprintf(stderr, "%s: run time error: ", program_name);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    diag_where();
    exit_program(1);
}

void diag_internal(const char* text) {
    diag(0, "bozo: %s", text);
    exit_program(1);
}

void diag_limit(const char* what, unsigned long size) {
    diag(0, "program limit exceeded: %s size=%lu", what, size);
    exit_program(1);
}

void diag_runtime_limit(const char* what, unsigned long size) {
    diag(0, "program limit exceeded: %s size=%lu", what, size);
    diag_where();
    exit_program(1);
}

void diag_where() {
    std::fputs("\tFILENAME=\"", stderr);
    show_value(FILENAME_cell);
    std::fputc('"', stderr);
    if (nr_referenced)
        std::fprintf(stderr, " FNR=%g NR=%g", number_of(FNR_cell), number_of(NR_cell));
    std::fputc('\n', stderr);
}

void diag_bad_char(int c) {
    c &= 0xff;
    std::fprintf(stderr, "%s: %u: ", program_name, token_line);
    if (c >= 33 && c <= 126)
        std::fprintf(stderr, "unexpected character '%c'\n", c);
    else
        std::fprintf(stderr, "unexpected character 0x%02x\n", c);
}

void diag_missing(int c, const char* near_text, unsigned line) {
    const char *p, *s;
    file_part(&p, &s);
    diag(0, "%s%sline %u: missing %c near %s", p, s, line, c, near_text);
}

const char* type_to_str(int kind) {
    switch (kind) {
    case SYM_VAR:
        return "variable";
    case SYM_ARRAY:
        return "array";
    case SYM_FUNCTION:
        return "function";
    case SYM_LOCAL_VAR:
        return "local variable";
    case SYM_LOCAL_ARRAY:
        return "local array";
    default:
        diag_internal("type_to_str");
    }
}

void diag_kind_clash(const Symbol* sym) {
    diag_compile("illegal reference to %s %s", type_to_str(sym->kind), sym->name);
}

void exit_program(int status) {
    static int entered;
    if (entered++) _exit(1);
    finish_commands();
    if (!flush_all_output()) status = 1;
    std::exit(status);
}

}  // namespace pelk
