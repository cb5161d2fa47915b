// Scanner tables shared beyond the scanner: the keywords.
#pragma once

#include <cstdint>

#include "base/chars.h"

namespace pelk {

// Enters every keyword into the symbol table with its token number (from
// the parser's header, grammar.tab.h).
void install_keywords();
// Text of a keyword token, or null.
const char* keyword_text(int token);

}  // namespace pelk
