// The regex compiler: an operator-precedence parser over the lexer's tokens.
//
// One stack holds machine pieces (operands), one holds operators; a fixed
// relation table between the operator on top and the incoming token says
// whether to shift or to reduce.  Reductions call the construction
// primitives.  Errors abandon the compilation: every piece built so far is
// released and regex_compile returns null with re_error_code set.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/alloc.h"
#include "base/diag.h"
#include "base/profile.h"
#include "regex/automaton.h"
#include "regex/literals.h"
#include "regex/machine.h"

namespace pelk {

int re_error_code;

namespace {


enum : int { SHIFT = 0, MATCH_OPEN = 1, REDUCE = 2 };

// Rows: the operator on top (RT_DONE stands for the bottom); columns: the
// incoming token.  Negative entries are errors: -7 is an internal fault.
// An interval is one more postfix closure, in the last row and column.
constexpr int INTERVAL_INDEX = 8;
constexpr int relation_table[9][9] = {
    //          DONE ALT CONCAT STAR PLUS OPT OPEN CLOSE INTERVAL
    /* bottom   */ {0, 0, 0, 0, 0, 0, 0, -1, 0},
    /* ALT      */ {2, 2, 0, 0, 0, 0, 0, 2, 0},
    /* CONCAT   */ {2, 2, 2, 0, 0, 0, 0, 2, 0},
    /* STAR     */ {2, 2, 2, 2, 2, 2, -7, 2, 2},
    /* PLUS     */ {2, 2, 2, 2, 2, 2, -7, 2, 2},
    /* OPT      */ {2, 2, 2, 2, 2, 2, -7, 2, 2},
    /* OPEN     */ {-2, 0, 0, 0, 0, 0, 0, 1, 0},
    /* CLOSE    */ {2, 2, 2, 2, 2, 2, -7, 2, 2},
    /* INTERVAL */ {2, 2, 2, 2, 2, 2, -7, 2, 2},
};

int table_index(int token) { return token == RT_INTERVAL ? INTERVAL_INDEX : token; }

struct OperatorEntry {
    int token;
    int relation;
    IntervalCounts counts;  // RT_INTERVAL only
};

// Held in the rows (no relocation at load).
constexpr char error_messages[][52] = {
    "",
    "missing '('",
    "missing ')'",
    "bad class -- [], [^] or [",
    "missing operand",
    "resource exhaustion -- regular expression too large",
    "bad interval -- {n,m} with n greater than m",
    "bad interval -- count over 255",
    "bad interval -- missing '}'",
    "bad class -- unknown name in [: :]",
    "bad class -- [. .] or [= =] must hold one character",
    "bad class -- [: :], [. .] or [= =] not closed",
    "bad class -- a range cannot end in [: :]",
};

bool is_operand(int t) {
    return (t >= RT_LINE_START && t <= RT_CLASS) || t == RT_LITERAL || t == RT_SKIP_ANY || t == RT_WORD;
}

// Applies the operator on top to the pieces; false after an error.
bool reduce_one(const OperatorEntry& entry, MachinePiece* pieces, int* n_pieces) {
    int op = entry.token;
    switch (op) {
    case RT_ALT:
    case RT_CONCAT: {
        // Both operands must be there, as they are not in |a or a|.
        if (*n_pieces < 2) {
            re_error(RE_MISSING_OPERAND);
            return false;
        }
        MachinePiece right = pieces[--*n_pieces];
        MachinePiece* left = &pieces[*n_pieces - 1];
        return op == RT_ALT ? machine_alternate(left, &right) : machine_concat(left, &right);
    }
    case RT_STAR:
    case RT_PLUS:
    case RT_OPTIONAL:
    case RT_INTERVAL: {
        // A closure with nothing before it, as in *a or (*).
        if (*n_pieces == 0) {
            re_error(RE_MISSING_OPERAND);
            return false;
        }
        MachinePiece* top = &pieces[*n_pieces - 1];
        if (op == RT_STAR) return machine_star(top);
        if (op == RT_PLUS) return machine_plus(top);
        if (op == RT_INTERVAL) return machine_repeat(top, entry.counts.min, entry.counts.max);
        return machine_optional(top);
    }
    default:  // RT_OPEN, RT_CLOSE: the pair is simply removed
        return true;
    }
}

RegexMachine* finish(MachinePiece* piece) {
    auto* re = zalloc_obj<RegexMachine>();
    re->n_states = piece_size(piece);
    // The machine keeps exactly its states: no spare room for the run.
    re->states = piece->first;
    if (piece->front || piece->capacity != re->n_states) {
        re->states = static_cast<RegexState*>(bytes_alloc(re->n_states * sizeof(RegexState)));
        std::memcpy(re->states, piece->first, re->n_states * sizeof(RegexState));
        bytes_free(piece->first - piece->front, piece->capacity * sizeof(RegexState));
    }
    // Number the guarded loops so that each has its own register at run
    // time; count the bytes the machine holds for the cache's bound.
    re->own_bytes = sizeof *re + re->n_states * sizeof(RegexState);
    for (RegexState* s = re->states; s < re->states + re->n_states; ++s) {
        if (s->kind == S_BRANCH_JUMP && s->len) s->len = ++re->n_guards;
        if (s->kind == S_LITERAL || s->kind == S_LITERAL + AT_END) re->own_bytes += s->len + 1;
    }
    return re;
}

}  // namespace

const char* re_error_message(int code) {
    return code >= 1 && code <= RE_CLASS_RANGE ? error_messages[code] : "unknown error";
}

void re_error(int code) { re_error_code = code; }

void machine_release(RegexMachine* re) {
    if (re->folded && re->folded != re) machine_release(re->folded);
    std::free(re->folded_needle);
    match_program_free(re->program);
    literal_set_free(re->literals);
    group_tree_free(re->groups);
    MachinePiece m = {re->states, re->states + re->n_states - 1, re->n_states, false, 0};
    machine_free(&m);
    free_obj(re);
}

size_t machine_bytes(const RegexMachine* re) {
    size_t bytes = re->own_bytes + match_program_bytes(re->program);
    if (re->folded && re->folded != re) bytes += machine_bytes(re->folded);
    if (re->literals) bytes += literal_set_bytes(re->literals);
    return bytes;
}

void re_panic(const char* message) {
    internal_faults++;
    std::fprintf(stderr, "REcompile() - panic:  %s\n", message);
    exit_directly(100);
}

RegexMachine* regex_compile(const char* text, size_t len) {
    re_lex_start(text, len);
    if (len == 0) {
        MachinePiece m;
        machine_single(&m, S_ACCEPT);
        // A one-state machine: drop the spare accept.
        m.last = m.first;
        return finish(&m);
    }

    // The stacks of pieces and operators, kept between compilations; they
    // grow by doubling, up to the profile's cap on what may be pending.
    static MachinePiece* pieces;
    static size_t pieces_cap;
    static OperatorEntry* ops;
    static size_t ops_cap;
    const size_t cap = profile::regex_pending;
    auto room = [&](auto*& area, size_t& area_cap, size_t used) {
        if (cap && used > cap) {
            re_error(RE_TOO_LARGE);
            return false;
        }
        grow_scratch(area, area_cap, used + 1);
        return true;
    };
    int n_pieces = 0;
    int top = 0;
    room(pieces, pieces_cap, 0);
    room(ops, ops_cap, 0);
    ops[0] = {RT_DONE, SHIFT, {0, 0}};

    for (;;) {
        int t = RE_lex(&pieces[n_pieces]);
        if (t == RT_ERROR) goto failed;
        if (is_operand(t)) {
            if (!room(pieces, pieces_cap, size_t(++n_pieces))) goto failed;
            continue;
        }
        for (;;) {
            if (t == RT_DONE && top == 0) {
                if (n_pieces == 1) return finish(&pieces[0]);
                if (n_pieces == 0) {
                    re_error(RE_MISSING_OPERAND);
                    goto failed;
                }
                re_panic("values still on machine stack");
            }
            int r = relation_table[table_index(ops[top].token)][table_index(t)];
            ops[top].relation = r;
            if (r == REDUCE) {
                do {
                    if (!reduce_one(ops[top], pieces, &n_pieces)) goto failed;
                    --top;
                } while (ops[top].relation != SHIFT);
                continue;  // the same token again
            }
            if (r < 0) {
                if (r == -7) re_panic("parser returns E7");
                re_error(-r);
                goto failed;
            }
            if (!room(ops, ops_cap, size_t(++top))) goto failed;
            ops[top] = {t, SHIFT, lex_interval};
            break;
        }
    }

failed:
    for (int i = 0; i < n_pieces; ++i) machine_free(&pieces[i]);
    return nullptr;
}

}  // namespace pelk
