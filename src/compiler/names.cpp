// Compile-time use of names: a name's first use as a scalar or as an array
// decides its kind; a later use of the other kind is a compile error.
#include "base/alloc.h"
#include "base/array.h"
#include "base/cell.h"
#include "base/diag.h"
#include "base/symtab.h"
#include "compiler/compile.h"

namespace pelk {

uint8_t* active_param_types;

namespace {

// A parameter not yet used in the body may have been typed by a call that
// passed it to a function whose parameter is known: its use now is checked
// against that type (passed as an array, then used as a scalar, is an error).
bool typed_by_a_call(Symbol* sym) {
    if (!active_param_types || active_param_types[sym->offset] == SYM_LOCAL_NONE) return false;
    sym->kind = active_param_types[sym->offset];
    return true;
}

}  // namespace

void use_as_scalar(Symbol* sym) {
    switch (sym->kind) {
    case SYM_NONE:
        sym->kind = SYM_VAR;
        sym->payload.cell = zalloc_obj<Cell>();
        break;
    case SYM_VAR:
    case SYM_LOCAL_VAR:
        break;
    case SYM_LOCAL_NONE:
        if (typed_by_a_call(sym)) return use_as_scalar(sym);
        sym->kind = SYM_LOCAL_VAR;
        if (active_param_types) active_param_types[sym->offset] = SYM_LOCAL_VAR;
        break;
    default:
        diag_kind_clash(sym);
    }
}

void use_as_array(Symbol* sym) {
    switch (sym->kind) {
    case SYM_NONE:
        sym->kind = SYM_ARRAY;
        sym->payload.array = new_array();
        break;
    case SYM_ARRAY:
    case SYM_LOCAL_ARRAY:
        break;
    case SYM_LOCAL_NONE:
        if (typed_by_a_call(sym)) return use_as_array(sym);
        sym->kind = SYM_LOCAL_ARRAY;
        if (active_param_types) active_param_types[sym->offset] = SYM_LOCAL_ARRAY;
        break;
    default:
        diag_kind_clash(sym);
    }
}

const char* type_to_str(int kind) {
    switch (kind) {
    case SYM_VAR:
        return "variable";
    case SYM_ARRAY:
        return "array";
    case SYM_FUNCTION:
        return "function";
    case SYM_LOCAL_VAR:
        return "local variable";
    case SYM_LOCAL_ARRAY:
        return "local array";
    default:
        diag_internal("type_to_str");
    }
}

void diag_kind_clash(const Symbol* sym) {
    diag_compile("illegal reference to %s %s", type_to_str(sym->kind), sym->name);
}

}  // namespace pelk
