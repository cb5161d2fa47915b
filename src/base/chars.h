// Character classes shared by the scanner and the run time, and the escape
// routine for string texts.
#pragma once

#include <cstdint>

namespace pelk {

// Character classes of class_table (the other numbers name single characters).
enum : uint8_t {
    CC_EOF = 0,
    CC_BLANK = 1,
    CC_NEWLINE = 2,
    CC_SEMICOLON = 3,  // 4 is not used
    CC_LBRACE = 5,
    CC_RBRACE = 6,
    CC_QUESTION = 7,
    CC_COLON = 8,
    CC_BAR = 9,
    CC_AMPERSAND = 10,
    CC_PLUS = 11,
    CC_MINUS = 12,
    CC_STAR = 13,
    CC_SLASH = 14,
    CC_PERCENT = 15,
    CC_CARET = 16,
    CC_LPAREN = 17,
    CC_RPAREN = 18,
    CC_LBRACKET = 19,
    CC_RBRACKET = 20,
    CC_LETTER = 21,
    CC_DIGIT = 22,
    CC_QUOTE = 23,
    CC_BACKSLASH = 24,
    CC_HASH = 25,
    CC_EQUAL = 26,
    CC_BANG = 27,
    CC_LT = 28,
    CC_GT = 29,
    CC_COMMA = 30,
    CC_DOT = 31,
    CC_TILDE = 32,
    CC_DOLLAR = 33,
    CC_OTHER = 34,
};

// Class of every byte.  During compilation the blanks are space, \t, \v,
// \f, \r; at run time (set_runtime_classes) space, \t and normally \n.
extern uint8_t class_table[256];

// -W posix_space (driver writes): newline is no blank at run time.
extern int strict_space;

// Run-time classes, set once compilation ends: newline is a blank unless
// strict_space is set and RS is not empty; \v, \f, \r are not blanks.
void set_runtime_classes(bool paragraph_mode);

// Processes escape sequences of a NUL-terminated text in place; returns it.
char* remove_escapes(char* text);

}  // namespace pelk
