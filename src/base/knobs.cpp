// The test knobs (knobs.h).
#include "base/knobs.h"

#include <cstdlib>

namespace pelk {

bool fast_paths = true;

#ifdef PELK_FUZZ
volatile sig_atomic_t fuzz_time_up;
#endif

void read_test_knobs() {
#ifdef PELK_SANITIZE
    // The checking build can run every case through the general paths too.
    if (std::getenv("PELK_GENERAL_PATHS")) fast_paths = false;
#endif
}

}  // namespace pelk
