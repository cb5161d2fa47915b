// Runs each fuzz input in a child process, keeping the coverage it finds.
//
// A whole pelk run ends the process it runs in, and leaves global state
// behind, so every input runs in a fresh child.  The child's coverage
// counters would die with it; the child copies them into shared memory as
// it ends and the parent adds them to its own, so the fuzzer still sees what
// each input reached.  The child's standard error is kept in memory and shown
// only when the child crashed.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

extern "C" uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern "C" uint8_t __stop___sancov_cntrs[] __attribute__((weak));
extern "C" void __sanitizer_set_death_callback(void (*)(void));

namespace fuzz_child {

constexpr int SANITIZER_DEATH = 86;

// The counters the child reached come back to the parent through a shared
// copy, written when the child ends normally; the parent hands them to the
// fuzzer as extra counters, which it reads after every input.
inline uint8_t* child_counters;
constexpr size_t EXTRA_COUNTERS = 1 << 17;
}  // namespace fuzz_child
// Defined by the target with external linkage, so the stores are kept.
extern uint8_t fuzz_extra_counters[fuzz_child::EXTRA_COUNTERS];
namespace fuzz_child {

inline size_t counter_bytes() {
    if (!__start___sancov_cntrs || !__stop___sancov_cntrs) return 0;
    return static_cast<size_t>(__stop___sancov_cntrs - __start___sancov_cntrs);
}

inline void save_child_counters() {
    if (child_counters) std::memcpy(child_counters, __start___sancov_cntrs, counter_bytes());
}

inline void take_child_counters() {
    size_t n = counter_bytes();
    std::memcpy(fuzz_extra_counters, child_counters, n < EXTRA_COUNTERS ? n : EXTRA_COUNTERS);
}

inline void on_sanitizer_death() { _exit(SANITIZER_DEATH); }

// Ends the child with its status before any exit handler of the fuzzer runs.
inline void exit_quietly(int status, void*) {
    std::fflush(nullptr);
    save_child_counters();
    _exit(status);
}

// True when the child's standard error shows a broken internal invariant:
// a regex engine panic (status 100) or a consistency check ("bozo").
inline bool internal_failure(const char* err, int status) {
    bool panic = std::strncmp(err, "REcompile() - panic:", 20) == 0 || std::strstr(err, "\nREcompile() - panic:");
    if (panic && WIFEXITED(status) && WEXITSTATUS(status) == 100) return true;
    return std::strncmp(err, "pelk: bozo: ", 12) == 0 || std::strstr(err, "\npelk: bozo: ");
}

// Runs body() in a child with a CPU-time budget; crashes the fuzzer (so that
// the input is kept) when the child crashed, a sanitizer stopped it, or it
// reported an internal failure.
template <class Body>
void run(Body body, unsigned seconds = 2) {
    if (!child_counters && counter_bytes()) {
        void* p = mmap(nullptr, counter_bytes(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) child_counters = static_cast<uint8_t*>(p);
    }
    if (child_counters) std::memset(child_counters, 0, counter_bytes());
    int err = memfd_create("child-stderr", 0);
    pid_t pid = fork();
    if (pid == 0) {
        __sanitizer_set_death_callback(on_sanitizer_death);
        on_exit(exit_quietly, nullptr);
        if (err >= 0) dup2(err, 2);
        itimerval t{};
        t.it_value.tv_sec = seconds;
        setitimer(ITIMER_PROF, &t, nullptr);
        // The fuzzer's own handlers would treat the child's end as its own.
        for (int sig : {SIGPROF, SIGALRM, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGINT, SIGTERM, SIGXFSZ})
            signal(sig, SIG_DFL);
        alarm(seconds * 4);
        body();
        exit_quietly(0, nullptr);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (child_counters) take_child_counters();
    bool crashed = false;
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        crashed = sig == SIGSEGV || sig == SIGABRT || sig == SIGBUS || sig == SIGILL || sig == SIGFPE ||
                  sig == SIGTRAP;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == SANITIZER_DEATH) {
        crashed = true;
    }
    char buf[65536];
    ssize_t got = 0;
    if (err >= 0) {
        got = pread(err, buf, sizeof buf - 1, 0);
        if (got < 0) got = 0;
        buf[got] = 0;
        close(err);
    }
    if (!crashed && got > 0 && internal_failure(buf, status)) crashed = true;
    if (crashed) {
        fwrite(buf, 1, static_cast<size_t>(got), stderr);
        std::fprintf(stderr, "child status %#x\n", status);
        std::abort();
    }
}

}  // namespace fuzz_child
