/*
 * Builds two things for the scanner: the class of every byte value, and the symbol-table entries
 * that let keywords be recognised. The byte classes are computed at compile time and copied into
 * class_table during static initialization. The keywords sit in one ordered array, which
 * install_keywords walks to fill the symbol table and keyword_text searches to turn a token back
 * into its name.
 */
#include <cstring>
#include <iterator>

#include "base/mode.h"
#include "base/symtab.h"
#include "compiler/scan.h"
#include "grammar.tab.h"

namespace pelk {

namespace {

// Bytes without a case of their own, such as '@', a control character or anything from 128 up,
// fall through to CC_OTHER.
constexpr uint8_t initial_class(int c) {
    if (c == 0) return CC_EOF;
    if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r') return CC_BLANK;
    if (c == '\n') return CC_NEWLINE;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return CC_LETTER;
    if (c >= '0' && c <= '9') return CC_DIGIT;
    switch (c) {
    case ';': return CC_SEMICOLON;
    case '{': return CC_LBRACE;
    case '}': return CC_RBRACE;
    case '?': return CC_QUESTION;
    case ':': return CC_COLON;
    case '|': return CC_BAR;
    case '&': return CC_AMPERSAND;
    case '+': return CC_PLUS;
    case '-': return CC_MINUS;
    case '*': return CC_STAR;
    case '/': return CC_SLASH;
    case '%': return CC_PERCENT;
    case '^': return CC_CARET;
    case '(': return CC_LPAREN;
    case ')': return CC_RPAREN;
    case '[': return CC_LBRACKET;
    case ']': return CC_RBRACKET;
    case '"': return CC_QUOTE;
    case '\\': return CC_BACKSLASH;
    case '#': return CC_HASH;
    case '=': return CC_EQUAL;
    case '!': return CC_BANG;
    case '<': return CC_LT;
    case '>': return CC_GT;
    case ',': return CC_COMMA;
    case '.': return CC_DOT;
    case '~': return CC_TILDE;
    case '$': return CC_DOLLAR;
    default: return CC_OTHER;
    }
}

struct ClassTable {
    uint8_t t[256];
    constexpr ClassTable() : t() {
        for (int c = 0; c < 256; c++) t[c] = initial_class(c);
    }
};


// The names are held in the rows (no relocation at load); a keyword's
// symbol points at its row's name.
struct Keyword {
    // Ten bytes just fit "BEGINFILE", nine letters and the terminator; a longer keyword needs a
    // larger array.
    char name[10];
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
    // The newer dialect's from here on: not installed under --posix.
    {"BEGINFILE", TK_BEGINFILE}, {"ENDFILE", TK_ENDFILE},
};
// Counts back from the end, 26 - 2 = 24, so the dialect's rows must stay last and the 2 must
// change with their number.
constexpr unsigned first_dialect_keyword = std::size(keywords) - 2;
constexpr NameHashes keyword_hashes(keywords, [](const Keyword& k) { return k.name; });

}  // namespace

// Until the initializer below has run, every byte reads as 0, which is CC_EOF.
uint8_t class_table[256] = {};
static const bool class_table_ready = [] {
    constexpr ClassTable init;
    std::memcpy(class_table, init.t, sizeof class_table);
    return true;
}();

// Reads posix_dialect at the time of the call, so the mode must be settled first.
void install_keywords() {
    (void)class_table_ready;
    unsigned n = posix_dialect ? first_dialect_keyword : std::size(keywords);
    for (unsigned i = 0; i < n; i++) {
        const Keyword& k = keywords[i];
        // Hashes are matched to rows by index.
        Symbol* s = insert_symbol(k.name, keyword_hashes.of[i]);
        s->kind = SYM_KEYWORD;
        s->payload.token = k.token;
    }
}

// "function" and "func" share TK_FUNCTION; the first row wins, giving "function".
const char* keyword_text(int token) {
    for (const Keyword& k : keywords)
        if (k.token == token) return k.name;
    return nullptr;
}

}  // namespace pelk
