// The machine stack of the main thread: how far down it may grow.
#pragma once

#include <cstdint>

namespace pelk {

// The lowest address the main thread's stack may reach under the current
// stack limit, measured from the stack's real top (above the environment
// and the arguments, which the limit counts too), or 0 when the system does
// not say.  With no limit, the bottom is where the next mapping below
// begins.  Reads /proc/self/maps: call it once.
uintptr_t machine_stack_bottom();

// The lowest address that deep work starting at base (an address in the
// caller's frame) may let the stack reach: the bottom with a reserve above
// it for the deepest work done between two checks, at most max_use below
// base.  The reserve is an eighth of the room below base, at least half of
// it up to 512 KiB, and at least 8 KiB, so that a small limit keeps one too.
// Without a known bottom, the soft limit measured from base stands in for
// it.
uintptr_t machine_stack_floor(uintptr_t base, uintptr_t bottom, uintptr_t max_use);

}  // namespace pelk
