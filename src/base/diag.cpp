/*
 * Writes the program's messages to standard error and carries out the ways a run can end. Other
 * layers install hooks for the source position, the excerpt, the run-time trailer and the work at
 * exit; until then do-nothing defaults stand in, so the hooks are called without a null test.
 * Compile errors return to the caller until their count reaches the limit, while run-time errors
 * go through end_run_time_error, which throws or exits. exit_program and exit_directly share the
 * exit_entered count and the list of run-end functions, which is emptied as it is worked through.
 */
#include "base/diag.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/check.h"
#include "base/profile.h"

namespace pelk {

const char* program_name = "pelk";
int in_execution;
int compile_errors;

namespace {

SourcePosition no_source() { return {nullptr, 1}; }
void no_trailer() {}
bool no_exit_work() { return true; }

SourcePosition (*position_hook)() = no_source;
void no_excerpt() {}
void (*excerpt_hook)() = no_excerpt;
void (*trailer_hook)() = no_trailer;
bool (*exit_hook)() = no_exit_work;

}  // namespace

const char* shown_token(const char* text) {
    constexpr size_t most = profile::shown_token_max;
    static char cut[most + sizeof "..."];
    // strnlen looks at most one byte past the limit, so a huge text is not measured in full. A cut
    // text lives in one static buffer, which the next cut overwrites.
    if (strnlen(text, most + 1) <= most) return text;
    std::memcpy(cut, text, most);
    std::memcpy(cut + most, "...", sizeof "...");
    return cut;
}

const char* shown_text(const char* text, size_t len) {
    size_t controls = 0;
    for (size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) controls++;
    }
    // A text with no NUL at len is copied even when it has no control characters, so that the
    // result can be printed with %s. text[len] must therefore be readable.
    if (!controls && !text[len]) return text;
    // Four areas in turn, each grown to the longest text it has shown.
    struct Area {
        char* text;
        size_t size;
    };
    static Area areas[4];
    static unsigned next;
    Area& a = areas[next++ % 4];
    // A control character takes up to four bytes instead of one, hence three more for each: five
    // bytes with one ESC among them need 5 + 3 + 1 = 9.
    size_t need = len + 3 * controls + 1;
    if (need > a.size) {
        char* grown = static_cast<char*>(std::realloc(a.text, need));
        if (!grown) return "(text not shown: out of memory)";
        a.text = grown;
        a.size = need;
    }
    char* out = a.text;
    for (size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7f) {
            *out++ = static_cast<char>(c);
            continue;
        }
        *out++ = '\\';
        // Codes 7 to 13 are consecutive, so newline (10) picks index 3, the n. Other control
        // characters get three octal digits: ESC (27) becomes \033.
        if (c >= '\a' && c <= '\r') {
            *out++ = "abtnvfr"[c - '\a'];
        } else {
            *out++ = static_cast<char>('0' + (c >> 6));
            *out++ = static_cast<char>('0' + ((c >> 3) & 7));
            *out++ = static_cast<char>('0' + (c & 7));
        }
    }
    *out = 0;
    return a.text;
}

const char* shown_text(const char* text) { return shown_text(text, std::strlen(text)); }

void set_source_position_hook(SourcePosition (*hook)()) { position_hook = hook; }
void set_source_excerpt_hook(void (*hook)()) { excerpt_hook = hook; }
SourcePosition source_position() { return position_hook(); }
void set_runtime_trailer_hook(void (*hook)()) { trailer_hook = hook; }
void set_exit_hook(bool (*hook)()) { exit_hook = hook; }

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
    SourcePosition where = source_position();
    if (where.file)
        std::fprintf(stderr, "%s: %s: line %u: ", program_name, shown_text(where.file), where.line);
    else
        std::fprintf(stderr, "%s: line %u: ", program_name, where.line);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    // The excerpt comes before the count, since counting may end the process.
    excerpt_hook();
    count_compile_error();
}

void diag_runtime(const char* fmt, ...) {
    std::fprintf(stderr, "%s: run time error: ", program_name);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    end_run_time_error();
}

bool run_time_errors_unwind;

void end_run_time_error() {
    diag_where();
    if (run_time_errors_unwind) {
        run_time_errors_unwind = false;  // an error while reporting one ends the run here
        throw RunTimeError{};
    }
    exit_program(1);
}

unsigned long internal_faults;

void diag_internal(const char* text) {
    internal_faults++;
    diag(0, "bozo: %s", text);
    exit_program(1);
}

void diag_limit(const char* what, unsigned long size) {
    diag(0, "program limit exceeded: %s size=%lu", what, size);
    exit_program(1);
}

void diag_runtime_limit(const char* what, unsigned long size) {
    diag(0, "program limit exceeded: %s size=%lu", what, size);
    end_run_time_error();
}

void diag_where() { trailer_hook(); }

void check_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s: bozo: check failed: %s (%s:%d)\n", program_name, condition, file, line);
    // abort skips the exit hook and the run-end work.
    std::abort();
}

namespace {

int exit_entered;

// Registered run-end work, done from the last entry down.
constexpr int run_end_most = 8;
void (*run_end_list[run_end_most])(int, int);
int run_end_count;

}  // namespace

void at_run_end(void (*work)(int status, int sig)) {
    if (run_end_count == run_end_most) diag_internal("too many run-end functions");
    run_end_list[run_end_count++] = work;
}

void run_end_work(int status, int sig) {
    while (run_end_count > 0) run_end_list[--run_end_count](status, sig);  // each once, even if one fails
}

bool exit_started() { return exit_entered != 0; }

void exit_program(int status) {
    // A second entry can come from work the exit itself started, such as the hook or a run-end
    // function. _exit then leaves without flushing the standard streams or running exit handlers.
    if (exit_entered++) {
        run_end_work(1, 0);
        _exit(1);
    }
    // The hook goes first because its failure changes the status that the run-end functions are
    // given.
    if (!exit_hook()) status = 1;
    run_end_work(status, 0);
    std::exit(status);
}

void exit_directly(int status) {
    // Counted as an entry, so that a run-end function that calls exit_program leaves through its
    // _exit branch.
    exit_entered++;
    run_end_work(status, 0);
    std::exit(status);
}

}  // namespace pelk
