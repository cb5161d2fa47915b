#include "compiler/scan.h"
#include "compiler/symtab.h"
#include "driver/globals.h"

namespace pelk {

namespace {

struct Keyword {
    const char* name;
    int token;
};

// In installation order.
constexpr Keyword keywords[] = {
    {"print", TOKEN_PRINT},       {"printf", TOKEN_PRINTF},   {"do", TOKEN_DO},
    {"while", TOKEN_WHILE},       {"for", TOKEN_FOR},         {"break", TOKEN_BREAK},
    {"continue", TOKEN_CONTINUE}, {"else", TOKEN_ELSE},       {"in", TOKEN_IN},
    {"delete", TOKEN_DELETE},     {"split", TOKEN_SPLIT},     {"match", TOKEN_MATCH_FN},
    {"BEGIN", TOKEN_BEGIN},       {"END", TOKEN_END},         {"if", TOKEN_IF},
    {"exit", TOKEN_EXIT},         {"next", TOKEN_NEXT},       {"return", TOKEN_RETURN},
    {"getline", TOKEN_GETLINE},   {"sub", TOKEN_SUB},         {"gsub", TOKEN_GSUB},
    {"function", TOKEN_FUNCTION},
};

}  // namespace

void install_keywords() {
    for (const Keyword& k : keywords) {
        Symbol* s = insert_symbol(k.name);
        s->kind = SYM_KEYWORD;
        s->payload.token = k.token;
    }
}

const char* keyword_text(int token) {
    for (const Keyword& k : keywords)
        if (k.token == token) return k.name;
    return nullptr;
}

}  // namespace pelk
