// Code blocks and jump patching.
//
// The program is compiled into up to three blocks (BEGIN, main, END) and one
// buffer per user function.  Every buffer starts with room for
// code_block_size cells and doubles when it fills, so emission never writes
// past it; the small profile checks its size limits when a block is
// closed, the large one has none.  Three small
// stacks give the one-pass compiler its jumps: pending forward jumps, the
// break/continue records of the enclosing loops, and code fragments moved out
// of the way (loop conditions and steps, the first pattern of a range).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "base/diag.h"
#include "base/profile.h"
#include "base/symtab.h"
#include "compiler/compile.h"
#include "compiler/compiler.h"
#include "fields/field.h"
#include "interp/code.h"
#include "io/io.h"
#include "listing/listing.h"

namespace pelk {

int dump_requested;


int scope = SCOPE_MAIN;
FunctionBlock* active_function;
CodeBuffer* current_code;
uint32_t main_resume;
bool main_items;

namespace {

CodeBuffer main_code, function_code;
// BEGIN, END, BEGINFILE and ENDFILE, by BLOCK_ kind: the items of one kind
// are compiled into one buffer, in program order.
CodeBuffer side_code[BLOCK_KINDS];
bool side_exists[BLOCK_KINDS];
CodeBuffer& begin_code = side_code[BLOCK_BEGIN];
CodeBuffer& end_code = side_code[BLOCK_END];
const bool& begin_exists = side_exists[BLOCK_BEGIN];
const bool& end_exists = side_exists[BLOCK_END];
constexpr const char* side_names[BLOCK_KINDS] = {"BEGIN", "END", "BEGINFILE", "ENDFILE"};

size_t bytes_of(uint32_t cells) { return static_cast<size_t>(cells) * sizeof(Instr); }

Instr* new_code(uint32_t cells) {
    return static_cast<Instr*>(block_alloc(blocks_for(bytes_of(cells))));
}

// Gives the buffer exactly cells of capacity, keeping its contents.
void resize(CodeBuffer* b, uint32_t cells) {
    b->base = static_cast<Instr*>(block_realloc(b->base, bytes_of(b->cap), bytes_of(cells)));
    b->cap = cells;
    if (b->len > cells) b->len = cells;
    if (b == &function_code && active_function) {
        active_function->code = b->base;
        active_function->code_cells = cells;
    }
}

void reserve(uint32_t cells) {
    CodeBuffer* b = current_code;
    if (b->len + cells <= b->cap) return;
    uint32_t cap = b->cap ? b->cap : profile::code_block_size;
    while (cap < b->len + cells) cap *= 2;
    resize(b, cap);
}

Instr dummy_cell;

// ---- the three stacks ---------------------------------------------------------

struct JumpNode {
    JumpNode* link;
    int operand;  // position of the jump's operand cell
};
JumpNode* jump_stack;

struct LoopNode {
    LoopNode* link;
    int kind;  // LOOP_START, LOOP_BREAK, LOOP_CONTINUE
    int operand;
};
LoopNode* loop_stack;

struct MovedNode {
    MovedNode* link;
    Instr* cells;  // a copy of the fragment, null when it is empty
    int start;     // where the fragment was
    int n;
    MovedArgs* args;  // pending call arguments inside the fragment
    LineTable lines;  // its line marks, the first at start
};
MovedNode* moved_stack;

#if PELK_PROFILE_LARGE
struct ListedFunction {
    ListedFunction* link;
    FunctionBlock* fn;
};
ListedFunction* listed_functions;  // newest first

void list_block(const char* heading, const CodeBlock& b) {
    if (!b.start) return;
    std::fputs(heading, stderr);
    list_code(b.start, stderr);
}

void print_listing() {
    if (csv_input || csv_output)
        std::fprintf(stderr, "options:%s%s\n", csv_input ? " --csv" : "", csv_output ? " --csv-output" : "");
    while (ListedFunction* l = listed_functions) {
        listed_functions = l->link;
        std::fprintf(stderr, "function %s\n", l->fn->name);
        list_code(l->fn->code, stderr);
        free_obj(l);
    }
    list_block("BEGIN\n", begin_block);
    list_block("BEGINFILE\n", beginfile_block);
    list_block("ENDFILE\n", endfile_block);
    list_block("END\n", end_block);
    list_block("MAIN\n", main_block);
}
#endif

// Appends the two closing instructions of a BEGIN or END block, for which
// leave_block kept room, and gives the buffer its final size.
void close_block(CodeBuffer* b, CodeBlock* block, int last_op) {
    resize(b, b->len + 2);
    mark_line(&b->lines, b->len, 0, 0);
    b->base[b->len].op = last_op;
    b->base[b->len + 1].op = OP_HALT;
    b->len += 2;
    block->start = b->base;
    block->size = b->cap;
    place_lines(&b->lines, b->base, b->cap);
}

}  // namespace

// ---- emission ---------------------------------------------------------------------

void set_code_position(int position) {
    if (position < 0) position = 0;
    if (static_cast<uint32_t>(position) > current_code->cap) position = static_cast<int>(current_code->cap);
    current_code->len = static_cast<uint32_t>(position);
    drop_lines_from(&current_code->lines, current_code->len);
}

Instr& code_at(int position) {
    if (position < 0 || static_cast<uint32_t>(position) >= current_code->cap) {
        dummy_cell.ptr = nullptr;
        return dummy_cell;
    }
    return current_code->base[position];
}

void emit_op(int op) {
    reserve(1);
    mark_line(&current_code->lines, current_code->len, token_line, token_source);
    current_code->base[current_code->len++].op = op;
}

namespace {

// An instruction of no source line (the record loop, the blocks' ends).
void emit_unsourced_op(int op) {
    reserve(1);
    mark_line(&current_code->lines, current_code->len, 0, 0);
    current_code->base[current_code->len++].op = op;
}

}  // namespace

void emit_int(long n) {
    reserve(1);
    current_code->base[current_code->len++].op = n;
}

void emit_ptr(void* p) {
    reserve(1);
    current_code->base[current_code->len++].ptr = p;
}

void emit_routine(BuiltinRoutine r) {
    reserve(1);
    current_code->base[current_code->len++].routine = r;
}

// ---- blocks -----------------------------------------------------------------------

void init_code() {
    main_code.base = new_code(profile::code_block_size);
    main_code.cap = profile::code_block_size;
    main_code.len = 0;
    current_code = &main_code;
    main_resume = 0;
    emit_unsourced_op(OP_OMAIN);
}

void enter_block(int which) {
    main_resume = main_code.len;
    CodeBuffer* b = &side_code[which];
    bool& exists = side_exists[which];
    // The first item of its kind opens the buffer; a later one's code
    // follows the earlier ones'.
    if (!exists) {
        b->base = new_code(profile::code_block_size);
        b->cap = profile::code_block_size;
        b->len = 0;
        exists = true;
    }
    current_code = b;
}

void leave_block(int which) {
    CodeBuffer* b = &side_code[which];
    uint32_t n = b->len;
    resume_main();
    if (profile::code_size_limited && n > static_cast<uint32_t>(profile::code_block_size)) {
        char what[24];
        std::snprintf(what, sizeof what, "%s code", side_names[which]);
        diag_limit(what, profile::code_block_size);
    }
    // Room for the two closing instructions of finish_code.  The buffer
    // keeps its capacity for the next item of its kind (it is cut to size
    // once, when the program is complete), so that many items compile in
    // time linear in their code.
    CodeBuffer* saved = current_code;
    current_code = b;
    reserve(2);
    current_code = saved;
}

CodeBuffer* main_code_buffer() { return &main_code; }

void resume_main() {
    current_code = &main_code;
    main_code.len = main_resume;
}

void start_function_code(FunctionBlock* fn) {
    main_resume = main_code.len;
    // A redefinition replaces the earlier body.
    if (fn->code) {
        unplace_lines(fn->code);
        block_free(fn->code, blocks_for(bytes_of(fn->code_cells)));
    }
    function_code.base = new_code(profile::code_block_size);
    function_code.cap = profile::code_block_size;
    function_code.len = 0;
    function_code.lines = {};
    fn->code = function_code.base;
    fn->code_cells = function_code.cap;
    current_code = &function_code;
}

void finish_function(FunctionBlock* fn, int end) {
    set_code_position(end);
    // A function always returns; an explicit return before this is unaffected.
    emit_op(OP_RET0);
#if PELK_PROFILE_LARGE
    if (dump_requested) {
        emit_op(OP_HALT);  // the listing stops here
        ListedFunction* l = zalloc_obj<ListedFunction>();
        l->fn = fn;
        l->link = listed_functions;
        listed_functions = l;
    }
#endif
    uint32_t n = function_code.len;
    if (profile::code_size_limited && n > static_cast<uint32_t>(profile::code_block_size - 1))
        diag_limit("function code size", profile::code_block_size);
    resize(&function_code, n);
    fn->code = function_code.base;
    fn->code_cells = n;
    // The function keeps the marks; the next body starts a table of its own.
    auto* lines = zalloc_obj<LineTable>();
    *lines = function_code.lines;
    place_lines(lines, fn->code, n);
    function_code.lines = {};
}

Instr* block_start_of(int scope_of, FunctionBlock* caller) {
    switch (scope_of) {
    case SCOPE_BEGIN:
        return begin_code.base;
    case SCOPE_END:
        return end_code.base;
    case SCOPE_BEGINFILE:
        return side_code[BLOCK_BEGINFILE].base;
    case SCOPE_ENDFILE:
        return side_code[BLOCK_ENDFILE].base;
    case SCOPE_FUNCTION:
        return caller ? caller->code : nullptr;
    default:
        return main_code.base;
    }
}

Instr* finish_code() {
    if (end_exists) close_block(&end_code, &end_block, OP_EXIT0);

    // The per-file rules run from the input's walk and return to it.
    if (side_exists[BLOCK_BEGINFILE])
        close_block(&side_code[BLOCK_BEGINFILE], &beginfile_block, OP_HALT);
    if (side_exists[BLOCK_ENDFILE]) close_block(&side_code[BLOCK_ENDFILE], &endfile_block, OP_HALT);
    bool file_rules = beginfile_block.start || endfile_block.start;

    if (!end_exists && !file_rules && !main_items) {
        // No main items, no END and no per-file rules: the input is never read.
        block_free(main_code.base, blocks_for(bytes_of(main_code.cap)));
        main_code = {};
        main_block = {};
    } else {
        current_code = &main_code;
        uint32_t n = main_code.len;
        emit_unsourced_op(nr_referenced ? OP_OL_GL_NR : OP_OL_GL);
        emit_op(OP_HALT);
        if (profile::code_size_limited && n + 2 > static_cast<uint32_t>(profile::code_block_size))
            diag_limit("MAIN code", profile::code_block_size);
        resize(&main_code, n + 2);
        main_block.start = main_code.base;
        main_block.size = main_code.cap;
        place_lines(&main_code.lines, main_code.base, main_code.cap);
        record_loop = main_code.base + n;
    }

    if (begin_exists) close_block(&begin_code, &begin_block, main_block.start ? OP_JMAIN : OP_EXIT0);

#if PELK_PROFILE_LARGE
    if (dump_requested) print_listing();
#endif

    if (!begin_block.start && !main_block.start) exit_program(0);
    return begin_block.start ? begin_block.start : main_block.start;
}

// ---- jumps ------------------------------------------------------------------------
// Once a compile error has been reported the code is never run, so the jump
// and loop stacks need not stay balanced across error recovery: they do
// nothing.

void set_jump_operand(int operand, int target) { code_at(operand).op = target - operand; }

void emit_jump(int op, int target) {
    if (compile_errors) return;
    emit_op(op);
    int operand = code_position();
    if (target >= 0) {
        emit_int(target - operand);
    } else {
        emit_int(0);
        JumpNode* j = zalloc_obj<JumpNode>();
        j->operand = operand;
        j->link = jump_stack;
        jump_stack = j;
    }
}

void patch_jump(int target) {
    if (compile_errors) return;
    JumpNode* j = jump_stack;
    if (!j) return;
    jump_stack = j->link;
    set_jump_operand(j->operand, target);
    free_obj(j);
}

void loop_open() {
    if (compile_errors) return;
    LoopNode* l = zalloc_obj<LoopNode>();
    l->kind = LOOP_START;
    l->link = loop_stack;
    loop_stack = l;
}

void loop_exit(int kind, int operand) {
    if (compile_errors) return;
    if (!loop_stack) {
        diag_compile("%s statement outside of loop", kind == LOOP_BREAK ? "break" : "continue");
        return;
    }
    LoopNode* l = zalloc_obj<LoopNode>();
    l->kind = kind;
    l->operand = operand;
    l->link = loop_stack;
    loop_stack = l;
}

void loop_close(int break_target, int continue_target) {
    if (compile_errors) return;
    while (LoopNode* l = loop_stack) {
        loop_stack = l->link;
        int kind = l->kind;
        if (kind == LOOP_BREAK) set_jump_operand(l->operand, break_target);
        if (kind == LOOP_CONTINUE) set_jump_operand(l->operand, continue_target);
        free_obj(l);
        if (kind == LOOP_START) break;
    }
}

void save_code(int start, int n) {
    // After error recovery a position may be stale: keep inside the buffer.
    int cap = static_cast<int>(current_code->cap);
    if (start < 0 || start > cap) start = cap;
    if (n < 0 || n > cap - start) n = 0;
    MovedNode* m = zalloc_obj<MovedNode>();
    m->n = n;
    m->start = start;
    if (n) {
        m->cells = static_cast<Instr*>(block_alloc(blocks_for(bytes_of(static_cast<uint32_t>(n)))));
        std::memcpy(m->cells, current_code->base + start, bytes_of(static_cast<uint32_t>(n)));
        m->args = collect_moved_args(start, n);
        // The line in force where the fragment starts goes with it.
        LineTable* from = &current_code->lines;
        auto at = static_cast<uint32_t>(start);
        if (const LineMark* first = line_at(from, at)) mark_line(&m->lines, at, first->line, first->source);
        for (uint32_t i = 0; i < from->count; i++)
            if (from->marks[i].pos > at) mark_line(&m->lines, from->marks[i].pos, from->marks[i].line, from->marks[i].source);
    }
    m->link = moved_stack;
    moved_stack = m;
}

int restore_code(int destination) {
    if (destination < 0 || destination > static_cast<int>(current_code->cap)) destination = code_position();
    MovedNode* m = moved_stack;
    if (!m) return 0;
    moved_stack = m->link;
    int n = m->n;
    if (n) {
        set_code_position(destination);
        reserve(static_cast<uint32_t>(n));
        std::memcpy(current_code->base + destination, m->cells, bytes_of(static_cast<uint32_t>(n)));
        block_free(m->cells, blocks_for(bytes_of(static_cast<uint32_t>(n))));
        move_args(m->args, destination - m->start);
        for (uint32_t i = 0; i < m->lines.count; i++) {
            const LineMark& k = m->lines.marks[i];
            mark_line(&current_code->lines, static_cast<uint32_t>(static_cast<int>(k.pos) + destination - m->start),
                      k.line, k.source);
        }
        std::free(m->lines.marks);
    }
    free_obj(m);
    return n;
}

}  // namespace pelk
