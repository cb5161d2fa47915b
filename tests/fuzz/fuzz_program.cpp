// Fuzz target: arbitrary bytes compiled as a program and, when they compile,
// run on a small input.
//
// Input: the program text, then (after the first two NUL bytes in a row, if
// any) the data the program reads.  Each input is a whole pelk run
// (`pelk -f prog.awk data.txt`) inside the fuzzer's process, in a scratch
// folder, reset to the start-up state afterwards (run_state.h).  The build
// confines the program to that folder (relative names only, no commands)
// and ends a run that has used 25 ms of processor time.
//
// A program text of odd length runs with LC_ALL=C.UTF-8 (character mode),
// one of even length with LC_ALL=C.
//
// PELK_FUZZ_TWICE=1 in the environment runs every input twice, the second
// time on the general paths (fast_paths off: no superinstructions, no split
// reuse, every conversion and printf by the C library, ...): both runs must
// give the same status, output and errors, a check of every fast path
// against its twin and that the reset between runs is complete.
// PELK_FUZZ_JOBS=1 runs every input once more with --jobs 3 and ranges of
// 1 to 16 bytes (PELK_JOBS_RANGE, chosen by the input's size): the status,
// output and errors must be the first run's, but for the note of a program
// that runs sequentially.  The workers are forked processes, which the
// harness ends at their exit without the fuzzer's exit work (run_state.h).
// PELK_FUZZ_OPTIONS="-W dump -F:" (words separated by blanks) puts options
// before the -f, so that a corpus can be replayed, or fuzzed, under the
// listing or another field separator.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/knobs.h"
#include "run_state.h"

namespace {

std::string scratch;
bool twice, jobs;
std::vector<std::string> options;

struct Outcome {
    int status;
    std::string out, err;
};

void write_file(const std::string& name, const uint8_t* data, size_t size) {
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) run_state::harness_failed("cannot write the run's files");
    if (!run_state::write_all(fd, data, size)) run_state::harness_failed("cannot write the run's files");
    close(fd);
}

Outcome run_once(const uint8_t* data, size_t prog_len, size_t size, bool with_jobs = false) {
    size_t rest = prog_len + 2 <= size ? size - prog_len - 2 : 0;
    write_file(scratch + "/prog.awk", data, prog_len);
    write_file(scratch + "/data.txt", data + size - rest, rest);
    // A program text of odd length runs in character mode, one of even
    // length in byte mode (the locale is read at every start).
    setenv("LC_ALL", prog_len % 2 ? "C.UTF-8" : "C", 1);
    char arg0[] = "pelk", arg1[] = "-f", arg2[] = "prog.awk", arg3[] = "data.txt";
    std::vector<char*> argv{arg0};
    for (std::string& w : options) argv.push_back(w.data());
    char jobs_option[] = "--jobs", jobs_count[] = "3";
    // Every run of an input has the same environment (a program may read
    // ENVIRON), so the range size is set whether or not --jobs reads it.
    if (jobs) setenv("PELK_JOBS_RANGE", std::to_string(1 + size % 16).c_str(), 1);
    if (with_jobs) {
        argv.push_back(jobs_option);
        argv.push_back(jobs_count);
    }
    for (char* a : {arg1, arg2, arg3}) argv.push_back(a);
    int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    Outcome o;
    o.status = run_state::run(argc, argv.data(), scratch.c_str());
    size_t len;
    const char* text = run_state::errors(&len);
    o.err.assign(text, len);
    text = run_state::output(&len);
    o.out.assign(text, len);
    return o;
}

// The errors without the note of a --jobs run that ran sequentially.
std::string without_jobs_note(std::string err) {
    const std::string note = "pelk: --jobs: running sequentially: ";
    size_t at = err.rfind(note, 0) == 0 ? 0 : err.find("\n" + note);
    if (at == std::string::npos) return err;
    if (at) at++;
    size_t end = err.find('\n', at);
    return err.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

// A finding: says what was found, then aborts, so that the fuzzer keeps the input.
[[noreturn]] void finding(const std::string& what) {
    run_state::report(what.data(), what.size());
    std::abort();
}

// The line of a where it first differs from b, and a little more.
std::string from_difference(const std::string& a, const std::string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
    size_t line = a.rfind('\n', i == 0 ? 0 : i - 1);
    line = line == std::string::npos || i == 0 ? 0 : line + 1;
    return a.substr(line, 200);
}

bool spent_budget(const Outcome& o) { return o.err.find("time budget spent") != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The scratch folder is rewritten for every input: in memory when the
    // system has a memory file system there.
    std::string where = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = where + "/pelk-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) run_state::harness_failed("cannot make the scratch folder");
    scratch = tmpl;
    // The folder goes when the fuzzer ends (fork mode starts a process, and
    // so a folder, per job).
    std::atexit([] { run_state::remove_folder(scratch.c_str()); });
    const char* t = std::getenv("PELK_FUZZ_TWICE");
    twice = t && *t == '1';
    const char* j = std::getenv("PELK_FUZZ_JOBS");
    jobs = j && *j == '1';
    if (const char* w = std::getenv("PELK_FUZZ_OPTIONS")) {
        std::string all = w;
        for (size_t i = 0; i < all.size();) {
            size_t end = all.find_first_of(" \t", i);
            if (end == std::string::npos) end = all.size();
            if (end > i) options.push_back(all.substr(i, end - i));
            i = end + 1;
        }
    }
    run_state::init(twice || jobs);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t prog_len = size;
    for (size_t i = 0; i + 1 < size; i++)
        if (data[i] == 0 && data[i + 1] == 0) {
            prog_len = i;
            break;
        }
    Outcome o = run_once(data, prog_len, size);
    // The program file was written just before the run, and reading it is
    // the first thing a run does: a run that begins by failing to read it
    // found the process out of something (descriptors, say) that an earlier
    // run kept, and every run from now on would only test that.
    if (o.err.rfind("pelk: cannot open prog.awk (", 0) == 0) {
        run_state::report(o.err.data(), o.err.size());
        finding("the run could not read its program: the reset after an earlier run is incomplete\n");
    }
    // A broken internal invariant is a finding: a regex engine panic or a
    // consistency check ("bozo"), counted where it is reported.
    if (run_state::internal_faults() != 0) {
        run_state::report(o.err.data(), o.err.size());
        finding("exit status " + std::to_string(o.status) + "\n");
    }
    if (twice) {
        // The reset after the first run put fast_paths back to its start-up
        // value; the one after this run does the same.
        pelk::fast_paths = false;
        Outcome again = run_once(data, prog_len, size);
        if (run_state::internal_faults() != 0) {
            run_state::report(again.err.data(), again.err.size());
            finding("exit status " + std::to_string(again.status) + " on the general paths\n");
        }
        // A run that spent its time budget may stop at another point.
        if (!spent_budget(o) && !spent_budget(again) &&
            (again.status != o.status || again.out != o.out || again.err != o.err)) {
            finding("second run (general paths) differs: status " + std::to_string(o.status) + " then " +
                    std::to_string(again.status) + "\n--- errors\n" + o.err + "--- then\n" + again.err +
                    "--- output from the first difference\n" + from_difference(o.out, again.out) +
                    "\n--- then\n" + from_difference(again.out, o.out) + "\n");
        }
    }
    if (jobs) {
        Outcome parallel = run_once(data, prog_len, size, true);
        if (run_state::internal_faults() != 0) {
            run_state::report(parallel.err.data(), parallel.err.size());
            finding("exit status " + std::to_string(parallel.status) + " with --jobs\n");
        }
        std::string err = without_jobs_note(parallel.err);
        if (!spent_budget(o) && !spent_budget(parallel) &&
            (parallel.status != o.status || parallel.out != o.out || err != o.err)) {
            finding("run with --jobs 3 differs: status " + std::to_string(o.status) + " then " +
                    std::to_string(parallel.status) + "\n--- errors\n" + o.err + "--- then\n" + parallel.err +
                    "--- output from the first difference\n" + from_difference(o.out, parallel.out) +
                    "\n--- then\n" + from_difference(parallel.out, o.out) + "\n");
        }
    }
    return 0;
}
