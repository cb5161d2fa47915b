/*
 * Defines the run-wide mode switches, both off until set, and the null-ended name list.
 */
#include "base/mode.h"

namespace pelk {

bool posix_dialect = false;
const char* const dialect_names[] = {"IGNORECASE", "RT",       "FPAT",    "FIELDWIDTHS", "PROCINFO",
                                     "ERRNO",      "BEGINFILE", "ENDFILE", nullptr};
bool char_mode = false;

}  // namespace pelk
