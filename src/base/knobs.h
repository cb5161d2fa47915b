// The test knobs: the switches that the tests, the fuzz targets and the
// checking build turn so that they reach paths an ordinary run chooses for
// itself.  No option or setting of the program changes them; they are here
// together so that what a test may turn is seen in one place.
//
//   fast_paths        the fast paths or their general twins
//   fuzz_time_up      the fuzz build's end of a run's time (interp)
//
// The others belong to the layers that read them and are declared there:
//   regex_matcher, regex_dfa_state_limit, literal_set_row_limit
//                     the regex engine's choice of engines and the bounds on
//                     its automata (regex/plan.h lists them)
//   input_block_bytes the input buffer's starting size, which tests make
//                     small (io/io.h)
//
// The environment of a run turns some of them:
//   PELK_GENERAL_PATHS=1   (sanitizer build only) fast_paths off for the
//                          whole run, so that every case can be run on the
//                          general paths (read_test_knobs)
//   PELK_JOBS_RANGE=N      the bytes of a range of --jobs (interp/jobs.cpp),
//                          so that small inputs make many ranges
//   PELK_FUZZ_TWICE, PELK_FUZZ_JOBS, PELK_FUZZ_OPTIONS, PELK_FUZZ_REPORTS
//                          the program fuzz target's switches, read by the
//                          harness (tests/fuzz/fuzz_program.cpp, run_state.cpp)
#pragma once

#include <csignal>

namespace pelk {

// Fast paths that have a general twin (reusing a split's keys, the
// superinstructions, ...) are taken while this is true.  Tests turn it off
// to compare the two on the same cases.
extern bool fast_paths;

#ifdef PELK_FUZZ
// Fuzzing builds run each program inside the fuzzer's process, so a loop or
// a recursion that would never end must end the run: the fuzzer's harness
// sets this flag from a timer signal, and every jump and call of the
// execution loop looks at it.
extern volatile sig_atomic_t fuzz_time_up;
#endif

// Sets the knobs that the environment of the run turns (above); called
// once at start-up, before anything reads them.
void read_test_knobs();

}  // namespace pelk
