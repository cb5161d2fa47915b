// Weak placeholders for routines whose subsystems are still being written.
// A real definition anywhere else overrides these.
#include <cstdio>
#include <cstdlib>

#include "compiler/compiler.h"
#include "driver/diag.h"
#include "driver/driver.h"
#include "fields/field.h"
#include "interp/builtins.h"
#include "interp/code.h"
#include "io/io.h"
#include "regex/regex.h"

#define WEAK __attribute__((weak))

namespace {
[[noreturn, maybe_unused]] void missing(const char* what) {
    std::fprintf(stderr, "pelk: %s is not available in this build\n", what);
    std::exit(1);
}
}  // namespace

// Driver routines that live in main.cpp, which the unit tests do not link.
WEAK void fill_environ(Array*) {}
