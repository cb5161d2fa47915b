// Calls of user functions: argument counts and scalar/array kinds.
//
// A call is compiled before the callee's parameters (or the names passed to
// it) may be typed.  Each argument gets a record of what it was when the call
// was compiled; what cannot be decided at once stays on a list of pending
// calls, which is resolved after parsing, pass after pass, while passes make
// progress.  Typing flows both ways: a parameter's use types the names passed
// to it, and a name's use elsewhere types the parameter.  The push of an
// argument that gets its type late is patched in place, found by its offset
// from the start of its code block.
#include <cstdarg>
#include <cstdio>

#include "base/alloc.h"
#include "base/array.h"
#include "base/cell.h"
#include "base/diag.h"
#include "base/symtab.h"
#include "compiler/compile.h"
#include "compiler/lint.h"
#include "interp/builtins.h"
#include "interp/code.h"
#include "interp/source_lines.h"

namespace pelk {

namespace {

struct PendingCall {
    PendingCall* link;
    FunctionBlock* callee;
    int scope_of;
    FunctionBlock* caller;
    Instr* code_start;  // filled in after parsing
    CallArg* args;      // still unresolved
    bool count_checked;
    unsigned line;
    uint32_t source;  // the program source the call is in
};
PendingCall* pending_calls;  // newest first

// What an unresolved global name pushes: a cell nothing ever assigns.
Cell placeholder;

bool progress;

void free_args(CallArg* a) {
    while (a) {
        CallArg* next = a->link;
        free_obj(a);
        a = next;
    }
}

void add_pending(FunctionBlock* callee, int scope_of, FunctionBlock* caller, CallArg* args,
                 bool count_checked, unsigned line) {
    PendingCall* p = zalloc_obj<PendingCall>();
    p->callee = callee;
    p->scope_of = scope_of;
    p->caller = caller;
    p->args = args;
    p->count_checked = count_checked;
    p->line = line;
    p->source = token_source;
    p->link = pending_calls;
    pending_calls = p;
}

// The source of the call being checked, for its messages.
uint32_t call_source;

// "pelk: [file: ]line N: " message, counted as a compile error.
void call_error(unsigned line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void call_error(unsigned line, const char* fmt, ...) {
    if (const char* file = source_name(call_source))
        std::fprintf(stderr, "%s: %s: line %u: ", program_name, shown_text(file), line);
    else
        std::fprintf(stderr, "%s: line %u: ", program_name, line);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    count_compile_error();
}

bool arg_count_ok(FunctionBlock* callee, CallArg* args, unsigned line) {
    if (args->index < callee->param_count) return true;
    call_error(line, "too many arguments in call to %s", callee->name);
    return false;
}

// Rewrites the push of an argument.  Code of a program with compile errors
// never runs and its block bookkeeping may be out of step after error
// recovery, so it is left alone.
void patch_push(Instr* code_start, uint32_t offset, int op, void* operand) {
    if (compile_errors || !code_start) return;
    code_start[offset].op = op;
    if (operand) code_start[offset + 1].ptr = operand;
}

// length(name) of a name that turned out to be an array: the routine after
// the push counts the elements.
void patch_length_routine(Instr* code_start, const CallArg* q) {
    if (compile_errors || !code_start || !q->length_of) return;
    code_start[q->code_offset + 3].routine = bi_length_array;
}

void type_error(FunctionBlock* callee, const CallArg* q, unsigned line) {
    call_error(line, "type error in arg(%d) in call to %s", q->index + 1, callee->name);
}

// Resolves what it can of a call's arguments, last argument first; returns
// the records still unresolved (in reverse order).
CallArg* check_args(FunctionBlock* callee, CallArg* list, Instr* code_start, unsigned line) {
    progress = false;
    CallArg* unresolved = nullptr;
    while (CallArg* q = list) {
        list = q->link;
        if (q->index >= callee->param_count) {
            // The callee was redefined with fewer parameters after this
            // call's count was checked; the redefinition is the error.
            free_obj(q);
            progress = true;
            continue;
        }
        uint8_t param = callee->param_types[q->index];
        if (q->kind == SYM_NONE) {
            Symbol* s = q->global_symbol;
            if (s->kind == SYM_NONE) {
                if (param == SYM_LOCAL_VAR) use_as_scalar(s);
                else if (param == SYM_LOCAL_ARRAY) use_as_array(s);
            }
            if (s->kind == SYM_VAR) {
                q->kind = SYM_LOCAL_VAR;
                patch_push(code_start, q->code_offset, OP_PUSHI, s->payload.cell);
            } else if (s->kind == SYM_ARRAY) {
                q->kind = SYM_LOCAL_ARRAY;
                patch_push(code_start, q->code_offset, OP_A_PUSHA, s->payload.array);
                patch_length_routine(code_start, q);
            } else if (s->kind != SYM_NONE) {
                // The name has become something that cannot be passed.
                type_error(callee, q, line);
                free_obj(q);
                progress = true;
                continue;
            }
        } else if (q->kind == SYM_LOCAL_NONE) {
            uint8_t t = *q->type_slot;
            if (t == SYM_LOCAL_NONE && param != SYM_LOCAL_NONE) *q->type_slot = t = param;
            if (t == SYM_LOCAL_VAR) {
                q->kind = SYM_LOCAL_VAR;
            } else if (t == SYM_LOCAL_ARRAY) {
                q->kind = SYM_LOCAL_ARRAY;
                patch_push(code_start, q->code_offset, OP_LA_PUSHA, nullptr);
                patch_length_routine(code_start, q);
            }
        }
        if (q->kind == SYM_NONE || q->kind == SYM_LOCAL_NONE) {
            q->link = unresolved;
            unresolved = q;
            continue;
        }
        if (param == SYM_LOCAL_NONE)
            callee->param_types[q->index] = static_cast<uint8_t>(q->kind);  // typed by its argument
        else if (param != q->kind)
            type_error(callee, q, line);
        free_obj(q);
        progress = true;
    }
    return unresolved;
}

}  // namespace

FunctionBlock* length_pseudo_function() {
    // Never called: its code only has to exist, as a defined function's does.
    static Instr no_code[1];
    auto* f = zalloc_obj<FunctionBlock>();
    f->name = "length";
    f->code = no_code;
    f->param_count = 1;
    f->param_types = static_cast<uint8_t*>(bytes_alloc(1));
    f->param_types[0] = SYM_LOCAL_NONE;
    return f;
}

CallArg* new_call_arg(CallArg* previous, int kind) {
    CallArg* a = zalloc_obj<CallArg>();
    a->link = previous;
    a->index = previous ? previous->index + 1 : 0;
    a->kind = static_cast<uint16_t>(kind);
    return a;
}

void push_name_argument(CallArg* arg, Symbol* sym) {
    arg->name = sym;
    if (sym->kind == SYM_NONE || sym->kind == SYM_VAR || sym->kind == SYM_ARRAY)
        lint_use(sym, LINT_READ | LINT_ASSIGN);
    switch (sym->kind) {
    case SYM_NONE:
        arg->kind = SYM_NONE;
        arg->code_offset = static_cast<uint32_t>(code_position());
        arg->global_symbol = sym;
        emit_op_ptr(OP_PUSHI, &placeholder);
        break;
    case SYM_VAR:
        arg->kind = SYM_LOCAL_VAR;
        emit_op_ptr(OP_PUSHI, sym->payload.cell);
        break;
    case SYM_LOCAL_VAR:
        arg->kind = SYM_LOCAL_VAR;
        emit_op_int(OP_L_PUSHI, sym->offset);
        break;
    case SYM_ARRAY:
        arg->kind = SYM_LOCAL_ARRAY;
        emit_op_ptr(OP_A_PUSHA, sym->payload.array);
        break;
    case SYM_LOCAL_ARRAY:
        arg->kind = SYM_LOCAL_ARRAY;
        emit_op_int(OP_LA_PUSHA, sym->offset);
        break;
    case SYM_LOCAL_NONE:
        arg->kind = SYM_LOCAL_NONE;
        arg->code_offset = static_cast<uint32_t>(code_position());
        arg->type_slot = active_param_types ? &active_param_types[sym->offset] : nullptr;
        if (!arg->type_slot) arg->kind = SYM_LOCAL_VAR;
        emit_op_int(OP_L_PUSHI, sym->offset);
        break;
    default:
        // Not a name that can be passed (the scanner gives such names other
        // tokens); keep the code shape.
        arg->kind = SYM_LOCAL_VAR;
        emit_op_ptr(OP_PUSHI, &placeholder);
        break;
    }
}

void type_builtin_args(const BuiltinEntry* b, CallArg* args) {
    while (CallArg* a = args) {
        args = a->link;
        bool want_array = (b->array_args >> a->index) & 1;
        Symbol* s = a->name;
        if (!s) {
            if (want_array) diag_compile("type error in arg(%u) in call to %s", a->index + 1, b->name);
        } else if (want_array) {
            bool untyped = s->kind == SYM_NONE || s->kind == SYM_LOCAL_NONE;
            use_as_array(s);
            if (untyped && !compile_errors) {
                Instr* push = &code_at(static_cast<int>(a->code_offset));
                if (s->kind == SYM_ARRAY) {
                    push[0].op = OP_A_PUSHA;
                    push[1].array = s->payload.array;
                } else {
                    push[0].op = OP_LA_PUSHA;
                }
            }
        } else if (s->kind == SYM_NONE) {
            use_as_scalar(s);
            if (!compile_errors) code_at(static_cast<int>(a->code_offset) + 1).cell = s->payload.cell;
        } else {
            use_as_scalar(s);
        }
        free_obj(a);
    }
}

void check_call(FunctionBlock* callee, int scope_of, FunctionBlock* caller, CallArg* args,
                unsigned line) {
    call_source = token_source;
    if (!callee->code) {
        add_pending(callee, scope_of, caller, args, false, line);
        return;
    }
    if (!args) return;
    if (!arg_count_ok(callee, args, line)) {
        free_args(args);
        return;
    }
    args = check_args(callee, args, block_start_of(scope_of, caller), line);
    if (args) add_pending(callee, scope_of, caller, args, true, line);
}

void resolve_calls() {
    // First pass: calls of functions never defined, and counts not yet checked.
    PendingCall* list = nullptr;
    while (PendingCall* p = pending_calls) {
        pending_calls = p->link;
        call_source = p->source;
        if (!p->callee->code) {
            call_error(p->line, "function %s never defined", p->callee->name);
            free_args(p->args);
            free_obj(p);
        } else if (!p->args || (!p->count_checked && !arg_count_ok(p->callee, p->args, p->line))) {
            free_args(p->args);
            free_obj(p);
        } else {
            p->code_start = block_start_of(p->scope_of, p->caller);
            p->link = list;
            list = p;
        }
    }
    // Then pass after pass while some argument gets resolved.
    for (;;) {
        PendingCall* again = nullptr;
        bool any_progress = false;
        while (PendingCall* p = list) {
            list = p->link;
            call_source = p->source;
            p->args = check_args(p->callee, p->args, p->code_start, p->line);
            if (!p->args) {
                free_obj(p);
                any_progress = true;
            } else {
                any_progress |= progress;
                p->link = again;
                again = p;
            }
        }
        if (!again) break;
        if (!any_progress) {
            // What is left keeps the pushes emitted for it, silently; a
            // global that length(name) asked about and nothing typed is a
            // scalar, pushed as such.
            while (PendingCall* p = again) {
                again = p->link;
                for (CallArg* q = p->args; q; q = q->link) {
                    if (!q->length_of || q->kind != SYM_NONE || q->global_symbol->kind != SYM_NONE) continue;
                    use_as_scalar(q->global_symbol);
                    patch_push(p->code_start, q->code_offset, OP_PUSHI, q->global_symbol->payload.cell);
                }
                free_args(p->args);
                free_obj(p);
            }
            break;
        }
        list = again;
    }
}

// ---- code moved by save_code / restore_code -----------------------------------

struct MovedArgs {
    MovedArgs* link;
    CallArg* arg;
};

MovedArgs* collect_moved_args(int start, int n) {
    MovedArgs* moved = nullptr;
    uint32_t from = static_cast<uint32_t>(start), to = static_cast<uint32_t>(start + n);
    for (PendingCall* p = pending_calls; p; p = p->link) {
        if (p->scope_of != scope || (scope == SCOPE_FUNCTION && p->caller != active_function))
            continue;
        for (CallArg* a = p->args; a; a = a->link) {
            if ((a->kind == SYM_NONE || a->kind == SYM_LOCAL_NONE) && a->code_offset >= from &&
                a->code_offset < to) {
                MovedArgs* m = zalloc_obj<MovedArgs>();
                m->arg = a;
                m->link = moved;
                moved = m;
            }
        }
    }
    return moved;
}

void move_args(MovedArgs* moved, int delta) {
    while (MovedArgs* m = moved) {
        moved = m->link;
        m->arg->code_offset = static_cast<uint32_t>(static_cast<int>(m->arg->code_offset) + delta);
        free_obj(m);
    }
}

}  // namespace pelk
