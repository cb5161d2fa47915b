/*
 * Files names in hash chains and moves a name that is looked up again to the head of its chain.
 * Adding a name may trigger a rehash, which relinks the nodes without copying them, so a Symbol
 * pointer stays good while the table grows. Hiding a name takes its node out of the chain onto one
 * shared list and puts a local node in its place; restoring swaps them back and frees that local,
 * which ends the life of pointers to it.
 */
#include "base/symtab.h"

#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "base/check.h"
#include "base/array.h"
#include "base/cell.h"
#include "base/diag.h"

namespace pelk {

using symtab_detail::Node;
using symtab_detail::bucket_of;

namespace symtab_detail {
namespace {
Node* first_buckets[profile::symbol_buckets];
}  // namespace
Node** buckets = first_buckets;
unsigned bucket_count = profile::symbol_buckets;

// The bucket of a name's symbol_hash: the 16-bit hash modulo the 53
// buckets in the small profile; in the large one the low bits, as the
// bucket count is a power of two.
inline unsigned bucket_of_hash(uint32_t hash) {
    return profile::symbol_table_grows ? hash & (bucket_count - 1) : hash % bucket_count;
}

unsigned bucket_of(const char* name) { return bucket_of_hash(symbol_hash(name)); }

bool is_first_table(Node** table) { return table == first_buckets; }
}  // namespace symtab_detail
using symtab_detail::buckets;
using symtab_detail::bucket_of_hash;
using symtab_detail::bucket_count;

namespace {

Node* hidden_list;    // nodes hidden by parameters, newest first
unsigned node_count;  // nodes in the table

// Large profile: twice as many buckets once the names outnumber them
// twice.  Every chain keeps its order, so the move-to-front lists stay as
// they were.
[[gnu::noinline]] void grow_table() {
    unsigned old_count = bucket_count;
    Node** old = buckets;
    bucket_count *= 2;
    // One block holds the new buckets and, behind them, the tail pointers: growing from 64 buckets
    // makes bucket_count 128 and the block 256 entries long.
    buckets = static_cast<Node**>(checked_alloc(2 * bucket_count * sizeof(Node*)));
    Node** tail = buckets + bucket_count;  // the last node of each new chain
    for (unsigned b = 0; b < 2 * bucket_count; b++) buckets[b] = nullptr;
    for (unsigned b = 0; b < old_count; b++) {
        for (Node* n = old[b]; n;) {
            Node* next = n->next;
            // Uses the doubled bucket_count, so the names of old bucket b go to b or to b +
            // old_count.
            unsigned nb = bucket_of(n->sym.name);
            n->next = nullptr;
            if (tail[nb]) tail[nb]->next = n;
            else buckets[nb] = n;
            tail[nb] = n;
            n = next;
        }
    }
    // The first table is a static array and must not reach free.
    if (!symtab_detail::is_first_table(old)) std::free(old);
}

inline void add_node() {
    // With 64 buckets the 129th name is the first to make the table grow.
    if (++node_count > 2 * bucket_count && profile::symbol_table_grows) grow_table();
}

void push_front(Node* n) {
    unsigned b = bucket_of(n->sym.name);
    n->next = buckets[b];
    buckets[b] = n;
}

Node* unlink_symbol(const char* name) {
    unsigned b = bucket_of(name);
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

// For "ab" the steps give 97, then 2 * 97 + 98 = 292. Each further character doubles the earlier
// ones' share, so in 16 bits only the last 16 characters count.
uint16_t hash_name(const char* text) {
    uint16_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++)
        h = static_cast<uint16_t>(2 * h + *p);
    return h;
}

// Does not look for an existing node: a second insertion of a name would sit in front of the first
// and win every lookup.
Symbol* insert_symbol(const char* name, uint32_t hash) {
    PELK_ASSERT(hash == symbol_hash(name));
    Node* n = zalloc_obj<Node>();
    n->sym.name = name;
    unsigned b = bucket_of_hash(hash);
    n->next = buckets[b];
    buckets[b] = n;
    // Comes after the linking, so that a rehash carries the new node along; b may be out of date
    // afterwards.
    add_node();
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
    add_node();
    return &n->sym;
}

Symbol* shadow_name(const char* name) {
    Node* hidden = unlink_symbol(name);
    Node* n = zalloc_obj<Node>();
    n->sym.kind = SYM_LOCAL_NONE;
    // The local shares the hidden node's name text; with nothing hidden it keeps the caller's
    // pointer, which must then outlive the node.
    n->sym.name = hidden ? hidden->sym.name : name;
    push_front(n);
    if (hidden) {
        hidden->next = hidden_list;
        hidden_list = hidden;
    } else {
        // Counted only here, since a swap leaves the number of nodes in the table unchanged.
        add_node();
    }
    return &n->sym;
}

void restore_names() {
    Node* list = hidden_list;
    hidden_list = nullptr;
    while (list) {
        Node* hidden = list;
        list = list->next;
        // The local must go before the hidden node returns, as unlinking takes the first match.
        // Newest first matters when a name was hidden twice: the second local gives way to the
        // first, and that one to the global.
        if (Node* local = unlink_symbol(hidden->sym.name)) free_obj(local);
        push_front(hidden);
    }
}

const char* symbol_name_of(int kind, const void* ref) {
    // Other kinds are not searched; a currently hidden symbol is not found either.
    if (kind == SYM_VAR || kind == SYM_ARRAY || kind == SYM_FIELD) {
        for (unsigned b = 0; b < bucket_count; b++)
            for (Node* n = buckets[b]; n; n = n->next)
                if (n->sym.kind == kind && n->sym.payload.ptr == ref) return n->sym.name;
    }
    return "unknown";
}

}  // namespace pelk
