// Scanner tables shared beyond the scanner: the character classes, the
// escape routine and the keywords.
#pragma once

#include <cstdint>

// Character classes of class_table (the other numbers name single characters).
enum : uint8_t {
    CC_EOF = 0,
    CC_BLANK = 1,
    CC_NEWLINE = 2,
    CC_SEMICOLON = 3,
    SYNTH_SEMI = 4,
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

// Processes escape sequences of a NUL-terminated text in place; returns it.
char* remove_escapes(char* text);

// Enters every keyword into the symbol table with its token number.
void install_keywords();
// Text of a keyword token, or null.
const char* keyword_text(int token);

// Token numbers of the keywords.
enum {
    TOKEN_IN = 278,
    TOKEN_GETLINE = 287,
    TOKEN_PRINT = 311,
    TOKEN_PRINTF = 312,
    TOKEN_SPLIT = 313,
    TOKEN_MATCH_FN = 314,
    TOKEN_SUB = 315,
    TOKEN_GSUB = 316,
    TOKEN_DO = 317,
    TOKEN_WHILE = 318,
    TOKEN_FOR = 319,
    TOKEN_BREAK = 320,
    TOKEN_CONTINUE = 321,
    TOKEN_IF = 322,
    TOKEN_ELSE = 323,
    TOKEN_DELETE = 324,
    TOKEN_BEGIN = 325,
    TOKEN_END = 326,
    TOKEN_EXIT = 327,
    TOKEN_NEXT = 328,
    TOKEN_RETURN = 329,
    TOKEN_FUNCTION = 330,
};

// Run-time classes, set once compilation ends: newline is a blank unless
// strict_space is set and RS is not empty; \v, \f, \r are not blanks.
void set_runtime_classes(bool paragraph_mode);
