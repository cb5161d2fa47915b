// Whole pelk runs inside the fuzzer's process, one after another, each as if
// it were the first.
//
// A run starts from the state of a fresh process and is taken back to it
// when it ends, whatever way it ends (exit, a run-time error, a limit):
// - pelk's writable globals, which the fuzz build places in sections of
//   their own (state_sections.h), are copied at start-up and copied back;
// - what pelk took from the system heap during the run is given back: its
//   calls of malloc, calloc, realloc and free are routed through a record
//   of live areas (the link wraps them), and the areas left are freed;
// - the streams it opened are closed (and an in-memory stream's buffer,
//   which the C library allocated, freed), and so is every descriptor that
//   was not open before the run, however it was made (a pipe, a
//   duplicate); the handlers of the signals it touches are put back;
//   files it wrote in its folder are removed;
// - exit and _exit end the run, not the process: they go back to run();
// - a run has 25 ms of processor time: a timer raises pelk::fuzz_time_up (base/knobs.h),
//   and the execution loop then ends the run with status 2.
// Its standard output goes to /dev/null (or a memory file), its standard
// error to a memory file that errors() shows.
#pragma once

#include <cstddef>

namespace run_state {

// Takes the copy of the start-up state; call once, before any pelk code runs.
// keep_output: standard output goes to a memory file that output() shows,
// not to /dev/null.
void init(bool keep_output = false);

// Runs pelk_main(argc, argv) with the folder dir as the working directory;
// the run's exit status.
int run(int argc, char** argv, const char* dir);

// Standard error of the last run (not NUL-terminated).
const char* errors(size_t* len);
// Standard output of the last run, when init kept it.
const char* output(size_t* len);

// Live areas that the last run left behind (freed by it), for the harness's
// own checks.
size_t areas_left();

// Internal consistency checks that failed in the last run (pelk's
// internal_faults, read before the reset puts it back to 0).
unsigned long internal_faults();

// Writes all of data to fd; false when a write fails.
bool write_all(int fd, const void* data, size_t len);

// Writes text to the fuzzer's standard error and, when PELK_FUZZ_REPORTS
// names a file, to that file with the process number appended (where the
// sanitizers' reports go too: fork mode deletes a job's log when it ends).
void report(const char* text, size_t len);

// Removes the folder dir and the files in it.
void remove_folder(const char* dir);

// A fault of the harness, not of pelk: reports what failed and errno's
// text, then aborts, so that the fuzzer keeps the input.
[[noreturn]] void harness_failed(const char* what);

}  // namespace run_state
