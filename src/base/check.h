// Invariant checks of the sanitizer build.
//
// PELK_ASSERT(condition) states what the code relies on without testing it:
// the evaluation stack stays within its segment because stack_need measured
// the block, a jump lands inside its block, an accessor sees the kind it
// reads.  The sanitizer build (PELK_SANITIZE) tests the condition and, when
// it fails, reports "pelk: bozo: check failed: <condition> (<file>:<line>)"
// and aborts, so that every test and fuzz input also checks the invariants.
// Other builds do not evaluate the condition and emit no code for it.
#pragma once

namespace pelk {

[[noreturn]] void check_failed(const char* condition, const char* file, int line);

}  // namespace pelk

#ifdef PELK_SANITIZE
#define PELK_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : ::pelk::check_failed(#condition, __FILE__, __LINE__))
#else
// The condition is kept for the compiler's checks (names, unused variables)
// but never evaluated.
#define PELK_ASSERT(condition) static_cast<void>(sizeof((condition) ? 1 : 0))
#endif
