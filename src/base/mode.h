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
// The variable and rule names of the newer dialect (its functions are the
// rows of the built-in table marked newer), for the lint warning about one
// used under --posix; ended by a null.
extern const char* const dialect_names[];

// Character mode: strings are UTF-8 characters (base/unicode.h) for
// length, substr, index, match, splitting into characters, the widths of
// printf, the case mappings and regular expressions.  On when the first of
// LC_ALL, LC_CTYPE and LANG that is set and not empty names UTF-8, judged
// from that text alone (the locale need not be installed); off with
// --bytes.  Numbers are never read or written by the locale.
extern bool char_mode;

}  // namespace pelk
