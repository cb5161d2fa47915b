// Parallel runs (--jobs N).
//
// Which programs: the compiled main block and the functions it calls are
// walked once, before the program runs.  They qualify when they write no
// global at all but reduction targets, changed only by x++, x--, x += e,
// x -= e (as statements: their values unused), and the same and A[k] = e on
// elements A[k], and read none of those targets, and per-record variables, which the
// main block assigns before it reads them on every path through it for a
// record (a loop counter; functions neither read nor write them); print and printf write only to
// standard output; NR and FNR are not read; and nothing else can carry
// state from one record to the next or reach outside the process (getline,
// system, close, fflush, rand, srand, match, sub, gsub, delete, exit,
// nextfile, range patterns, field assignments).  Then the result of the
// main rules for a record depends on the state BEGIN left and the record
// alone, and their effect is output plus a sequence of additions.
//
// How they run: BEGIN runs as always.  When the record loop first needs
// input, the input files (regular files only, RS one character) are cut
// into ranges that end just after a separator, and N worker processes are
// forked, each with the state BEGIN left.  A worker that is free takes the
// next range not yet taken (so that one the machine runs less takes fewer),
// reads it as its main input, writes its standard output into a
// memory file and records each addition (the addend, per target and for an
// element per key, in input order, runs of equal addends counted, runs of
// integral addends summed where their partial sums stay exact) and, for
// an element assigned, the last value assigned and the additions after it.  The
// parent takes the ranges in input order: it copies a range's output to
// standard output and folds its additions into the real targets in order,
// so every sum is the one the sequential run makes, bit for bit (a run of
// integral addends whose partial sums stay below 2^53 is added as one
// product, which is exact), and every element assigned holds the value the
// last record gave it.  The parent creates the elements in the order the
// ranges first touched them, in input order: the order in which the run
// without --jobs creates them.  An array's for-in order depends only on
// the history of its keys, and the main rules delete none, so END walks
// each array as the run without --jobs does.  A worker keeps two memory files and waits for
// the parent before reusing one, so memory grows with N and the range size.
//
// A worker that fails in a range (a run-time error, anything written to
// standard error) ends; the parent then stops the workers and goes on with
// the ordinary sequential loop at that range's first record, with NR, FNR,
// FILENAME and the targets as the sequential run has them there: nothing of
// that range has been written, so the failure is reported as the sequential
// run reports it.  After the last range, END sees NR, FNR, FILENAME and $0
// of the last record as without --jobs, and each per-record variable as the
// last range that assigned it left it (a worker sets them to a string of
// its own at each range's start, which no read can see, to tell).
#include "interp/jobs.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <stdio_ext.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/array.h"
#include "base/cell.h"
#include "base/diag.h"
#include "base/profile.h"
#include "base/symtab.h"
#include "fields/field.h"
#include "interp/builtins.h"
#include "interp/code.h"
#include "interp/stack.h"
#include "io/io.h"

namespace pelk {

int jobs_wanted;
size_t jobs_range_bytes = size_t{4} << 20;

namespace {

// ---- which programs qualify ----------------------------------------------------

// A reduction in the main block: the instruction that makes the target's
// address (pusha x or ae_pusha A) and the one that adds (add_asg, sub_asg or
// an increment, followed by pop).
struct Site {
    uint32_t address;
    uint32_t consumer;
};

std::vector<Cell*> scalar_targets;
std::vector<Array*> array_targets;
std::vector<Cell*> temporaries;  // per-record variables: the last record's value is the one END sees
std::vector<Site> sites;

// The built-in routines that only compute a value from their arguments.
bool pure_routine(const BuiltinEntry* e) {
    static const char* const names[] = {"length", "index",   "substr",  "sprintf",  "sin",    "cos",
                                        "atan2",  "exp",     "log",     "int",      "sqrt",   "toupper",
                                        "tolower", "and",    "or",      "xor",      "compl",  "lshift",
                                        "rshift", "strtonum", "strftime", "mktime", "gensub", "split"};
    for (const char* n : names)
        if (std::strcmp(e->name, n) == 0) return true;
    return false;
}

bool is_builtin_var(const Cell* c) { return c >= builtin_vars && c < builtin_vars + BV_COUNT; }

template <typename T> size_t slot_of(std::vector<T>& v, T x) {
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] == x) return i;
    v.push_back(x);
    return v.size() - 1;
}

unsigned long op_at(const Instr* code, uint32_t i) { return plain_opcode(static_cast<unsigned long>(code[i].op)); }

// The instruction that takes the address made at i (the cell at depth
// place), when it is reached in a straight line; 0 otherwise.
uint32_t address_consumer(const Instr* code, uint32_t cells, const std::vector<StackDepth>& depths, uint32_t i,
                          int32_t place) {
    for (uint32_t j = i + instruction_cells(op_at(code, i)); j < cells; j += instruction_cells(op_at(code, j))) {
        if (depths[j].before == INT32_MIN) return 0;
        if (depths[j].taken_to <= place) return j;
        if (opcode_info[op_at(code, j)].flow != Flow::next) return 0;
    }
    return 0;
}

// Is the consumer j of the address at depth place the adding end of a
// reduction statement: add_asg or sub_asg, or an increment, then pop?
bool reduces(const Instr* code, uint32_t cells, const std::vector<StackDepth>& depths, uint32_t j, int32_t place) {
    auto op = op_at(code, j);
    bool adds = (op == OP_ADD_ASG || op == OP_SUB_ASG) && depths[j].before == place + 2;
    bool steps = (op == OP_POST_INC || op == OP_PRE_INC || op == OP_POST_DEC || op == OP_PRE_DEC) &&
                 depths[j].before == place + 1;
    return (adds || steps) && j + 1 < cells && op_at(code, j + 1) == OP_POP;
}

// Is it a plain assignment statement (assign, then pop)?
bool sets(const Instr* code, uint32_t cells, const std::vector<StackDepth>& depths, uint32_t j, int32_t place) {
    return op_at(code, j) == OP_ASSIGN && depths[j].before == place + 2 && j + 1 < cells && op_at(code, j + 1) == OP_POP;
}

// The arrays whose elements mean something to the run itself: ARGV's
// change the operands read, ENVIRON's the commands run, PROCINFO's the
// for-in order.
bool special_array(const Array* a) {
    for (const char* name : {"ARGV", "ENVIRON", "PROCINFO"}) {
        Symbol* sym = find_symbol(name);
        if (sym && sym->kind == SYM_ARRAY && sym->payload.array == a) return true;
    }
    return false;
}

bool assigns(unsigned long op) {
    return op == OP_ASSIGN || (op >= OP_ADD_ASG && op <= OP_POW_ASG) || (op >= OP_POST_INC && op <= OP_PRE_DEC);
}

// A write of a variable in the main block: where its address is made, the
// instruction that writes it, and whether that is a reduction.
struct ScalarWrite {
    uint32_t address, consumer;
    Cell* var;
    bool reduction;
};

struct Check {
    std::vector<ScalarWrite> writes;
    std::vector<const Cell*> reads;
    std::vector<const Cell*> function_reads;
    std::vector<const Array*> array_reads;
    std::vector<const Array*> element_reads;  // a[k] read, which creates the element
    std::vector<const Array*> whole_reads;    // k in a, for (k in a), length(a)
    std::vector<FunctionBlock*> functions;
    std::string why;
};

// Walks one body (the main block, or a function's); false with the reason
// in c.why when it does not qualify.
bool check_body(const Instr* code, uint32_t cells, bool is_main, Check& c) {
    std::vector<StackDepth> depths(cells, StackDepth{INT32_MIN, INT32_MIN});
    if (!stack_depths(code, cells, depths.data())) {
        c.why = "the code is not of the usual form";
        return false;
    }
    // The statements that disqualify by themselves first, so that the
    // reason named is theirs rather than that of an address they take.
    for (uint32_t i = 0; i < cells; i += instruction_cells(op_at(code, i))) {
        auto op = op_at(code, i);
        if (op != OP_BUILTIN && op != OP_A_DEL && op != OP_A_CLEAR) continue;
        const BuiltinEntry* e = op == OP_BUILTIN ? find_builtin(routine_operand(code + i + 1)) : nullptr;
        if (op == OP_BUILTIN && e && pure_routine(e)) continue;
        c.why = op != OP_BUILTIN                              ? std::string("delete is used")
                : e && std::strcmp(e->name, "getline") == 0 ? std::string("getline is used")
                                                              : std::string(e ? e->name : "a built-in function") + "() is called";
        return false;
    }
    uint32_t prev = 0;
    for (uint32_t i = 0; i < cells; prev = i, i += instruction_cells(op_at(code, i))) {
        auto op = op_at(code, i);
        const Instr* first = code + i + 1;
        switch (op) {
        case OP_PUSHA:
        case OP_AE_PUSHA: {
            bool element = op == OP_AE_PUSHA;
            if (!element && (is_builtin_var(cell_operand(first)) || is_field_like(cell_operand(first)))) {
                c.why = "a built-in variable is assigned";
                return false;
            }
            if (!is_main) {
                c.why = "a function assigns a global variable";
                return false;
            }
            if (depths[i].before == INT32_MIN) {
                c.why = "the code is not of the usual form";
                return false;
            }
            int32_t place = element ? depths[i].before - 1 : depths[i].before;
            uint32_t consumer = address_consumer(code, cells, depths, i, place);
            bool reduction = consumer && reduces(code, cells, depths, consumer, place);
            if (element && !reduction && !(consumer && sets(code, cells, depths, consumer, place))) {
                c.why = "an array element is assigned other than by =, +=, -=, ++ or -- as a statement";
                return false;
            }
            if (element && special_array(array_operand(first))) {
                c.why = "an element of ARGV, ENVIRON or PROCINFO is assigned";
                return false;
            }
            if (!consumer || !assigns(op_at(code, consumer))) {
                c.why = "a variable is assigned other than by =, +=, -=, ++ or --";
                return false;
            }
            if (element) {
                slot_of(array_targets, array_operand(first));
                sites.push_back({i, consumer});
            } else {
                c.writes.push_back({i, consumer, cell_operand(first), reduction});
            }
            break;
        }
        case OP_PUSHI:
        case OP_F_PUSHI:
            if (cell_operand(first) == NR_cell || cell_operand(first) == FNR_cell) {
                c.why = "NR or FNR is read";
                return false;
            }
            (is_main ? c.reads : c.function_reads).push_back(cell_operand(first));
            break;
        case OP_AE_PUSHI:
            c.array_reads.push_back(array_operand(first));
            c.element_reads.push_back(array_operand(first));
            break;
        case OP_A_PUSHA: {
            // Read only: k in A, for (k in A), length(A).
            uint32_t next = i + instruction_cells(op);
            unsigned long after = next < cells ? op_at(code, next) : static_cast<unsigned long>(OP_HALT);
            bool reads = after == OP_A_TEST || after == OP_S_ALOOP ||
                         (after == OP_BUILTIN && routine_operand(code + next + 1) == bi_length_array);
            if (!reads) {
                c.why = "an array is passed whole";
                return false;
            }
            c.array_reads.push_back(array_operand(first));
            c.whole_reads.push_back(array_operand(first));
            break;
        }
        case OP_F_PUSHA:
        case OP_FE_PUSHA: {
            bool field = op == OP_FE_PUSHA ||
                         (cell_operand(first) >= field_table && cell_operand(first) < field_table + profile::field_table_size);
            c.why = field ? "a field is assigned" : "a built-in variable is assigned";
            return false;
        }
        case OP_BUILTIN: {
            const BuiltinEntry* e = find_builtin(routine_operand(first));
            if (!e || !pure_routine(e)) {
                c.why = std::string(e ? e->name : "a built-in function") + "() is called";
                return false;
            }
            break;
        }
        case OP_PRINT:
            if (i == 0 || op_at(code, prev) != OP_PUSHINT || integer_operand(code + prev + 1) < 0) {
                c.why = "output is redirected";
                return false;
            }
            break;
        case OP_CALL: {
            FunctionBlock* f = function_operand(first);
            bool seen = false;
            for (FunctionBlock* g : c.functions) seen |= g == f;
            if (!seen) c.functions.push_back(f);
            break;
        }
        case OP_EXIT:
        case OP_EXIT0:
            c.why = "exit is used";
            return false;
        case OP_NEXTFILE:
            c.why = "nextfile is used";
            return false;
        case OP_A_DEL:
        case OP_A_CLEAR:
            c.why = "delete is used";
            return false;
        case OP_RANGE:
            c.why = "a range pattern";
            return false;
        case OP_FE_PUSHI: case OP_NF_PUSHI: case OP_HALT: case OP_STOP: case OP_PUSHC: case OP_PUSHD:
        case OP_PUSHS: case OP_PUSHINT: case OP_L_PUSHA: case OP_L_PUSHI: case OP_LAE_PUSHA: case OP_LAE_PUSHI:
        case OP_LA_PUSHA: case OP_POP: case OP_DUP: case OP_ADD: case OP_SUB: case OP_MUL: case OP_DIV:
        case OP_MOD: case OP_POW: case OP_NOT: case OP_TEST: case OP_A_TEST: case OP_ALOOP: case OP_A_CAT:
        case OP_UMINUS: case OP_UPLUS: case OP_ASSIGN: case OP_ADD_ASG: case OP_SUB_ASG: case OP_MUL_ASG:
        case OP_DIV_ASG: case OP_MOD_ASG: case OP_POW_ASG: case OP_CAT: case OP_POST_INC: case OP_POST_DEC:
        case OP_PRE_INC: case OP_PRE_DEC: case OP_JMP: case OP_JNZ: case OP_JZ: case OP_EQ: case OP_NEQ:
        case OP_LT: case OP_LTE: case OP_GT: case OP_GTE: case OP_MATCH0: case OP_MATCH1: case OP_MATCH2:
        case OP_NEXT: case OP_RET: case OP_RET0: case OP_S_ALOOP: case OP_OL_GL: case OP_OL_GL_NR:
        case OP_OMAIN: case OP_JMAIN:
            // Addresses are checked where they are made (pusha, ae_pusha,
            // f_pusha, fe_pusha; the l_ forms are a function's own).
            break;
        default:
            c.why = std::string("the code uses ") + opcode_info[op].name;
            return false;
        }
    }
    return true;
}

// Does every read of a per-record variable in the main block (its value,
// or its old value at a compound assignment or an increment) come after an
// assignment to it on every path from the record's start?  A forward walk
// over the block's control flow with, at each instruction, the set of the
// variables assigned on every way there.
bool assigned_before_read(const Instr* code, uint32_t cells, const std::vector<ScalarWrite>& writes) {
    auto bit = [](const Cell* v) -> uint64_t {
        for (size_t k = 0; k < temporaries.size(); k++)
            if (temporaries[k] == v) return uint64_t{1} << k;
        return 0;
    };
    std::vector<uint64_t> gen(cells, 0), needs(cells, 0), known(cells, ~uint64_t{0});
    std::vector<bool> reached(cells, false);
    for (const ScalarWrite& w : writes) {
        uint64_t b = bit(w.var);
        if (!b) continue;
        if (op_at(code, w.consumer) == OP_ASSIGN)
            gen[w.consumer] |= b;
        else
            needs[w.address] |= b;
    }
    for (uint32_t i = 0; i < cells; i += instruction_cells(op_at(code, i)))
        if (op_at(code, i) == OP_PUSHI) needs[i] |= bit(cell_operand(code + i + 1));
    uint32_t start = op_at(code, 0) == OP_OMAIN ? instruction_cells(OP_OMAIN) : 0;
    std::vector<std::pair<uint32_t, uint64_t>> work{{start, 0}};
    while (!work.empty()) {
        auto [i, in] = work.back();
        work.pop_back();
        if (i >= cells) continue;
        uint64_t now = reached[i] ? known[i] & in : in;
        if (reached[i] && now == known[i]) continue;
        reached[i] = true;
        known[i] = now;
        uint64_t out = now | gen[i];
        auto op = op_at(code, i);
        Flow flow = opcode_info[op].flow;
        if (flow == Flow::next || flow == Flow::branch || flow == Flow::loop)
            work.push_back({i + instruction_cells(op), out});
        const Instr* targets[3];
        int n = jump_targets(code + i, targets);
        for (int k = 0; k < n; k++) work.push_back({static_cast<uint32_t>(targets[k] - code), out});
    }
    for (uint32_t i = 0; i < cells; i++)
        if (reached[i] && (needs[i] & ~known[i])) return false;
    return true;
}

// Whether an instruction of the code, or of a function it calls, passes
// test(op, operands).
template <class Test>
bool code_reaches(const Instr* code, uint32_t cells, Test&& test, std::vector<FunctionBlock*>& seen) {
    for (uint32_t i = 0; i < cells; i += instruction_cells(op_at(code, i))) {
        auto op = op_at(code, i);
        if (test(op, code + i + 1)) return true;
        if (op == OP_CALL) {
            FunctionBlock* f = function_operand(code + i + 1);
            bool known = false;
            for (FunctionBlock* g : seen) known |= g == f;
            if (known || !f->code) continue;
            seen.push_back(f);
            if (code_reaches(f->code, f->code_cells, test, seen)) return true;
        }
    }
    return false;
}

// Does code (and what it calls) use getline?  BEGIN's getline may open
// the main input.
bool uses_getline(const Instr* code, uint32_t cells, std::vector<FunctionBlock*>& seen) {
    return code_reaches(
        code, cells,
        [](unsigned long op, const Instr* first) { return op == OP_BUILTIN && routine_operand(first) == bi_getline; },
        seen);
}

// Whether the code, or a function it calls, takes the array whole (k in a,
// for (k in a), length(a), or passing it).
bool uses_whole(const Instr* code, uint32_t cells, const Array* a, std::vector<FunctionBlock*>& seen) {
    return code_reaches(
        code, cells, [a](unsigned long op, const Instr* first) { return op == OP_A_PUSHA && array_operand(first) == a; },
        seen);
}

// Null when the program qualifies; else why not.
std::string disqualified() {
    if (!main_block.start) return "there are no main rules";
    if (beginfile_block.start || endfile_block.start) return "BEGINFILE or ENDFILE rules";
    if (inplace_mode) return "in-place editing";
    if (csv_input) return "CSV input";
    std::vector<FunctionBlock*> seen;
    if (begin_block.start && uses_getline(begin_block.start, code_cells_to_halt(begin_block.start), seen))
        return "getline in BEGIN";
    Check c;
    if (!check_body(main_block.start, code_cells_to_halt(main_block.start), true, c)) return c.why;
    for (size_t k = 0; k < c.functions.size(); k++) {
        FunctionBlock* f = c.functions[k];
        if (!f->code) return "a function is not defined";
        if (!check_body(f->code, f->code_cells, false, c)) return c.why;
    }
    // A variable written otherwise than by reductions is a per-record one:
    // it must be assigned before it is read on every path through the main
    // rules for a record.  The others are reduction targets.
    for (const ScalarWrite& w : c.writes)
        if (!w.reduction) slot_of(temporaries, w.var);
    for (const ScalarWrite& w : c.writes) {
        bool temporary = false;
        for (Cell* t : temporaries) temporary |= t == w.var;
        if (!temporary) {
            slot_of(scalar_targets, w.var);
            sites.push_back({w.address, w.consumer});
        }
    }
    for (const Cell* r : c.function_reads) {
        for (Cell* t : temporaries)
            if (r == t) return "a function reads a variable that the main rules assign";
        for (Cell* t : scalar_targets)
            if (r == t) return "a variable that is added to is also read";
    }
    if (temporaries.size() > 64) return "too many variables are assigned";
    if (!assigned_before_read(main_block.start, code_cells_to_halt(main_block.start), c.writes))
        return "a variable is read before it is assigned for the record";
    for (const Cell* r : c.reads)
        for (Cell* t : scalar_targets)
            if (r == t) return "a variable that is added to is also read";
    for (const Array* r : c.array_reads)
        for (Array* t : array_targets)
            if (r == t) return "an array that is assigned or added to is also read";
    // Reading an element makes it: a worker's array gains the elements its
    // own records read, which the whole array shows.
    const char* made_by_reading = "an array whose elements are read (which makes them) is tested or walked";
    for (const Array* r : c.element_reads) {
        for (const Array* w : c.whole_reads)
            if (w == r) return made_by_reading;
        std::vector<FunctionBlock*> called;
        if (end_block.start && uses_whole(end_block.start, code_cells_to_halt(end_block.start), r, called))
            return made_by_reading;
    }
    return {};
}

void note_sequential(const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: --jobs: running sequentially: %s\n", program_name, why.c_str());
    std::fflush(stderr);
}

// ---- what a worker records -------------------------------------------------------

// A run of equal addends (value, count), or of integral addends (count has
// SUM_RUN set: value is their sum and the rest of count the sum of their
// magnitudes, below 2^53): every partial sum of such a run is an integer
// the run alone cannot take past 2^53, so the parent can add it in one step
// when the target allows (see foldable).
struct Run {
    double value;
    uint64_t count;
};
constexpr uint64_t SUM_RUN = uint64_t{1} << 63;
constexpr double EXACT = 9007199254740992.0;  // 2^53

bool integral(double v) { return v == std::trunc(v) && std::fabs(v) < EXACT; }

// Adds v to the open run (value, state; state 0: none): false when it
// cannot join it, and a new run must start.
inline bool join_run(double& value, uint64_t& state, double v) {
    if (state & SUM_RUN) {
        double magnitude = static_cast<double>(state & ~SUM_RUN) + std::fabs(v);
        if (!integral(v) || magnitude >= EXACT) return false;
        value += v;  // exact: integers below 2^53
        state = SUM_RUN | static_cast<uint64_t>(magnitude);
        return true;
    }
    if (state == 0) return false;
    if (std::memcmp(&value, &v, sizeof v) == 0) {
        state++;
        return true;
    }
    if (!integral(value) || !integral(v)) return false;
    auto n = static_cast<double>(state);
    double magnitude = n * std::fabs(value) + std::fabs(v);
    if (magnitude >= EXACT) return false;
    value = value * n + v;  // exact, as above
    state = SUM_RUN | static_cast<uint64_t>(magnitude);
    return true;
}

// A target's runs in a range: the last one kept by itself, next to the
// rest of the target's record, so that adding to it touches no other area.
struct Runs {
    std::vector<Run> done;
    Run open{0, 0};
    void add(double v) {
        if (join_run(open.value, open.count, v)) return;
        if (open.count) done.push_back(open);
        open = {v, 1};
    }
    void clear() {
        done.clear();
        open.count = 0;
    }
};

// An element's key as it was given: 'n' and the number's bytes, or 's'
// and the text (array_find takes the two kinds differently).  When the
// range assigned the element, set holds the last value assigned and runs
// the additions after it.
struct ElementRuns {
    std::string key;
    Runs runs;  // but the last run, which the element's cell holds
    bool assigned = false;
    Cell set{};
    Cell* cell;  // the element in the worker's copy of the array
};

// The elements of one array that a range added to, in the order of their
// first addition.  The worker's copy of the array (which the main rules
// never read) finds them: an element's cell holds its place here (count)
// and its last run of addends (num, and the run's length in ref), so that
// an addition touches the element alone.
struct ArrayRecord {
    std::vector<ElementRuns> elements;
};

std::vector<Runs> scalar_runs;
std::vector<ArrayRecord> array_runs;
// The elements noted by red_ae_pusha for the additions still to come (a
// subscript or an addend may call a function that adds too, so they nest).
struct PendingKey {
    uint32_t array;
    Cell* element;  // in the worker's copy of the array
};

uint64_t open_count(const Cell* e) { return reinterpret_cast<uintptr_t>(e->ref); }
void set_open_count(Cell* e, uint64_t n) { e->ref = reinterpret_cast<void*>(static_cast<uintptr_t>(n)); }

// The element's runs, its last one included.
Runs element_runs(ElementRuns& er, const Cell* e) {
    Runs r;
    r.done = std::move(er.runs.done);
    if (open_count(e)) r.open = {e->num, open_count(e)};
    return r;
}
std::vector<PendingKey> pending;
Cell pending_marker;  // the address red_ae_pusha leaves

void record(Cell* target, double v) {
    if (target == &pending_marker) {
        PendingKey p = pending.back();
        pending.pop_back();
        Cell* e = p.element;
        uint64_t n = open_count(e);
        if (join_run(e->num, n, v)) {
            set_open_count(e, n);
            return;
        }
        if (n) array_runs[p.array].elements[static_cast<size_t>(e->count)].runs.done.push_back({e->num, n});
        e->num = v;
        set_open_count(e, 1);
        return;
    }
    for (size_t k = 0; k < scalar_targets.size(); k++)
        if (scalar_targets[k] == target) {
            scalar_runs[k].add(v);
            return;
        }
    std::abort();  // every target of a rewritten site is a slot
}

}  // namespace

void jobs_note_key(Cell* top, Array* a) {
    uint32_t slot = 0;
    for (size_t k = 0; k < array_targets.size(); k++)
        if (array_targets[k] == a) slot = static_cast<uint32_t>(k);
    std::vector<ElementRuns>& elements = array_runs[slot].elements;
    Cell* e = array_find(a, top, CREATE_YES);
    if (e->kind != CELL_COUNT) {
        std::string key;
        if (top->kind == CELL_NUMBER) {
            key.assign(1, 'n');
            key.append(reinterpret_cast<const char*>(&top->num), sizeof top->num);
        } else {
            key.assign(1, 's');
            if (top->kind != CELL_UNSET) key.append(cell_string(top)->text, cell_string(top)->len);
        }
        elements.push_back({std::move(key), {}, false, {}, e});
        release(e);
        e->kind = CELL_COUNT;
        e->count = static_cast<int32_t>(elements.size() - 1);
        e->num = 0;
        set_open_count(e, 0);
    }
    pending.push_back({slot, e});
    release(top);
    top->kind = CELL_UNSET;
    top->ref = &pending_marker;
}

Cell* jobs_add(Cell* top, bool negate) {
    if (top->kind != CELL_NUMBER) to_number(top);
    record(static_cast<Cell*>(top[-1].ref), negate ? -top->num : top->num);
    return top - 2;
}

Cell* jobs_set(Cell* top) {
    if (top->kind == CELL_MAYBE_NUM) test_strnum(top);
    PendingKey p = pending.back();
    pending.pop_back();
    ElementRuns& e = array_runs[p.array].elements[static_cast<size_t>(p.element->count)];
    release(&e.set);
    e.set = *top;  // takes over the reference
    e.assigned = true;
    e.runs.clear();
    set_open_count(p.element, 0);
    return top - 2;
}

Cell* jobs_step(Cell* top, double delta) {
    record(static_cast<Cell*>(top->ref), delta);
    return top - 1;
}

namespace {

// ---- the ranges --------------------------------------------------------------------

struct InputFile {
    std::string name;
    StringObj* filename;  // FILENAME while it is read
    double argv_index;    // its operand's index in ARGV
    int fd;
};

struct Range {
    uint32_t file;
    uint64_t start, end;
};

std::vector<InputFile> files;
std::vector<Range> ranges;
bool range_knob;  // PELK_JOBS_RANGE chose the range size

// Where the range that starts at from ends: just past the first separator
// at or after the nominal end, or at the end of the file.
uint64_t cut_after(int fd, uint64_t nominal, uint64_t size, char sep) {
    char buf[65536];
    for (uint64_t at = nominal; at < size;) {
        ssize_t got = pread(fd, buf, sizeof buf, static_cast<off_t>(at));
        if (got <= 0) return size;
        if (const void* p = std::memchr(buf, sep, static_cast<size_t>(got)))
            return at + static_cast<uint64_t>(static_cast<const char*>(p) - buf) + 1;
        at += static_cast<uint64_t>(got);
    }
    return size;
}

// The input operands as ARGV's walk takes them, each opened; empty with
// the reason in why when the run must be sequential.
bool plan_input(std::string& why, unsigned long jobs) {
    double argc = number_of(ARGC_cell);
    if (argc > 1e6) {
        why = "ARGC is very large";
        return false;
    }
    Symbol* sym = find_symbol("ARGV");
    Array* argv = sym && sym->kind == SYM_ARRAY ? sym->payload.array : nullptr;
    for (double i = 1; i < argc; i++) {
        Cell key;
        set_number(&key, i);
        Cell* e = argv ? array_find(argv, &key, CREATE_NONE) : nullptr;
        if (!e) continue;
        Cell name;
        cell_copy(&name, e);
        to_string(&name);
        StringObj* s = cell_string(&name);
        std::string text(s->text, s->len);
        if (text.empty()) {
            release(&name);
            continue;
        }
        if (text.find('=') != std::string::npos) {
            release(&name);
            why = "an operand holds '=' (an assignment)";
            return false;
        }
        if (text == "-") {
            release(&name);
            why = "the input is standard input";
            return false;
        }
#ifdef PELK_FUZZ
        // Confined: the sequential run reports the name it may not open.
        int fd = confined_name_ok(s->text) ? open(s->text, O_RDONLY | O_CLOEXEC) : -1;
#else
        int fd = open(s->text, O_RDONLY | O_CLOEXEC);
#endif
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) close(fd);
            release(&name);
            why = fd < 0 ? "an input file cannot be opened" : "an input is not a regular file";
            return false;
        }
        files.push_back({text, s, i, fd});  // the reference in name goes to the file
        auto size = static_cast<uint64_t>(st.st_size);
        uint64_t step = jobs_range_bytes ? jobs_range_bytes : 1;
        // A big file in fewer, larger ranges: less to merge per byte.
        if (!range_knob) step = std::max<uint64_t>(step, size / (8 * std::max(jobs, 1UL)));
        for (uint64_t at = 0; at < size;) {
            uint64_t end = at + step >= size ? size : cut_after(fd, at + step - 1, size, static_cast<char>(rs_shadow.ch));
            ranges.push_back({static_cast<uint32_t>(files.size() - 1), at, end});
            at = end;
        }
    }
    if (files.empty()) {
        why = "the input is standard input";
        return false;
    }
    return true;
}

// ---- the pipes between the parent and a worker ---------------------------------

// A range's report, on the pipe: its output is in one of the worker's
// memory files, and the payload (the last record, the variables, the
// additions) in the report area of the same turn.
struct Report {
    uint64_t range;
    uint64_t turn;     // which memory file and report area of the worker's two
    uint64_t payload;  // the bytes of the payload
    uint64_t output_bytes;
    double records;
    uint64_t last_record;  // its length plus one; 0: the range has none
};

// What the workers share, in memory mapped before they are forked: the
// next range to take (each takes the next one when it is free, so that a
// worker the machine runs less reads fewer ranges) and, per worker, the
// range it took last.
std::atomic<uint64_t>* next_range_to_take;
std::atomic<uint64_t>* taken_by;
size_t shared_count;

// A memory file that both sides map: the worker writes a range's payload
// there, and the parent reads it in place.  It only grows, so its pages are
// touched once and then reused, range after range.
struct Area {
    int fd = -1;
    char* base = nullptr;
    size_t cap = 0;  // bytes mapped
    size_t len = 0;  // bytes written (the worker's side)
};

struct Worker {
    pid_t pid;
    int report;     // the parent reads reports here
    int go_on;      // the parent writes a byte here when it has taken a range
    int output[2];  // memory files, used in turn
    Area area[2];   // the payloads, in the same turn
    int taken;      // ranges the parent has taken (the parent's count)
};

std::vector<Worker> workers;

bool write_all(int fd, const void* p, size_t n) {
    auto* c = static_cast<const char*>(p);
    while (n) {
        ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The parent's waits end at a signal, as every wait of pelk's does.
bool read_all(int fd, void* p, size_t n) {
    auto* c = static_cast<char*>(p);
    while (n) {
        wait_readable(fd);
        ssize_t r = read(fd, c, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        c += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A worker's payload, written into its report area.
struct Out {
    Area& area;
    void put(const void* p, size_t n) {
        if (n > area.cap - area.len) grow(area.len + n);
        if (n) std::memcpy(area.base + area.len, p, n);
        area.len += n;
    }
    template <typename T> void put(const T& v) { put(&v, sizeof v); }
    void grow(size_t need) {
        size_t cap = std::max({area.cap * 2, need, size_t{1} << 20});
        void* p = MAP_FAILED;
        if (ftruncate(area.fd, static_cast<off_t>(cap)) == 0)
            p = area.base ? mremap(area.base, area.cap, cap, MREMAP_MAYMOVE)
                          : mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_SHARED, area.fd, 0);
        if (p == MAP_FAILED) _exit(1);
        area.base = static_cast<char*>(p);
        area.cap = cap;
    }
};

// ---- the worker --------------------------------------------------------------------

size_t worker_number;
StringObj* unwritten;  // what a per-record variable holds at a range's start in a worker
size_t worker_range = SIZE_MAX;  // the range being read; SIZE_MAX before the first
size_t worker_done;              // ranges finished
Worker* self;

bool worker_exit() { _exit(1); }

// A value as it is: its kind, number and text, bit for bit.
void put_value(Out& out, const Cell* v) {
    uint16_t kind = v->kind;
    double num = v->num;
    uint64_t len = holds_string(v->kind) ? cell_string(v)->len : 0;
    out.put(kind);
    out.put(num);
    out.put(len);
    if (len) out.put(cell_string(v)->text, len);
}

void put_runs(Out& out, const Runs& runs) {
    uint64_t n = runs.done.size() + (runs.open.count ? 1 : 0);
    out.put(n);
    out.put(runs.done.data(), runs.done.size() * sizeof(Run));
    if (runs.open.count) out.put(runs.open);
}

// Ends the range being read: its output flushed, the report sent.  Anything
// written to standard error makes it fail, so that the parent runs it.
void finish_range() {
    if (!flush_all_output()) _exit(1);
    if (lseek(STDERR_FILENO, 0, SEEK_CUR) > 0) _exit(1);
    Out out{self->area[worker_done % 2]};
    out.area.len = 0;
    Report r{worker_range, worker_done % 2, 0, static_cast<uint64_t>(lseek(STDOUT_FILENO, 0, SEEK_CUR)),
             number_of(NR_cell), 0};
    std::string last;
    if (r.records > 0) {
        Cell c;
        cell_copy(&c, field_table);
        to_string(&c);
        last.assign(cell_string(&c)->text, cell_string(&c)->len);
        release(&c);
        r.last_record = last.size() + 1;
    }
    out.put(last.data(), last.size());
    if (r.last_record) put_value(out, RT_cell);  // what ended it
    // Each per-record variable's value when the range wrote it.
    for (Cell* t : temporaries) {
        uint8_t written = !(t->kind == CELL_STRING && t->ref == unwritten);
        out.put(written);
        if (written) put_value(out, t);
    }
    for (auto& runs : scalar_runs) {
        put_runs(out, runs);
        runs.clear();
    }
    for (ArrayRecord& a : array_runs) {
        uint64_t n = a.elements.size();
        out.put(n);
        for (ElementRuns& e : a.elements) {
            uint64_t len = e.key.size();
            out.put(len);
            out.put(e.key.data(), e.key.size());
            uint8_t assigned = e.assigned;
            out.put(assigned);
            if (assigned) put_value(out, &e.set);
            put_runs(out, element_runs(e, e.cell));
            release(&e.set);
        }
        a.elements.clear();
    }
    for (Array* a : array_targets) array_clear(a);
    r.payload = out.area.len;
    if (!write_all(self->report, &r, sizeof r)) _exit(1);
    worker_done++;
}

// main_range_next in a worker: the next range's descriptor.
int next_range() {
    if (worker_range != SIZE_MAX) finish_range();
    // The memory file of two ranges ago is free once the parent has taken it.
    if (worker_done >= 2) {
        char c;
        if (!read_all(self->go_on, &c, 1)) _exit(1);
    }
    worker_range = next_range_to_take->fetch_add(1);
    if (worker_range >= ranges.size()) _exit(0);
    taken_by[worker_number].store(worker_range);
    int out = self->output[worker_done % 2];
    if (ftruncate(out, 0) != 0 || dup2(out, STDOUT_FILENO) < 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) _exit(1);
    const Range& r = ranges[worker_range];
    const InputFile& f = files[r.file];
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", f.fd);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || lseek(fd, static_cast<off_t>(r.start), SEEK_SET) < 0) _exit(1);
    main_range_left = r.end - r.start;
    release(FILENAME_cell);
    set_string(FILENAME_cell, string_ref(f.filename));
    release(NR_cell);
    set_number(NR_cell, 0);
    release(FNR_cell);
    set_number(FNR_cell, 0);
    for (Cell* t : temporaries) {
        release(t);
        set_string(t, string_ref(unwritten));
    }
    return fd;
}

// The opcodes a worker's reductions run as.
void rewrite_reductions() {
    Instr* code = main_block.start;
    for (const Site& s : sites) {
        auto a = op_at(code, s.address);
        code[s.address].op = a == OP_AE_PUSHA ? OP_RED_AE_PUSHA : OP_PUSHA;
        switch (op_at(code, s.consumer)) {
        case OP_ASSIGN: code[s.consumer].op = OP_RED_SET; break;
        case OP_ADD_ASG: code[s.consumer].op = OP_RED_ADD; break;
        case OP_SUB_ASG: code[s.consumer].op = OP_RED_SUB; break;
        case OP_POST_INC: code[s.consumer].op = OP_RED_POST_INC; break;
        case OP_PRE_INC: code[s.consumer].op = OP_RED_PRE_INC; break;
        case OP_POST_DEC: code[s.consumer].op = OP_RED_POST_DEC; break;
        default: code[s.consumer].op = OP_RED_PRE_DEC; break;
        }
    }
}

void start_worker(size_t k, int stderr_file, const std::vector<int>& report_w, const std::vector<int>& go_on_r) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    self = &workers[k];
    worker_number = k;
    for (size_t j = 0; j < workers.size(); j++)
        if (j != k) {
            close(workers[j].report);
            close(workers[j].go_on);
            close(workers[j].output[0]);
            close(workers[j].output[1]);
            close(workers[j].area[0].fd);
            close(workers[j].area[1].fd);
            if (report_w[j] >= 0) close(report_w[j]);
            if (go_on_r[j] >= 0) close(go_on_r[j]);
        }
    if (dup2(stderr_file, STDERR_FILENO) < 0) _exit(1);
    close(stderr_file);
    set_exit_hook(worker_exit);
    scalar_runs.assign(scalar_targets.size(), {});
    array_runs.assign(array_targets.size(), {});
    rewrite_reductions();
    for (Array* a : array_targets) array_clear(a);
    unwritten = make_string("");
    main_range_next = next_range;
}

// ---- the parent ----------------------------------------------------------------------

// cur after a run of equal addends: one product when that is exact.
double fold_equal(double cur, const Run& run) {
    constexpr double exact = EXACT;
    double v = run.value;
    auto n = static_cast<double>(run.count);
    if (v == std::trunc(v) && std::fabs(v) < exact && cur == std::trunc(cur) && n < exact &&
        std::fabs(cur) + n * std::fabs(v) < exact)
        return cur + n * v;
    for (uint64_t i = 0; i < run.count; i++) cur += v;
    return cur;
}

// Whether a run of integral addends, whose magnitudes add up to magnitude,
// keeps every partial sum from cur exact: all are multiples of cur's
// lowest bit (or of 1) and stay below 2^53 of them.
bool foldable(double cur, double magnitude) {
    if (!std::isfinite(cur)) return false;
    double unit = 1;
    if (cur != std::trunc(cur)) {
        int e;
        double m = std::frexp(std::fabs(cur), &e);
        auto bits = static_cast<uint64_t>(std::ldexp(m, 53));
        unit = std::ldexp(1.0, e - 53 + __builtin_ctzll(bits));
    }
    return std::fabs(cur) + magnitude < EXACT * unit;
}

// cur after the run's additions made one by one, as the run without
// --jobs makes them; false when a run of integral addends cannot be added
// so (and the range must be run again by the parent itself).
bool fold_one(double& cur, const Run& run) {
    if (run.count & SUM_RUN) {
        if (!foldable(cur, static_cast<double>(run.count & ~SUM_RUN))) return false;
        cur += run.value;
        return true;
    }
    cur = fold_equal(cur, run);
    return true;
}


// Runs as they lie in a payload (not aligned: read by copying).
struct RunsView {
    const char* at;
    uint64_t count;
    double sum;  // the target's number after them (when count is not 0)
};

// The target's number after the runs, from cur; false as for fold_one.
bool fold(double& cur, RunsView runs) {
    for (uint64_t i = 0; i < runs.count; i++) {
        Run r;
        std::memcpy(&r, runs.at + i * sizeof(Run), sizeof r);
        if (!fold_one(cur, r)) return false;
    }
    return true;
}

// A target takes the sum folded for it: as the additions would leave it, a
// number.
void take_sum(Cell* target, double sum) {
    release(target);
    set_number(target, sum);
}

// A payload, taken apart where it lies.
struct In {
    const char* data;
    size_t size;
    size_t at = 0;
    bool get(void* p, size_t n) {
        if (n > size - at) return false;
        if (n) std::memcpy(p, data + at, n);
        at += n;
        return true;
    }
    const char* skip(size_t n) {
        if (n > size - at) return nullptr;
        at += n;
        return data + at - n;
    }
};

bool get_value(In& in, Cell& value) {
    uint16_t kind;
    double num;
    uint64_t len;
    if (!in.get(&kind, sizeof kind) || !in.get(&num, sizeof num) || !in.get(&len, sizeof len) ||
        len > in.size - in.at || kind > CELL_STRNUM)
        return false;
    value = Cell{};
    if (holds_string(static_cast<CellKind>(kind))) set_string(&value, make_string(in.data + in.at, len));
    in.at += len;
    value.kind = static_cast<CellKind>(kind);
    value.num = num;
    return true;
}

bool read_runs(In& in, RunsView& runs) {
    uint64_t n;
    if (!in.get(&n, sizeof n) || n > in.size / sizeof(Run)) return false;
    runs.count = n;
    runs.at = in.skip(n * sizeof(Run));
    return runs.at != nullptr;
}

// An element of a payload.
struct ElementView {
    const char* key;  // 'n' and a number's bytes, or 's' and the text
    uint64_t len;
    bool assigned;
    Cell set;
    RunsView runs;
};

// The element's key as a cell.
void element_key(const ElementView& el, Cell* kc) {
    if (el.key[0] == 'n' && el.len == 1 + sizeof(double)) {
        double d;
        std::memcpy(&d, el.key + 1, sizeof d);
        set_number(kc, d);
    } else {
        set_string(kc, make_string(el.key + 1, el.len - 1));
    }
}

// The parent's view of a report area: mapped once it is known, again when
// the worker has grown it.
bool map_area(Area& a, size_t need) {
    if (need <= a.cap) return true;
    struct stat st;
    if (fstat(a.fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < need) return false;
    if (a.base) munmap(a.base, a.cap);
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, a.fd, 0);
    a.base = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    a.cap = a.base ? static_cast<size_t>(st.st_size) : 0;
    return a.base != nullptr;
}

// Standard output takes most of the memory files' contents by sendfile,
// without a copy through the parent, when it is a regular file or a pipe
// not opened for appending; else everything goes through its buffer.
bool send_directly;

void choose_sending() {
    struct stat st;
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    send_directly = !staged_stdout && fileno(stdout) == STDOUT_FILENO && fstat(STDOUT_FILENO, &st) == 0 &&
                    (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)) && flags >= 0 && !(flags & O_APPEND);
}

// Bytes [at, at + n) of memory file out into standard output's buffer.
bool buffer_output(int out, uint64_t at, uint64_t n) {
    char buf[65536];
    for (uint64_t end = at + n; at < end;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, end - at));
        ssize_t got = pread(out, buf, want, static_cast<off_t>(at));
        if (got <= 0) return false;
        write_output(stdout, buf, static_cast<size_t>(got));  // a write error ends the run as it would without --jobs
        at += static_cast<uint64_t>(got);
    }
    return true;
}

// Writes bytes [0, n) of the memory file out to standard output, at the
// points where the run without --jobs writes (so that its interleaving
// with standard error is the same): the buffer is filled, written when
// more follows, whole buffers of what follows go out directly, and the
// rest, up to a full buffer, waits in it.
bool copy_output(int out, uint64_t n) {
    size_t room = send_directly ? __fbufsize(stdout) : 0;
    if (room == 0) return buffer_output(out, 0, n);  // no buffer yet: the next range may send
    uint64_t first = std::min<uint64_t>(n, room - std::min(room, __fpending(stdout)));
    if (!buffer_output(out, 0, first)) return false;
    uint64_t rest = n - first;
    if (rest == 0) return true;
    uint64_t direct = (rest - 1) / room * room;
    if (direct && std::fflush(stdout) != 0) {
        output_write_failed(stdout);
        return false;
    }
    for (uint64_t at = first, end = first + direct; at < end;) {
        off_t from = static_cast<off_t>(at);
        ssize_t sent = sendfile(STDOUT_FILENO, out, &from, static_cast<size_t>(std::min<uint64_t>(end - at, 1 << 30)));
        if (sent > 0) {
            at += static_cast<uint64_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EINVAL || errno == ENOSYS)) {
            send_directly = false;  // this output takes no sendfile after all
            return buffer_output(out, at, n - at);
        }
        if (sent == 0) errno = EIO;
        output_write_failed(stdout);  // a write error ends the run as it would without --jobs
        return false;
    }
    return buffer_output(out, first + direct, rest - direct);
}

// The reports read so far, by range: the worker that sent it (-1: none yet).
struct Reported {
    int64_t worker = -1;
    Report report;
};
std::vector<Reported> reported;

// Waits until range k's report is in, reading the reports the workers send
// meanwhile; false when its worker ended without it (or every worker did).
bool await_report(size_t k) {
    std::vector<pollfd> fds;
    while (reported[k].worker < 0) {
        fds.clear();
        for (Worker& w : workers)
            if (w.report >= 0) fds.push_back({w.report, POLLIN, 0});
        if (fds.empty()) return false;
        blocking_begin();
        int ready = poll(fds.data(), fds.size(), 100);  // a signal noted just before waits no longer than this
        blocking_end();
        if (ready <= 0) continue;
        for (size_t j = 0, i = 0; j < workers.size(); j++) {
            Worker& w = workers[j];
            if (w.report < 0) continue;
            short got = fds[i++].revents;
            if (!got) continue;
            Report r;
            // A report is written whole, at once (less than a pipe's atomic write).
            if (read_all(w.report, &r, sizeof r) && r.range < reported.size() && reported[r.range].worker < 0) {
                reported[r.range] = {static_cast<int64_t>(j), r};
                continue;
            }
            // The worker ended: the range it took last is not coming.
            close(w.report);
            w.report = -1;
            uint64_t lost = taken_by[j].load();
            if (lost == k && reported[k].worker < 0) return false;
            if (lost < reported.size() && reported[lost].worker < 0) reported[lost].worker = -2;
        }
        if (reported[k].worker == -2) return false;
    }
    return reported[k].worker >= 0;
}

// RT as the last record of the ranges taken left it.
Cell last_rt;

// The parent's views of the last payload, kept for their room.
std::vector<RunsView> scalar_views;
std::vector<std::vector<ElementView>> element_views;

// Takes range k's report, output and additions; false when its worker
// failed in it.
bool take_range(size_t k, std::string& last, bool& have_last, double& records) {
    if (!await_report(k)) return false;
    Worker& w = workers[reported[k].worker];
    Report r = reported[k].report;
    Area& area = w.area[r.turn];
    if (r.payload && !map_area(area, r.payload)) return false;
    In in{area.base ? area.base : "", r.payload};
    const char* rec = in.skip(r.last_record ? r.last_record - 1 : 0);
    Cell rt{};
    if (!rec || (r.last_record && !get_value(in, rt))) return false;
    std::vector<std::pair<bool, Cell>> temps(temporaries.size(), {false, Cell{}});
    auto drop = [&temps, &rt] {
        release(&rt);
        for (auto& [written, value] : temps) release(&value);
        for (auto& elements : element_views)
            for (ElementView& e : elements) release(&e.set);
    };
    element_views.resize(array_targets.size());
    for (auto& elements : element_views) elements.clear();
    for (auto& [written, value] : temps) {
        uint8_t flag;
        if (!in.get(&flag, 1)) return drop(), false;
        if ((written = flag) && !get_value(in, value)) return drop(), false;
    }
    // The whole report first: a payload that does not hold together leaves
    // the targets untouched.
    scalar_views.resize(scalar_targets.size());
    for (size_t t = 0; t < scalar_views.size(); t++) {
        RunsView& runs = scalar_views[t];
        if (!read_runs(in, runs)) return drop(), false;
        runs.sum = number_of(scalar_targets[t]);
        if (runs.count && !fold(runs.sum, runs)) return drop(), false;
    }
    for (auto& elements : element_views) {
        uint64_t n;
        if (!in.get(&n, sizeof n) || n > in.size) return drop(), false;
        for (uint64_t i = 0; i < n; i++) {
            ElementView e{};
            uint8_t assigned;
            if (!in.get(&e.len, sizeof e.len) || !(e.key = in.skip(e.len)) || !e.len || !in.get(&assigned, 1))
                return drop(), false;
            if ((e.assigned = assigned) && !get_value(in, e.set)) return drop(), false;
            elements.push_back(e);
            if (!read_runs(in, elements.back().runs)) return drop(), false;
        }
    }
    // The sums, before anything is taken: a run that the parent cannot add
    // in one step makes it run the range itself.
    for (size_t t = 0; t < element_views.size(); t++)
        for (ElementView& el : element_views[t]) {
            if (!el.runs.count) continue;
            if (el.assigned) {
                el.runs.sum = number_of(&el.set);
            } else {
                Cell kc;
                element_key(el, &kc);
                Cell* e = array_find(array_targets[t], &kc, CREATE_NONE);
                release(&kc);
                el.runs.sum = e ? number_of(e) : 0;
            }
            if (!fold(el.runs.sum, el.runs)) return drop(), false;
        }
    if (!copy_output(w.output[r.turn], r.output_bytes)) return drop(), false;
    for (size_t t = 0; t < temps.size(); t++)
        if (temps[t].first) {
            release(temporaries[t]);
            *temporaries[t] = temps[t].second;  // takes over the reference
        }
    for (size_t t = 0; t < scalar_views.size(); t++)
        if (scalar_views[t].count) take_sum(scalar_targets[t], scalar_views[t].sum);
    for (size_t t = 0; t < element_views.size(); t++)
        for (ElementView& el : element_views[t]) {
            Cell kc;
            element_key(el, &kc);
            Cell* e = array_find(array_targets[t], &kc, CREATE_YES);
            release(&kc);
            if (el.assigned) {
                release(e);
                *e = el.set;  // takes over the reference
            }
            if (el.runs.count) take_sum(e, el.runs.sum);
        }
    records = r.records;
    if (r.last_record) {
        last.assign(rec, r.last_record - 1);
        have_last = true;
        release(&last_rt);
        last_rt = rt;  // takes over the reference
    }
    // The output and the payload are taken: the worker may reuse them.
    w.taken++;
    char c = 0;
    write_all(w.go_on, &c, 1);
    return true;
}

void stop_workers() {
    for (Worker& w : workers) {
        kill(w.pid, SIGKILL);
        if (w.report >= 0) close(w.report);
        close(w.go_on);
        close(w.output[0]);
        close(w.output[1]);
        for (Area& a : w.area) {
            if (a.base) munmap(a.base, a.cap);
            close(a.fd);
        }
    }
    if (next_range_to_take) munmap(next_range_to_take, shared_count * sizeof(std::atomic<uint64_t>));
    next_range_to_take = taken_by = nullptr;
    for (Worker& w : workers) {
        int status = 0;
        waitpid(w.pid, &status, 0);
#ifdef PELK_FUZZ
        // A worker ends by finishing (0), by failing as a run does (1 or
        // 2), or by the kill above; anything else (a sanitizer's report, a
        // crash) is a fault that the parent's run of the range would hide.
        bool ordinary = WIFEXITED(status) ? WEXITSTATUS(status) <= 2 : WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (!ordinary) internal_faults++;
#endif
    }
    workers.clear();
}

// The run ending while workers run (a write error on standard output, a
// signal): they are stopped and waited for.  Workers inherit this too and
// leave it alone.
void stop_workers_at_end(int, int) {
    if (!self) stop_workers();
}

void set_counts(double nr, double fnr, const InputFile& f) {
    release(NR_cell);
    set_number(NR_cell, nr);
    release(FNR_cell);
    set_number(FNR_cell, fnr);
    release(FILENAME_cell);
    set_string(FILENAME_cell, string_ref(f.filename));
}

bool make_worker(Worker& w, int* report_w, int* go_on_r) {
    int rp[2], gp[2];
    if (pipe2(rp, O_CLOEXEC) != 0) return false;
    if (pipe2(gp, O_CLOEXEC) != 0) return false;
    w.report = rp[0];
    *report_w = rp[1];
    *go_on_r = gp[0];
    w.go_on = gp[1];
    w.output[0] = memfd_create("pelk-jobs", MFD_CLOEXEC);
    w.output[1] = memfd_create("pelk-jobs", MFD_CLOEXEC);
    for (Area& a : w.area) a = Area{memfd_create("pelk-jobs-report", MFD_CLOEXEC)};
    w.taken = 0;
    return w.output[0] >= 0 && w.output[1] >= 0 && w.area[0].fd >= 0 && w.area[1].fd >= 0;
}

// main_input_start: runs the main rules over the input in parallel, or
// leaves the run sequential with a note.
void run_parallel() {
    std::string why;
    size_t n = jobs_wanted > 0 ? static_cast<size_t>(jobs_wanted) : 1;
    if (jobs_wanted < 0) {
        cpu_set_t set;
        n = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set)) : 1;
    }
    if (rs_shadow.type != RS_CHAR)
        why = "RS is not one character";
    else
        plan_input(why, n);
    if (!why.empty()) {
        note_sequential(why);
        for (InputFile& f : files) close(f.fd);
        files.clear();
        return;
    }
    if (n > ranges.size()) n = ranges.size();
    flush_all_output();
    choose_sending();
    reported.assign(ranges.size(), Reported{});
    shared_count = n + 1;
    void* area = mmap(nullptr, shared_count * sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        note_sequential("no memory for the workers");
        for (InputFile& f : files) close(f.fd);
        files.clear();
        return;
    }
    next_range_to_take = new (area) std::atomic<uint64_t>(0);
    taken_by = next_range_to_take + 1;
    for (size_t j = 0; j < n; j++) new (&taken_by[j]) std::atomic<uint64_t>(UINT64_MAX);
    at_run_end(stop_workers_at_end);
    workers.resize(n);
    std::vector<int> report_w(n, -1), go_on_r(n, -1);
    bool made = true;
    for (size_t k = 0; k < n && made; k++) made = make_worker(workers[k], &report_w[k], &go_on_r[k]);
    for (size_t k = 0; k < n && made; k++) {
        int errors = memfd_create("pelk-jobs-errors", MFD_CLOEXEC);
        pid_t pid = errors < 0 ? -1 : fork();
        if (pid == 0) {
            close(workers[k].report);
            close(workers[k].go_on);
            workers[k].report = report_w[k];
            workers[k].go_on = go_on_r[k];
            start_worker(k, errors, report_w, go_on_r);
            return;  // the record loop reads the worker's ranges
        }
        if (errors >= 0) close(errors);
        workers[k].pid = pid;
        made = pid > 0;
    }
    for (size_t k = 0; k < n; k++) {
        if (report_w[k] >= 0) close(report_w[k]);
        if (go_on_r[k] >= 0) close(go_on_r[k]);
    }
    double nr = 0, fnr = 0;
    std::string last;
    bool have_last = false;
    size_t k = made ? 0 : SIZE_MAX;
    uint32_t file = 0;
    if (made) {
        for (; k < ranges.size(); k++) {
            if (ranges[k].file != file) fnr = 0;
            file = ranges[k].file;
            double records = 0;
            if (!take_range(k, last, have_last, records)) break;
            nr += records;
            fnr += records;
        }
    }
    stop_workers();
    if (k < ranges.size()) {
        // Range k failed (or no worker could start): the sequential loop
        // goes on from its first record.
        if (k == SIZE_MAX) k = 0;
        release(&last_rt);  // its first record sets RT
        last_rt = Cell{};
        const Range& r = ranges[k];
        const InputFile& f = files[r.file];
        if (r.file != file) fnr = 0;
        set_counts(nr, fnr, f);
        lseek(f.fd, static_cast<off_t>(r.start), SEEK_SET);
        main_input_resume(f.fd, f.argv_index + 1);
        for (size_t j = 0; j < files.size(); j++)
            if (j != r.file) close(files[j].fd);
        return;
    }
    // Every file read: END sees the counts of the last one and its record.
    const InputFile& f = files.back();
    if (ranges.empty() || ranges.back().file != files.size() - 1) fnr = 0;
    set_counts(nr, fnr, f);
    if (have_last) {
        load_record(last.data(), last.size());
        release(RT_cell);
        *RT_cell = last_rt;  // takes over the reference
        last_rt = Cell{};
    }
    for (InputFile& g : files) close(g.fd);
    main_input_resume(-1, number_of(ARGC_cell));
}

}  // namespace

void jobs_prepare() {
    if (const char* knob = std::getenv("PELK_JOBS_RANGE")) {
        jobs_range_bytes = std::strtoul(knob, nullptr, 10);
        range_knob = true;
    }
    std::string why = disqualified();
    if (!why.empty()) {
        note_sequential(why);
        return;
    }
    main_input_start = run_parallel;
}

}  // namespace pelk
