// The process's surroundings: standard descriptors closed at start, the
// signals pelk handles, and the descriptors named /dev/fd/N.
//
// Closed standard descriptors: a descriptor 0, 1 or 2 that is closed when
// pelk starts is taken at once by /dev/null, opened read-only and
// close-on-exec, so that no file pelk opens later lands on it, reads from it
// see the end of input, writes to it fail with EBADF ("write error on
// /dev/stdout (Bad file descriptor)"), and a command started by pelk finds
// it closed as well.
//
// Signals:
// - SIGPIPE is ignored, so that a command that stops reading cannot end
//   pelk: its pipe reports EPIPE, and the rest of its output is dropped
//   (io/files.cpp).  Standard output to a closed pipe still ends pelk by
//   SIGPIPE, quietly, as it would without this.
// - SIGINT, SIGQUIT, SIGTERM and SIGHUP: while pelk waits for input or for a
//   command (a blocking point), the handler only notes the signal; the
//   interrupted call then flushes pelk's output and ends the process by the
//   same signal.  Anywhere else the signal ends the process at once, as it
//   would without a handler.
// - While a command runs to completion (system, close), SIGINT and SIGQUIT
//   are ignored; when the command itself ended by one of them, pelk flushes
//   its output and ends by the same signal, so that Ctrl-C stops a loop of
//   commands.
// A signal ignored when pelk started stays ignored throughout, and every
// command starts with the dispositions pelk itself was given.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "io/io.h"

namespace pelk {

namespace {

bool closed_at_start[3];

// Signals pelk catches, and whether each was at its default when pelk
// started (an ignored one is left alone).
constexpr int caught_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
bool default_at_start[NSIG];

volatile sig_atomic_t blocking;  // inside a blocking point
volatile sig_atomic_t pending;   // a signal noted there, 0 if none

void on_signal(int sig) {
    if (blocking) {
        pending = sig;
        return;  // the blocked call returns EINTR
    }
    // The process ends by the signal as it would without a handler: it is
    // delivered as soon as this handler returns.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

void set_handler(int sig, void (*handler)(int)) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked read or wait returns EINTR
    sigaction(sig, &sa, nullptr);
}

void secure_standard_descriptors() {
    for (int fd = 0; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        closed_at_start[fd] = true;
        int holder = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (holder >= 0 && holder != fd) {
            dup3(holder, fd, O_CLOEXEC);
            close(holder);
        }
    }
}

}  // namespace

void init_process_io() {
    secure_standard_descriptors();
    struct sigaction old;
    for (int sig : caught_signals) {
        sigaction(sig, nullptr, &old);
        default_at_start[sig] = old.sa_handler == SIG_DFL;
        if (default_at_start[sig]) set_handler(sig, on_signal);
    }
    sigaction(SIGPIPE, nullptr, &old);
    default_at_start[SIGPIPE] = old.sa_handler == SIG_DFL;
    if (default_at_start[SIGPIPE]) set_handler(SIGPIPE, SIG_IGN);
    // An ignored SIGCHLD would reap the commands before their status could
    // be read.
    sigaction(SIGCHLD, nullptr, &old);
    if (old.sa_handler == SIG_IGN) set_handler(SIGCHLD, SIG_DFL);
}

bool standard_descriptor_closed(int fd) { return fd >= 0 && fd <= STDERR_FILENO && closed_at_start[fd]; }

void blocking_begin() {
    blocking = 1;
    if (pending) end_by_signal(pending);
}

void blocking_end() {
    blocking = 0;
    if (pending) end_by_signal(pending);
}

void end_by_signal(int sig) {
    blocking = 0;
    pending = 0;
    flush_all_output();
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void end_by_broken_pipe() {
    if (!default_at_start[SIGPIPE]) return;  // SIGPIPE was ignored: a write error
    end_by_signal(SIGPIPE);
}

void interrupts_ignored(bool ignore) {
    for (int sig : {SIGINT, SIGQUIT}) {
        if (default_at_start[sig]) set_handler(sig, ignore ? SIG_IGN : on_signal);
    }
}

void after_command(int wait_status) {
    if (!WIFSIGNALED(wait_status)) return;
    int sig = WTERMSIG(wait_status);
    if ((sig == SIGINT || sig == SIGQUIT) && default_at_start[sig]) end_by_signal(sig);
}

void command_signal_defaults(sigset_t* set) {
    sigemptyset(set);
    for (int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGCHLD})
        if (default_at_start[sig] || sig == SIGCHLD) sigaddset(set, sig);
}

int standard_descriptor_name(const char* name, bool output) {
    if (std::strncmp(name, "/dev/", 5) != 0) return -1;
    const char* rest = name + 5;
    if (output) {
        if (std::strcmp(rest, "stdout") == 0) return STDOUT_FILENO;
        if (std::strcmp(rest, "stderr") == 0) return STDERR_FILENO;
    } else if (std::strcmp(rest, "stdin") == 0) {
        return STDIN_FILENO;
    }
    if (std::strncmp(rest, "fd/", 3) != 0) return -1;
    rest += 3;
    if (*rest < '0' || *rest > '9' || (rest[0] == '0' && rest[1])) return -1;
    long n = 0;
    for (; *rest; rest++) {
        if (*rest < '0' || *rest > '9') return -1;
        n = n * 10 + (*rest - '0');
        if (n > 1000000000) return -1;
    }
    return static_cast<int>(n);
}

int duplicate_descriptor(int fd) {
    if (standard_descriptor_closed(fd)) {
        errno = EBADF;
        return -1;
    }
#ifdef PELK_FUZZ
    // Confined: the fuzzer's own descriptors are not the program's.
    if (fd > STDERR_FILENO) {
        errno = EBADF;
        return -1;
    }
#endif
    return fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

}  // namespace pelk
