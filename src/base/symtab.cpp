#include "base/symtab.h"

#include <cstring>

#include "base/alloc.h"
#include "base/array.h"
#include "base/cell.h"
#include "base/diag.h"

namespace pelk {

using symtab_detail::Node;

namespace symtab_detail {
Node* buckets[profile::symbol_buckets];
}
using symtab_detail::buckets;

namespace {

Node* hidden_list;  // nodes hidden by parameters, newest first
int last_bucket;    // bucket of the last unlink_symbol

unsigned bucket_of(const char* name) { return hash_name(name) % profile::symbol_buckets; }

Node* unlink_symbol(const char* name) {
    unsigned b = bucket_of(name);
    last_bucket = static_cast<int>(b);
    for (Node** link = &buckets[b]; *link; link = &(*link)->next) {
        if (std::strcmp((*link)->sym.name, name) == 0) {
            Node* n = *link;
            *link = n->next;
            return n;
        }
    }
    return nullptr;
}

}  // namespace

uint16_t hash_name(const char* text) {
    uint16_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++)
        h = static_cast<uint16_t>(2 * h + *p);
    return h;
}

Symbol* insert_symbol(const char* name) {
    Node* n = zalloc_obj<Node>();
    n->sym.name = name;
    unsigned b = bucket_of(name);
    n->next = buckets[b];
    buckets[b] = n;
    return &n->sym;
}

Symbol* find_symbol(const char* name) {
    unsigned b = bucket_of(name);
    Node** link = &buckets[b];
    for (Node* n = *link; n; link = &n->next, n = n->next) {
        if (std::strcmp(n->sym.name, name) == 0) {
            if (n != buckets[b]) {
                *link = n->next;
                n->next = buckets[b];
                buckets[b] = n;
            }
            return &n->sym;
        }
    }
    Node* n = zalloc_obj<Node>();
    size_t len = std::strlen(name);
    char* copy = static_cast<char*>(bytes_alloc(len + 1));
    std::memcpy(copy, name, len + 1);
    n->sym.name = copy;
    n->sym.kind = SYM_NONE;
    n->next = buckets[b];
    buckets[b] = n;
    return &n->sym;
}

Symbol* shadow_name(const char* name) {
    Node* hidden = unlink_symbol(name);
    Node* n = zalloc_obj<Node>();
    n->sym.kind = SYM_LOCAL_NONE;
    n->sym.name = hidden ? hidden->sym.name : name;
    n->next = buckets[last_bucket];
    buckets[last_bucket] = n;
    if (hidden) {
        hidden->next = hidden_list;
        hidden_list = hidden;
    }
    return &n->sym;
}

void restore_names() {
    Node* list = hidden_list;
    hidden_list = nullptr;
    while (list) {
        Node* hidden = list;
        list = list->next;
        if (Node* local = unlink_symbol(hidden->sym.name)) free_obj(local);
        hidden->next = buckets[last_bucket];
        buckets[last_bucket] = hidden;
    }
}

const char* symbol_name_of(int kind, const void* ref) {
    if (kind == SYM_VAR || kind == SYM_ARRAY || kind == SYM_FIELD) {
        for (int b = 0; b < profile::symbol_buckets; b++)
            for (Node* n = buckets[b]; n; n = n->next)
                if (n->sym.kind == kind && n->sym.payload.ptr == ref) return n->sym.name;
    }
    return "unknown";
}

}  // namespace pelk
