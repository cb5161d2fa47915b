// Parallel runs (--jobs N): the main rules over ranges of the input files
// in worker processes, with the output and what END sees of the run
// without --jobs (jobs.cpp).
#pragma once

#include <cstddef>

namespace pelk {

struct Cell;
struct Array;

// --jobs N: 0 when the option is absent; -1 for "the cores available".
extern int jobs_wanted;
// The bytes of input a range holds, about (a test knob: PELK_JOBS_RANGE).
extern size_t jobs_range_bytes;

// Decides, from the compiled code, whether the main rules may run in
// parallel; when they may, the main input's start runs them so.  Otherwise
// notes on standard error why the run is sequential.  Called once the
// program is compiled, before it runs, when jobs_wanted is set.
void jobs_prepare();

// The worker's side of the instructions its reductions were rewritten to
// (execute.cpp): red_ae_pusha notes the element's key (v -> a), the others
// record an addend for the target below (a v -> and a ->), red_set the
// value assigned to the element below (a v ->).
void jobs_note_key(Cell* top, Array* a);
Cell* jobs_set(Cell* top);
Cell* jobs_add(Cell* top, bool negate);
Cell* jobs_step(Cell* top, double delta);

}  // namespace pelk
