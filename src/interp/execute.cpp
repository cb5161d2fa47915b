// The execution loop: run_code walks compiled code over the evaluation stack.
//
// The stack is an array of Cells; top is the most recent cell and an empty
// stack has its top on the unused first cell of its segment.  Every code
// sequence is measured once (stack_need) before it first runs, and a call
// whose body would not fit above the caller's top runs on a fresh segment,
// so ordinary pushes need no check (the sanitizer build checks the
// measurement instead: see the stack watch).  A user-function call nests one
// activation of run_code; recursion is bounded by a guard on the machine
// stack actually used.
#include <setjmp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <initializer_list>

#include "base/alloc.h"
#include "base/array.h"
#include "base/cell.h"
#include "base/mode.h"
#include "base/check.h"
#include "base/diag.h"
#include "base/fpcheck.h"
#include "base/machine_stack.h"
#include "base/procinfo.h"
#include "base/knobs.h"
#include "base/profile.h"
#include "base/symtab.h"
#include "fields/field.h"
#include "interp/code.h"
#include "interp/jobs.h"
#include "interp/source_lines.h"
#include "interp/stack.h"
#include "io/io.h"
#include "regex/regex.h"

namespace pelk {

CodeBlock begin_block, main_block, end_block;
CodeBlock beginfile_block, endfile_block;
Instr* record_loop;

namespace {

// Cells kept free above every measured need, for routines that use the
// cell above the top as scratch.
constexpr uint32_t STACK_SLACK = 8;

Cell* main_stack;      // its first cell is never written: the empty top
Cell* main_stack_end;  // one past its last cell
Cell* segment_end;     // one past the last cell of the segment in use

Instr* main_body;      // just after omain: where each record's work starts

// Machine-stack guard: a call whose frame lies below the floor is refused.
// The floor is measured at the first call (a program without functions
// never reads the stack's mapping); until then it lies above every frame.
uintptr_t stack_floor = UINTPTR_MAX;
bool floor_measured;
uintptr_t run_base;            // an address in execute_program's frame
jmp_buf* nesting_exceeded_at;  // execute_program's, while it runs
unsigned long call_depth;

// Serial number of each run_code activation: a loop state remembers the
// activation that started it.
uint64_t activations;

int exit_status;  // set by the AWK exit statement

#ifdef PELK_FUZZ
// A run that has used its time: every jump and call looks, and ends the run
// with status 2 (see code.h).
[[gnu::noinline]] [[noreturn]] void fuzz_time_spent() {
    diag(0, "fuzzing: time budget spent");
    exit_program(2);
}

inline void fuzz_tick() {
    if (fuzz_time_up) fuzz_time_spent();
}
#else
inline void fuzz_tick() {}
#endif

// The safe points of the run: every jump, call and record.  A terminating
// signal that the handler noted (io/process.cpp) stops the run at the next
// one: one load and a branch not taken.
[[gnu::noinline]] [[noreturn]] void stop_by_signal() { end_by_signal(signal_pending); }

inline void safe_point() {
    fuzz_tick();
    if (signal_pending) [[unlikely]] stop_by_signal();
}

// A loop state taken over from another activation, given back when the
// activation that took it returns.
struct LoopSave {
    LoopSave* next;
    ArrayLoopState* state;
    ArrayLoopState copy;
};

LoopSave* save_loop(LoopSave* list, ArrayLoopState* st) {
    auto* s = zalloc_obj<LoopSave>();
    s->next = list;
    s->state = st;
    s->copy = *st;
    return s;
}

__attribute__((noinline)) void restore_loops(LoopSave* s) {
    while (s) {
        LoopSave* next = s->next;
        array_loop_drop(s->state);
        *s->state = s->copy;
        free_obj(s);
        s = next;
    }
}

void free_block(CodeBlock* b) {
    if (!b->start) return;
    block_free(b->start, blocks_for(b->size * sizeof(Instr)));
    b->start = nullptr;
    b->size = 0;
}

inline bool in_cells(const Cell* c, const Cell* first, size_t n) {
    auto p = reinterpret_cast<uintptr_t>(c);
    auto lo = reinterpret_cast<uintptr_t>(first);
    return p >= lo && p < lo + n * sizeof(Cell);
}

inline Cell* field_cell(int k) { return k < profile::field_table_size ? &field_table[k] : field_cell_at(k); }

inline void set_empty(Cell* c) {
    c->kind = CELL_STRING;
    c->ref = string_ref(empty_string);
}

inline void copy_value(Cell* target, const Cell* source) {
    if (source->kind == CELL_NUMBER) {
        target->kind = CELL_NUMBER;
        target->num = source->num;
    } else {
        cell_copy(target, source);
    }
}

inline void set_address(Cell* c, void* address) {
    c->kind = CELL_UNSET;  // owns nothing, whatever happens to it
    c->ref = address;
}

// A computed field number.
int check_field_index(double d) {
    if (d > profile::max_field) diag_runtime_limit("maximum number of fields", profile::max_field);
    if (std::isnan(d)) diag_runtime("bad field index $%.6g", d);
    if (!(d >= 0)) diag_runtime("negative field index $%.6g", d);
    return static_cast<int>(d);
}

// fmod, with a fast path for the common case of two integers: the integer
// remainder truncates toward zero and takes the dividend's sign, as fmod
// does, and is exact below 2^53.  A zero result keeps the dividend's sign.
[[gnu::noinline]] double remainder_of(double a, double b) {
    constexpr double exact = 9007199254740992.0;  // 2^53
    if (a != 0 && a > -exact && a < exact && b > -exact && b < exact) {
        long la = static_cast<long>(a), lb = static_cast<long>(b);
        if (static_cast<double>(la) == a && static_cast<double>(lb) == b) {
            double r = static_cast<double>(la % lb);
            return r == 0 && a < 0 ? -0.0 : r;
        }
    }
    return std::fmod(a, b);
}

// The arithmetic of the binary operators and compound assignments.
enum { ARITH_ADD, ARITH_SUB, ARITH_MUL, ARITH_DIV, ARITH_MOD, ARITH_POW };

inline double arith(int op, double a, double b) {
    switch (op) {
    case ARITH_ADD:
        return a + b;
    case ARITH_SUB:
        return a - b;
    case ARITH_MUL:
        return a * b;
    case ARITH_DIV:
        if (b == 0) division_by_zero();
        return a / b;
    case ARITH_MOD:
        if (b == 0) division_by_zero();
        return remainder_of(a, b);
    default:
        return power(a, b);
    }
}

// Truth of a value about to be popped or replaced (its string released):
// jz, jnz, not and test.
inline bool pop_truth(Cell* c) {
    if (c->kind == CELL_NUMBER) return c->num != 0;
    bool t = truth(c);
    release(c);
    return t;
}

// ---- the bodies of the instructions -----------------------------------------------
//
// What an instruction does to the stack, written once.  The plain case of an
// instruction and every superinstruction that contains it call the same
// body (opcodes.def), so that a change to one changes the others with it.
// The top of the stack is handed in and its new place handed back, and the
// jumps take pc at their first operand.

// pushi and l_pushi: -> v
inline Cell* push_value(Cell* top, const Cell* c) {
    copy_value(++top, c);
    return top;
}

// f_pushi: -> v, the value of field k (whose cell is c).
inline Cell* push_field(Cell* top, Cell* c, int k) {
    Cell* v = ++top;
    if (split_count < 0 && field_before_split(k, v)) return top;
    split_if_needed();
    if (k <= split_count) {
        field_ready(k);
        copy_value(v, c);
    } else {
        set_empty(v);
    }
    return top;
}

// f_pushn: -> v, the value of field k as f_pushi pushes it, for an
// instruction that takes it only as a number: the number itself, read from
// the field's text where it lies, so that no string is made.
inline Cell* push_field_number(Cell* top, Cell* c, int k) {
    double d;
    if (!field_number_if_span(k, &d)) return push_field(top, c, k);
    set_number(++top, d);
    return top;
}

// fe_pushi: v -> v, the value of field v (number=true: as f_pushn pushes it).
inline void field_value(Cell* top, bool number) {
    if (top->kind != CELL_NUMBER) to_number(top);
    int k = check_field_index(top->num);
    if (number && field_number_if_span(k, &top->num)) return;
    if (split_count < 0 && field_before_split(k, top)) return;
    split_if_needed();
    if (k <= split_count) {
        field_ready(k);
        copy_value(top, field_cell(k));
    } else {
        set_empty(top);
    }
}

// nf_pushi: -> v
inline Cell* push_nf(Cell* top) {
    split_if_needed();
    return push_value(top, NF_cell);
}

// Element v (the top) of a, made if absent; the subscript is released.
inline Cell* element(Cell* top, Array* a) {
    Cell* e = array_find(a, top, CREATE_YES);
    release(top);
    return e;
}

// ae_pusha and lae_pusha: v -> a
inline Cell* element_address(Cell* top, Array* a) {
    set_address(top, element(top, a));
    return top;
}

// ae_pushi and lae_pushi: v -> v
inline Cell* element_value(Cell* top, Array* a) {
    copy_value(top, element(top, a));
    return top;
}

// pop: v ->
inline Cell* pop_value(Cell* top) {
    if (top->kind >= CELL_STRING) release(top);
    return top - 1;
}

// The binary operators: v v -> v.  The operator is a constant at every
// call, so that arith reduces to its one operation.
inline Cell* binary(Cell* top, int op) {
    top--;
    if (top->kind != CELL_NUMBER || top[1].kind != CELL_NUMBER) to_number2(top);
    top->num = arith(op, top->num, top[1].num);
    return top;
}

// A binary operator whose right operand is the constant c (pushd c; op).
inline void binary_constant(Cell* top, int op, double c) {
    if (top->kind != CELL_NUMBER) to_number(top);
    top->num = arith(op, top->num, c);
}

// assign without its result: the target takes the value (its reference
// too) and the address and value cells are left as they lie.
inline Cell* assign_value(Cell* top) {
    if (top->kind == CELL_MAYBE_NUM) test_strnum(top);
    auto* target = static_cast<Cell*>(top[-1].ref);
    release(target);
    *target = *top;
    return target;
}

// assign: a v -> v
inline Cell* assign(Cell* top) {
    Cell* target = assign_value(top);
    top--;
    copy_value(top, target);
    return top;
}

// A compound assignment to a variable without its result: the target's
// number after it.
inline double compound_value(Cell* top, int op) {
    auto* target = static_cast<Cell*>(top[-1].ref);
    if (top->kind != CELL_NUMBER) to_number(top);
    if (target->kind != CELL_NUMBER) to_number(target);
    target->num = arith(op, target->num, top->num);
    return target->num;
}

// add_asg .. pow_asg: a v -> v
inline Cell* compound(Cell* top, int op) {
    double v = compound_value(top, op);
    top--;
    set_number(top, v);
    return top;
}

// An increment or decrement of a variable: its number before.
inline double step_value(Cell* target, double delta) {
    if (target->kind != CELL_NUMBER) to_number(target);
    double old = target->num;
    target->num = old + delta;
    return old;
}

// post_inc .. pre_dec: a -> v
inline void step(Cell* top, double delta, bool post) {
    auto* target = static_cast<Cell*>(top->ref);
    double old = step_value(target, delta);
    set_number(top, post ? old : target->num);
}

// The comparisons: the two cells at c, compared here when both are
// numbers; anything else goes through compare, which releases both.
inline int compare_cells(Cell* c) {
    if (c->kind == CELL_NUMBER && c[1].kind == CELL_NUMBER) return compare_doubles(c->num, c[1].num);
    return compare(c);
}

// jz and jnz once the truth is known: pc at the jump's operand.
inline Instr* branch(Instr* pc, bool jump) { return jump ? jump_target(pc) : pc + 1; }

// ---- v = v x: appending in place -------------------------------------------------
//
// A cat whose result the next instruction assigns (cat_append,
// cat_close_append) finds the assignment's target in the cell below its
// own.  When the target holds the very string that the cat's first operand
// holds, and nobody else does (two references: the variable's and the
// operand's), nothing can see that string change before the assignment
// replaces it: the rest is appended to it where it lies, and a string
// built a piece at a time is not copied whole at every piece.  Only heap
// strings grow so (string_room); short ones are copied as before.

// The target cell of the assignment that takes the result of the cat at a,
// when its string s can take the rest in place; else null.
inline Cell* append_target(Cell* a, const StringObj* s) {
    auto* target = static_cast<Cell*>(a[-1].ref);
    if (s->refs != 2 || !holds_string(target->kind) || target->ref != s || !string_on_heap(s)) return nullptr;
    return target;
}

// Concatenation of the two cells at a; the result replaces the first.
// With append (cat_append), the first operand's string takes the second in
// place when the assignment's target alone holds it too.
__attribute__((noinline)) void concatenate(Cell* a, bool append) {
    Cell* b = a + 1;
    if (a->kind != CELL_STRING) to_string(a);
    if (b->kind != CELL_STRING) to_string(b);
    StringObj* s = cell_string(a);
    StringObj* t = cell_string(b);
    if (t->len == 0) {
        string_unref(t);
        return;
    }
    if (s->len == 0) {
        string_unref(s);
        a->ref = t;
        return;
    }
    size_t len = static_cast<size_t>(s->len) + t->len;
    if (Cell* target = append ? append_target(a, s) : nullptr) {
        s = string_room(s, len);
        std::memcpy(s->text + s->len, t->text, t->len);
        s->len = static_cast<uint32_t>(len);
        s->text[len] = 0;
        string_unref(t);
        target->ref = s;
        a->ref = s;
        return;
    }
    StringObj* r = new_string(len);
    std::memcpy(r->text, s->text, s->len);
    std::memcpy(r->text + s->len, t->text, t->len);
    string_unref(s);
    string_unref(t);
    a->ref = r;
}

// ---- concatenations built once --------------------------------------------------
//
// The cats of a chain (a b c ...: cat_open, cat_more ..., cat_close; see
// fuse.cpp) set their operands' strings aside here and the last of them
// joins them all into one new string.  While a chain runs, its first
// operand's cell, which the operand code between its cats leaves alone,
// holds where the chain's pieces start (count) and their length so far
// (num).  Chains nest (an operand may hold a chain, or call a function
// that runs one), and each is done before the chain around it goes on, so
// the pieces form a stack.

// A piece: its text, and the string that holds it (a string operand, or
// the record a field's span lies in), whose reference the piece holds;
// null for an empty piece.
struct Piece {
    const char* text;
    uint32_t len;
    StringObj* owner;
};

Piece* pieces;
size_t piece_count, piece_cap;

[[gnu::noinline]] void grow_pieces() { grow_array(pieces, piece_cap, piece_count + 1, piece_count, 64); }

// Counts a piece of len bytes in the chain's cell.  The chain's length so
// far is checked at every cat, so that a string the plain cat could not
// make stops the run at the same cat.
inline void count_piece(Cell* chain, size_t len) {
    double total = chain->num + static_cast<double>(len);
    if (total > static_cast<double>(max_string_length)) diag_runtime("out of memory");
    chain->num = total;
    chain->ref = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(chain->ref) + 1);
}

// Sets the string of c (converted as cat converts it) aside; the piece
// takes over the cell's reference.
inline void put_piece(Cell* chain, Cell* c) {
    if (c->kind == CELL_UNSET || c->kind == CELL_NUMBER) to_string(c);
    auto* s = static_cast<StringObj*>(c->ref);
    if (s->len == 0) {
        string_unref(s);
        return;
    }
    if (piece_count == piece_cap) grow_pieces();
    pieces[piece_count++] = {s->text, s->len, s};
    count_piece(chain, s->len);
}

// n bytes from in to out; most pieces are short, and a call of memcpy would
// cost more than the copy.
inline void copy_text(char* out, const char* in, size_t n) {
    if (n >= 8) {
        if (n > 16) {
            std::memcpy(out, in, n);
            return;
        }
        std::memcpy(out, in, 8);
        std::memcpy(out + n - 8, in + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(out, in, 4);
        std::memcpy(out + n - 4, in + n - 4, 4);
    } else if (n) {
        out[0] = in[0];
        out[n / 2] = in[n / 2];
        out[n - 1] = in[n - 1];
    }
}

// cat_open: the two cells at a, the first converted first, as cat does.
// The chain's cell holds where its pieces start (count), their length so
// far (num) and how many of them there are (ref): empty ones are not kept.
__attribute__((noinline)) void open_chain(Cell* a) {
    Cell chain;
    chain.count = static_cast<int32_t>(piece_count);
    chain.num = 0;
    chain.ref = nullptr;
    put_piece(&chain, a);
    put_piece(&chain, a + 1);
    a->kind = CELL_COUNT;
    a->count = chain.count;
    a->num = chain.num;
    a->ref = chain.ref;
}

// cat_more: the operand above the chain's cell.
__attribute__((noinline)) void extend_chain(Cell* a) { put_piece(a, a + 1); }

// The whole string of the chain at a, in its cell.  A single piece that is
// a whole string is the result, shared, as cat shares an operand joined to
// an empty one.  With append (cat_close_append), a first piece that is the
// whole string of the assignment's target takes the others in place.
void finish_chain(Cell* a, bool append) {
    auto total = static_cast<size_t>(a->num);
    Piece* first = pieces + a->count;
    Piece* end = pieces + piece_count;
    StringObj* whole;
    Cell* target;
    if (end - first == 1 && first->text == first->owner->text && first->len == first->owner->len) {
        whole = first->owner;  // the piece's reference passes to the result
    } else {
        char* out;
        Piece* from = first;
        if (append && end - first > 1 && first->text == first->owner->text && first->len == first->owner->len &&
            (target = append_target(a, first->owner))) {
            whole = string_room(first->owner, total);  // the first piece's reference passes to the result
            out = whole->text + whole->len;
            from = first + 1;
            whole->len = static_cast<uint32_t>(total);
            whole->text[total] = 0;
            target->ref = whole;
        } else {
            whole = new_string(total);
            out = whole->text;
        }
        for (Piece* p = from; p < end; p++) {
            copy_text(out, p->text, p->len);
            out += p->len;
            string_unref(p->owner);
        }
    }
    piece_count = static_cast<size_t>(first - pieces);
    set_string(a, whole);
}

// cat_close: the last operand, then the whole string.
__attribute__((noinline)) void close_chain(Cell* a, bool append) {
    put_piece(a, a + 1);
    finish_chain(a, append);
}

// f_pushi k followed by a chain's cat_more or cat_close: field k's text is
// set aside where it lies, when it is still a span of the record, without
// making the field's string (the piece holds the record's string, so that
// a later operand may replace the record).  Otherwise the field is pushed
// as f_pushi does and the cat takes it as any operand.
__attribute__((noinline)) Cell* field_into_chain(Cell* top, const Instr* operands, bool close, bool append) {
    Cell* c = cell_operand(operands, 0);
    auto k = static_cast<int>(integer_operand(operands, 1));
    FieldText t;
    if (field_text_if_span(k, &t)) {
        if (t.len) {
            if (piece_count == piece_cap) grow_pieces();
            pieces[piece_count++] = {t.text, t.len, string_ref(t.owner)};
            count_piece(top, t.len);
        }
    } else {
        push_field(top, c, k);
        put_piece(top, top + 1);
    }
    if (close) finish_chain(top, append);
    return top;
}

// $0 against a regex, without copying $0 when it holds a string.
__attribute__((noinline)) bool match_record(const RegexMachine* re) {
    Cell* z = field_table;
    if (z->kind >= CELL_STRING) return regex_test(re, cell_string(z)->text, cell_string(z)->len);
    Cell t;
    cell_copy(&t, z);
    to_string(&t);
    bool m = regex_test(re, cell_string(&t)->text, cell_string(&t)->len);
    release(&t);
    return m;
}

bool match_value(Cell* subject, const RegexMachine* re) {
    const StringObj* s = string_arg(subject);
    bool m = regex_test(re, s->text, s->len);
    release(subject);
    return m;
}

// The field and field-like-variable addresses of f_pusha.
__attribute__((noinline)) void field_address(Cell* c) {
    if (c == field_table) return;
    split_if_needed();
    if (in_cells(c, field_vars, FV_COUNT)) return;
    int k = field_index_of(c);
    if (k > split_count) {
        release(c);
        set_empty(c);
    } else {
        field_ready(k);
    }
}

// Compound assignment to a field: the field's value as a number, op (one
// of ARITH_) the value, assigned back through the field assignment; the
// result replaces the address cell.
__attribute__((noinline)) void field_compound(Cell* top, int op) {
    if (top->kind != CELL_NUMBER) to_number(top);
    auto* target = static_cast<Cell*>(top[-1].ref);
    // The value may have read a new record (a getline in it): the field is
    // made ready again, of the record there is now.
    field_address(target);
    Cell work;
    cell_copy(&work, target);
    to_number(&work);
    work.num = arith(op, work.num, top->num);
    set_number(top - 1, work.num);
    store_field(target, &work);
}

// $i++ and $i--: the old value is the result.
__attribute__((noinline)) void field_post_step(Cell* top, double delta) {
    auto* target = static_cast<Cell*>(top->ref);
    Cell work;
    cell_copy(&work, target);
    to_number(&work);
    set_number(top, work.num);
    work.num += delta;
    store_field(target, &work);
}

// ++$i and --$i: the new value is the result.
__attribute__((noinline)) void field_pre_step(Cell* top, double delta) {
    auto* target = static_cast<Cell*>(top->ref);
    cell_copy(top, target);
    to_number(top);
    top->num += delta;
    store_field(target, top);
}

// Can the main block change the variable whose cell is v?  Only through its
// address (an assignment, getline, a sub or gsub target, a for-in loop) or
// through a function, which the main block would have to call.  ARGV
// assignments between files are made while a record is read.
bool main_block_may_change(const Cell* v) {
    const Instr* code = main_block.start;
    uint32_t cells = code_cells_to_halt(code);
    for (uint32_t i = 0; i < cells;) {
        auto op = plain_opcode(static_cast<unsigned long>(code[i].op));
        if (op == OP_CALL) return true;
        const OperandKinds& kinds = opcode_info[op].operands;
        if (op != OP_PUSHI)
            for (int k = 0; k < kinds.count; ++k)
                if (kinds.kind[k] == Operand::cell && cell_operand(code + i + 1, k) == v) return true;
        i += instruction_cells(op);
    }
    return false;
}

// A main block that is one regular-expression pattern, with or without an
// action, runs only on records that match it: the input may count the
// records that cannot.  The pattern is a regular expression (match0 RE, jz
// to the record loop's end) or a variable that the main block cannot change
// (pushi $0, pushi v, match2, jz), whose value is read afresh for every
// record, as ARGV assignments may change it between files.
struct MainPattern {
    const RegexMachine* re;  // a constant pattern, or null
    const Cell* var;         // a variable's, or null
    Instr* action;           // what follows the test
};

// Kept out of run_code: its locals would widen the frame of every call level.
[[gnu::noinline]] const MainPattern& main_pattern(const Instr* ol_gl) {
    static const Instr* seen_body;
    static MainPattern pattern;
    if (seen_body == main_body) return pattern;
    seen_body = main_body;
    pattern = {};
    Instr* b = main_body;
    auto op = [&](int k) { return plain_opcode(static_cast<unsigned long>(b[k].op)); };
    auto jumps_to_end = [&](int k) { return op(k) == OP_JZ && jump_target(b + k + 1) == ol_gl; };
    if (op(0) == OP_MATCH0 && jumps_to_end(2)) {
        pattern = {regex_operand(b + 1), nullptr, b + 4};
    } else if (op(0) == OP_PUSHI && cell_operand(b + 1) == field_table && op(2) == OP_PUSHI &&
               op(4) == OP_MATCH2 && jumps_to_end(5)) {
        // A user's variable: a built-in one (NR, FILENAME, NF, a field, ...)
        // changes with the input or through routines.
        const Cell* v = cell_operand(b + 3);
        if (!in_cells(v, builtin_vars, BV_COUNT) && !is_field_like(v) && !main_block_may_change(v))
            pattern = {nullptr, v, b + 7};
    }
    return pattern;
}

// The compiled pattern for this record, or null when only the general path
// can tell: a variable's value that is not a string, or that has not been
// compiled yet (the test compiles it, and reports a text that does not
// compile, at its place).
const RegexMachine* pattern_now(const MainPattern& mp) {
    if (mp.re || !mp.var) return mp.re;
    const Cell* v = mp.var;
    if (v->kind < CELL_STRING || v->kind > CELL_MAYBE_NUM) return nullptr;
    return cached_regex(cell_string(v));
}

// The next main-input record as $0, counting NR and FNR; null at
// the end of the input.  Returns where the record's work starts: the main
// block, or the action of a pattern known to match.
// A main block with no items (only_count) lets the input count whole
// buffers of records without handing each out.
__attribute__((noinline)) Instr* next_record(bool only_count, const MainPattern& mp) {
    safe_point();
    size_t len;
    double skipped = 0;
    bool matched = false;
    const char* rec;
    const RegexMachine* pattern = fast_paths ? pattern_now(mp) : nullptr;
    if ((only_count || pattern) && fast_paths)
        rec = skip_main_records(&len, &skipped, pattern, &matched);
    else
        rec = read_main_record(&len);
    if (!rec) return nullptr;
    load_record(rec, len);
    // Character mode counts the characters of a record that the input
    // knows to be ASCII by its length.
    if (char_mode && len >= 16 && (main_text_known_ascii(rec, len) || main_text_is_ascii(rec, len)))
        note_ascii(cell_string(field_table));
    if (NR_cell->kind != CELL_NUMBER || FNR_cell->kind != CELL_NUMBER) to_number2(NR_cell);
    NR_cell->num += 1 + skipped;
    FNR_cell->num += 1 + skipped;
    return matched ? mp.action : main_body;
}

// Ends the main block's work when the input is exhausted or exit is met:
// continue at the END block (freeing the blocks that can no longer run).
Instr* enter_end_block() {
    Instr* end = end_block.start;
    end_block.start = nullptr;
    // END reads what is left of a file without per-file rules; an exit
    // from one of them is never resumed.
    run_file_rule = nullptr;
    in_file_rule = false;
    free_block(&begin_block);
    free_block(&main_block);
    return end;
}

// ---- the stack watch of the sanitizer build ----------------------------------
//
// Pushes are unchecked because stack_need measured every block.  In the
// sanitizer build every run checks that measurement: the loop records the
// highest top the running block reaches, and when the block ends (or
// hands over to the next phase) that height is compared with the figure
// stack_need gave.  A block higher than its figure ends the run at once.
// The calls are written WATCH(...), which other builds drop.

#ifdef PELK_SANITIZE

struct StackWatch {
    const char* block;     // "BEGIN", "main", "END" or a function's name; null: none
    bool function;
    const Cell* base;      // the top the block started with
    uint32_t need;         // what stack_need gave for it
    const Cell* high;      // the highest top seen
};
StackWatch watch;
uint32_t phase_need[3];  // BEGIN, main, END

void watch_block(const char* block, bool function, const Cell* base, uint32_t need) {
    watch = {block, function, base, need, base};
}

inline void watch_top(const Cell* top) {
    if (top > watch.high) watch.high = top;
}

void check_watch() {
    if (!watch.block) return;
    long used = watch.high - watch.base;
    if (used <= static_cast<long>(watch.need)) return;
    std::fprintf(stderr, "pelk: bozo: the evaluation stack of %s%s reached %ld cells; stack_need gave %u\n",
                 watch.function ? "function " : "", watch.block, used, watch.need);
    std::abort();
}

// The watches of the callers of the running function, kept off the
// machine stack so that deep recursion reaches as far as in other builds.
StackWatch* callers;
size_t caller_count, caller_cap;

// A function's body starts: its caller's watch waits.
void push_watch(const char* function, const Cell* base, uint32_t need) {
    if (caller_count == caller_cap) {
        caller_cap = caller_cap ? 2 * caller_cap : 64;
        callers = static_cast<StackWatch*>(std::realloc(callers, caller_cap * sizeof(StackWatch)));
        if (!callers) std::abort();
    }
    callers[caller_count++] = watch;
    watch_block(function, true, base, need);
}

void pop_watch() { watch = callers[--caller_count]; }

#define WATCH(...) __VA_ARGS__

#else

// Not even an empty call: the execution loop is compiled as if the watch
// did not exist.
#define WATCH(...)

#endif

// The phases' blocks, watched from their first instruction.
enum { PHASE_BEGIN, PHASE_MAIN, PHASE_END };

#ifdef PELK_SANITIZE
void watch_phase(int phase, const Cell* base) {
    static const char* const names[] = {"BEGIN", "main", "END"};
    watch_block(names[phase], false, base, phase_need[phase]);
    caller_count = 0;  // after exit, the callers are never resumed
}
#endif

uint32_t block_need(const CodeBlock& b) {
    return b.start ? stack_need(b.start, code_cells_to_halt(b.start)) : 0;
}

Cell* new_segment(uint32_t cells) {
    return static_cast<Cell*>(block_alloc(blocks_for((cells + 1) * sizeof(Cell))));
}

void free_segment(Cell* seg, uint32_t cells) { block_free(seg, blocks_for((cells + 1) * sizeof(Cell))); }

// A call below the stack floor.  The message is written and the run ended
// from execute_program's frame, back at the top of the stack, so that the
// exit work (messages, flushes, closing commands) has all of the stack and
// not only the reserve.  The first time, the floor is measured and the call
// may go on.
[[gnu::noinline]] void stack_floor_reached(uintptr_t frame, const Instr* call) {
    if (!floor_measured) {
        floor_measured = true;
        constexpr uintptr_t max_use = uintptr_t(1) << 30;  // what "unlimited" allows
        uintptr_t base = run_base ? run_base : frame;
        stack_floor = machine_stack_floor(base, machine_stack_bottom(), max_use);
        if (frame >= stack_floor) return;
    }
    note_error_position(call);
    if (nesting_exceeded_at) longjmp(*nesting_exceeded_at, 1);
    diag_runtime_limit("function call nesting", call_depth);
}

// call f n: builds the frame (missing parameters are unset, or fresh arrays
// for local arrays), runs the body, pops the frame and leaves the return
// value in place of the first argument.
__attribute__((noinline)) Cell* call_function(const Instr* operand, Cell* top) {
    FunctionBlock* f = function_operand(operand, 0);
    int passed = static_cast<int>(integer_operand(operand, 1));
    if (auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); here < stack_floor)
        stack_floor_reached(here, operand);
    Cell* frame = top - passed + 1;
    const uint8_t* types = f->param_types;
    int params = static_cast<int>(f->param_count);
    for (int i = passed; i < params; i++) {
        ++top;
        set_address(top, types && types[i] == SYM_LOCAL_ARRAY ? new_array() : nullptr);
    }
    WATCH(watch_top(top + 1));  // the frame and the result cell, in the caller's block
    if (!f->stack_need) {  // the first call
        f->stack_need = stack_need(f->code, f->code_cells) + 1;
        fuse_code(f->code, f->code_cells);
    }
    uint32_t need = f->stack_need + STACK_SLACK;
    call_depth++;
    if (top + need < segment_end) {
        WATCH(push_watch(f->name, top, f->stack_need - 1));
        run_code(f->code, top, frame);
    } else {
        uint32_t cells = need > static_cast<uint32_t>(profile::eval_stack_size)
                             ? need : static_cast<uint32_t>(profile::eval_stack_size);
        Cell* seg = new_segment(cells);
        Cell* caller_end = segment_end;
        segment_end = seg + cells + 1;
        WATCH(push_watch(f->name, seg, f->stack_need - 1));
        Cell* r = run_code(f->code, seg, frame);
        top[1] = *r;  // the value moves to the caller's segment with its reference
        segment_end = caller_end;
        free_segment(seg, cells);
    }
    WATCH(pop_watch());
    call_depth--;
    Cell result = top[1];
    for (int i = params - 1; i >= 0; i--) {
        Cell* c = frame + i;
        if (types && types[i] == SYM_LOCAL_ARRAY) {
            if (i >= passed) free_array(static_cast<Array*>(c->ref));
        } else {
            release(c);
        }
    }
    *frame = result;
    return frame;
}

// The per-file rules run on a segment of their own (they never nest: they
// cannot read the main input), from the input's walk.
Cell* file_rule_stack;
uint32_t file_rule_cells;
bool file_skipped;  // set by nextfile in BEGINFILE

bool run_file_rule_block(int which) {
    const CodeBlock& b = which == FILE_BEGIN ? beginfile_block : endfile_block;
    if (!b.start) return false;
    file_skipped = false;
    in_file_rule = true;
    Cell* caller_end = segment_end;
    segment_end = file_rule_stack + file_rule_cells + 1;
    WATCH(push_watch(which == FILE_BEGIN ? "BEGINFILE" : "ENDFILE", file_rule_stack, block_need(b)));
    run_code(b.start, file_rule_stack, nullptr);
    WATCH(pop_watch());
    segment_end = caller_end;
    in_file_rule = false;
    return file_skipped;
}

// Range patterns: a sub-block evaluates one pattern; its value lies just
// above the top when it stops.
bool range_pattern(Instr* code, Cell* top, Cell* frame) {
    run_code(code, top, frame);
    return pop_truth(top + 1);
}

}  // namespace

void call_user_function(FunctionBlock* f, const Cell* args, int n, Cell* result) {
    // One segment serves every call that is not made from inside another.
    static Cell* spare;
    static bool spare_in_use;
    constexpr uint32_t cells = profile::eval_stack_size;
    Cell* seg = spare && !spare_in_use ? spare : new_segment(cells);
    if (seg == spare) spare_in_use = true;
    Cell* caller_end = segment_end;
    segment_end = seg + cells + 1;
    Cell* top = seg;
    for (int i = 0; i < n; i++) cell_copy(++top, args + i);
    WATCH(push_watch("(called by a routine)", seg, static_cast<uint32_t>(n) + 1));
    Instr call[3];  // a call instruction, as the compiler emits it
    call[0].op = OP_CALL;
    call[1].function = f;
    call[2].op = n;
    *result = *call_function(call + 1, top);
    WATCH(pop_watch());
    segment_end = caller_end;
    if (seg == spare) {
        spare_in_use = false;
    } else if (!spare) {
        spare = seg;
    } else {
        free_segment(seg, cells);
    }
}

// The dispatch loop starts on a cache line of its own: otherwise its place,
// and with it the speed of every program, moves with the size of whatever
// code the linker puts before it (a 20% swing on a tight BEGIN loop).
// A run-time error unwinds through here: the innermost activation notes
// the instruction it was running (pc is past its opcode cell).
__attribute__((aligned(64))) Cell* run_code(Instr* pc, Cell* top, Cell* frame) try {
    const uint64_t self = ++activations;
    LoopSave* saved = nullptr;
    for (;;) {
        WATCH(watch_top(top));
        // The top stays inside the segment (no segment yet: a caller that
        // brought a stack of its own, as the unit tests do).
        PELK_ASSERT(top < segment_end || !segment_end);
        // pc is at the first operand while a case runs; each case leaves it
        // past its instruction.
        switch (static_cast<int>((pc++)->op)) {
        // ---- fields ------------------------------------------------------------
        case OP_FE_PUSHA: {  // v -> a        address of field v
            if (top->kind != CELL_NUMBER) to_number(top);
            int k = check_field_index(top->num);
            if (k) split_if_needed();
            Cell* f = field_cell(k);
            if (k >= 1 && k > split_count) {
                release(f);
                set_empty(f);
            } else if (k >= 1) {
                field_ready(k);
            }
            set_address(top, f);
            break;
        }
        case OP_FE_PUSHI:  // v -> v        value of field v
            field_value(top, false);
            break;
        case OP_F_PUSHA: {  // -> a           cell
            Cell* c = cell_operand(pc);
            pc++;
            field_address(c);
            set_address(++top, c);
            break;
        }
        case OP_F_PUSHI:  // -> v           cell, field number
            top = push_field(top, cell_operand(pc, 0), static_cast<int>(integer_operand(pc, 1)));
            pc += 2;
            break;
        case OP_NF_PUSHI:  // -> v
            top = push_nf(top);
            break;

        // ---- ends of code --------------------------------------------------------
        case OP_HALT:
        case OP_STOP:
            WATCH(check_watch());
            if (saved) restore_loops(saved);
            return top;

        // ---- constants, variables, parameters ---------------------------------------
        case OP_PUSHC:  // -> v
            cell_copy(++top, constant_operand(pc));
            pc++;
            break;
        case OP_PUSHD:  // -> v
            set_number(++top, number_operand(pc));
            pc++;
            break;
        case OP_PUSHS:  // -> v           the code keeps its own reference
            set_string(++top, string_ref(string_operand(pc)));
            pc++;
            break;
        case OP_PUSHINT:  // -> n
            set_count(++top, static_cast<int32_t>(integer_operand(pc)));
            pc++;
            break;
        case OP_PUSHA:  // -> a
            set_address(++top, cell_operand(pc));
            pc++;
            break;
        case OP_PUSHI:  // -> v
            top = push_value(top, cell_operand(pc));
            pc++;
            break;
        case OP_L_PUSHA:  // -> a
            set_address(++top, frame + integer_operand(pc));
            pc++;
            break;
        case OP_L_PUSHI:  // -> v
            top = push_value(top, frame + integer_operand(pc));
            pc++;
            break;
        case OP_AE_PUSHA:  // v -> a       element v, created if absent
            top = element_address(top, array_operand(pc));
            pc++;
            break;
        case OP_LAE_PUSHA:  // v -> a      element v of a parameter array
            top = element_address(top, static_cast<Array*>(frame[integer_operand(pc)].ref));
            pc++;
            break;
        case OP_AE_PUSHI:  // v -> v       value of element v, created if absent
            top = element_value(top, array_operand(pc));
            pc++;
            break;
        case OP_LAE_PUSHI:  // v -> v      value of element v of a parameter array
            top = element_value(top, static_cast<Array*>(frame[integer_operand(pc)].ref));
            pc++;
            break;
        case OP_A_PUSHA:  // -> A
            set_address(++top, array_operand(pc));
            pc++;
            break;
        case OP_LA_PUSHA:  // -> A
            set_address(++top, frame[integer_operand(pc)].ref);
            pc++;
            break;
        case OP_POP:  // v ->
            top = pop_value(top);
            break;
        case OP_DUP:  // v -> v v
            cell_copy(top + 1, top);
            top++;
            break;

        // ---- arithmetic ------------------------------------------------------------
        // Binary operators: v v -> v.  Each has its own case so that the
        // operator is not dispatched a second time.
        case OP_ADD:
            top = binary(top, ARITH_ADD);
            break;
        case OP_SUB:
            top = binary(top, ARITH_SUB);
            break;
        case OP_MUL:
            top = binary(top, ARITH_MUL);
            break;
        case OP_DIV:
            top = binary(top, ARITH_DIV);
            break;
        case OP_MOD:
            top = binary(top, ARITH_MOD);
            break;
        case OP_POW:
            top = binary(top, ARITH_POW);
            break;
        case OP_NOT:  // v -> v
            set_number(top, !pop_truth(top));
            break;
        case OP_TEST:  // v -> v
            set_number(top, pop_truth(top));
            break;
        case OP_UMINUS:  // v -> v
            if (top->kind != CELL_NUMBER) to_number(top);
            top->num = -top->num;
            break;
        case OP_UPLUS:  // v -> v
            if (top->kind != CELL_NUMBER) to_number(top);
            break;

        // ---- arrays -----------------------------------------------------------------
        case OP_A_TEST: {  // v A -> v      without creating the element
            auto* a = static_cast<Array*>(top->ref);
            top--;
            bool found = array_find(a, top, CREATE_NONE) != nullptr;
            release(top);
            set_number(top, found);
            break;
        }
        case OP_A_DEL: {  // v A ->
            auto* a = static_cast<Array*>(top->ref);
            top--;
            array_delete(a, top);
            release(top--);
            break;
        }
        case OP_A_CAT:  // v ... v -> v
            top = join_subscripts(top, static_cast<int>(integer_operand(pc)));
            pc++;
            break;

        // ---- assignment ------------------------------------------------------------
        case OP_ASSIGN:  // a v -> v
            top = assign(top);
            break;
        // Compound assignments to a variable: a v -> v.
        case OP_ADD_ASG:
            top = compound(top, ARITH_ADD);
            break;
        case OP_SUB_ASG:
            top = compound(top, ARITH_SUB);
            break;
        case OP_MUL_ASG:
            top = compound(top, ARITH_MUL);
            break;
        case OP_DIV_ASG:
            top = compound(top, ARITH_DIV);
            break;
        case OP_MOD_ASG:
            top = compound(top, ARITH_MOD);
            break;
        case OP_POW_ASG:
            top = compound(top, ARITH_POW);
            break;
        case OP_F_ASSIGN: {  // a v -> v
            if (top->kind == CELL_MAYBE_NUM) test_strnum(top);
            auto* target = static_cast<Cell*>(top[-1].ref);
            top--;
            store_field(target, top + 1);
            release(top + 1);
            cell_copy(top, target);
            break;
        }
        // Compound assignments to a field: a v -> v.
        case OP_F_ADD_ASG:
            field_compound(top--, ARITH_ADD);
            break;
        case OP_F_SUB_ASG:
            field_compound(top--, ARITH_SUB);
            break;
        case OP_F_MUL_ASG:
            field_compound(top--, ARITH_MUL);
            break;
        case OP_F_DIV_ASG:
            field_compound(top--, ARITH_DIV);
            break;
        case OP_F_MOD_ASG:
            field_compound(top--, ARITH_MOD);
            break;
        case OP_F_POW_ASG:
            field_compound(top--, ARITH_POW);
            break;
        // Increments of a variable: a -> v.
        case OP_POST_INC:
            step(top, 1, true);
            break;
        case OP_POST_DEC:
            step(top, -1, true);
            break;
        case OP_PRE_INC:
            step(top, 1, false);
            break;
        case OP_PRE_DEC:
            step(top, -1, false);
            break;
        // Increments of a field: a -> v.
        case OP_F_POST_INC:
            field_post_step(top, 1);
            break;
        case OP_F_POST_DEC:
            field_post_step(top, -1);
            break;
        case OP_F_PRE_INC:
            field_pre_step(top, 1);
            break;
        case OP_F_PRE_DEC:
            field_pre_step(top, -1);
            break;

        // ---- strings, comparison, matching -------------------------------------------
        case OP_CAT:  // v v -> v
            concatenate(--top, false);
            break;
        case OP_CAT_OPEN:  // v v -> v    both operands set aside; the cell marks the chain
            open_chain(--top);
            break;
        case OP_CAT_MORE:  // v v -> v    the operand set aside
            extend_chain(--top);
            break;
        case OP_CAT_CLOSE:  // v v -> v    the whole string
            close_chain(--top, false);
            break;
        case OP_CAT_APPEND:  // v v -> v    cat; the next instruction assigns the result
            concatenate(--top, true);
            break;
        case OP_CAT_CLOSE_APPEND:  // v v -> v    cat_close; the next instruction assigns the result
            close_chain(--top, true);
            break;
        case OP_F_PUSHI_CAT_MORE:  // ->         f_pushi (cell, field number); cat_more
            top = field_into_chain(top, pc, false, false);
            pc += 3;
            break;
        case OP_F_PUSHI_CAT_CLOSE:  // ->        f_pushi (cell, field number); cat_close
            top = field_into_chain(top, pc, true, pc[2].op == OP_CAT_CLOSE_APPEND);
            pc += 3;
            break;
        case OP_F_PUSHN:  // -> v        f_pushi (cell, field number) taken as a number
            top = push_field_number(top, cell_operand(pc, 0), static_cast<int>(integer_operand(pc, 1)));
            pc += 2;
            break;
        case OP_FE_PUSHN:  // v -> v     fe_pushi taken as a number
            field_value(top, true);
            break;
        // Comparisons: v v -> v.
        case OP_EQ:
            top--;
            set_number(top, compare_cells(top) == 0);
            break;
        case OP_NEQ:
            top--;
            set_number(top, compare_cells(top) != 0);
            break;
        case OP_LT:
            top--;
            set_number(top, compare_cells(top) < 0);
            break;
        case OP_LTE:
            top--;
            set_number(top, compare_cells(top) <= 0);
            break;
        case OP_GT:
            top--;
            set_number(top, compare_cells(top) > 0);
            break;
        case OP_GTE:
            top--;
            set_number(top, compare_cells(top) >= 0);
            break;
        case OP_MATCH0: {  // -> v          $0 ~ regex
            bool m = match_record(regex_operand(pc));
            pc++;
            set_number(++top, m);
            break;
        }
        case OP_MATCH1: {  // v -> v        v ~ regex
            bool m = match_value(top, regex_operand(pc));
            pc++;
            set_number(top, m);
            break;
        }
        case OP_MATCH2: {  // v v -> v      subject ~ pattern
            if (top->kind != CELL_REGEX) to_regex(top);
            auto* re = static_cast<const RegexMachine*>(top->ref);
            top--;
            bool m = match_value(top, re);
            set_number(top, m);
            break;
        }

        // ---- routines -------------------------------------------------------------
        case OP_BUILTIN:
        case OP_PRINT:
            top = routine_operand(pc)(top);
            pc++;
            break;

        // ---- control flow ---------------------------------------------------------
        case OP_JMP:
            safe_point();
            pc = jump_target(pc);
            break;
        case OP_JNZ:  // v ->
            safe_point();
            pc = branch(pc, pop_truth(top--));
            break;
        case OP_JZ:  // v ->
            safe_point();
            pc = branch(pc, !pop_truth(top--));
            break;
        case OP_RANGE: {  // flag, PAT2, ACTION, FOLLOW; pattern code follows
            Instr* p = pc;
            if (integer_operand(p, 0)) {
                if (!range_pattern(p + 4, top, frame)) {
                    pc = jump_target(p, 3);
                    break;
                }
                set_integer_operand(p, 0, 0);
            }
            set_integer_operand(p, 0, range_pattern(jump_target(p, 1), top, frame));
            pc = jump_target(p, 2);
            break;
        }
        case OP_CALL:  // args -> v       function, argument count
            safe_point();
            top = call_function(pc, top);
            pc += 2;
            break;
        case OP_RET0:  // ->
            set_address(++top, nullptr);
            [[fallthrough]];
        case OP_RET:  // v ->             the value stays just above the body's top
            WATCH(watch_top(top));
            WATCH(check_watch());
            if (saved) restore_loops(saved);
            return top;
        case OP_S_ALOOP: {  // a A ->     to the matching aloop
            Instr* aloop = jump_target(pc);
            ArrayLoopState* st = loop_operand(aloop + 1, 1);
            // A state in use by another activation (a recursive call made
            // from inside this loop) is kept and given back at return.
            if (st->owner != self && st->table) saved = save_loop(saved, st);
            else array_loop_drop(st);  // a walk of this loop left by break
            st->owner = self;
            st->variable = static_cast<Cell*>(top[-1].ref);
            st->table = static_cast<Array*>(top->ref);
            st->bucket = -1;
            st->value = nullptr;
            st->keys = nullptr;
            top -= 2;
            if (procinfo) order_loop(st);
            if (array_next(st)) {
                pc++;
            } else {
                st->table = nullptr;
                pc = aloop + instruction_cells(OP_ALOOP);
            }
            break;
        }
        case OP_ALOOP: {  // ->           back to the body, loop state
            safe_point();
            ArrayLoopState* st = loop_operand(pc, 1);
            if (array_next(st)) {
                pc = jump_target(pc);
            } else {
                st->table = nullptr;
                pc += 2;
            }
            break;
        }

        // ---- program phases -----------------------------------------------------------
        case OP_OMAIN:
            if (!main_input_open()) open_main_input();
            main_body = pc;
            pc = record_loop;
            break;
        case OP_OL_GL:
        case OP_OL_GL_NR: {
            WATCH(check_watch());  // each record's work, not only the whole input's
            // Both count NR and FNR, which a run-time error's trailer shows.
            if (Instr* work = next_record(main_body == pc - 1, main_pattern(pc - 1))) {
                pc = work;
                break;
            }
            if (!end_block.start) exit_program(0);
            pc = enter_end_block();
            WATCH(watch_phase(PHASE_END, top));
            break;
        }
        case OP_NEXT:
            pc = record_loop;
            break;
        case OP_JMAIN:
            WATCH(check_watch());
            free_block(&begin_block);
            pc = main_block.start;
            WATCH(watch_phase(PHASE_MAIN, top));
            break;
        case OP_EXIT: {  // v ->
            if (top->kind != CELL_NUMBER) to_number(top);
            exit_status = static_cast<int16_t>(static_cast<uint16_t>(clamp_to_long(top->num) & 0xffff));
            top--;
        }
            [[fallthrough]];
        case OP_EXIT0:
            WATCH(check_watch());
            inplace_exit(exit_status);
            if (!end_block.start) exit_program(exit_status);
            pc = enter_end_block();
            // The END block runs here, whatever activation exit came from;
            // the outer ones are never resumed.
            top = main_stack;
            segment_end = main_stack_end;
            WATCH(watch_phase(PHASE_END, top));
            break;
        case OP_A_CLEAR:  // A ->
            array_clear(static_cast<Array*>((top--)->ref));
            break;
        case OP_NEXTFILE:
            if (in_file_rule) {  // in BEGINFILE: the file is skipped
                file_skipped = true;
                WATCH(check_watch());
                if (saved) restore_loops(saved);
                return top;
            }
            end_main_input_file();
            pc = record_loop;
            break;

        // ---- superinstructions: the bodies of their sequences ----------------------
        // (opcodes.def).  pc is at the first operand of the sequence's first
        // instruction; each case ends with pc past the whole sequence.
        case OP_INC_STMT:  // ->           pusha x; post_inc or pre_inc; pop
            step_value(cell_operand(pc), 1);
            pc += 3;
            break;
        case OP_DEC_STMT:  // ->           pusha x; post_dec or pre_dec; pop
            step_value(cell_operand(pc), -1);
            pc += 3;
            break;
        case OP_AE_INC_STMT:  // v ->      ae_pusha A; post_inc or pre_inc; pop
            step_value(element(top, array_operand(pc)), 1);
            top--;
            pc += 3;
            break;
        case OP_RED_AE_PUSHA:  // v -> a   a --jobs worker's ae_pusha A of a reduction
            jobs_note_key(top, array_operand(pc));
            pc += 1;
            break;
        case OP_RED_ADD:  // a v ->        a worker's add_asg; pop (sub_asg; pop)
        case OP_RED_SUB:
            top = jobs_add(top, pc[-1].op == OP_RED_SUB);
            pc += 1;
            break;
        case OP_RED_POST_INC:  // a ->     a worker's increment; pop (decrement; pop)
        case OP_RED_PRE_INC:
        case OP_RED_POST_DEC:
        case OP_RED_PRE_DEC:
            top = jobs_step(top, pc[-1].op == OP_RED_POST_INC || pc[-1].op == OP_RED_PRE_INC ? 1 : -1);
            pc += 1;
            break;
        case OP_RED_SET:  // a v ->        a worker's assign; pop to an element
            top = jobs_set(top);
            pc += 1;
            break;
        case OP_ASSIGN_POP:  // a v ->     assign; pop: the value it would leave is not made
            assign_value(top);
            top -= 2;
            pc += 1;
            break;
        case OP_ADD_ASG_POP:  // a v ->    add_asg; pop
            compound_value(top, ARITH_ADD);
            top -= 2;
            pc += 1;
            break;
        // pushd c; an operator: v -> v
        case OP_ADD_D:
            binary_constant(top, ARITH_ADD, number_operand(pc));
            pc += 2;
            break;
        case OP_SUB_D:
            binary_constant(top, ARITH_SUB, number_operand(pc));
            pc += 2;
            break;
        case OP_MUL_D:
            binary_constant(top, ARITH_MUL, number_operand(pc));
            pc += 2;
            break;
        case OP_DIV_D:
            binary_constant(top, ARITH_DIV, number_operand(pc));
            pc += 2;
            break;
        case OP_MOD_D:
            binary_constant(top, ARITH_MOD, number_operand(pc));
            pc += 2;
            break;
        // A comparison and the jump on its result: v v ->.  pc is at the
        // jump's opcode cell; the comparison's value is the truth the jump
        // tests, and no cell is made for it.
#define COMPARE_JUMP(OPCODE, TEST, JUMP_WHEN)                                      \
        case OPCODE:                                                               \
            safe_point();                                                           \
            top -= 2;                                                              \
            pc = branch(pc + 1, (compare_cells(top + 1) TEST 0) == JUMP_WHEN);     \
            break;
        COMPARE_JUMP(OP_EQ_JZ, ==, false)
        COMPARE_JUMP(OP_NEQ_JZ, !=, false)
        COMPARE_JUMP(OP_LT_JZ, <, false)
        COMPARE_JUMP(OP_LTE_JZ, <=, false)
        COMPARE_JUMP(OP_GT_JZ, >, false)
        COMPARE_JUMP(OP_GTE_JZ, >=, false)
        COMPARE_JUMP(OP_EQ_JNZ, ==, true)
        COMPARE_JUMP(OP_NEQ_JNZ, !=, true)
        COMPARE_JUMP(OP_LT_JNZ, <, true)
        COMPARE_JUMP(OP_LTE_JNZ, <=, true)
        COMPARE_JUMP(OP_GT_JNZ, >, true)
        COMPARE_JUMP(OP_GTE_JNZ, >=, true)
#undef COMPARE_JUMP
        case OP_PUSHI_LTE_NF_JNZ: {  // ->    pushi x; nf_pushi; lte; jnz
            safe_point();
            const Cell* x = cell_operand(pc);
            split_if_needed();
            // Two numbers compare where they lie; anything else is pushed
            // as pushi and nf_pushi push it.
            int c;
            if (x->kind == CELL_NUMBER && NF_cell->kind == CELL_NUMBER) {
                c = compare_doubles(x->num, NF_cell->num);
            } else {
                push_value(push_value(top, x), NF_cell);
                c = compare_cells(top + 1);
            }
            pc = branch(pc + 4, c <= 0);
            break;
        }

        default:
            diag_internal("bad opcode");
        }
    }
} catch (const RunTimeError&) {
    note_error_position(pc - 1);
    throw;
}

void execute_program(Instr* start) {
    // The machine stack: calls may use it down to a reserve above the
    // bottom the stack limit sets (machine_stack_floor), for the deepest
    // work done between two calls (formatting, matching).  A call past it
    // comes back here to end the run.
    run_base = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    static jmp_buf nesting_exceeded;
    if (setjmp(nesting_exceeded)) {
        try {
            diag_runtime_limit("function call nesting", call_depth);
        } catch (const RunTimeError&) {
        }
        write_error_position();
        exit_program(1);
    }
    nesting_exceeded_at = &nesting_exceeded;

    for (const CodeBlock* b : {&begin_block, &main_block, &end_block, &beginfile_block, &endfile_block})
        if (b->start) fuse_code(b->start, code_cells_to_halt(b->start));
    if (beginfile_block.start || endfile_block.start) {
        uint32_t rule_need = std::max(block_need(beginfile_block), block_need(endfile_block));
        file_rule_cells = std::max(rule_need + STACK_SLACK, static_cast<uint32_t>(profile::eval_stack_size));
        file_rule_stack = new_segment(file_rule_cells);
        run_file_rule = run_file_rule_block;
    }
    uint32_t begin_need = block_need(begin_block);
    uint32_t main_need = block_need(main_block);
    uint32_t end_need = block_need(end_block);
    uint32_t need = begin_need;
    if (main_need > need) need = main_need;
    if (end_need > need) need = end_need;
    uint32_t cells = need + STACK_SLACK;
    if (cells < static_cast<uint32_t>(profile::eval_stack_size)) cells = profile::eval_stack_size;
    main_stack = new_segment(cells);
    main_stack_end = main_stack + cells + 1;
    segment_end = main_stack_end;

#ifdef PELK_SANITIZE
    phase_need[PHASE_BEGIN] = begin_need;
    phase_need[PHASE_MAIN] = main_need;
    phase_need[PHASE_END] = end_need;
#endif
    WATCH(watch_phase(start == begin_block.start ? PHASE_BEGIN : PHASE_MAIN, main_stack));
    bool failed = false;
    run_time_errors_unwind = true;
    try {
        run_code(start, main_stack, nullptr);
    } catch (const RunTimeError&) {
        failed = true;
    }
    if (failed) {
        write_error_position();
        exit_program(1);
    }
    exit_program(exit_status);
}

}  // namespace pelk
