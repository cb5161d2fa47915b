// In-place editing (--inplace, -i inplace): while a file operand is read,
// standard output goes to a new file in the operand's directory, which
// replaces the operand when its last record is done.
//
// The new file is made without a name (O_TMPFILE) in the operand's
// directory, so that a run killed while writing it (SIGKILL included)
// leaves nothing behind; it takes the operand's owner and permissions
// before any data.  When it is complete it is flushed, written to disk
// (fsync: a crash after the rename cannot leave a partial file under the
// operand's name), linked to a random name (linkat makes a name only where
// there is none, so no name chosen by someone else is ever written
// through) and renamed over the operand, which another reader therefore
// sees whole, old or new, never half written.  Where the file system
// cannot make a file without a name, the new file is made by mkostemp
// (O_EXCL, a random name) instead.  Every other way out (an error, exit
// with a non-zero status, a terminating signal) removes it and leaves the
// operand as it was; operands finished before stay replaced.  A symbolic
// link is followed: its target is edited, the link stays.
#include <fcntl.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "base/cell.h"
#include "base/diag.h"
#include "base/symtab.h"
#include "io/io.h"

namespace pelk {

bool inplace_mode;
const char* inplace_name;
bool xfsz_ignored;

namespace {

// The file being written: its name, which the signal handler may remove
// (armed), the operand it replaces, and the real standard output.  A file
// made without a name (unnamed) gets one only when it is complete.
char temp_path[PATH_MAX + 32];
volatile sig_atomic_t armed;
bool unnamed;
char target_path[PATH_MAX];
char* shown_name;  // the operand as given, for messages
int saved_stdout = -1;

// TERM, INT, HUP and QUIT wait while the new file comes and goes, so that
// the handler never sees it half made.
void hold_signals(sigset_t* saved) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, saved);
}

void release_signals(const sigset_t* saved) { sigprocmask(SIG_SETMASK, saved, nullptr); }

[[noreturn]] void edit_failed(int err, const char* what) {
    diag(err, "cannot edit %s in place: %s", shown_text(shown_name), what);
    exit_program(1);
}

// Standard output back on its own descriptor; what was buffered for the
// new file is dropped (kept) or written to it first.
void restore_stdout(bool keep_buffered) {
    if (!keep_buffered) __fpurge(stdout);
    clearerr(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    saved_stdout = -1;
}

// temp_path's last six bytes (XXXXXX) made random.
void random_name() {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char r[6];
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
        // No entropy source: the clock and the process, which linkat's refusal
        // of an existing name keeps safe all the same.
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        uint64_t v = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32);
        for (unsigned char& b : r) {
            b = static_cast<unsigned char>(v);
            v = v * 6364136223846793005u + 1442695040888963407u;
        }
    }
    char* x = temp_path + std::strlen(temp_path) - 6;
    for (size_t i = 0; i < sizeof r; i++) x[i] = letters[r[i] % (sizeof letters - 1)];
}

// The unnamed new file, on standard output, linked to a random name
// beside the operand (temp_path) and armed for removal; errno is left set
// when it fails.  Signals are held by the caller.
bool give_name() {
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", STDOUT_FILENO);
    for (int tries = 0; tries < 100; tries++) {
        random_name();
        if (linkat(AT_FDCWD, self, AT_FDCWD, temp_path, AT_SYMLINK_FOLLOW) == 0 ||
            (errno == ENOENT && linkat(STDOUT_FILENO, "", AT_FDCWD, temp_path, AT_EMPTY_PATH) == 0)) {
            armed = 1;
            unnamed = false;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

void forget() {
    std::free(shown_name);
    shown_name = nullptr;
    inplace_name = nullptr;
}

// INPLACE_SUFFIX as the program has it, or null when empty or unset.
const char* backup_suffix() {
    Symbol* s = find_symbol("INPLACE_SUFFIX");
    if (s->kind != SYM_VAR || !s->payload.cell) return nullptr;
    Cell c;
    cell_copy(&c, s->payload.cell);
    StringObj* t = string_arg(&c);
    static char suffix[256];
    const char* r = nullptr;
    if (t->len > 0 && t->len < sizeof suffix && !std::memchr(t->text, '/', t->len) && !std::memchr(t->text, 0, t->len)) {
        std::memcpy(suffix, t->text, t->len + 1);
        r = suffix;
    }
    release(&c);
    return r;
}

}  // namespace

void inplace_begin(const char* name, int fd) {
    struct stat st;
    if (fd <= STDERR_FILENO || (name[0] == '-' && name[1] == 0)) return;  // standard input is no file to edit
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        diag(0, "%s is not a regular file: not edited in place", shown_text(name));
        return;
    }
    // A file size limit (RLIMIT_FSIZE) makes a write fail, reported as a
    // full disk is, rather than end the process with the new file left.
    if (!xfsz_ignored) {
        struct sigaction old = {};
        sigaction(SIGXFSZ, nullptr, &old);
        if (old.sa_handler == SIG_DFL) {
            signal(SIGXFSZ, SIG_IGN);
            xfsz_ignored = true;
        }
    }
    static bool registered;
    if (!registered) {
        // However the run ends, a file still being edited is left as it was.
        at_run_end([](int, int) { inplace_abandon(); });
        registered = true;
    }
    shown_name = strdup(name);
    if (!shown_name) edit_failed(ENOMEM, "no memory");
    if (!realpath(name, target_path)) edit_failed(errno, "cannot find its directory");
    const char* slash = std::strrchr(target_path, '/');
    size_t dir_len = static_cast<size_t>(slash - target_path);  // realpath is absolute: slash exists
    std::snprintf(temp_path, sizeof temp_path, "%.*s/.%s.pelk-XXXXXX", static_cast<int>(dir_len), target_path,
                  slash + 1);
    // Pending output of BEGIN or of the previous operand goes where it belongs.
    if (std::fflush(stdout) != 0) output_write_failed(stdout);

    char dir[PATH_MAX];
    std::snprintf(dir, sizeof dir, "%.*s", static_cast<int>(dir_len ? dir_len : 1), dir_len ? target_path : "/");
    int tfd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    int err = errno;
    unnamed = tfd >= 0;
    // EOPNOTSUPP: the file system cannot; EISDIR, EINVAL: the kernel cannot.
    if (tfd < 0 && (err == EOPNOTSUPP || err == EISDIR || err == EINVAL)) {
        sigset_t saved;
        hold_signals(&saved);
        tfd = mkostemp(temp_path, O_CLOEXEC);
        err = errno;
        if (tfd >= 0) armed = 1;
        release_signals(&saved);
    }
    if (tfd < 0) {
        char what[PATH_MAX + 40];
        std::snprintf(what, sizeof what, "cannot create a file in %s", dir);
        edit_failed(err, what);
    }
    // Owner first: a change of owner clears the set-user-ID bits.
    if (fchown(tfd, st.st_uid, st.st_gid) != 0) {
        int r = fchown(tfd, static_cast<uid_t>(-1), st.st_gid);  // at least the group, when allowed
        (void)r;
    }
    if (fchmod(tfd, st.st_mode & 07777) != 0) {
        err = errno;
        close(tfd);
        inplace_abandon();
        edit_failed(err, "cannot give the new file its permissions");
    }
    saved_stdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_stdout < 0 || dup2(tfd, STDOUT_FILENO) < 0) {
        err = errno;
        close(tfd);
        if (saved_stdout >= 0) close(saved_stdout);
        saved_stdout = -1;
        inplace_abandon();
        edit_failed(err, "cannot redirect standard output");
    }
    close(tfd);
    inplace_name = shown_name;
}

void inplace_finish() {
    if (!inplace_name) return;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) output_write_failed(stdout);
    const char* suffix = backup_suffix();
    sigset_t saved;
    hold_signals(&saved);
    int err = 0;
    const char* failed = nullptr;
    // EINVAL, EROFS: a file that cannot be synchronised, which is no failure.
    if (fsync(STDOUT_FILENO) != 0 && errno != EINVAL && errno != EROFS) {
        err = errno;
        failed = "cannot write the new file to disk";
    }
    if (!failed && unnamed && !give_name()) {
        err = errno;
        failed = "cannot give the new file a name";
    }
    restore_stdout(true);
    if (!failed && suffix) {
        // The original under its new name: a second link, so that the
        // operand's name never stands empty.
        char backup[PATH_MAX + 256];
        std::snprintf(backup, sizeof backup, "%s%s", target_path, suffix);
        if (link(target_path, backup) != 0 && (errno != EEXIST || unlink(backup) != 0 || link(target_path, backup) != 0)) {
            err = errno;
            failed = "cannot keep the original under INPLACE_SUFFIX";
        }
    }
    if (!failed && rename(temp_path, target_path) != 0) {
        err = errno;
        failed = "cannot replace it";
    }
    if (failed && armed) unlink(temp_path);
    armed = 0;
    release_signals(&saved);
    if (failed) edit_failed(err, failed);
    forget();
}

void inplace_abandon() {
    if (saved_stdout >= 0) restore_stdout(false);  // a file without a name is gone with it
    unnamed = false;
    if (armed) {
        sigset_t saved;
        hold_signals(&saved);
        unlink(temp_path);
        armed = 0;
        release_signals(&saved);
    }
    if (shown_name) forget();
}

void inplace_exit(int status) {
    if (status == 0)
        inplace_finish();
    else
        inplace_abandon();
}

void inplace_remove_in_handler() {
    if (armed) unlink(temp_path);
}

}  // namespace pelk
