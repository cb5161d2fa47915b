// Run-wide modes, chosen once at start-up from the options and the
// environment before any name is installed or any program text is read.
#pragma once

namespace pelk {

// --posix: the names of the newer dialect (its built-in functions, the
// variables IGNORECASE, RT, FPAT, FIELDWIDTHS, PROCINFO and ERRNO, the
// BEGINFILE and ENDFILE rules, @include) are not installed, so that they are
// ordinary user names again, as a POSIX program expects.  Whoever installs
// such a name asks this first.
extern bool posix_dialect;

}  // namespace pelk
