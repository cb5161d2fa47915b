#include "base/symtab.h"
#include "compiler/scan.h"
#include "grammar.tab.h"

namespace pelk {

namespace {

struct Keyword {
    const char* name;
    int token;
};

// In installation order.
constexpr Keyword keywords[] = {
    {"print", TK_PRINT},       {"printf", TK_PRINTF},   {"do", TK_DO},
    {"while", TK_WHILE},       {"for", TK_FOR},         {"break", TK_BREAK},
    {"continue", TK_CONTINUE}, {"else", TK_ELSE},       {"in", TK_IN},
    {"delete", TK_DELETE},     {"split", TK_SPLIT},     {"match", TK_MATCH_FN},
    {"BEGIN", TK_BEGIN},       {"END", TK_END},         {"if", TK_IF},
    {"exit", TK_EXIT},         {"next", TK_NEXT},       {"return", TK_RETURN},
    {"getline", TK_GETLINE},   {"sub", TK_SUB},         {"gsub", TK_GSUB},
    {"function", TK_FUNCTION}, {"func", TK_FUNCTION},      {"nextfile", TK_NEXTFILE},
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
