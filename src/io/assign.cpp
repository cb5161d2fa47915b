// Command-line assignments: -v name=value and name=value operands.
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "base/cell.h"
#include "base/chars.h"
#include "base/diag.h"
#include "base/symtab.h"
#include "fields/field.h"
#include "io/io.h"

namespace pelk {

namespace {

bool name_start(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(unsigned char c) { return name_start(c) || (c >= '0' && c <= '9'); }

}  // namespace

// Returns false, with nothing changed, unless the text is a name directly followed by "=": "2x=1"
// and "a-b=1" are refused. For "x1=5", p stops at index 2, so name_len is 2 and the value starts
// at index 3.
bool command_line_assign(char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    if (!name_start(*p)) return false;
    while (name_char(*p)) p++;
    if (*p != '=') return false;
    size_t name_len = static_cast<size_t>(reinterpret_cast<const char*>(p) - text);

    char small[64];
    // A name of 63 bytes still fits with its terminator; from 64 on it goes to the heap.
    char* name = name_len < sizeof small ? small : static_cast<char*>(checked_alloc(name_len + 1));
    std::memcpy(name, text, name_len);
    name[name_len] = 0;
    Symbol* sym = find_symbol(name);

    Cell temp = {};
    Cell* target;
    switch (sym->kind) {
    case SYM_NONE:
        sym->kind = SYM_VAR;
        sym->payload.cell = zalloc_obj<Cell>();
        target = sym->payload.cell;
        break;
    case SYM_VAR:
    case SYM_NR:
    case SYM_RT:
        target = sym->payload.cell;
        // The old value is given up before the cell is overwritten below.
        release(target);
        break;
    case SYM_FIELD:
        // A field is built in temp first, then handed to store_field once the value is complete.
        target = &temp;
        break;
    default:
        diag_runtime("cannot command line assign to %s\n\ttype clash or keyword", shown_text(name));
    }
    // Freed only after the switch, since the error message there still reads the name.
    if (name != small) std::free(name);

    // The value is processed in a copy, so the caller's text stays as given.
    const char* value = reinterpret_cast<const char*>(p + 1);
    size_t vlen = std::strlen(value);
    char* work = static_cast<char*>(checked_alloc(vlen + 1));
    std::memcpy(work, value, vlen + 1);
    // The length comes from remove_escapes, as processing can leave fewer bytes than vlen.
    size_t len = remove_escapes(work);
    target->kind = CELL_MAYBE_NUM;
    target->ref = make_string(work, len);
    std::free(work);
    test_strnum(target);

    if (target == &temp) {
        store_field(sym->payload.cell, &temp);
        release(&temp);
    }
    return true;
}

}  // namespace pelk
