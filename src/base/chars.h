// The run-time character classes and the escape routine for string texts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelk {

// Run-time classes of bytes: the NUL that ends every text (and stops the
// scans without a bound test), the blanks, which separate fields and may
// surround a number, and every other byte.  Until compilation ends the
// blanks are space, \t, \v, \f and \r; from then on (set_runtime_classes)
// space, \t and normally \n.
enum : uint8_t {
    RC_END = 0,
    RC_BLANK = 1,
    RC_OTHER = 2,
};
extern uint8_t runtime_class[256];
inline bool is_blank(unsigned char c) { return runtime_class[c] == RC_BLANK; }

// -W posix_space (driver writes): newline is no blank at run time.
extern int strict_space;

// Run-time classes, set once compilation ends: newline is a blank unless
// strict_space is set and RS is not empty; \v, \f, \r are not blanks.
// The records' variables change newline's class when RS changes.
void set_runtime_classes(bool paragraph_mode);

// IGNORECASE is non-zero: matching, index and string comparison ignore the
// case of the ASCII letters (fields/vars.cpp writes it).
extern bool ignore_case;
inline unsigned char fold_case(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// Processes escape sequences of a NUL-terminated text in place and returns
// the length of the result, which may hold NUL bytes (\0, \x00): the
// caller takes that many bytes, not the text up to its first NUL.
size_t remove_escapes(char* text);
// Whether the text after a backslash starts an escape that remove_escapes
// turns into something (\n, \", \\, an octal or hex escape); any other
// backslash stays as it is.
bool known_escape(const char* after_backslash);

}  // namespace pelk
