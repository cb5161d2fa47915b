// Program entry: start-up, options, ARGV and ENVIRON, the version report.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/alloc.h"
#include "base/array.h"
#include "base/cell.h"
#include "base/chars.h"
#include "base/diag.h"
#include "base/knobs.h"
#include "base/mode.h"
#include "base/procinfo.h"
#include "base/profile.h"
#include "base/symtab.h"
#include "base/unicode.h"
#include "compiler/compiler.h"
#include "compiler/lint.h"
#include "compiler/scan.h"
#include "fields/field.h"
#include "interp/code.h"
#include "interp/jobs.h"
#include "io/io.h"

namespace pelk {

namespace {

const char* inline_program;  // the program text operand, when no -f was given

// Leading blanks, an optional sign, decimal digits; 0 without digits.  The
// value is kept in 16 bits, as the flags it feeds are.
int decimal_prefix(const char* s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
    // The 16-bit wrap shows in large values: 65536 gives 0 and 40000 gives -25536. One sign is
    // consumed at most, so "+-3" has no digits where they are expected and gives 0.
    bool neg = false;
    if (*s == '+' || *s == '-') neg = *s++ == '-';
    unsigned v = 0;
    while (*s >= '0' && *s <= '9') v = (v * 10 + static_cast<unsigned>(*s++ - '0')) & 0xffffu;
    int r = static_cast<int16_t>(static_cast<uint16_t>(v));
    // The cast back is needed for one value: with 32768 digits r is -32768, its negation 32768
    // does not fit 16 bits, and the result is -32768 again.
    return neg ? static_cast<int16_t>(-r) : r;
}

// Same, but not folded to 16 bits (the sprintf buffer size).
unsigned long decimal_size(const char* s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
    if (*s == '+') s++;
    // A negative size counts as 0, which apply_w_option treats as no request to enlarge the
    // buffer.
    if (*s == '-') return 0;
    unsigned long v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + static_cast<unsigned long>(*s++ - '0');
        // Clamping inside the loop keeps the next v * 10 + 9 far below the 64-bit limit, so a
        // digit string of any length ends at 2^40 instead of wrapping to a small size.
        if (v > (1ul << 40)) v = 1ul << 40;
    }
    return v;
}

// Being noreturn matters to read_options, whose switch and value checks go on as if the option
// were known once this call is passed.
[[noreturn]] void reject_option(const char* arg) {
    diag(0, "not an option: %s", shown_text(arg));
    exit_program(1);
}

// Gives bytes: a line "MemAvailable: 2048 kB" yields 2097152. When the file cannot be opened or
// has no such line the result is 0, and the report prints that.
unsigned long memory_available() {
    FILE* f = std::fopen("/proc/meminfo", "re");
    unsigned long kb = 0;
    if (f) {
        char line[256];
        // Other lines fail on the literal text before the conversion, so kb stays 0 until the
        // wanted line is met.
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "MemAvailable: %lu kB", &kb) == 1) break;
        std::fclose(f);
    }
    return kb * 1024;
}

// The version line goes to standard output and the limits to standard error, so a script capturing
// the output gets just the version.
[[noreturn]] void show_version() {
    std::printf("pelk 1.1%s%s %s\n\n", ".3", profile::build_tag, "Jan 1993");
    // Standard output may be buffered while standard error is not; without the flush the limits
    // could appear ahead of the version when both go to the same place.
    std::fflush(stdout);
#if defined(__clang__)
    std::fprintf(stderr, "Linux, clang C++ %d.%d\n", __clang_major__, __clang_minor__);
#else
    std::fprintf(stderr, "Linux, GNU C++ %d.%d\n", __GNUC__, __GNUC_MINOR__);
#endif
    std::fputs("compiled limits:\n", stderr);
    rlimit rl{};
    unsigned long stack = profile::nominal_stack_size;
    // The soft limit of this process replaces the nominal size. An unlimited stack prints as the
    // largest unsigned long, since that is how Linux encodes RLIM_INFINITY.
    if (getrlimit(RLIMIT_STACK, &rl) == 0) stack = static_cast<unsigned long>(rl.rlim_cur);
    std::fprintf(stderr, "%-14s%10lu\n", "largest field", static_cast<unsigned long>(profile::max_field));
    std::fprintf(stderr, "%-14s%10lu\n", "sprintf buffer",
                 static_cast<unsigned long>(profile::sprintf_buffer_size));
    std::fprintf(stderr, "%-14s%10lu\n", "stack size", stack);
    std::fprintf(stderr, "%-14s%10lu\n", "heap size", memory_available());
    if (char_mode)
        std::fprintf(stderr, "character mode: UTF-8 characters (from the locale; --bytes for bytes), Unicode %s\n",
                     unicode_version);
    else
        std::fprintf(stderr, "character mode: bytes (a UTF-8 locale or LC_ALL=C.UTF-8 for characters), Unicode %s\n",
                     unicode_version);
    std::exit(0);
}

// The usage synopsis of --help (on standard output) and of a bare "pelk"
// (on standard error, after "no program").
void print_usage(FILE* out) {
    std::fputs("usage: pelk [-F fs] [-v var=value] [-W option] [--] 'program text' [file ...]\n"
               "       pelk [-F fs] [-v var=value] [-W option] -f progfile [-f progfile ...] [--] [file ...]\n"
               "       pelk [-F fs] [-v var=value] [-W option] -e 'program text' [-e ... | -f ...] [--] [file ...]\n"
               "options:\n"
               "  -f progfile     read the program from progfile; several -f files form one program\n"
               "  -e text         program text (also --source text); -e and -f mix, in order\n"
               "  -F fs           field separator FS (escapes as in strings; -F '' splits into characters)\n"
               "  -v var=value    assign value to var before the program starts\n"
               "  -W version      print the version and the compiled limits, then exit (also --version)\n",
               out);
    // Listed under the same condition that makes apply_w_option accept the option.
    if (profile::large)
        std::fputs("  -W dump         list the compiled code on standard error before running\n", out);
    std::fputs("  -W sprintf=N    start sprintf and printf with an N-byte work area\n"
               "  -W binmode=N    binary mode: 1 sets RS, 2 sets ORS, 3 both to \"\\r\\n\"\n"
               "  -W posix_space  newline is no blank in field splitting (except with RS = \"\")\n"
               "  --posix         the newer dialect's names are ordinary user names\n"
               "  --lint          warn about likely mistakes (--lint=fatal: they are compile errors)\n"
               "  --csv           read records and fields as CSV (RFC 4180); FS does not split input\n"
               "  --csv-output    print writes CSV: OFS is \",\", fields quoted where needed\n"
               "  --bytes         strings are bytes even in a UTF-8 locale\n"
               "  -i inplace      edit each file operand in place (also --inplace); INPLACE_SUFFIX keeps a backup\n"
               "  --jobs N        run the main rules on N cores when the program allows it (0: all)\n"
               "  --help          print this usage, then exit\n"
               "  --              end of the options\n"
               "operands: files to read (- is standard input) and var=value assignments, in order\n",
               out);
    std::fputs(char_mode ? "strings are UTF-8 characters here (the locale names UTF-8; --bytes for bytes)\n"
                         : "strings are bytes here (a UTF-8 locale, e.g. LC_ALL=C.UTF-8, makes them characters)\n",
               out);
}

// Operands start at argv[first] and are renumbered from 1, after the program name at index 0. For
// "pelk -f p a b" first is 3, so ARGV[1] is "a", ARGV[2] is "b" and ARGC is 3.
void build_argv(int argc, char** argv, int first) {
    Symbol* sym = find_symbol("ARGV");
    sym->kind = SYM_ARRAY;
    sym->payload.array = new_array();
    Array* a = sym->payload.array;
    Cell key;
    set_number(&key, 0);
    Cell* c = array_find(a, &key, CREATE_YES);
    set_string(c, make_string(program_name));
    int n = 1;
    for (int i = first; i < argc; i++, n++) {
        set_number(&key, n);
        c = array_find(a, &key, CREATE_YES);
        // An operand that looks like a number may compare as one, as AWK asks of ARGV elements;
        // ARGV[0] above is a plain string.
        c->kind = CELL_MAYBE_NUM;
        c->ref = make_string(argv[i]);
    }
    // n began at 1 to count ARGV[0], so ARGC is 1 when there are no operands.
    set_number(ARGC_cell, n);
}

void set_field_separator(char* value) {
    // The escapes are resolved in the argument's own storage, and the length returned, not the old
    // one, sizes the string.
    size_t len = remove_escapes(value);
    Cell c;
    set_string(&c, make_string(value, len));
    store_field(FS_cell, &c);
    release(&c);
}

// Only the first letter selects the option, in either case, so "-W version", "-WV" and "-W v" are
// the same. The letter is raised in place, which is why an unknown "foo" is reported as "Foo".
void apply_w_option(char* word) {
    if (*word >= 'a' && *word <= 'z') *word = static_cast<char>(*word - 'a' + 'A');
    const char* eq = std::strchr(word, '=');
    switch (*word) {
    case 'V':
        show_version();
    case 'D':
        if (profile::large)
            dump_requested = 1;
        else
            diag(0, "-W dump option unavailable in small model");
        break;
    case 'S': {
        unsigned long n = eq ? decimal_size(eq + 1) : 0;
        // A size at or below the profile's default, a missing "=N" included, leaves the buffer as
        // it is. The test is against the default and not the current size, so of several larger
        // requests the last one holds.
        if (n > profile::sprintf_buffer_size) {
            sprintf_buffer = static_cast<char*>(block_alloc(blocks_for(n)));
            // The size recorded is the N asked for, not the whole blocks allocated for it.
            sprintf_buffer_size = n;
        }
        break;
    }
    case 'B':
        apply_binmode(eq ? decimal_prefix(eq + 1) : 0);
        break;
    case 'P':
        strict_space = 1;
        break;
    // An unknown word is reported and start-up goes on, unlike an unknown option letter, which
    // ends the program.
    default:
        diag(0, "vacuous option: -W %s", shown_text(word));
    }
}

// Options take effect as they are met, left to right. The long ones are compared first because the
// letter switch below sees them all as '-' and rejects whatever has text after "--". What remains
// after the options is then divided into program text and operands.
void read_options(int argc, char** argv) {
    if (argc <= 1) {
        diag(0, "no program");
        print_usage(stderr);
        exit_program(1);
    }
    int i = 1;
    while (i < argc && argv[i][0] == '-') {
        char* arg = argv[i];
        if (std::strcmp(arg, "--version") == 0) show_version();
        if (std::strcmp(arg, "--csv") == 0 || std::strcmp(arg, "--csv-output") == 0) {
            // "--csv" has five characters, so arg[5] is its terminator, while in "--csv-output" it
            // is the second hyphen.
            if (arg[5] == 0) {
                set_csv_input();
            } else {
                csv_output = true;
                // The old separator is released before the cell is overwritten, or its reference
                // would be lost.
                release(OFS_cell);
                set_string(OFS_cell, make_string(","));
            }
            i++;
            continue;
        }
        if (std::strcmp(arg, "--jobs") == 0 || std::strncmp(arg, "--jobs=", 7) == 0) {
            // "--jobs" has six characters, so arg[6] is '=' or the terminator. In the separate
            // form ++i steps onto the value, and n stays null when nothing follows.
            const char* n = arg[6] == '=' ? arg + 7 : i + 1 < argc ? argv[++i] : nullptr;
            char* end = nullptr;
            // The first character must be a digit because strtol alone would accept blanks and a
            // sign. Anything else becomes -1, which the next test catches before it reads through
            // end, still null in that case.
            long v = n && *n >= '0' && *n <= '9' ? std::strtol(n, &end, 10) : -1;
            // *end refuses trailing text such as "4x"; a number too large for long comes back as
            // LONG_MAX and fails the upper bound.
            if (v < 0 || *end || v > 4096) {
                diag(0, "--jobs wants a number of jobs from 0 to 4096 (0: the cores available), not %s",
                     n ? shown_text(n) : "nothing");
                exit_program(1);
            }
            // A request for 0 is stored as -1, since main takes jobs_wanted of 0 to mean that no
            // jobs are to be prepared.
            jobs_wanted = v ? static_cast<int>(v) : -1;
            i++;
            continue;
        }
        if (std::strcmp(arg, "--inplace") == 0) {
            inplace_mode = true;
            i++;
            continue;
        }
        if (std::strcmp(arg, "--help") == 0) {
            print_usage(stdout);
            std::fflush(stdout);
            std::exit(0);
        }
        if (std::strcmp(arg, "--posix") == 0 || std::strcmp(arg, "--bytes") == 0) {  // taken by choose_modes
            i++;
            continue;
        }
        if (std::strcmp(arg, "--lint") == 0 || std::strcmp(arg, "--lint=fatal") == 0) {
            // arg[6] is the terminator for "--lint" and '=' for "--lint=fatal".
            lint_level = arg[6] ? LINT_FATAL : LINT_WARN;
            i++;
            continue;
        }
        if (std::strcmp(arg, "--source") == 0 || std::strncmp(arg, "--source=", 9) == 0) {
            if (arg[8] == '=') {
                add_program_text(arg + 9);
            } else if (i == argc - 1) {
                diag(0, "option %s lacks argument", arg);
                exit_program(1);
            } else {
                add_program_text(argv[++i]);
            }
            i++;
            continue;
        }
        if (arg[1] == 0) {  // a lone "-"
            // With the program already given, "-" is the first operand: leaving the loop here
            // keeps i on it, so it becomes ARGV[1].
            if (program_parts_given()) break;
            diag(0, "no program");
            exit_program(1);
        }
        char letter = arg[1];
        char* value;
        int next;
        // The value is either the next argument ("-F :", two arguments used) or the rest of this
        // one ("-F:", one used); next records where the walk resumes.
        if (arg[2] == 0) {
            if (i == argc - 1 && letter != '-') {
                if (std::strchr("WFvfei", letter)) {
                    diag(0, "option %s lacks argument", shown_text(arg));
                    exit_program(1);
                }
                reject_option(arg);
            }
            // "--" takes no value, and it may be the last argument.
            value = letter == '-' ? nullptr : argv[i + 1];
            next = letter == '-' ? i + 1 : i + 2;
        } else {
            value = arg + 2;
            next = i + 1;
        }
        switch (letter) {
        case 'f':
            add_program_file(value);
            break;
        case 'e':
            add_program_text(value);
            break;
        case 'v':
            if (!command_line_assign(value)) {
                diag(0, "improper assignment: -v %s", shown_text(value));
                exit_program(1);
            }
            break;
        case 'F':
            set_field_separator(value);
            break;
        case 'W':
            apply_w_option(value);
            break;
        case 'i':
            // -i names a source to load: pelk has one, in-place editing.
            if (std::strcmp(value, "inplace") != 0) {
                diag(0, "-i %s: the only source -i loads is inplace", shown_text(value));
                exit_program(1);
            }
            inplace_mode = true;
            break;
        case '-':
            // A long option that matched none of the comparisons above ends up here.
            if (arg[2] != 0) reject_option(arg);
            i = next;
            // A break would leave only the switch, and the loop would go on to read operands as
            // options.
            goto done;
        default:
            reject_option(arg);
        }
        i = next;
    }
done:
    // With -f, -e or --source the program is complete, so everything from argv[i] on is an
    // operand.
    if (program_parts_given()) {
        build_argv(argc, argv, i);
        open_program(nullptr);
        return;
    }
    if (i >= argc) {
        diag(0, "no program");
        exit_program(1);
    }
    // Here argv[i] is the program text and the operands start one later. For "pelk -F : '{print}'
    // data" i is 3, ARGV[1] is "data" and ARGC is 2.
    build_argv(argc, argv, i + 1);
    inline_program = argv[i];
    open_program(inline_program);
}

// Whether the locale the environment names is a UTF-8 one: the first of
// LC_ALL, LC_CTYPE and LANG that is set and not empty, by its text alone
// ("C.UTF-8", "en_US.utf8", in any case), installed or not.
bool locale_names_utf8() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(name);
        if (!v || !*v) continue;
        for (const char* p = v; *p; p++) {
            auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            // The tests run left to right and stop at the first mismatch, so the terminator is
            // never passed.
            if (lower(p[0]) == 'u' && lower(p[1]) == 't' && lower(p[2]) == 'f') {
                const char* q = p + 3;
                if (*q == '-') q++;
                if (*q == '8') return true;
            }
        }
        // The first variable with a value decides alone: LC_ALL=C gives bytes even when LANG is
        // en_US.UTF-8.
        return false;
    }
    return false;
}

// The options that decide which names exist are read before any name is
// installed: a walk over the options as read_options takes them, which
// stops at the program text or "--".
// The run-time trailer names FNR and NR once the main input has been read.
void write_trailer() { write_input_position(main_input_open()); }

// Acts on --posix and --bytes only; read_options later steps over both.
void choose_modes(int argc, char** argv) {
    bool bytes_asked = false;
    for (int i = 1; i < argc && argv[i][0] == '-' && argv[i][1] != 0; i++) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--") == 0) break;
        if (std::strcmp(arg, "--posix") == 0) {
            posix_dialect = true;
            continue;
        }
        if (std::strcmp(arg, "--bytes") == 0) {
            bytes_asked = true;
            continue;
        }
        // Skipping the value keeps "-F --bytes" from being taken as a request for bytes. A value
        // attached to its letter, as in "-F:", needs no skip.
        if (arg[1] != '-' && arg[2] == 0 && std::strchr("WFvfei", arg[1])) i++;  // its value follows
        if (std::strcmp(arg, "--source") == 0) i++;
    }
    char_mode = !bytes_asked && locale_names_utf8();
}

// The order matters. The modes are chosen before names are installed, and the built-in variables
// exist before read_options stores into FS, OFS, ARGV and ARGC.
void start_up(int argc, char** argv) {
    program_name = "pelk";
    init_process_io();
    set_exit_hook(finish_output);
    set_runtime_trailer_hook(write_trailer);
    read_test_knobs();
    choose_modes(argc, argv);
    install_builtin_variables();
    install_builtins();
    install_procinfo();
    install_keywords();
    init_record_variables();
    // Applied before the options, so a -W binmode on the command line comes later and has the last
    // word. A value without digits counts as 0.
    if (const char* bm = std::getenv("PELKBINMODE")) apply_binmode(decimal_prefix(bm));
    read_options(argc, argv);
    init_code();
    init_file_table();
    init_standard_output();
}

}  // namespace

}  // namespace pelk

using namespace pelk;

int main(int argc, char** argv) {
    start_up(argc, argv);
    int parsed = parse_program();
    if (parsed == 0 && compile_errors == 0) lint_program(argc, argv);
    // compile_errors is tested again because lint_program runs in between, and under --lint=fatal
    // its warnings are compile errors.
    if (parsed != 0 || compile_errors != 0) exit_program(1);
    finish_scanning();
    Instr* start = finish_code();
    // Nonzero covers both a given count and the -1 that stands for all available cores.
    if (jobs_wanted) jobs_prepare();
    // Set only once compiling is over, because the flag tells start-up and compile time from run
    // time.
    in_execution = 1;
    execute_program(start);
}
