// The code listing of -W dump (large profile only).
#pragma once

#include <cstdio>

#include "base/profile.h"
#include "interp/code.h"

namespace pelk {

#if PELK_PROFILE_LARGE
// Lists the instructions from start to the block's halt (or end of body).
void list_code(const Instr* start, std::FILE* out);
// The listed name of a built-in routine.
const char* builtin_name(BuiltinRoutine routine);
#endif

}  // namespace pelk
