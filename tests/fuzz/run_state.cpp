// The reset of a whole pelk run inside the fuzzer's process (run_state.h).
#include "run_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "base/diag.h"
#include "base/knobs.h"
#include "interp/code.h"

int pelk_main(int argc, char** argv);

extern "C" {
// The sections of pelk's writable globals.
extern char __start_pelk_data[] __attribute__((weak));
extern char __stop_pelk_data[] __attribute__((weak));
extern char __start_pelk_bss[] __attribute__((weak));
extern char __stop_pelk_bss[] __attribute__((weak));

void* __real_malloc(size_t);
void* __real_calloc(size_t, size_t);
void* __real_realloc(void*, size_t);
void __real_free(void*);
FILE* __real_fopen(const char*, const char*);
FILE* __real_fdopen(int, const char*);
FILE* __real_open_memstream(char**, size_t*);
FILE* __real_fopencookie(void*, const char*, cookie_io_functions_t);
int __real_fclose(FILE*);
int __real_open(const char*, int, ...);
int __real_mkostemp(char*, int);
[[noreturn]] void __real_exit(int);
[[noreturn]] void __real__exit(int);
time_t __real_time(time_t*);
void __sanitizer_set_report_fd(void*);
void __sanitizer_set_death_callback(void (*)(void));
}

namespace {

// Processor time a run may use before the execution loop ends it.
constexpr long BUDGET_USEC = 25000;

void time_is_up(int) { pelk::fuzz_time_up = 1; }

// A process a run forks (a --jobs worker) is not the fuzzer: its exit ends
// it at once, without the fuzzer's exit work, and a sanitizer's report ends
// it with a status of its own, which the run counts as an internal fault.
// It starts with no interval timer, so it gets a time budget of its own.
pid_t fuzzer_pid;
constexpr int CHILD_SANITIZED = 86;

[[noreturn]] void end_child(int status) {
    syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

void child_died() { end_child(CHILD_SANITIZED); }

void in_forked_child() {
    if (getpid() == fuzzer_pid) return;
    itimerval budget{};
    budget.it_value.tv_usec = BUDGET_USEC;
    setitimer(ITIMER_PROF, &budget, nullptr);
    __sanitizer_set_death_callback(child_died);
}

// True on the fuzzer's thread while pelk runs: only then are calls recorded
// (the fuzzer's own threads allocate too).
thread_local bool in_run;
sigjmp_buf run_end;
int run_status;

// ---- the live areas: an open-addressing set of pointers ---------------------

constexpr uintptr_t EMPTY = 0, GONE = 1;
uintptr_t* slots;
size_t slot_count;  // a power of two
size_t used;        // live and gone slots

size_t slot_of(uintptr_t p) { return (p >> 4) * 0x9E3779B97F4A7C15ull >> 20; }

void grow();

void add_area(void* area) {
    if (!area) return;
    if (2 * (used + 1) > slot_count) grow();
    uintptr_t p = reinterpret_cast<uintptr_t>(area);
    for (size_t i = slot_of(p) & (slot_count - 1);; i = (i + 1) & (slot_count - 1)) {
        if (slots[i] == EMPTY || slots[i] == GONE) {
            if (slots[i] == EMPTY) used++;
            slots[i] = p;
            return;
        }
    }
}

void remove_area(void* area) {
    if (!area || !slot_count) return;
    uintptr_t p = reinterpret_cast<uintptr_t>(area);
    for (size_t i = slot_of(p) & (slot_count - 1); slots[i] != EMPTY; i = (i + 1) & (slot_count - 1))
        if (slots[i] == p) {
            slots[i] = GONE;
            return;
        }
}

void grow() {
    uintptr_t* old = slots;
    size_t old_count = slot_count;
    slot_count = slot_count ? slot_count * 2 : 4096;
    slots = static_cast<uintptr_t*>(__real_calloc(slot_count, sizeof *slots));
    if (!slots) run_state::harness_failed("no room to record the run's areas");
    used = 0;
    for (size_t i = 0; i < old_count; i++)
        if (old[i] != EMPTY && old[i] != GONE) add_area(reinterpret_cast<void*>(old[i]));
    __real_free(old);
}

size_t free_all_areas() {
    size_t n = 0;
    for (size_t i = 0; i < slot_count; i++) {
        if (slots[i] != EMPTY && slots[i] != GONE) {
            __real_free(reinterpret_cast<void*>(slots[i]));
            n++;
        }
        slots[i] = EMPTY;
    }
    used = 0;
    // A run that made many areas leaves a big table, which every later reset
    // would sweep whole: it goes, and the next run starts small again.
    if (slot_count > 4096) {
        __real_free(slots);
        slots = nullptr;
        slot_count = 0;
    }
    return n;
}

// ---- streams, descriptors, signals, the folder -------------------------------

// The streams the run opened and has not closed; for an in-memory stream,
// also where its buffer is (the C library allocates it, and it outlives
// the stream).  As many as the run opens: a stream left out would stay in
// the C library's list of streams with its buffer freed under it.
struct Stream {
    FILE* f;
    char** buffer;
};
Stream* streams;
int stream_count, stream_room;
bool wrote_files;

void add_stream(FILE* f, char** buffer) {
    if (!f) return;
    if (stream_count == stream_room) {
        stream_room = stream_room ? 2 * stream_room : 256;
        streams = static_cast<Stream*>(__real_realloc(streams, stream_room * sizeof *streams));
        if (!streams) run_state::harness_failed("no room to record the run's streams");
    }
    streams[stream_count++] = {f, buffer};
}

// The descriptors open before the run, in the order the system lists them.
// Every other one is closed after it, whatever made it: open, a pipe, a
// duplicate, a memory file.  The fuzzer itself holds a few; more than this
// many means that runs leave descriptors behind.
constexpr int MAX_FDS = 1024;
int fds_before[MAX_FDS];
int fd_count_before;

// Calls visit(fd) for each open descriptor (not the one the listing uses).
template <class Visit>
void each_open_fd(Visit&& visit) {
    DIR* d = opendir("/proc/self/fd");
    if (!d) run_state::harness_failed("cannot list the open descriptors");
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        int fd = std::atoi(e->d_name);
        if (fd != own) visit(fd);
    }
    closedir(d);
}

void note_open_fds() {
    fd_count_before = 0;
    each_open_fd([](int fd) {
        if (fd_count_before == MAX_FDS) run_state::harness_failed("too many descriptors open before a run");
        fds_before[fd_count_before++] = fd;
    });
}

// A run may hold many more than MAX_FDS (one per output file): they are
// closed in rounds of that many.
void close_new_fds() {
    int found[MAX_FDS];
    for (int n = MAX_FDS; n == MAX_FDS;) {
        n = 0;
        each_open_fd([&](int fd) {
            if (std::find(fds_before, fds_before + fd_count_before, fd) == fds_before + fd_count_before && n < MAX_FDS)
                found[n++] = fd;
        });
        for (int i = 0; i < n; i++) close(found[i]);
    }
}

constexpr int SIGNALS[] = {SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGHUP, SIGCHLD, SIGALRM, SIGXFSZ};
struct sigaction saved_actions[sizeof SIGNALS / sizeof SIGNALS[0]];

int fuzzer_stderr = -1;  // the fuzzer's own standard error
int report_fd = -1;      // the file of reports (PELK_FUZZ_REPORTS), if any
int run_stderr = -1;     // memory file taking the run's standard error
int run_stdout = -1;     // the same for standard output, when kept
int null_fd = -1;
size_t left_last;
unsigned long faults_last;

// The writable globals at start-up.
char* saved_data;
char* saved_bss;

size_t data_size() { return __start_pelk_data ? static_cast<size_t>(__stop_pelk_data - __start_pelk_data) : 0; }
size_t bss_size() { return __start_pelk_bss ? static_cast<size_t>(__stop_pelk_bss - __start_pelk_bss) : 0; }

// The sections hold the sanitizer's red zones between globals; a copy word by
// word without its checks does not trip over them.
__attribute__((no_sanitize("address"))) void copy_words(char* to, const char* from, size_t n) {
    auto* t = reinterpret_cast<volatile uint64_t*>(to);
    auto* f = reinterpret_cast<const volatile uint64_t*>(from);
    for (size_t i = 0; i < n / 8; i++) t[i] = f[i];
    for (size_t i = n / 8 * 8; i < n; i++) reinterpret_cast<volatile char*>(to)[i] = from[i];
}

void remove_written_files(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) return;
    int dfd = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (unlinkat(dfd, e->d_name, 0) != 0) unlinkat(dfd, e->d_name, AT_REMOVEDIR);
    }
    closedir(d);
}

// The whole content of a memory file, in a buffer of its own.
const char* contents(int fd, char** copy, size_t* len) {
    *len = 0;
    if (fd < 0) return "";
    off_t n = lseek(fd, 0, SEEK_END);
    if (n < 0) n = 0;
    __real_free(*copy);
    *copy = static_cast<char*>(__real_malloc(static_cast<size_t>(n) + 1));
    ssize_t got = pread(fd, *copy, static_cast<size_t>(n), 0);
    *len = got > 0 ? static_cast<size_t>(got) : 0;
    return *copy;
}

void empty(int fd) {
    if (fd < 0) return;
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) run_state::harness_failed("cannot empty a memory file");
}

}  // namespace

// pelk's C++ containers allocate through operator new: it goes through
// malloc here, so that what a run takes that way is found and freed by the
// reset like any other area (the sanitizer's own operator new would keep it
// out of sight, and leak detection would report it when the run's globals
// are put back).
void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

extern "C" {

void* __wrap_malloc(size_t n) {
    void* p = __real_malloc(n);
    if (in_run) add_area(p);
    return p;
}

void* __wrap_calloc(size_t n, size_t size) {
    void* p = __real_calloc(n, size);
    if (in_run) add_area(p);
    return p;
}

void* __wrap_realloc(void* area, size_t n) {
    void* p = __real_realloc(area, n);
    if (in_run && (p || n == 0)) {
        remove_area(area);
        add_area(p);
    }
    return p;
}

void __wrap_free(void* area) {
    if (in_run) remove_area(area);
    __real_free(area);
}

FILE* __wrap_fopen(const char* name, const char* mode) {
    FILE* f = __real_fopen(name, mode);
    if (in_run && f) {
        if (std::strpbrk(mode, "wa+")) wrote_files = true;
        add_stream(f, nullptr);
    }
    return f;
}

FILE* __wrap_fdopen(int fd, const char* mode) {
    FILE* f = __real_fdopen(fd, mode);
    if (in_run) add_stream(f, nullptr);
    return f;
}

FILE* __wrap_open_memstream(char** buffer, size_t* size) {
    FILE* f = __real_open_memstream(buffer, size);
    if (in_run) add_stream(f, buffer);
    return f;
}

FILE* __wrap_fopencookie(void* cookie, const char* mode, cookie_io_functions_t io) {
    FILE* f = __real_fopencookie(cookie, mode, io);
    if (in_run) add_stream(f, nullptr);
    return f;
}

int __wrap_fclose(FILE* f) {
    if (in_run)
        for (int i = 0; i < stream_count; i++)
            if (streams[i].f == f) {
                streams[i] = streams[--stream_count];
                break;
            }
    return __real_fclose(f);
}

int __wrap_open(const char* name, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    int fd = __real_open(name, flags, mode);
    if (in_run && (flags & (O_WRONLY | O_RDWR | O_CREAT))) wrote_files = true;
    return fd;
}

int __wrap_mkostemp(char* name, int flags) {
    int fd = __real_mkostemp(name, flags);
    if (in_run) wrote_files = true;
    return fd;
}

void __wrap_exit(int status) {
    if (getpid() != fuzzer_pid) end_child(status);
    if (in_run) {
        run_status = status;
        siglongjmp(run_end, 1);
    }
    __real_exit(status);
}

// The clock stands still during a run: systime(), srand() and strftime()
// without a time give the same value in both runs of an input, and in a
// replay, so that a comparison of two runs sees pelk, not the clock.
time_t __wrap_time(time_t* t) {
    if (!in_run) return __real_time(t);
    const time_t fixed = 1798761600;  // 2027-01-01 00:00:00 UTC
    if (t) *t = fixed;
    return fixed;
}

void __wrap__exit(int status) {
    if (getpid() != fuzzer_pid) end_child(status);
    if (in_run) {
        run_status = status;
        siglongjmp(run_end, 1);
    }
    __real__exit(status);
}

}  // extern "C"

namespace run_state {

void init(bool keep_output) {
    fuzzer_pid = getpid();
    pthread_atfork(nullptr, nullptr, in_forked_child);
    saved_data = static_cast<char*>(__real_malloc(data_size() + 1));
    saved_bss = static_cast<char*>(__real_malloc(bss_size() + 1));
    copy_words(saved_data, __start_pelk_data, data_size());
    copy_words(saved_bss, __start_pelk_bss, bss_size());
    null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null_fd, 0);
    if (keep_output) {
        run_stdout = memfd_create("run-stdout", MFD_CLOEXEC);
        dup2(run_stdout, 1);
    } else {
        dup2(null_fd, 1);
    }
    fuzzer_stderr = fcntl(2, F_DUPFD_CLOEXEC, 10);
    // Fork mode deletes a job's log when the job ends, the report of a crash
    // with it: a file of reports per process keeps them.
    if (const char* reports = std::getenv("PELK_FUZZ_REPORTS"); reports && *reports) {
        char name[4096];
        std::snprintf(name, sizeof name, "%s.%d", reports, static_cast<int>(getpid()));
        int fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            report_fd = fcntl(fd, F_DUPFD_CLOEXEC, 10);
            close(fd);
        } else {
            std::fprintf(stderr, "fuzz harness: cannot open %s: %s (reports go to standard error only)\n", name,
                         std::strerror(errno));
        }
    }
    int sanitizer_fd = report_fd >= 0 ? report_fd : fuzzer_stderr;
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(sanitizer_fd)));
    run_stderr = memfd_create("run-stderr", MFD_CLOEXEC);
    add_area(nullptr);
}

int run(int argc, char** argv, const char* dir) {
    int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home < 0 || chdir(dir) != 0) harness_failed("cannot enter the scratch folder");
    for (size_t i = 0; i < sizeof SIGNALS / sizeof SIGNALS[0]; i++) sigaction(SIGNALS[i], nullptr, &saved_actions[i]);
    empty(run_stderr);
    empty(run_stdout);
    std::fflush(stderr);
    dup2(run_stderr, 2);
    note_open_fds();
    stream_count = 0;
    FILE* fuzzer_stdout = stdout;  // a run may put a stream of its own in its place
    wrote_files = false;
    run_status = 0;
    struct sigaction on_timer = {}, old_timer;
    on_timer.sa_handler = time_is_up;
    on_timer.sa_flags = SA_RESTART;
    sigaction(SIGPROF, &on_timer, &old_timer);
    itimerval budget{};
    budget.it_value.tv_usec = BUDGET_USEC;
    setitimer(ITIMER_PROF, &budget, nullptr);
    in_run = true;
    if (sigsetjmp(run_end, 0) == 0) pelk_main(argc, argv);
    in_run = false;
    // Read before the globals are put back.
    faults_last = pelk::internal_faults;
    itimerval off{};
    setitimer(ITIMER_PROF, &off, nullptr);
    sigaction(SIGPROF, &old_timer, nullptr);

    // Streams first (their buffers are among the areas), then descriptors.
    // A stream made by pelk's own functions (fopencookie) frees their state
    // as it closes, which is then the run's freeing.
    in_run = true;
    for (int i = 0; i < stream_count; i++) {
        __real_fclose(streams[i].f);
        if (streams[i].buffer) __real_free(*streams[i].buffer);
    }
    in_run = false;
    stdout = fuzzer_stdout;
    std::clearerr(stdout);
    std::fflush(stderr);
    std::clearerr(stderr);
    dup2(fuzzer_stderr, 2);
    close_new_fds();
    for (size_t i = 0; i < sizeof SIGNALS / sizeof SIGNALS[0]; i++) sigaction(SIGNALS[i], &saved_actions[i], nullptr);
    left_last = free_all_areas();
    copy_words(__start_pelk_data, saved_data, data_size());
    copy_words(__start_pelk_bss, saved_bss, bss_size());
    if (fchdir(home) != 0) harness_failed("cannot go back from the scratch folder");
    close(home);
    if (wrote_files) remove_written_files(dir);
    return run_status;
}

bool write_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void report(const char* text, size_t len) {
    for (int fd : {fuzzer_stderr >= 0 ? fuzzer_stderr : STDERR_FILENO, report_fd})
        if (fd >= 0) write_all(fd, text, len);
}

void harness_failed(const char* what) {
    char line[512];
    int n = std::snprintf(line, sizeof line, "fuzz harness: %s: %s\n", what, std::strerror(errno));
    report(line, n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 1));
    std::abort();
}

void remove_folder(const char* dir) {
    remove_written_files(dir);
    rmdir(dir);
}

const char* errors(size_t* len) {
    static char* copy;
    return contents(run_stderr, &copy, len);
}

const char* output(size_t* len) {
    static char* copy;
    fflush(stdout);
    return contents(run_stdout, &copy, len);
}

size_t areas_left() { return left_last; }

unsigned long internal_faults() { return faults_last; }

}  // namespace run_state
