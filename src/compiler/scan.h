// Scanner tables shared beyond the scanner: the keywords.
#pragma once

#include <cstdint>

#include "base/chars.h"

namespace pelk {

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

}  // namespace pelk
