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
// - SIGINT, SIGQUIT, SIGTERM and SIGHUP: the handler only notes the signal
//   (signal_pending) and wakes a wait through a pipe of its own, which every
//   wait for input or for a command (a blocking point) polls beside the
//   descriptor it waits for.  The run stops at the next safe point: a
//   blocking point, or, while pelk computes, a jump, a call or a record of
//   the execution loop.  There it finishes as at a normal end (commands
//   closed and waited for, standard output and files flushed, the work
//   registered with at_run_end done) and then ends by the same signal, so
//   that no buffered output is lost and no line is torn.  A signal that
//   arrives between the check for a noted one and a wait is not lost: the
//   wake pipe is already readable when the wait starts.  The handler is
//   installed with SA_RESTART, so that a write or an open it interrupts goes
//   on rather than failing (a write that failed part way would lose text);
//   one blocked for good there (a pipe nobody reads, a FIFO nobody opens)
//   meets the signal once it returns.  A second signal, while one is noted
//   or while the run stops, ends the process at once by its default action.
// - While a command runs to completion (system, close), SIGINT and SIGQUIT
//   are the command's: a terminal sends them to both, and the command
//   decides (an editor may use Ctrl-C itself).  When the command ended by
//   one of them, pelk flushes its output and ends by the same signal, so
//   that Ctrl-C stops a loop of commands.  One that reached pelk while no
//   command was there to get it (before it started, or after it ended and
//   before pelk reaped it) is pelk's own: it ends pelk once the command has
//   been reaped.
// A signal ignored when pelk started stays ignored throughout, and every
// command starts with the dispositions pelk itself was given.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/diag.h"
#include "io/io.h"

namespace pelk {

volatile sig_atomic_t signal_pending;

namespace {

bool closed_at_start[3];

// Descriptors: the soft limit is raised to the hard one at start, so that a
// program may hold open as many files and commands as the system lets a
// process; a command starts with the limit pelk was given.
rlimit files_at_start;
bool files_raised;

void set_file_limit(bool raised) {
    rlimit r = files_at_start;
    if (raised) r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
}

// Signals pelk catches, and whether each was at its default when pelk
// started (an ignored one is left alone).
constexpr int caught_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
bool default_at_start[NSIG];

volatile sig_atomic_t stopping;  // the signal the run is stopping by, 0 if none
int wake_pipe[2] = {-1, -1};     // the handler writes a byte when it notes one

// The wake pipe is made at the first wait or command, so that a run that
// has neither spends nothing on it.  Without a descriptor left for it, the
// waits go on without it.
void open_wake_pipe() {
    if (wake_pipe[0] < 0) pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK);
}

// While a command runs to completion: the command (0 before it has
// started), and an interrupt or quit signal that was pelk's own.
// `starting`: the signals held back while the command started are being
// let through.
volatile sig_atomic_t command_running;
volatile pid_t command_pid;
volatile sig_atomic_t own_interrupt;
volatile sig_atomic_t starting;

// Is the process exiting (PF_EXITING in the flags of /proc/PID/stat, the
// ninth field)?  It acts on no signal any more, but cannot be waited for
// until its exit is complete.  Only calls that a signal handler may make.
bool process_exiting(pid_t pid) {
    char path[32] = "/proc/";
    char digits[16];
    int n = 0;
    for (auto v = static_cast<unsigned long>(pid); v; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    size_t at = 6;
    while (n) path[at++] = digits[--n];
    std::memcpy(path + at, "/stat", 6);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return false;
    text[got] = 0;
    const char* p = nullptr;  // after the last ')', which ends the name
    for (const char* q = text; *q; q++)
        if (*q == ')') p = q + 1;
    if (!p) return false;
    for (int field = 2; field < 9 && *p; p++)  // at the space before field 3, 4, ... 9
        if (*p == ' ') field++;
    unsigned long flags = 0;
    for (; *p >= '0' && *p <= '9'; p++) flags = flags * 10 + static_cast<unsigned long>(*p - '0');
    constexpr unsigned long pf_exiting = 4;
    return flags & pf_exiting;
}

// Could the command have received a signal sent now?  Not before it
// started, nor once it has ended or begun to end.  waitid with WNOWAIT
// looks without reaping.
bool command_alive() {
    pid_t pid = command_pid;
    if (pid <= 0) return false;
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0 && !process_exiting(pid);
}

void on_signal(int sig, siginfo_t* info, void*) {
    int saved_errno = errno;
    if (command_running && (sig == SIGINT || sig == SIGQUIT)) {
        // One that the command sent is the command's business.  Otherwise:
        // one held back while the command started came before the command
        // existed or while it still held every signal back itself, which it
        // then dies of; later, one that finds the command ended never
        // reached it.
        bool from_command = info && info->si_code == SI_USER && info->si_pid == command_pid;
        if (!from_command && (starting || !command_alive())) own_interrupt = sig;
        errno = saved_errno;
        return;  // a waitpid returns EINTR and waits again
    }
    if (!signal_pending && !stopping) {
        signal_pending = sig;
        if (wake_pipe[1] >= 0) {
            char byte = 0;
            ssize_t r = write(wake_pipe[1], &byte, 1);  // full: already awake
            (void)r;
        }
        errno = saved_errno;
        return;  // a poll wakes; the run stops at its next safe point
    }
    // A second signal: the process ends by it as it would without a
    // handler, as soon as this handler returns.
    inplace_remove_in_handler();  // a file being edited in place goes first
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

// Both leave the mask as the zeroed struct has it, the empty set, so that
// start-up binds no sigemptyset.
void set_handler(int sig, void (*handler)(int)) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sa.sa_flags = 0;
    sigaction(sig, &sa, nullptr);
}

void catch_signal(int sig) {
    struct sigaction sa = {};
    sa.sa_sigaction = on_signal;
    // A write or open goes on after the handler (a poll never does).
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

void secure_standard_descriptors() {
    for (int fd = 0; fd <= STDERR_FILENO; fd++) {
        // isatty, which start-up calls for standard output anyway, tells a
        // closed descriptor by EBADF, with no other call to bind.
        if (isatty(fd) || errno != EBADF) continue;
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
#ifndef PELK_FUZZ  // the fuzzing process keeps its own
    if (getrlimit(RLIMIT_NOFILE, &files_at_start) == 0 && files_at_start.rlim_cur < files_at_start.rlim_max) {
        files_raised = true;
        set_file_limit(true);
    }
#endif
    struct sigaction old;
    for (int sig : caught_signals) {
        sigaction(sig, nullptr, &old);
        default_at_start[sig] = old.sa_handler == SIG_DFL;
        if (default_at_start[sig]) catch_signal(sig);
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
    if (signal_pending) end_by_signal(signal_pending);
}

void blocking_end() {
    if (signal_pending) end_by_signal(signal_pending);
}

bool stopping_by_signal() { return stopping != 0; }

void end_by_signal(int sig) {
    if (stopping) {
        // Entered again while stopping (a broken pipe while flushing): the
        // run ends by the signal it was stopping by.
        sig = stopping;
    } else {
        stopping = sig;
        signal_pending = 0;
        // As at a normal end, unless the normal end was under way already,
        // except that the commands pelk reads from are not waited for.
        // Output to a closed pipe ends quietly, with the other output
        // flushed and nothing waited for.
        if (sig != SIGPIPE && !exit_started()) finish_commands(false);
        flush_all_output();
        run_end_work(128 + sig, sig);
    }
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

namespace {

// Empties the wake pipe of bytes written for a wait that is over.
void drain_wake_pipe() {
    char bytes[64];
    while (read(wake_pipe[0], bytes, sizeof bytes) > 0) {
    }
}

// Waits until fd reports one of the events or the handler wakes the wait;
// inside a blocking point, so a noted signal ends the process here.
void wait_for_event(int fd, short events) {
    open_wake_pipe();
    struct pollfd p[2] = {{fd, events, 0}, {wake_pipe[0], POLLIN, 0}};
    nfds_t n = wake_pipe[0] >= 0 && fd != wake_pipe[0] ? 2 : 1;
    for (;;) {
        blocking_begin();
        int r = poll(p, n, -1);
        blocking_end();
        if (r < 0 && errno != EINTR) return;  // the caller's call reports the error
        if (r > 0 && (p[0].revents || fd == wake_pipe[0])) return;
        if (r > 0) drain_wake_pipe();  // no signal noted: left from a wait for a command
    }
}

}  // namespace

void wait_readable(int fd) { wait_for_event(fd, POLLIN); }

namespace {

void on_child_ended(int) {
    int saved_errno = errno;
    char byte = 0;
    ssize_t r = write(wake_pipe[1], &byte, 1);  // full: already awake
    (void)r;
    errno = saved_errno;
}

}  // namespace

pid_t wait_for_child(pid_t pid, int* wait_status) {
    open_wake_pipe();
    if (wake_pipe[0] < 0) {
        for (;;) {  // no wake pipe: waitpid itself is the wait
            blocking_begin();
            pid_t r = waitpid(pid, wait_status, 0);
            int err = errno;
            blocking_end();
            if (r >= 0 || err != EINTR) return r;
        }
    }
    // The end of a command wakes the wait through the pipe, as a signal
    // does, so that one poll waits for both.  Nothing else runs meanwhile:
    // the handler cannot interrupt another call.
    struct sigaction sa = {}, old;
    sa.sa_handler = on_child_ended;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, &old);
    pid_t r;
    for (;;) {
        drain_wake_pipe();
        r = waitpid(pid, wait_status, WNOHANG);
        if (r != 0 && !(r < 0 && errno == EINTR)) break;
        wait_for_event(wake_pipe[0], POLLIN);
    }
    int err = errno;
    sigaction(SIGCHLD, &old, nullptr);
    // A signal that came while the command ran stops the run now, even
    // when the command had ended before the first look.
    if (signal_pending) end_by_signal(signal_pending);
    errno = err;
    return r;
}

void command_run_begin(pid_t pid) {
    own_interrupt = 0;
    command_pid = pid;
    command_running = 1;
}

void command_run_end(int wait_status) {
    int own = own_interrupt;
    command_running = 0;
    command_pid = 0;
    own_interrupt = 0;
    if (WIFSIGNALED(wait_status)) {
        int sig = WTERMSIG(wait_status);
        if ((sig == SIGINT || sig == SIGQUIT) && default_at_start[sig]) end_by_signal(sig);
    }
    if (own) end_by_signal(own);
}

void spawn_begin(sigset_t* saved) {
    open_wake_pipe();  // before the command, so that it sees pelk's descriptors as they stay
    if (files_raised) set_file_limit(false);
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGQUIT})
        if (default_at_start[sig]) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, saved);
    if (!command_running) return;
    // An interrupt that is pelk's own before the command could start: the
    // command is not started at all.
    sigset_t waiting;
    sigpending(&waiting);
    for (int sig : {SIGINT, SIGQUIT})
        if (default_at_start[sig] && sigismember(&waiting, sig)) own_interrupt = sig;
    if (own_interrupt) end_by_signal(own_interrupt);
}

void spawn_end(const sigset_t* saved, pid_t pid) {
    if (files_raised) set_file_limit(true);
    if (!command_running) {
        // A pipe command: a held-back signal ends pelk at once.
        sigprocmask(SIG_SETMASK, saved, nullptr);
        return;
    }
    if (pid > 0) command_pid = pid;
    starting = 1;
    sigprocmask(SIG_SETMASK, saved, nullptr);  // the handler sees what came meanwhile
    starting = 0;
    // One that came before the command existed never reached it: the
    // command gets it now, as it would have from the terminal.
    if (own_interrupt && pid > 0) kill(pid, own_interrupt);
}

void command_signal_defaults(sigset_t* set) {
    sigemptyset(set);
    for (int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGCHLD})
        if (default_at_start[sig] || sig == SIGCHLD) sigaddset(set, sig);
    if (xfsz_ignored) sigaddset(set, SIGXFSZ);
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
