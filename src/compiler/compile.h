// Compiler internals shared by the scanner, the grammar's actions, the code
// blocks and the resolution of user-function calls.
//
// The compiler works in one pass: production actions emit Instr cells at the
// emission position of the block being compiled.  Code positions on the
// parser's value stack are cell offsets from the start of that block, so a
// buffer may grow (and move) while it is filled.
#pragma once

#include <cstdint>
#include <cstdio>

#include "base/profile.h"
#include "interp/code.h"
#include "interp/source_lines.h"

namespace pelk {

struct Symbol;
struct FunctionBlock;
struct BuiltinEntry;
struct StringObj;
struct RegexMachine;
struct Cell;
struct CallArg;

// ---- the parser's values ----------------------------------------------------

// Expressions in parentheses, as in print (a, b) or (i, j) in A.
struct ParenList {
    int first;  // code position of the first expression
    int count;
};

// One value of the parser's value stack; the scanner sets the token's value
// in token_value.
union ParseValue {
    long ival;  // code positions, counts, characters, redirection and match codes
    double* dbl;
    StringObj* str;
    RegexMachine* re;
    Symbol* sym;
    FunctionBlock* fn;
    const BuiltinEntry* builtin;
    Cell* cell;
    BuiltinRoutine routine;
    ParenList* plist;
    CallArg* args;
};

// ---- names (names.cpp) -------------------------------------------------------

// Parameter-type bytes of the function being compiled (set by the parser);
// use_as_scalar/use_as_array record local types there.
extern uint8_t* active_param_types;
void use_as_scalar(Symbol* sym);
void use_as_array(Symbol* sym);
// Compile error "illegal reference to <kind> <name>".
void diag_kind_clash(const Symbol* sym);
const char* type_to_str(int kind);

// ---- scanner (scan.cpp) -------------------------------------------------------

extern ParseValue token_value;
extern char* token_text;  // the text of the current token, NUL-terminated
extern int in_print;    // the next >, >> or | at parenthesis depth 0 redirects output
extern int in_getline;  // the next < redirects getline input
extern const char* current_program_file;  // file being read, or null for inline text
extern unsigned token_line;               // line where the current token started
extern uint32_t token_source;             // the source it came from (add_source's number)
extern unsigned line_number;              // line being read
extern int current_token;                 // last token returned, or TK_SYNTH_SEMI
// token_text holds the current token as the program wrote it: a keyword
// (func as well as function), or ** and **= for ^ and ^=.
extern bool token_as_written;
extern int paren_depth;
extern int brace_depth;
// "pelk: N: unexpected character ..." (not counted by itself).
void diag_bad_char(int c);
// "pelk: " [file ": "] "line N: missing c near text".
void diag_missing(int c, const char* near_text, unsigned line);
// The current token's line with a caret under the token (after a compile error).
void write_source_excerpt();
// The next token; its value is in token_value.  -1 at the end of the text.
int next_token();
void skip_newlines();
// The numbers 0 and 1 are shared constants, never freed.
bool is_shared_number(const double* d);

// ---- compiler state (code_blocks.cpp) -----------------------------------------

enum { SCOPE_MAIN = 0, SCOPE_BEGIN = 1, SCOPE_END = 2, SCOPE_FUNCTION = 3, SCOPE_BEGINFILE = 4, SCOPE_ENDFILE = 5 };
extern int scope;
// BEGINFILE and ENDFILE: no next, no getline from the main input.
inline bool in_file_hook_scope() { return scope == SCOPE_BEGINFILE || scope == SCOPE_ENDFILE; }
extern FunctionBlock* active_function;

// A code buffer being filled: start, capacity and emission position, in cells.
struct CodeBuffer {
    Instr* base;
    uint32_t cap;
    uint32_t len;
    LineTable lines;  // the source line of each stretch of its code
};
// The buffer that receives emitted code (main, BEGIN, END or a function's).
extern CodeBuffer* current_code;
extern uint32_t main_resume;  // main-block position saved while another block is compiled
extern bool main_items;       // the program has a main item, even one with an empty action
CodeBuffer* main_code_buffer();

inline int code_position() { return static_cast<int>(current_code->len); }
// Moves the emission position (never past the capacity).
void set_code_position(int position);
// The cell at a position of the current buffer (a dummy cell when out of range,
// which only happens in code after a compile error).
Instr& code_at(int position);

void emit_op(int op);
void emit_int(long n);
void emit_ptr(void* p);
void emit_routine(BuiltinRoutine r);
inline void emit_op_ptr(int op, void* p) {
    emit_op(op);
    emit_ptr(p);
}
inline void emit_op_routine(int op, BuiltinRoutine r) {
    emit_op(op);
    emit_routine(r);
}
inline void emit_op_int(int op, long n) {
    emit_op(op);
    emit_int(n);
}

enum { BLOCK_BEGIN = 0, BLOCK_END = 1, BLOCK_BEGINFILE = 2, BLOCK_ENDFILE = 3, BLOCK_KINDS = 4 };
void enter_block(int which);
void leave_block(int which);
// Creates the buffer of a function whose definition starts and makes it current.
void start_function_code(FunctionBlock* fn);
void finish_function(FunctionBlock* fn, int end);
// Back to the main block, after a function body or when recovering from an error.
void resume_main();

// Forward and backward jumps: a target of -1 means a forward jump, patched
// later by patch_jump (newest first).
void emit_jump(int op, int target);
void patch_jump(int target);
// Writes the distance from an operand cell to a target into that cell.
void set_jump_operand(int operand, int target);

enum { LOOP_START = 0, LOOP_BREAK = 1, LOOP_CONTINUE = 2 };
void loop_open();
void loop_exit(int kind, int operand);
void loop_close(int break_target, int continue_target);

// Moves n cells from start out of the way; restore_code puts the newest saved
// fragment at a destination and returns its length.  Calls still pending
// inside the fragment move with it.  Unlike the jumps these keep working
// after a compile error, so that no emitted code is lost.
void save_code(int start, int n);
int restore_code(int destination);

// Start of the code block a scope compiles into (functions: the caller's code).
Instr* block_start_of(int scope_of, FunctionBlock* caller);

// ---- user-function calls (calls.cpp) ------------------------------------------

struct CallArg {
    CallArg* link;  // previous argument; a call's list starts with its last one
    uint16_t kind;  // SYM_NONE, SYM_LOCAL_NONE, SYM_LOCAL_VAR or SYM_LOCAL_ARRAY
    uint32_t index;
    uint32_t code_offset;   // kinds 0 and 10: position of the argument's push
    Symbol* global_symbol;  // kind 0
    uint8_t* type_slot;     // kind 10: the caller's parameter-type byte
    bool length_of;         // the argument of length(name): its routine follows the push
    Symbol* name;           // an argument that is a plain name: its symbol
    uint32_t expr_start;    // any other argument: the code of its value, from
    uint32_t expr_end;      // expr_start up to expr_end (0 for a plain name)
};

CallArg* new_call_arg(CallArg* previous, int kind);
void push_name_argument(CallArg* arg, Symbol* sym);
// The arguments of a call of a built-in whose row names array arguments:
// a plain name is typed by its place (array or scalar) and its push made
// to match; any other value where an array is wanted is a compile error.
// Frees the records.
void type_builtin_args(const BuiltinEntry* b, CallArg* args);
void check_call(FunctionBlock* callee, int scope_of, FunctionBlock* caller, CallArg* args,
                unsigned line);
void resolve_calls();
// The callee of a length(name) whose name has no kind yet: a function of one
// untyped parameter, new for each use (its parameter is typed by the name).
FunctionBlock* length_pseudo_function();
// Adds delta to the code offsets of pending arguments of the current block
// that lie in [start, start + n): used when code is moved.
struct MovedArgs;
MovedArgs* collect_moved_args(int start, int n);
void move_args(MovedArgs* moved, int delta);

// ---- syntax errors (grammar.y) ------------------------------------------------

void report_syntax_error(const char* parser_text);

}  // namespace pelk
