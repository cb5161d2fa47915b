// Commands and the pipes to and from them.
//
// Commands run one at a time through the command interpreter, and a pipe is a
// temporary file: an input command runs to completion with its standard
// output on a fresh temporary file, which is then read like any input; an
// output command's text is collected in a temporary file, and the command
// runs once, when the pipe is closed or the program ends, with that file as
// its standard input.  So an input command has finished before its first line
// is read, and an output command sees all of its text at once.
//
// The interpreter gets an argument vector [program, prefix words..., command]:
// the command text is one argument, exactly as the program gave it, and pelk
// sets up descriptors 0 and 1 itself, so no file name ever appears in the
// text the interpreter parses.  Temporary files are created exclusively,
// unlinked at once and kept only as descriptors: nothing else can reach them
// and nothing is left behind, however the run ends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "base/cell.h"
#include "base/diag.h"
#include "base/profile.h"
#include "fields/field.h"
#include "io/file_table.h"
#include "io/io.h"

namespace pelk {

namespace {

// ---- the command interpreter ---------------------------------------------------

// [program, prefix words..., (command), null]: chosen at the first command;
// the two last slots are filled for each run.
char** shell_argv;
int shell_words;  // program and prefix words

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

char* copy_text(const char* s, size_t len) {
    auto* p = static_cast<char*>(checked_alloc(len + 1));
    std::memcpy(p, s, len);
    p[len] = 0;
    return p;
}

// PELKSHELL: a program (found through PATH) up to the first blank or tab, then
// option words separated by blanks and tabs.  Else COMSPEC with "/c".  Else
// the POSIX shell with "-c".
void choose_shell() {
    const char* words[2];
    int count = 0;
    const char* setting = std::getenv("PELKSHELL");
    if (setting) {
        if (!*setting || is_blank(*setting)) {
            // No program before the first blank: nothing can be run.  The
            // process ends at once, without running pending output commands.
            diag(0, "cannot exec(), must set PELKSHELL or COMSPEC in environment");
            std::exit(1);
        }
        size_t n = 0;  // words: each starts at a non-blank after a blank or at the start
        for (const char* p = setting; *p; p++) {
            if (!is_blank(*p) && (p == setting || is_blank(p[-1]))) n++;
        }
        shell_argv = static_cast<char**>(checked_alloc((n + 2) * sizeof(char*)));
        for (const char* p = setting; *p;) {
            if (is_blank(*p)) {
                p++;
                continue;
            }
            const char* start = p;
            while (*p && !is_blank(*p)) p++;
            shell_argv[shell_words++] = copy_text(start, static_cast<size_t>(p - start));
        }
        return;
    }
    if (const char* comspec = std::getenv("COMSPEC")) {
        words[count++] = comspec;
        words[count++] = "/c";
    } else {
        words[count++] = "/bin/sh";
        words[count++] = "-c";
    }
    shell_argv = static_cast<char**>(checked_alloc((count + 2) * sizeof(char*)));
    for (int i = 0; i < count; i++) shell_argv[shell_words++] = copy_text(words[i], std::strlen(words[i]));
}

// The status of an ended command: its exit code; 256 + the signal for an
// interruption (INT, QUIT, HUP, TERM); 512 + the signal for any other.
int command_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) {
        int sig = WTERMSIG(wait_status);
        bool interrupted = sig == SIGINT || sig == SIGQUIT || sig == SIGHUP || sig == SIGTERM;
        return (interrupted ? 256 : 512) + sig;
    }
    return -1;
}

// Runs the command through the interpreter with descriptor in_fd as its
// standard input and out_fd as its standard output (-1: pelk's own), and
// waits for it.  Standard error and standard output are flushed first so that
// what pelk wrote comes before the command's output; other streams are not.
// While it runs, pelk ignores SIGINT and SIGQUIT (the command gets them as
// pelk found them).  -1 when it cannot be started.
int spawn_command(const char* command, int in_fd, int out_fd) {
    if (!shell_argv) choose_shell();
    flush_standard_streams();
    shell_argv[shell_words] = const_cast<char*>(command);
    shell_argv[shell_words + 1] = nullptr;

    struct sigaction ignore = {}, old_int, old_quit, old_chld;
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    // An ignored SIGCHLD inherited from the parent would reap the command
    // before its status could be read.
    sigaction(SIGCHLD, nullptr, &old_chld);
    bool chld_ignored = old_chld.sa_handler == SIG_IGN;
    if (chld_ignored) {
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGCHLD, &dfl, nullptr);
    }

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    if (old_int.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
    if (old_quit.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);

    int status = -1;
    pid_t pid;
#ifdef PELK_FUZZ
    const bool may_spawn = false;  // confined: a command never starts
#else
    const bool may_spawn = true;
#endif
    if (may_spawn && posix_spawnp(&pid, shell_argv[0], &actions, &attr, shell_argv, environ) == 0) {
        int wait_status;
        pid_t r;
        while ((r = waitpid(pid, &wait_status, 0)) < 0 && errno == EINTR) {
        }
        if (r == pid) status = command_status(wait_status);
    }

    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (chld_ignored) sigaction(SIGCHLD, &old_chld, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
    shell_argv[shell_words] = nullptr;
    return status;
}

// ---- temporary files -----------------------------------------------------------

const char* temp_dir;  // glued before every temporary name
unsigned run_id;       // low 16 bits of the process id: differs between copies running at once
uint32_t temp_counter; // number of the next pipe, input or output

// PELKTMPDIR (at most temp_dir_max characters) is used as it is, so a
// directory needs its trailing "/"; else $TMPDIR/; else /tmp/.
void choose_temp_dir() {
    const char* dir = std::getenv("PELKTMPDIR");
    if (dir && std::strlen(dir) <= profile::temp_dir_max) {
        temp_dir = copy_text(dir, std::strlen(dir));
    } else if ((dir = std::getenv("TMPDIR")) && *dir) {
        size_t n = std::strlen(dir);
        char* p = static_cast<char*>(checked_alloc(n + 2));
        std::memcpy(p, dir, n);
        p[n] = '/';
        p[n + 1] = 0;
        temp_dir = p;
    } else {
        temp_dir = "/tmp/";
    }
    run_id = static_cast<unsigned>(getpid()) & 0xFFFF;
}

constexpr size_t random_part = 6;  // the "XXXXXX" that mkostemp replaces

// A fresh temporary file for pipe number n: "<dir>PELK<run>.<n>" and a random
// suffix, created exclusively with mode 0600, close-on-exec, opened for
// reading and writing, and unlinked at once.  The descriptor, or -1 with
// errno set; *name (to be freed with free_temp_name) is the name without its
// random part, for messages.
int make_temp_file(uint32_t n, char** name, size_t* size) {
    if (!temp_dir) choose_temp_dir();
    int len = std::snprintf(nullptr, 0, "%sPELK%04X.%03X", temp_dir, run_id, n);
    *size = static_cast<size_t>(len) + random_part + 1;
    char* path = static_cast<char*>(bytes_alloc(*size));
    std::snprintf(path, *size, "%sPELK%04X.%03XXXXXXX", temp_dir, run_id, n);
    int fd = mkostemp(path, O_CLOEXEC);
    int err = errno;
    if (fd >= 0) {
        unlink(path);
        // With a standard descriptor closed at start the file could land on
        // 0, 1 or 2, which the command's own descriptors would then replace.
        if (fd <= STDERR_FILENO) {
            int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            err = errno;
            close(fd);
            fd = high;
        }
    }
    path[len] = 0;
    *name = path;
    errno = err;
    return fd;
}

void free_temp_name(char* name, size_t size) { bytes_free(name, size); }

}  // namespace

// ---- interfaces ------------------------------------------------------------------

int run_command(const char* command) { return spawn_command(command, -1, -1); }

void* open_command_pipe(OutputFile* e) {
    uint32_t n = temp_counter++;  // a failed open uses up its number too
    e->temp_number = n;
    char* name;
    size_t name_size;
    int fd = make_temp_file(n, &name, &name_size);
    int err = errno;
    void* result = nullptr;
    if (e->kind == REDIR_TO_COMMAND) {
        if (fd >= 0) {
            // Library default buffering: the text is read back only at close.
            result = fdopen(fd, (binmode_flags() & 2) ? "wb" : "w");
            if (!result) {
                err = errno;
                close(fd);
            }
        }
    } else if (fd < 0) {
        diag(err, "cannot open %s", name);
    } else {
        e->command_status = spawn_command(e->name->text, -1, fd);
        if (e->command_status == -1) {
            close(fd);  // the command never ran: getline reports failure
        } else {
            lseek(fd, 0, SEEK_SET);
            result = open_input_fd(fd, false);
        }
    }
    free_temp_name(name, name_size);
    errno = err;
    return result;
}

int finish_output_command(OutputFile* e) {
    auto* f = static_cast<FILE*>(e->handle);
    // A failed flush is reported; the command still runs on what was written.
    flush_checked(f, e);
    int fd = fileno(f);
    lseek(fd, 0, SEEK_SET);
    int status = spawn_command(e->name->text, fd, -1);
    std::fclose(f);
    e->handle = nullptr;
    return status;
}

}  // namespace pelk
