// The table of open files and commands, output streams, commands and pipes.
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>
#include <stdio_ext.h>

#include "base/cell.h"
#include "base/diag.h"
#include "base/profile.h"
#include "io/io.h"

using namespace pelk;

namespace {

// The tests' files go to a scratch directory, made at first use and removed
// when all tests are done (not in the children of death tests, which end
// through exit).
std::string scratch_dirs[1];

class RemoveScratch : public ::testing::Environment {
public:
    void TearDown() override {
        auto remove_one = [](const char* p, const struct stat*, int, FTW*) { return remove(p); };
        for (const std::string& d : scratch_dirs)
            if (!d.empty()) nftw(d.c_str(), remove_one, 8, FTW_DEPTH | FTW_PHYS);
    }
};
[[maybe_unused]] ::testing::Environment* const remove_scratch =
    ::testing::AddGlobalTestEnvironment(new RemoveScratch);

const std::string& scratch(int which) {
    std::string& d = scratch_dirs[which];
    if (d.empty()) {
        char tmpl[] = "/tmp/pelk-io-test.XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        d = std::string(tmpl) + "/";
    }
    return d;
}

const std::string& work_dir() { return scratch(0); }
std::string path(const char* name) { return work_dir() + name; }

std::string read_file(const std::string& name) {
    std::string text;
    FILE* f = std::fopen(name.c_str(), "r");
    if (!f) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

void write_file(const std::string& name, const char* text) {
    FILE* f = std::fopen(name.c_str(), "w");
    std::fputs(text, f);
    std::fclose(f);
}

// Names as the program would hand them over: a string it keeps a reference to.
struct Name {
    StringObj* s;
    explicit Name(const std::string& text) : s(make_string(text.data(), text.size())) {}
    ~Name() { string_unref(s); }
};

FILE* open_out(const std::string& name, int kind) {
    Name n(name);
    return static_cast<FILE*>(open_redirection(n.s, kind));
}

int close_name(const std::string& name) {
    Name n(name);
    return close_redirection(n.s);
}

void put(FILE* f, const char* text) { write_output(f, text, std::strlen(text)); }

class OutputTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool done;
        if (!done) {
            init_process_io();  // SIGPIPE ignored, as in pelk
            init_file_table();
        }
        done = true;
    }
};

TEST_F(OutputTable, TruncateAndAppendShareOneStreamUntilClosed) {
    std::string f = path("shared");
    write_file(f, "old\n");
    FILE* a = open_out(f, REDIR_TRUNCATE);
    ASSERT_NE(a, nullptr);
    put(a, "1\n");
    // >> after > neither reopens nor empties: the same stream goes on.
    EXPECT_EQ(open_out(f, REDIR_APPEND), a);
    put(a, "2\n");
    EXPECT_EQ(open_out(f, REDIR_TRUNCATE), a);
    put(a, "3\n");
    EXPECT_EQ(close_name(f), 0);
    EXPECT_EQ(read_file(f), "1\n2\n3\n");

    // After close, > empties the file once more.
    put(open_out(f, REDIR_TRUNCATE), "4\n");
    EXPECT_EQ(close_name(f), 0);
    EXPECT_EQ(read_file(f), "4\n");

    // >> first keeps what is there.
    put(open_out(f, REDIR_APPEND), "5\n");
    EXPECT_EQ(close_name(f), 0);
    EXPECT_EQ(read_file(f), "4\n5\n");
}

TEST_F(OutputTable, CloseOfANameNotOpenIsMinusOne) {
    EXPECT_EQ(close_name(path("never")), -1);
    put(open_out(path("once"), REDIR_TRUNCATE), "x");
    EXPECT_EQ(close_name(path("once")), 0);
    EXPECT_EQ(close_name(path("once")), -1);
}

TEST_F(OutputTable, NamesDifferingInCaseAreSeparateStreams) {
    FILE* lower = open_out(path("case"), REDIR_TRUNCATE);
    FILE* upper = open_out(path("CASE"), REDIR_TRUNCATE);
    EXPECT_NE(lower, upper);
    put(lower, "lower\n");
    put(upper, "upper\n");
    EXPECT_EQ(close_name(path("case")), 0);
    EXPECT_EQ(close_name(path("CASE")), 0);
    EXPECT_EQ(read_file(path("case")), "lower\n");
    EXPECT_EQ(read_file(path("CASE")), "upper\n");
}

TEST_F(OutputTable, ManyFilesOpenAtOnce) {
    constexpr int count = 200;
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < count; i++) {
            std::string line = std::to_string(i) + " " + std::to_string(round) + "\n";
            put(open_out(path(("many" + std::to_string(i)).c_str()), REDIR_APPEND), line.c_str());
        }
    }
    for (int i = 0; i < count; i++) {
        std::string f = path(("many" + std::to_string(i)).c_str());
        ASSERT_EQ(close_name(f), 0) << f;
        std::string n = std::to_string(i);
        EXPECT_EQ(read_file(f), n + " 0\n" + n + " 1\n" + n + " 2\n") << f;
    }
}

TEST_F(OutputTable, StandardStreamsAreNeverReopened) {
    EXPECT_EQ(open_out("/dev/stdout", REDIR_TRUNCATE), stdout);
    EXPECT_EQ(open_out("/dev/stderr", REDIR_APPEND), stderr);
    // Closing them flushes and forgets the entry, but descriptors 1 and 2
    // stay open and a later use finds the same streams again.
    EXPECT_EQ(close_name("/dev/stderr"), 0);
    EXPECT_EQ(close_name("/dev/stdout"), 0);
    EXPECT_NE(fcntl(STDERR_FILENO, F_GETFD), -1);
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
    EXPECT_EQ(open_out("/dev/stderr", REDIR_TRUNCATE), stderr);
    // Only these two names are special: "-" is an ordinary file for output.
    std::string minus = path("-");
    FILE* f = open_out(minus, REDIR_TRUNCATE);
    EXPECT_NE(f, stdout);
    put(f, "m\n");
    EXPECT_EQ(close_name(minus), 0);
    EXPECT_EQ(read_file(minus), "m\n");
}

TEST_F(OutputTable, DescriptorsAreCloseOnExec) {
    FILE* f = open_out(path("cloexec"), REDIR_TRUNCATE);
    EXPECT_EQ(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    close_name(path("cloexec"));
}

TEST_F(OutputTable, TerminalsAreUnbufferedFilesFullyBuffered) {
    FILE* file = open_out(path("buffered"), REDIR_TRUNCATE);
    if (profile::install_output_buffers) {
        EXPECT_EQ(__fbufsize(file), profile::output_buffer_size);
    }
    put(file, "x");
    EXPECT_EQ(__fpending(file), 1u);  // held until the buffer fills or the file is closed
    EXPECT_EQ(close_name(path("buffered")), 0);

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no terminal";
    std::string terminal = ptsname(master);
    FILE* tty = open_out(terminal, REDIR_TRUNCATE);
    put(tty, "shown at once");
    EXPECT_EQ(__fpending(tty), 0u);
    char buf[64] = {};
    EXPECT_EQ(read(master, buf, sizeof buf - 1), 13);
    EXPECT_EQ(close_name(terminal), 0);
    close(master);
}

using OutputTableDeathTest = OutputTable;

TEST_F(OutputTableDeathTest, OutputThatCannotBeOpenedEndsTheRun) {
    struct Case {
        std::string name;
        const char* message;
    };
    const Case cases[] = {
        {work_dir(), "Is a directory"},
        {work_dir() + "no/such/dir/f", "No such file or directory"},
    };
    for (const Case& c : cases) {
        std::string expected = "pelk: cannot open \"" + c.name + "\" for output \\(" + c.message + "\\)";
        EXPECT_EXIT(open_out(c.name, REDIR_TRUNCATE), ::testing::ExitedWithCode(1), expected) << c.name;
        EXPECT_EXIT(open_out(c.name, REDIR_APPEND), ::testing::ExitedWithCode(1), expected) << c.name;
    }
}

TEST_F(OutputTableDeathTest, WriteErrorsAreReportedOnceAndFailTheRun) {
    // close of a file whose flush fails ends the run, with one message.
    EXPECT_EXIT(
        {
            FILE* f = open_out("/dev/full", REDIR_TRUNCATE);
            put(f, "x\n");
            close_name("/dev/full");
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "^pelk: write error on /dev/full \\(No space left on device\\)\n$");
    // The flush at the end of the run: reported once, and the status is 1.
    EXPECT_EXIT(
        {
            FILE* f = open_out("/dev/full", REDIR_TRUNCATE);
            put(f, "x\n");
            set_exit_hook(finish_output);
            exit_program(0);
        },
        ::testing::ExitedWithCode(1), "^pelk: write error on /dev/full \\(No space left on device\\)\n$");
    // A write that fails while the program runs ends it at once, through exit_program.
    EXPECT_EXIT(
        {
            FILE* f = open_out("/dev/full", REDIR_TRUNCATE);
            for (int i = 0; i < 100000; i++) put(f, "line\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "^pelk: write error on /dev/full \\(No space left on device\\)\n$");
}

// ---- commands ---------------------------------------------------------------

TEST(Commands, StatusOfACommand) {
    struct Case {
        const char* command;
        int status;
    };
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"no_such_command_for_pelk 2>/dev/null", 127},
        {"kill -TERM $$", 256 + 15},  // the interruption kind
        {"kill -HUP $$", 256 + 1},
        {"kill -KILL $$", 512 + 9},   // any other signal
        {"kill -USR1 $$", 512 + 10},
    };
    for (const Case& c : cases) EXPECT_EQ(run_command(c.command), c.status) << c.command;
}

TEST(Commands, CommandTextIsOneArgumentToTheShell) {
    // Quotes, semicolons and redirections are the shell's to parse.
    std::string out = path("shell-text");
    std::string cmd = "printf '%s|' 'a b' \"c;d\" > '" + out + "'; echo end >> '" + out + "'";
    EXPECT_EQ(run_command(cmd.c_str()), 0);
    EXPECT_EQ(read_file(out), "a b|c;d|end\n");
}

TEST(Commands, TooLongCommandLineCannotStart) {
    // Linux caps one argument at 128 KiB: a 1 MB command cannot be started.
    std::string cmd = "true " + std::string(1 << 20, 'x');
    EXPECT_EQ(run_command(cmd.c_str()), -1);
    std::string fits = "true " + std::string(100000, 'x');
    EXPECT_EQ(run_command(fits.c_str()), 0);
}

using Pipes = OutputTable;

TEST_F(Pipes, OutputCommandReadsWhilePelkWrites) {
    std::string out = path("copied");
    std::string cmd = "cat > '" + out + "'; exit 4";
    FILE* f = open_out(cmd, REDIR_TO_COMMAND);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    put(f, "b\n");
    EXPECT_EQ(open_out(cmd, REDIR_TO_COMMAND), f);
    put(f, "a\n");
    // Flushed, the text reaches the running command, which copies it.
    Name n(cmd);
    ASSERT_TRUE(flush_redirection(n.s));
    std::string seen;
    for (int i = 0; i < 2000 && (seen = read_file(out)) != "b\na\n"; i++) usleep(5000);
    EXPECT_EQ(seen, "b\na\n");
    EXPECT_EQ(close_name(cmd), 4);
    EXPECT_EQ(close_name(cmd), -1);
}

TEST_F(Pipes, FinishCommandsClosesOpenCommandsMostRecentFirst) {
    std::string out = path("order");
    std::string first = "cat >> '" + out + "'";
    std::string second = "cat >>'" + out + "'";
    put(open_out(first, REDIR_TO_COMMAND), "first\n");
    put(open_out(second, REDIR_TO_COMMAND), "second\n");
    put(open_out(first, REDIR_TO_COMMAND), "first again\n");
    finish_commands(true);
    EXPECT_EQ(read_file(out), "first\nfirst again\nsecond\n");
    EXPECT_EQ(close_name(first), 0);  // waited for already: its entry just goes
    EXPECT_EQ(close_name(second), 0);
}

TEST_F(Pipes, CommandThatStopsReadingDropsTheRest) {
    std::string cmd = "head -1 >/dev/null; exit 3";
    FILE* f = open_out(cmd, REDIR_TO_COMMAND);
    ASSERT_NE(f, nullptr);
    // Far more than a pipe holds: the writes after head went away are
    // dropped without a message.
    for (int i = 0; i < 100000; i++) put(f, "line of text\n");
    EXPECT_EQ(close_name(cmd), 3);
}

TEST_F(Pipes, OutputCommandAndFileOfOneNameCoexist) {
    // One name, two kinds: two entries; close ends both and reports the one
    // used least recently.
    std::string name = "exit 6";
    std::string file = "exit 6";  // a file of that name in the current directory
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(work_dir().c_str()), 0);
    FILE* to_file = open_out(file, REDIR_TRUNCATE);
    FILE* to_cmd = open_out(name, REDIR_TO_COMMAND);
    EXPECT_NE(to_file, to_cmd);
    put(to_file, "f\n");
    put(to_cmd, "c\n");
    EXPECT_EQ(close_name(name), 0);  // the file was used first
    EXPECT_EQ(read_file(work_dir() + file), "f\n");

    open_out(name, REDIR_TRUNCATE);
    open_out(name, REDIR_TO_COMMAND);
    put(open_out(name, REDIR_TRUNCATE), "g\n");
    EXPECT_EQ(close_name(name), 6);  // now the command is the older one
    ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace

namespace {

// The result of sprintf(format, values...) as text.
std::string sprintf_text(const std::string& format, std::initializer_list<double> values) {
    Cell args[4]{};
    int n = 0;
    for (double v : values) set_number(&args[n++], v);
    StringObj* f = make_string(format.data(), format.size());
    StringObj* r = format_values(nullptr, f, n, args);
    std::string out(r->text, r->len);
    string_unref(r);
    string_unref(f);
    return out;
}

// Integer and floating-point conversions written without the C formatter
// must give its bytes: every flag, widths, precisions, both signs of zero,
// ties, huge, tiny and non-finite values.  The general path hands each
// conversion to the C formatter.
TEST(Printf, ConversionsMatchTheCLibrary) {
    const char* flags[] = {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "+ ", "#0", "-#", "+#0", "- +#0"};
    const char* widths[] = {"", "1", "12"};
    const char* precs[] = {"", ".", ".0", ".1", ".3", ".17"};
    const char* convs[] = {"d", "i", "o", "u", "x", "X", "hd", "hx", "ld", "f", "e", "E", "g", "G"};
    const double values[] = {0, -0.0, 1, -1, 7, 0.5, 1.5, 2.5, -2.5, 0.125, 0.375, 123.456, -123.456,
                             1e-5, 1.5e-7, 1e-300, 4.9e-324, 1e15 + 0.3, 1e21, 1e300, 1.7976931348623157e308,
                             9223372036854775807.0, -9223372036854775808.0, 4294967296.5, 65535.9, -65536,
                             999999.5, 9.9999995, 0.000123456, NAN, INFINITY, -INFINITY};
    int checked = 0;
    for (const char* fl : flags)
        for (const char* w : widths)
            for (const char* p : precs)
                for (const char* c : convs) {
                    std::string format = std::string("<%") + fl + w + p + c + ">";
                    for (double v : values) {
                        fast_paths = true;
                        std::string fast = sprintf_text(format, {v});
                        fast_paths = false;
                        std::string general = sprintf_text(format, {v});
                        fast_paths = true;
                        ASSERT_EQ(fast, general) << format << " of " << v;
                        checked++;
                    }
                }
    // Stars: the width and precision come from arguments, a negative width
    // meaning the - flag and a negative precision none at all.
    const char* star_formats[] = {"<%*d>", "<%-*d>", "<%0*d>", "<%.*d>", "<%*.*f>", "<%*.*e>", "<%0*.*g>", "<%*x>"};
    const double stars[] = {-12, -1, 0, 3, 15};
    for (const char* format : star_formats)
        for (double s1 : stars)
            for (double s2 : stars)
                for (double v : {0.0, -0.0, 42.0, -3.75, 1e-10, 12345678.9}) {
                    bool two = std::strstr(format, "*.*") != nullptr;
                    fast_paths = true;
                    std::string fast = two ? sprintf_text(format, {s1, s2, v}) : sprintf_text(format, {s1, v});
                    fast_paths = false;
                    std::string general = two ? sprintf_text(format, {s1, s2, v}) : sprintf_text(format, {s1, v});
                    fast_paths = true;
                    ASSERT_EQ(fast, general) << format << " of " << s1 << " " << s2 << " " << v;
                }
    EXPECT_GT(checked, 10000);
}

// A parsed format is kept by its string: the same format object and a
// different one with the same text, many formats in turn, and a format
// whose conversion is improper only at its end.
TEST(Printf, ParsedFormatsAreReused) {
    for (int round = 0; round < 3; round++)
        for (int i = 0; i < 20; i++) {
            std::string format = "[%" + std::to_string(i) + "d|%%|%.2f]";
            char want[64];
            std::snprintf(want, sizeof want, ("[%" + std::to_string(i) + "ld|%%|%.2f]").c_str(), long{i}, i / 3.0);
            EXPECT_EQ(sprintf_text(format, {static_cast<double>(i), i / 3.0}), want) << format;
        }
}

}  // namespace
