/* The AWK grammar and the code its productions emit.
 *
 * One pass, no syntax tree: every production's action emits Instr cells into
 * the block being compiled.  A nonterminal that produces code has as value
 * the position where its code starts; argument lists carry their counts.
 *
 * Some actions set scanner flags (in_print, in_getline) or skip newlines;
 * they work because their productions end in states whose only action is
 * the reduction, which the parser performs before it reads the next token:
 * print_kw, getline_kw, if_head, else_start, do_start, while_head, for_step,
 * for_in_head and function_head.
 */

%code requires {
#include "compiler/compile.h"
}

%code {
#include <cstring>

#include "base/alloc.h"
#include "base/array.h"
#include "base/cell.h"
#include "base/diag.h"
#include "base/symtab.h"
#include "compiler/compiler.h"
#include "compiler/lint.h"
#include "compiler/scan.h"
#include "fields/field.h"
#include "interp/builtins.h"
#include "io/io.h"
#include "regex/regex.h"

// The parser's state and value stacks start with 200 entries.  The small
// profile never grows them (a program nested deeper is a syntax error at the
// token that overflows them); the large one moves them to the heap, doubling,
// up to parser_stack_max entries.  The values are plain unions, so the
// parser may copy them when it moves the stacks.
#define YYINITDEPTH profile::parser_stack_size
#define YYMAXDEPTH profile::parser_stack_max
#define YYSTYPE_IS_TRIVIAL 1

using namespace pelk;

static int yylex();
static void yyerror(const char* text);

namespace pelk {
namespace {

bool is_local(const Symbol* s) { return s->kind >= SYM_LOCAL_NONE; }

// Value of a plain name.
void emit_name_value(Symbol* s) {
    use_as_scalar(s);
    if (!is_local(s)) lint_use(s, LINT_READ);
    if (is_local(s)) emit_op_int(OP_L_PUSHI, s->offset);
    else emit_op_ptr(OP_PUSHI, s->payload.cell);
}

// Address of a plain name.
void emit_name_address(Symbol* s) {
    use_as_scalar(s);
    if (!is_local(s)) lint_use(s, LINT_ASSIGN);
    if (is_local(s)) emit_op_int(OP_L_PUSHA, s->offset);
    else emit_op_ptr(OP_PUSHA, s->payload.cell);
}

void emit_array_address(Symbol* s) {
    use_as_array(s);
    if (!is_local(s)) lint_use(s, LINT_READ | LINT_ASSIGN);
    if (is_local(s)) emit_op_int(OP_LA_PUSHA, s->offset);
    else emit_op_ptr(OP_A_PUSHA, s->payload.array);
}

// ---- lint checks made while compiling -------------------------------------

// Where the last plain assignment ended: a condition that ends there is
// that assignment as a whole.
int assignment_end = -1;

void lint_assignment_condition(const char* statement) {
    if (lint_level && assignment_end == code_position())
        lint_warning("the condition of %s is an assignment (= where == was meant?)", statement);
}

// A regular expression constant as an operand of == or != is a match
// against $0, not the expression's text.
void lint_regex_comparison(long left, long right) {
    if (!lint_level) return;
    bool left_regex = code_at(static_cast<int>(left)).op == OP_MATCH0 && right == left + 2;
    bool right_regex = code_at(static_cast<int>(right)).op == OP_MATCH0 && code_position() == right + 2;
    if (left_regex || right_regex) lint_warning("a regular expression constant compared with == or != matches $0");
}

void lint_getline_record() {
    if (lint_level && scope == SCOPE_END) lint_warning("getline into $0 in END");
}

// An element of an array, its n subscripts already emitted.
void emit_element(Symbol* s, long n, int local_op, int global_op) {
    if (n > 1) emit_op_int(OP_A_CAT, n);
    use_as_array(s);
    if (!is_local(s)) lint_use(s, global_op == OP_AE_PUSHI ? LINT_READ : LINT_ASSIGN);
    if (is_local(s)) emit_op_int(local_op, s->offset);
    else emit_op_ptr(global_op, s->payload.array);
}

// length(name): the length of the name's value, or the number of elements
// of the array it names.  A name whose kind is not known yet (a new global,
// an untyped parameter) is passed as to a function with one untyped
// parameter: when its kind is settled, after parsing at the latest, the
// push becomes an array push and the routine the array's (calls.cpp).
void emit_length_of_name(Symbol* s) {
    switch (s->kind) {
    case SYM_ARRAY:
    case SYM_LOCAL_ARRAY:
        emit_array_address(s);
        emit_op_routine(OP_BUILTIN, bi_length_array);
        return;
    case SYM_VAR:
    case SYM_LOCAL_VAR:
        emit_name_value(s);
        emit_op_routine(OP_BUILTIN, bi_length_value);
        return;
    case SYM_NONE:
    case SYM_LOCAL_NONE: {
        CallArg* arg = new_call_arg(nullptr, SYM_LOCAL_VAR);
        arg->length_of = true;
        push_name_argument(arg, s);
        emit_op_routine(OP_BUILTIN, bi_length_value);
        if (arg->kind == SYM_LOCAL_VAR) {
            free_obj(arg);
            return;
        }
        check_call(length_pseudo_function(), scope, active_function, arg, token_line);
        return;
    }
    default:
        // A function name: reported, and the code keeps its shape.
        diag_kind_clash(s);
        emit_op_ptr(OP_PUSHS, empty_string);
        emit_op_routine(OP_BUILTIN, bi_length_value);
    }
}

// The code from start to the emission position is one 2-cell instruction op.
bool single_instruction(long start, int op) {
    return code_position() - start == 2 && code_at(static_cast<int>(start)).op == op;
}

Cell* new_constant_cell() { return zalloc_obj<Cell>(); }

// A constant regex or string standing where a regex is wanted becomes a
// constant regex cell, converted once here instead of at every execution.
void regex_constant_span(long start, long end) {
    Instr& op = code_at(static_cast<int>(start));
    Instr& operand = code_at(static_cast<int>(start) + 1);
    if (end - start != 2) return;
    if (op.op == OP_MATCH0) {
        Cell* c = new_constant_cell();
        c->kind = CELL_REGEX;
        c->ref = operand.re;
        op.op = OP_PUSHC;
        operand.cell = c;
    } else if (op.op == OP_PUSHS) {
        Cell* c = new_constant_cell();
        set_string(c, operand.str);
        to_regex(c);
        op.op = OP_PUSHC;
        operand.cell = c;
    }
}

void regex_constant(long start) { regex_constant_span(start, code_position()); }


// The separator of split: a constant becomes a splitting cell.
void separator_constant(long start) {
    Instr& op = code_at(static_cast<int>(start));
    Instr& operand = code_at(static_cast<int>(start) + 1);
    if (single_instruction(start, OP_MATCH0)) {
        regex_constant(start);
    } else if (single_instruction(start, OP_PUSHS)) {
        Cell* c = new_constant_cell();
        set_string(c, operand.str);
        to_separator(c);
        op.op = OP_PUSHC;
        operand.cell = c;
    }
}

// left ~ right, left !~ right.
void emit_match(long right, long is_match) {
    if (single_instruction(right, OP_MATCH0)) {
        code_at(static_cast<int>(right)).op = OP_MATCH1;
    } else if (single_instruction(right, OP_PUSHS)) {
        Cell t = {};
        set_string(&t, code_at(static_cast<int>(right) + 1).str);
        to_regex(&t);
        set_code_position(static_cast<int>(right));
        emit_op_ptr(OP_MATCH1, t.ref);
    } else {
        emit_op(OP_MATCH2);
    }
    if (!is_match) emit_op(OP_NOT);
}

// A field-like variable other than NF: its value does not wait for the
// record's split, so it is read as a variable.
bool is_record_variable(const Cell* c) { return c >= field_vars && c < field_vars + FV_COUNT && c != NF_cell; }

// A field reference used as a value: its address push becomes the cheapest
// value push.
void field_to_value() {
    int p = code_position();
    if (code_at(p - 1).op == OP_FE_PUSHA) {
        code_at(p - 1).op = OP_FE_PUSHI;
        return;
    }
    if (code_at(p - 2).op != OP_F_PUSHA) return;  // only after a compile error
    Cell* c = code_at(p - 1).cell;
    if (c == field_cell_at(0) || is_record_variable(c)) {
        code_at(p - 2).op = OP_PUSHI;
    } else if (c == NF_cell) {
        code_at(p - 2).op = OP_NF_PUSHI;
        set_code_position(p - 1);
    } else {
        code_at(p - 2).op = OP_F_PUSHI;
        emit_int(field_index_of(c));
    }
}

void release_number(double* d) {
    if (!is_shared_number(d)) block_free(d, 1);
}

// The condition of while and for: a constant true condition is dropped (the
// loop has no test); any other is moved out of the way and replaced by a
// jump to where it will be put back, behind the body.
void loop_condition(long start) {
    if (single_instruction(start, OP_PUSHD) && *code_at(static_cast<int>(start) + 1).dbl != 0.0) {
        release_number(code_at(static_cast<int>(start) + 1).dbl);
        set_code_position(static_cast<int>(start));
        return;
    }
    save_code(static_cast<int>(start), code_position() - static_cast<int>(start));
    set_code_position(static_cast<int>(start));
    emit_op_int(OP_JMP, 0);
}

// Puts the newest moved fragment at the emission position.
void put_back_code() {
    int p = code_position();
    int n = restore_code(p);
    set_code_position(p + n);
}

FunctionBlock* new_function_block(const char* name) {
    FunctionBlock* fn = zalloc_obj<FunctionBlock>();
    fn->name = name;
    return fn;
}

// Storage that a definition after a compile error leaves behind (pending
// calls may still point into it); the program never runs, so it is only
// kept on a list.
void keep_after_error(void* p) {
    struct Kept {
        Kept* link;
        void* p;
    };
    static Kept* list;
    Kept* k = zalloc_obj<Kept>();
    k->p = p;
    k->link = list;
    list = k;
}

// The block a definition compiles into when its name cannot be a function.
FunctionBlock* unattached_function() {
    FunctionBlock* fn = new_function_block("");
    keep_after_error(fn);
    return fn;
}

int call_arg_count(const CallArg* last) { return last ? last->index + 1 : 0; }

void free_call_args(CallArg* a) {
    while (a) {
        CallArg* next = a->link;
        free_obj(a);
        a = next;
    }
}

// The arguments of a built-in whose row names arrays or expressions among
// them: the count, the kinds, and each constant expression compiled once.
void finish_builtin_args(const BuiltinEntry* b, CallArg* args) {
    int n = call_arg_count(args);
    if (n < b->min_args || (n > b->max_args && b->max_args != ANY_ARGS)) {
        diag_compile("wrong number of arguments in call to %s", b->name);
        free_call_args(args);
        return;
    }
    for (CallArg* a = args; a; a = a->link)
        if ((b->regex_args >> a->index) & 1 && a->expr_end) regex_constant_span(a->expr_start, a->expr_end);
    type_builtin_args(b, args);
}

}  // namespace
}  // namespace pelk
}

%define api.value.type {pelk::ParseValue}
%expect 24

/* Values the parser drops during error recovery or when it gives up. */
%destructor { release_number($$); } <dbl>
%destructor { string_unref($$); } <str>
%destructor { free_obj($$); } <plist>
%destructor { free_call_args($$); } <args>

%token TK_BAD_CHAR TK_BAD_NUMBER TK_NEWLINE TK_SEMICOLON
%token TK_LBRACE TK_RBRACE TK_LBRACKET TK_RBRACKET TK_COMMA
%token <ival> TK_OUT_REDIR

/* Precedence, lowest first.  CAT (concatenation) and UNARY are never
   produced by the scanner; they name the levels of rules without a token. */
%right TK_ASSIGN TK_ADD_ASSIGN TK_SUB_ASSIGN TK_MUL_ASSIGN
       TK_DIV_ASSIGN TK_MOD_ASSIGN TK_POW_ASSIGN
%right TK_QUESTION TK_COLON
%left TK_OR
%left TK_AND
%left TK_IN
%left <ival> TK_MATCH
%left TK_EQ TK_NE TK_LT TK_LE TK_GT TK_GE
%left CAT
%token TK_GETLINE
%left TK_PLUS TK_MINUS
%left TK_STAR TK_SLASH TK_PERCENT
%left TK_NOT UNARY
%left TK_IN_REDIR TK_PIPE
%right TK_CARET
%left <ival> TK_INCDEC
%left TK_DOLLAR
%left <cell> TK_FIELD
%token TK_LPAREN TK_RPAREN
%token <dbl> TK_NUMBER
%token <str> TK_STRING
%token <re> TK_REGEX
%token <sym> TK_NAME TK_DOLLAR_NAME TK_LENGTH_NAME
%token <fn> TK_FUNC_NAME
%token <builtin> TK_BUILTIN TK_BUILTIN_ARGS TK_LENGTH
%token TK_PRINT TK_PRINTF TK_SPLIT TK_MATCH_FN TK_SUB TK_GSUB
%token TK_DO TK_WHILE TK_FOR TK_BREAK TK_CONTINUE TK_IF
%token TK_ELSE TK_DELETE TK_BEGIN TK_END TK_EXIT TK_NEXT TK_NEXTFILE
%token TK_RETURN TK_FUNCTION TK_BEGINFILE TK_ENDFILE
/* Never given to the parser: the scanner's current_token after a semicolon
   it supplied before a }, so that the brace is not given another one. */
%token TK_SYNTH_SEMI

%type <ival> pattern_item begin_start end_start beginfile_start endfile_start pattern_test range_start range_mid block action
%type <ival> terminator statement_list statement return_stmt print_args print_redir
%type <ival> if_head else_start do_start while_head for_init for_test for_step for_in_head
%type <ival> opt_params param_list
%type <ival> expr or_start and_start cond_true_start cond_false_start concat_expr primary
%type <ival> assignable field_ref builtin_call opt_args arg_list split_head split_tail
%type <ival> regex_arg sub_tail getline_kw getline_target getline_source code_mark
%type <routine> print_kw sub_kw
%type <fn> function_name function_head
%type <builtin> builtin_name
%type <plist> paren_list
%type <args> call_args call_open call_close

%%

program : program_item
        | program program_item
        ;

program_item : pattern_item
             | function_def
             | outer_error block
             ;

outer_error : error
                {
                    restore_names();
                    if (scope == SCOPE_FUNCTION) {
                        scope = SCOPE_MAIN;
                        active_function = nullptr;
                        active_param_types = nullptr;
                    }
                    // Back to the main block (whose code so far is kept).
                    if (current_code != main_code_buffer()) resume_main();
                }
            ;

pattern_item : block
                { main_items = true; }
             | TK_BEGIN begin_start block
                { leave_block(BLOCK_BEGIN); scope = SCOPE_MAIN; }
             | TK_END end_start block
                { leave_block(BLOCK_END); scope = SCOPE_MAIN; }
             | TK_BEGINFILE beginfile_start block
                { leave_block(BLOCK_BEGINFILE); scope = SCOPE_MAIN; }
             | TK_ENDFILE endfile_start block
                { leave_block(BLOCK_ENDFILE); scope = SCOPE_MAIN; }
             | expr pattern_test action
                { patch_jump(code_position()); main_items = true; }
             | expr TK_COMMA range_start expr range_mid action
                {
                    main_items = true;
                    // Offsets of the range instruction count from its first operand.
                    int flag = static_cast<int>($3) + 1;
                    code_at(flag + 2).op = $6 - flag;
                    code_at(flag + 3).op = code_position() - flag;
                    $$ = $3;
                }
             ;

begin_start : %empty { enter_block(BLOCK_BEGIN); scope = SCOPE_BEGIN; $$ = code_position(); } ;
end_start : %empty { enter_block(BLOCK_END); scope = SCOPE_END; $$ = code_position(); } ;
beginfile_start : %empty { enter_block(BLOCK_BEGINFILE); scope = SCOPE_BEGINFILE; $$ = code_position(); } ;
endfile_start : %empty { enter_block(BLOCK_ENDFILE); scope = SCOPE_ENDFILE; $$ = code_position(); } ;
pattern_test : %empty { emit_jump(OP_JZ, -1); $$ = code_position(); } ;

/* range: the first pattern has been emitted; it moves behind the range
   instruction and its four operand cells. */
range_start : %empty
                {
                    int start = static_cast<int>($<ival>-1);
                    save_code(start, code_position() - start);
                    set_code_position(start);
                    emit_op_int(OP_RANGE, 1);
                    emit_int(0);
                    emit_int(0);
                    emit_int(0);
                    put_back_code();
                    emit_op(OP_STOP);
                    code_at(start + 2).op = code_position() - (start + 1);
                    $$ = start;
                }
            ;

range_mid : %empty { emit_op(OP_STOP); $$ = code_position(); } ;

block : TK_LBRACE statement_list TK_RBRACE { $$ = $2; }
      | TK_LBRACE error TK_RBRACE
            {
                $$ = code_position();
                paren_depth = in_getline = in_print = 0;
                yyerrok;
            }
      ;

action : block
       | terminator
            {
                // A pattern without action prints the record.
                $$ = code_position();
                emit_op_int(OP_PUSHINT, 0);
                emit_op_routine(OP_PRINT, bi_print);
            }
       ;

terminator : TK_NEWLINE { $$ = code_position(); }
           | TK_SEMICOLON { $$ = code_position(); }
           ;

statement_list : statement
               | statement_list statement
               ;

statement : block
          | expr terminator { emit_op(OP_POP); }
          | terminator
          | error terminator
                {
                    $$ = code_position();
                    in_getline = in_print = paren_depth = 0;
                    yyerrok;
                }
          | TK_BREAK terminator
                {
                    $$ = code_position();
                    loop_exit(LOOP_BREAK, code_position() + 1);
                    emit_op_int(OP_JMP, 0);
                }
          | TK_CONTINUE terminator
                {
                    $$ = code_position();
                    loop_exit(LOOP_CONTINUE, code_position() + 1);
                    emit_op_int(OP_JMP, 0);
                }
          | return_stmt
                {
                    if (scope != SCOPE_FUNCTION) diag_compile("return outside function body");
                }
          | TK_NEXT terminator
                {
                    if (scope != SCOPE_MAIN) diag_compile("improper use of next");
                    $$ = code_position();
                    emit_op(OP_NEXT);
                }
          | TK_NEXTFILE terminator
                {
                    // In BEGINFILE it skips the file about to be read.
                    if (scope != SCOPE_MAIN && scope != SCOPE_BEGINFILE) diag_compile("improper use of nextfile");
                    $$ = code_position();
                    emit_op(OP_NEXTFILE);
                }
          | TK_EXIT terminator { $$ = code_position(); emit_op(OP_EXIT0); }
          | TK_EXIT expr terminator { $$ = $2; emit_op(OP_EXIT); }
          | TK_DELETE TK_NAME code_mark TK_LBRACKET arg_list TK_RBRACKET terminator
                {
                    $$ = $3;
                    if ($5 > 1) emit_op_int(OP_A_CAT, $5);
                    emit_array_address($2);
                    emit_op(OP_A_DEL);
                }
          | TK_DELETE TK_NAME terminator
                {
                    $$ = code_position();
                    emit_array_address($2);
                    emit_op(OP_A_CLEAR);
                }
          | print_kw code_mark print_args print_redir terminator
                {
                    emit_op_routine(OP_PRINT, $1);
                    if ($1 == bi_printf && $3 == 0) diag_compile("no arguments in call to printf");
                    in_print = 0;
                    $$ = $2;
                }
          | if_head statement { patch_jump(code_position()); }
          | if_head statement else_start statement
                {
                    patch_jump(code_position());
                    patch_jump(static_cast<int>($4));
                }
          | do_start statement TK_WHILE TK_LPAREN expr TK_RPAREN terminator
                {
                    lint_assignment_condition("while");
                    // body; condition; jnz body.  break: after it; continue: the condition.
                    $$ = $2;
                    emit_jump(OP_JNZ, static_cast<int>($2));
                    loop_close(code_position(), static_cast<int>($5));
                }
          | while_head statement
                {
                    if ($1 == $2) {
                        // No test: body; jmp body.
                        emit_jump(OP_JMP, static_cast<int>($2));
                        loop_close(code_position(), static_cast<int>($2));
                    } else {
                        // jmp cond; body; cond: condition; jnz body.
                        set_jump_operand(static_cast<int>($1) + 1, code_position());
                        int cond = code_position();
                        put_back_code();
                        emit_jump(OP_JNZ, static_cast<int>($2));
                        loop_close(code_position(), cond);
                    }
                }
          | for_init for_test for_step statement
                {
                    // init; pop; jmp cond; body; step; pop; cond: condition; jnz body.
                    int step = code_position();
                    put_back_code();
                    if ($2 == $4) {
                        emit_jump(OP_JMP, static_cast<int>($4));
                    } else {
                        set_jump_operand(static_cast<int>($2) + 1, code_position());
                        put_back_code();
                        emit_jump(OP_JNZ, static_cast<int>($4));
                    }
                    loop_close(code_position(), step);
                }
          | for_in_head statement
                {
                    // var; array; s_aloop end; body; end: aloop body, state.
                    set_jump_operand(static_cast<int>($2) - 1, code_position());
                    loop_close(code_position() + 3, code_position());
                    emit_jump(OP_ALOOP, static_cast<int>($2));
                    emit_ptr(zalloc_obj<ArrayLoopState>());
                }
          ;

return_stmt : TK_RETURN terminator { $$ = code_position(); emit_op(OP_RET0); }
            | TK_RETURN expr terminator { $$ = $2; emit_op(OP_RET); }
            ;

if_head : TK_IF TK_LPAREN expr TK_RPAREN
            {
                lint_assignment_condition("if");
                $$ = $3;
                skip_newlines();
                emit_jump(OP_JZ, -1);
            }
        ;

else_start : TK_ELSE
                {
                    skip_newlines();
                    emit_jump(OP_JMP, -1);
                    $$ = code_position();
                }
           ;

do_start : TK_DO { skip_newlines(); loop_open(); $$ = code_position(); } ;

while_head : TK_WHILE TK_LPAREN expr TK_RPAREN
                {
                    lint_assignment_condition("while");
                    skip_newlines();
                    loop_open();
                    $$ = $3;
                    loop_condition($3);
                }
           ;

for_init : TK_FOR TK_LPAREN TK_SEMICOLON { $$ = code_position(); }
         | TK_FOR TK_LPAREN expr TK_SEMICOLON { $$ = $3; emit_op(OP_POP); }
         ;

for_test : TK_SEMICOLON { $$ = code_position(); }
         | expr TK_SEMICOLON { $$ = $1; loop_condition($1); }
         ;

for_step : TK_RPAREN
                {
                    skip_newlines();
                    loop_open();
                    save_code(code_position(), 0);
                    $$ = code_position();
                }
         | expr TK_RPAREN
                {
                    skip_newlines();
                    loop_open();
                    emit_op(OP_POP);
                    save_code(static_cast<int>($1), code_position() - static_cast<int>($1));
                    set_code_position(static_cast<int>($1));
                }
         ;

for_in_head : TK_FOR TK_LPAREN TK_NAME TK_IN TK_NAME TK_RPAREN
                {
                    skip_newlines();
                    loop_open();
                    $$ = code_position();
                    emit_name_address($3);
                    emit_array_address($5);
                    emit_op_int(OP_S_ALOOP, 0);
                }
            ;

print_kw : TK_PRINT { $$ = bi_print; in_print = 1; }
         | TK_PRINTF { $$ = bi_printf; in_print = 1; }
         ;

/* The value of print_args is the argument count. */
print_args : opt_args
                {
                    // With CSV output, print $0 writes the fields as print
                    // alone does ($<ival>0 is the code mark, $<routine>-1 the
                    // keyword before it).
                    long start = $<ival>0;
                    if ($1 == 1 && csv_output && $<routine>-1 == bi_print && single_instruction(start, OP_PUSHI) &&
                        code_at(static_cast<int>(start) + 1).cell == field_cell_at(0)) {
                        set_code_position(static_cast<int>(start));
                        $1 = 0;
                    }
                    emit_op_int(OP_PUSHINT, $1);
                    $$ = $1;
                }
           | TK_LPAREN paren_list TK_RPAREN
                {
                    $$ = $2->count;
                    emit_op_int(OP_PUSHINT, $2->count);
                    free_obj($2);
                }
           | TK_LPAREN TK_RPAREN { emit_op_int(OP_PUSHINT, 0); $$ = 0; }
           ;

print_redir : %empty { $$ = code_position(); }
            | TK_OUT_REDIR expr { emit_op_int(OP_PUSHINT, $1); $$ = $2; }
            ;

function_name : TK_FUNCTION TK_NAME
                    {
                        if ($2->kind == SYM_NONE) {
                            $2->kind = SYM_FUNCTION;
                            $2->payload.function = $$ = new_function_block($2->name);
                        } else {
                            diag_kind_clash($2);
                            $$ = unattached_function();
                        }
                    }
              | TK_FUNCTION builtin_name
                    {
                        diag_compile("%s is a built-in function", $2->name);
                        $$ = unattached_function();
                    }
              | TK_FUNCTION TK_FUNC_NAME
                    {
                        $$ = $2;
                        if ($2->code) diag_compile("redefinition of %s", $2->name);
                    }
              ;

opt_params : %empty { $$ = 0; }
           | param_list
           ;

param_list : TK_NAME
                {
                    shadow_name($1->name)->offset = 0;
                    $$ = 1;
                }
           | param_list TK_COMMA TK_NAME
                {
                    if (is_local($3)) {
                        diag_compile("%s is duplicated in argument list", $3->name);
                    } else {
                        shadow_name($3->name)->offset = static_cast<uint32_t>($1);
                        $$ = $1 + 1;
                    }
                }
           ;

function_head : function_name TK_LPAREN opt_params TK_RPAREN
                    {
                        skip_newlines();
                        FunctionBlock* fn = $1;
                        lint_defined(fn);
                        scope = SCOPE_FUNCTION;
                        active_function = fn;
                        if (fn->param_types) keep_after_error(fn->param_types);  // redefined
                        fn->param_count = static_cast<uint32_t>($3);
                        fn->param_types = nullptr;
                        if ($3 > 0) {
                            fn->param_types = static_cast<uint8_t*>(bytes_alloc(static_cast<size_t>($3)));
                            std::memset(fn->param_types, SYM_LOCAL_NONE, static_cast<size_t>($3));
                        }
                        active_param_types = fn->param_types;
                        start_function_code(fn);
                        $$ = fn;
                    }
              ;

function_def : function_head block
                {
                    finish_function($1, code_position());
                    resume_main();
                    scope = SCOPE_MAIN;
                    active_function = nullptr;
                    active_param_types = nullptr;
                    restore_names();
                }
             ;

/* ---- expressions ---------------------------------------------------------- */

expr : concat_expr
     | assignable TK_ASSIGN expr { emit_op(OP_ASSIGN); assignment_end = code_position(); }
     | assignable TK_ADD_ASSIGN expr { emit_op(OP_ADD_ASG); }
     | assignable TK_SUB_ASSIGN expr { emit_op(OP_SUB_ASG); }
     | assignable TK_MUL_ASSIGN expr { emit_op(OP_MUL_ASG); }
     | assignable TK_DIV_ASSIGN expr { emit_op(OP_DIV_ASG); }
     | assignable TK_MOD_ASSIGN expr { emit_op(OP_MOD_ASG); }
     | assignable TK_POW_ASSIGN expr { emit_op(OP_POW_ASG); }
     | field_ref TK_ASSIGN expr { emit_op(OP_F_ASSIGN); assignment_end = code_position(); }
     | field_ref TK_ADD_ASSIGN expr { emit_op(OP_F_ADD_ASG); }
     | field_ref TK_SUB_ASSIGN expr { emit_op(OP_F_SUB_ASG); }
     | field_ref TK_MUL_ASSIGN expr { emit_op(OP_F_MUL_ASG); }
     | field_ref TK_DIV_ASSIGN expr { emit_op(OP_F_DIV_ASG); }
     | field_ref TK_MOD_ASSIGN expr { emit_op(OP_F_MOD_ASG); }
     | field_ref TK_POW_ASSIGN expr { emit_op(OP_F_POW_ASG); }
     | expr TK_EQ expr { lint_regex_comparison($1, $3); emit_op(OP_EQ); }
     | expr TK_NE expr { lint_regex_comparison($1, $3); emit_op(OP_NEQ); }
     | expr TK_LT expr { emit_op(OP_LT); }
     | expr TK_LE expr { emit_op(OP_LTE); }
     | expr TK_GT expr { emit_op(OP_GT); }
     | expr TK_GE expr { emit_op(OP_GTE); }
     | expr TK_MATCH expr { emit_match($3, $2); }
     | expr TK_OR or_start expr { patch_jump(code_position()); emit_op(OP_TEST); }
     | expr TK_AND and_start expr { patch_jump(code_position()); emit_op(OP_TEST); }
     | expr TK_QUESTION cond_true_start expr TK_COLON cond_false_start expr
            {
                patch_jump(code_position());
                patch_jump(static_cast<int>($7));
            }
     | expr TK_IN TK_NAME { emit_array_address($3); emit_op(OP_A_TEST); }
     | TK_LPAREN paren_list TK_RPAREN TK_IN TK_NAME
            {
                $$ = $2->first;
                emit_op_int(OP_A_CAT, $2->count);
                free_obj($2);
                emit_array_address($5);
                emit_op(OP_A_TEST);
            }
     ;

or_start : %empty
            {
                emit_op(OP_DUP);
                emit_jump(OP_JNZ, -1);
                emit_op(OP_POP);
                $$ = code_position();
            }
         ;

and_start : %empty
            {
                emit_op(OP_DUP);
                emit_jump(OP_JZ, -1);
                emit_op(OP_POP);
                $$ = code_position();
            }
          ;

cond_true_start : %empty { emit_jump(OP_JZ, -1); $$ = code_position(); } ;
cond_false_start : %empty { emit_jump(OP_JMP, -1); $$ = code_position(); } ;

concat_expr : primary %prec CAT
            | concat_expr primary %prec CAT { emit_op(OP_CAT); }
            ;

primary : TK_NUMBER { $$ = code_position(); emit_op_ptr(OP_PUSHD, $1); }
        | TK_STRING { $$ = code_position(); emit_op_ptr(OP_PUSHS, $1); }
        | TK_NAME { $$ = code_position(); emit_name_value($1); }
        | TK_LPAREN expr TK_RPAREN { $$ = $2; }
        | TK_REGEX { $$ = code_position(); emit_op_ptr(OP_MATCH0, $1); }
        | primary TK_PLUS primary { emit_op(OP_ADD); }
        | primary TK_MINUS primary { emit_op(OP_SUB); }
        | primary TK_STAR primary { emit_op(OP_MUL); }
        | primary TK_SLASH primary { emit_op(OP_DIV); }
        | primary TK_PERCENT primary { emit_op(OP_MOD); }
        | primary TK_CARET primary { emit_op(OP_POW); }
        | TK_NOT primary { $$ = $2; emit_op(OP_NOT); }
        | TK_PLUS primary %prec UNARY { $$ = $2; emit_op(OP_UPLUS); }
        | TK_MINUS primary %prec UNARY { $$ = $2; emit_op(OP_UMINUS); }
        | builtin_call
        | TK_NAME TK_INCDEC
            {
                $$ = code_position();
                emit_name_address($1);
                emit_op($2 == '+' ? OP_POST_INC : OP_POST_DEC);
            }
        | TK_INCDEC assignable { $$ = $2; emit_op($1 == '+' ? OP_PRE_INC : OP_PRE_DEC); }
        | field_ref TK_INCDEC { emit_op($2 == '+' ? OP_F_POST_INC : OP_F_POST_DEC); }
        | TK_INCDEC field_ref { $$ = $2; emit_op($1 == '+' ? OP_F_PRE_INC : OP_F_PRE_DEC); }
        | TK_NAME code_mark TK_LBRACKET arg_list TK_RBRACKET
            {
                emit_element($1, $4, OP_LAE_PUSHI, OP_AE_PUSHI);
                $$ = $2;
            }
        | TK_NAME code_mark TK_LBRACKET arg_list TK_RBRACKET TK_INCDEC
            {
                emit_element($1, $4, OP_LAE_PUSHA, OP_AE_PUSHA);
                emit_op($6 == '+' ? OP_POST_INC : OP_POST_DEC);
                $$ = $2;
            }
        | field_ref { field_to_value(); }
        | split_head split_tail { emit_op_routine(OP_BUILTIN, bi_split); }
        | TK_MATCH_FN TK_LPAREN expr TK_COMMA regex_arg TK_RPAREN
            {
                $$ = $3;
                emit_op_routine(OP_BUILTIN, bi_match);
            }
        | TK_MATCH_FN TK_LPAREN expr TK_COMMA regex_arg TK_COMMA TK_NAME TK_RPAREN
            {
                $$ = $3;
                emit_array_address($7);
                emit_op_routine(OP_BUILTIN, bi_match_groups);
            }
        | sub_kw TK_LPAREN regex_arg TK_COMMA expr sub_tail
            {
                // A constant replacement is split around & once, here.
                int repl = static_cast<int>($5);
                if ($6 - repl == 2 && code_at(repl).op == OP_PUSHS) {
                    Cell* c = new_constant_cell();
                    set_string(c, code_at(repl + 1).str);
                    to_replacement(c);
                    code_at(repl).op = OP_PUSHC;
                    code_at(repl + 1).cell = c;
                }
                emit_op_routine(OP_BUILTIN, $1);
                $$ = $3;
            }
        | getline_kw
            {
                if (in_file_hook_scope()) diag_compile("improper use of getline");
                lint_getline_record();
                $$ = code_position();
                emit_op_ptr(OP_F_PUSHA, field_cell_at(0));
                emit_op_int(OP_PUSHINT, 0);
                emit_op_routine(OP_BUILTIN, bi_getline);
                in_getline = 0;
            }
        | getline_kw getline_target
            {
                if (in_file_hook_scope()) diag_compile("improper use of getline");
                $$ = $2;
                emit_op_int(OP_PUSHINT, 0);
                emit_op_routine(OP_BUILTIN, bi_getline);
                in_getline = 0;
            }
        | getline_source primary %prec TK_IN_REDIR
            {
                emit_op_int(OP_PUSHINT, REDIR_FROM_FILE);
                emit_op_routine(OP_BUILTIN, bi_getline);
            }
        | primary TK_PIPE TK_GETLINE
            {
                lint_getline_record();
                emit_op_ptr(OP_F_PUSHA, field_cell_at(0));
                emit_op_int(OP_PUSHINT, REDIR_FROM_COMMAND);
                emit_op_routine(OP_BUILTIN, bi_getline);
            }
        | primary TK_PIPE TK_GETLINE getline_target
            {
                emit_op_int(OP_PUSHINT, REDIR_FROM_COMMAND);
                emit_op_routine(OP_BUILTIN, bi_getline);
            }
        | TK_FUNC_NAME code_mark call_args
            {
                $$ = $2;
                emit_op_ptr(OP_CALL, $1);
                emit_int(call_arg_count($3));
                check_call($1, scope, active_function, $3, token_line);
                lint_called($1);
            }
        ;

assignable : TK_NAME { $$ = code_position(); emit_name_address($1); }
           | TK_NAME code_mark TK_LBRACKET arg_list TK_RBRACKET
                {
                    emit_element($1, $4, OP_LAE_PUSHA, OP_AE_PUSHA);
                    $$ = $2;
                }
           ;

field_ref : TK_FIELD { $$ = code_position(); emit_op_ptr(OP_F_PUSHA, $1); }
          | TK_DOLLAR TK_DOLLAR_NAME
                {
                    $$ = code_position();
                    emit_name_value($2);
                    emit_op(OP_FE_PUSHA);
                }
          | TK_DOLLAR TK_DOLLAR_NAME code_mark TK_LBRACKET arg_list TK_RBRACKET
                {
                    emit_element($2, $5, OP_LAE_PUSHI, OP_AE_PUSHI);
                    emit_op(OP_FE_PUSHA);
                    $$ = $3;
                }
          | TK_DOLLAR primary { $$ = $2; emit_op(OP_FE_PUSHA); }
          | TK_LPAREN field_ref TK_RPAREN { $$ = $2; }
          ;

builtin_call : TK_BUILTIN code_mark TK_LPAREN opt_args TK_RPAREN
                {
                    const BuiltinEntry* b = $1;
                    if ($4 < b->min_args || ($4 > b->max_args && b->max_args != ANY_ARGS))
                        diag_compile("wrong number of arguments in call to %s", b->name);
                    if (b->args == ArgCells::counted) emit_op_int(OP_PUSHINT, $4);
                    emit_op_routine(OP_BUILTIN, b->routine);
                    $$ = $2;
                }
             | TK_BUILTIN_ARGS code_mark call_args
                {
                    const BuiltinEntry* b = $1;
                    int n = call_arg_count($3);
                    finish_builtin_args(b, $3);  // frees the records
                    if (b->args == ArgCells::counted) emit_op_int(OP_PUSHINT, n);
                    emit_op_routine(OP_BUILTIN, b->routine);
                    $$ = $2;
                }
             | TK_BUILTIN code_mark TK_LPAREN TK_LENGTH_NAME TK_RPAREN
                {
                    $$ = $2;
                    emit_length_of_name($4);
                }
             | TK_LENGTH
                {
                    $$ = code_position();
                    emit_op_int(OP_PUSHINT, 0);
                    emit_op_routine(OP_BUILTIN, $1->routine);
                }
             ;

opt_args : %empty { $$ = 0; }
         | arg_list
         ;

arg_list : expr { $$ = 1; }
         | arg_list TK_COMMA expr { $$ = $1 + 1; }
         ;

paren_list : expr TK_COMMA expr
                {
                    $$ = zalloc_obj<ParenList>();
                    $$->first = static_cast<int>($1);
                    $$->count = 2;
                }
           | paren_list TK_COMMA expr { $$ = $1; $$->count++; }
           ;

split_head : TK_SPLIT TK_LPAREN expr TK_COMMA TK_NAME
                {
                    $$ = $3;
                    emit_array_address($5);
                }
           ;

split_tail : TK_RPAREN { $$ = code_position(); emit_op_ptr(OP_PUSHI, &fs_shadow); }
           | TK_COMMA expr TK_RPAREN { $$ = $2; separator_constant($2); }
           ;

regex_arg : expr { regex_constant($1); } ;

sub_kw : TK_SUB { $$ = bi_sub; }
       | TK_GSUB { $$ = bi_gsub; }
       ;

sub_tail : TK_RPAREN { $$ = code_position(); emit_op_ptr(OP_F_PUSHA, field_cell_at(0)); }
         | TK_COMMA getline_target TK_RPAREN { $$ = $2; }
         ;

getline_kw : TK_GETLINE { in_getline = 1; $$ = code_position(); } ;

getline_target : assignable
               | field_ref
               ;

getline_source : getline_kw TK_IN_REDIR
                    {
                        lint_getline_record();
                        $$ = code_position();
                        emit_op_ptr(OP_F_PUSHA, field_cell_at(0));
                    }
               | getline_kw getline_target TK_IN_REDIR { $$ = $2; }
               ;

/* Argument records are listed last argument first. */
call_args : TK_LPAREN TK_RPAREN { $$ = nullptr; }
          | call_open call_close
                {
                    $$ = $2;
                    $$->link = $1;
                    $$->index = $1 ? $1->index + 1 : 0;
                }
          ;

call_open : TK_LPAREN { $$ = nullptr; }
          | call_open expr TK_COMMA
                {
                    $$ = new_call_arg($1, SYM_LOCAL_VAR);
                    $$->expr_start = static_cast<uint32_t>($2);
                    $$->expr_end = static_cast<uint32_t>(code_position());
                }
          | call_open TK_NAME TK_COMMA
                {
                    $$ = new_call_arg($1, SYM_LOCAL_VAR);
                    push_name_argument($$, $2);
                }
          ;

call_close : expr TK_RPAREN
                {
                    $$ = new_call_arg(nullptr, SYM_LOCAL_VAR);
                    $$->expr_start = static_cast<uint32_t>($1);
                    $$->expr_end = static_cast<uint32_t>(code_position());
                }
           | TK_NAME TK_RPAREN
                {
                    $$ = new_call_arg(nullptr, SYM_LOCAL_VAR);
                    push_name_argument($$, $1);
                }
           ;

code_mark : %empty { $$ = code_position(); } ;

builtin_name : TK_BUILTIN | TK_BUILTIN_ARGS ;

%%

static int yylex() {
    int t = next_token();
    yylval = token_value;
    return t < 0 ? 0 : t;
}

// The parser reports full stacks as "memory exhausted": past the large
// profile's nesting limit (or the memory for it) that is a program limit.
static void yyerror(const char* text) {
    if (profile::parser_stack_max > profile::parser_stack_size && std::strcmp(text, "memory exhausted") == 0)
        diag_limit("parser stack", profile::parser_stack_max);
    report_syntax_error(text);
}

namespace pelk {

int parse_program() {
    int result = yyparse();
    resolve_calls();
    return result ? 1 : 0;
}

// ---- syntax errors ------------------------------------------------------------

namespace {

// The text a syntax error shows for a token, or null.
const char* token_text_of(int token) {
    if (token_as_written) return token_text;
    switch (token) {
    case -1:
    case 0: return "end of file";
    case TK_NEWLINE: return "end of line";
    case TK_SEMICOLON: return ";";
    case TK_LBRACE: return "{";
    case TK_RBRACE:
    case TK_SYNTH_SEMI: return "}";
    case TK_LPAREN: return "(";
    case TK_RPAREN: return ")";
    case TK_LBRACKET: return "[";
    case TK_RBRACKET: return "]";
    case TK_QUESTION: return "?";
    case TK_COLON: return ":";
    case TK_OR: return "||";
    case TK_AND: return "&&";
    case TK_ASSIGN: return "=";
    case TK_ADD_ASSIGN: return "+=";
    case TK_SUB_ASSIGN: return "-=";
    case TK_MUL_ASSIGN: return "*=";
    case TK_DIV_ASSIGN: return "/=";
    case TK_MOD_ASSIGN: return "%=";
    case TK_POW_ASSIGN: return "^=";
    case TK_EQ: return "==";
    case TK_NE: return "!=";
    case TK_LT: return "<";
    case TK_LE: return "<=";
    case TK_GT: return ">";
    case TK_GE: return ">=";
    case TK_PLUS: return "+";
    case TK_MINUS: return "-";
    case TK_STAR: return "*";
    case TK_SLASH: return "/";
    case TK_PERCENT: return "%";
    case TK_CARET: return "^";
    case TK_NOT: return "!";
    case TK_COMMA: return ",";
    case TK_IN_REDIR: return "<";
    case TK_PIPE: return "|";
    case TK_DOLLAR:
    case TK_FIELD: return "$";
    case TK_MATCH:
    case TK_INCDEC:
    case TK_NUMBER:
    case TK_STRING:
    case TK_NAME:
    case TK_LENGTH_NAME:
    case TK_FUNC_NAME:
    case TK_BUILTIN:
    case TK_BUILTIN_ARGS:
    case TK_OUT_REDIR: return token_text;
    default: return keyword_text(token);
    }
}

}  // namespace

void report_syntax_error(const char*) {
    int t = current_token;
    if (const char* written = token_text_of(t)) {
        const char* text = shown_token(written);
        bool at_end = t == -1 || t == 0;
        if (paren_depth &&
            (at_end || t == TK_NEWLINE || t == TK_SEMICOLON || t == TK_SYNTH_SEMI || t == TK_RBRACE)) {
            diag_missing(')', text, token_line);
            paren_depth = 0;
            count_compile_error();
        } else if (brace_depth && (at_end || t == TK_BEGIN || t == TK_END || t == TK_BEGINFILE || t == TK_ENDFILE)) {
            diag_missing('}', text, token_line);
            brace_depth = 0;
            count_compile_error();
        } else {
            diag_compile("syntax error at or near %s", text);
        }
        return;
    }
    switch (t) {
    case TK_BAD_CHAR:
        diag_bad_char(static_cast<int>(token_value.ival));
        count_compile_error();
        break;
    case TK_BAD_NUMBER:
        diag_compile("syntax error in decimal constant %s", shown_token(token_text));
        break;
    case TK_REGEX:
        diag_compile("syntax error at or near /%s/", shown_token(token_text));
        break;
    default:
        diag_compile("syntax error");
    }
}

}  // namespace pelk
