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
// New node at the head of the name's bucket, keeping the given (static) name.
Symbol* insert_symbol(const char* name);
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
