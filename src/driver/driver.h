// Start-up pieces other subsystems call.
#pragma once

#include <cstddef>

namespace pelk {

struct Array;

// Copies the process environment into the array (keys before the first =).
void fill_environ(Array* a);

}  // namespace pelk
