// Symbol table: every name of the program and of the system itself.  The
// compiler fills it; at run time command-line assignments and the reading
// of ARGV look names up.
//
// 53 buckets of singly linked nodes; a found node moves to the front of its
// bucket.  Function parameters hide global names while their function is
// compiled and are removed again by restore_names.
#pragma once

#include <cstdint>

#include "base/profile.h"

namespace pelk {

struct Cell;
struct Array;
struct BuiltinEntry;
struct FunctionBlock;
union Instr;

enum : uint8_t {
    SYM_NONE = 0,
    SYM_VAR = 1,
    SYM_KEYWORD = 2,
    SYM_BUILTIN = 3,
    SYM_ARRAY = 4,
    SYM_FIELD = 5,
    SYM_FUNCTION = 6,
    SYM_NR = 7,
    SYM_ENVIRON = 8,
    SYM_LENGTH = 9,
    SYM_LOCAL_NONE = 10,
    SYM_LOCAL_VAR = 11,
    SYM_LOCAL_ARRAY = 12,
    SYM_RT = 13,  // RT until the program names it: then a SYM_VAR that input sets
};

struct Symbol {
    const char* name;  // NUL-terminated
    uint8_t kind;      // SYM_*
    uint32_t offset;   // local kinds: the parameter's position
    union {
        Cell* cell;              // SYM_VAR, SYM_FIELD, SYM_NR
        int token;               // SYM_KEYWORD
        const BuiltinEntry* builtin;  // SYM_BUILTIN, SYM_LENGTH
        Array* array;            // SYM_ARRAY
        FunctionBlock* function; // SYM_FUNCTION
        void* ptr;
    } payload;
};

uint16_t hash_name(const char* text);
// The hash that files a name in the table: the 16-bit hash_name in the
// small profile, a 32-bit hash (FNV-1a) in the large one.  It is constexpr
// so that the tables of names known when pelk is built carry their hashes
// (NameHashes) and start-up hashes none of them.
constexpr uint32_t symbol_hash(const char* name) {
    uint32_t h = profile::symbol_table_grows ? 2166136261u : 0;
    for (; *name; name++) {
        auto c = static_cast<unsigned char>(*name);
        h = profile::symbol_table_grows ? (h ^ c) * 16777619u : static_cast<uint16_t>(2 * h + c);
    }
    return h;
}
// The symbol_hash of the name of each row of a table, made by the compiler.
template <unsigned N>
struct NameHashes {
    uint32_t of[N];
    template <class Row, class Name>
    constexpr NameHashes(const Row (&rows)[N], Name name) : of() {
        for (unsigned i = 0; i < N; i++) of[i] = symbol_hash(name(rows[i]));
    }
};
// New node at the head of the name's bucket, keeping the given (static)
// name, whose symbol_hash is hash.
Symbol* insert_symbol(const char* name, uint32_t hash);
// The symbol of the name, created (SYM_NONE, name copied) when absent.
Symbol* find_symbol(const char* name);
// Hides the current symbol of name and installs a fresh SYM_LOCAL_NONE one.
Symbol* shadow_name(const char* name);
// Undoes every shadow_name since the last call.
void restore_names();
// Name of the first symbol of kind whose payload is ref, or "unknown".
const char* symbol_name_of(int kind, const void* ref);

// Walks every symbol, bucket by bucket from each head.
namespace symtab_detail {
struct Node {
    Node* next;
    Symbol sym;
};
extern Node** buckets;
extern unsigned bucket_count;
unsigned bucket_of(const char* name);
}  // namespace symtab_detail
template <class F>
void for_each_symbol(F f) {
    for (unsigned b = 0; b < symtab_detail::bucket_count; b++)
        for (auto* n = symtab_detail::buckets[b]; n; n = n->next) f(&n->sym);
}

}  // namespace pelk
