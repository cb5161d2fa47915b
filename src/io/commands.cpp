// Commands and the pipes to and from them.
//
// Every command runs through the command interpreter, started with
// posix_spawnp (no fork of a large process) with an argument vector
// [program, prefix words..., command]: the command text is one argument,
// exactly as the program gave it, for the interpreter to parse.  pelk's own
// descriptors are all close-on-exec, so a command inherits only its standard
// descriptors.
// - system: the command runs to completion; pelk waits for it.
// - "cmd" | getline: the command starts at the first getline that names it,
//   with its standard output on a pipe that pelk reads as it runs.
// - print | "cmd": the command starts at the first print that names it, with
//   its standard input on a pipe that pelk writes into as it runs.
// Several commands may run at once.  Before a command starts, standard
// output and the output files are flushed, so that what pelk wrote before
// comes first.  close of a pipe
// closes pelk's end and waits for the command: the result is its status.
// While pelk waits, SIGINT and SIGQUIT are the command's (it decides); when
// they ended the command, or reached pelk when the command could not get
// them, pelk ends by the same signal (io/process.cpp).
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
            exit_directly(1);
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

// Starts the command through the interpreter with descriptor in_fd as its
// standard input and out_fd as its standard output (-1: pelk's own).  The
// command starts with the signal dispositions pelk was given.  Its process
// id, or -1 with errno set when it cannot be started.
pid_t start_command(const char* command, int in_fd, int out_fd) {
    if (!shell_argv) choose_shell();
    // What pelk wrote before comes before the command's output.
    flush_before_command();
    // The command may read pelk's standard input: no thread must take it
    // from under the command.
    stop_reading_ahead();
    shell_argv[shell_words] = const_cast<char*>(command);
    shell_argv[shell_words + 1] = nullptr;

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    command_signal_defaults(&defaults);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    posix_spawnattr_setsigmask(&attr, &no_mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);

    pid_t pid = -1;
    sigset_t saved;
    spawn_begin(&saved);
#ifdef PELK_FUZZ
    int err = EPERM;  // confined: a command never starts
#else
    int err = posix_spawnp(&pid, shell_argv[0], &actions, &attr, shell_argv, environ);
#endif
    spawn_end(&saved, err == 0 ? pid : -1);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    shell_argv[shell_words] = nullptr;
    if (err != 0) {
        errno = err;
        return -1;
    }
    return pid;
}

}  // namespace

// ---- interfaces ------------------------------------------------------------------

int run_command(const char* command) {
    // From before the start, so that an interrupt typed while the command
    // starts is not lost.
    command_run_begin(0);
    pid_t pid = start_command(command, -1, -1);
    int wait_status = 0;
    int status = -1;
    if (pid >= 0 && wait_for_child(pid, &wait_status) == pid) status = command_status(wait_status);
    command_run_end(status < 0 ? 0 : wait_status);
    return status;
}

void* open_command_pipe(OutputFile* e) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (e->kind == REDIR_FROM_COMMAND) diag(errno, "cannot open %s", shown_text(e->name->text, e->name->len));
        return nullptr;
    }
    bool to_command = e->kind == REDIR_TO_COMMAND;
    int mine = to_command ? fds[1] : fds[0];
    int theirs = to_command ? fds[0] : fds[1];
    pid_t pid = to_command ? start_command(e->name->text, theirs, -1) : start_command(e->name->text, -1, theirs);
    int err = errno;
    close(theirs);
    if (pid < 0) {
        close(mine);
        errno = err;
        return nullptr;
    }
    e->pid = pid;
    if (!to_command) return open_input_fd(mine, false);
    FILE* f = fdopen(mine, (binmode_flags() & 2) ? "wb" : "w");
    if (!f) {
        err = errno;
        close(mine);
        wait_command(e);
        errno = err;
        return nullptr;
    }
    choose_buffering(f, e);
    return f;
}

int wait_command(OutputFile* e) {
    if (e->pid) {
        command_run_begin(e->pid);
        int wait_status = 0;
        e->command_status = -1;
        if (wait_for_child(e->pid, &wait_status) == e->pid) e->command_status = command_status(wait_status);
        e->pid = 0;
        command_run_end(e->command_status < 0 ? 0 : wait_status);
    }
    return e->command_status;
}
}  // namespace pelk
