// The scanner's tables: the character classes and the keywords.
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

// The scanner's class of every byte; its blanks are space, \t, \v, \f, \r.
extern uint8_t class_table[256];

// Enters every keyword into the symbol table with its token number (from
// the parser's header, grammar.tab.h).
void install_keywords();
// Text of a keyword token, or null.
const char* keyword_text(int token);

}  // namespace pelk
