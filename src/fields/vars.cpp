// The built-in variables, the field-like variables and their side effects.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/alloc.h"
#include "base/chars.h"
#include "base/diag.h"
#include "base/mode.h"
#include "base/symtab.h"
#include "fields/field.h"
#include "regex/regex.h"

namespace pelk {

// Holds the built-in variables' cells and keeps derived state in step with them when a program
// assigns to one. At start-up the names are entered in the symbol table and the cells get their
// first values. After that, assignments to fields and field-like variables pass through
// store_field, which splits the pending record if need be, stores the value and then refreshes
// what depends on it: the field count and $0, fs_shadow, rs_shadow or the number formats. The
// record reader and the splitters work from those shadows, so writing such a cell directly leaves
// them stale.
Cell field_table[profile::field_table_size];
Cell* field_blocks[profile::field_blocks] = {field_table};
int field_extent = profile::field_table_size - 1;
// Negative while the current record has not been divided yet; store_field tests for that and calls
// split_record first. Cells above this count may still hold old text.
int32_t split_count;
Cell field_vars[FV_COUNT];
Cell builtin_vars[BV_COUNT];
// init_record_variables writes FS and RS without store_field, so these two initial shadows must
// agree with the " " and "\n" it stores.
Cell fs_shadow = {CELL_SPACE_SPLIT, {0}, nullptr, 0};
// What sep holds depends on the type: a string reference for RS_STRING, a held machine for
// RS_REGEX and RS_PARAGRAPH, null for RS_CHAR.
RsShadow rs_shadow = {RS_CHAR, '\n', nullptr};
StringObj* split_buffer[profile::split_buffer_size + 1];
SplitOverflow* split_overflow;

namespace {

// Names held in the rows, so that the tables need no relocation at load.
struct VarRow {
    // Eight letters and the terminator: FILENAME just fits, and a longer name needs a wider array.
    char name[9];
    uint8_t kind;
};
// Row i describes builtin_vars[i], so the order must follow the BV_ constants. Rows from BV_ERRNO
// on get no symbol in the posix dialect, so extensions belong at the end.
constexpr VarRow builtin_var_rows[BV_COUNT] = {
    {"NR", SYM_NR},        {"FNR", SYM_NR},     {"ARGC", SYM_VAR},    {"FILENAME", SYM_VAR},
    {"OFS", SYM_VAR},      {"ORS", SYM_VAR},    {"RLENGTH", SYM_VAR}, {"RSTART", SYM_VAR},
    {"SUBSEP", SYM_VAR},   {"BINMODE", SYM_VAR},  {"ERRNO", SYM_VAR},   {"RT", SYM_RT},
};
// Indexed by the FV_ constants, like field_vars; the names from FV_FPAT on are left out in the
// posix dialect.
constexpr char field_var_names[FV_COUNT][12] = {"NF", "RS", "FS", "CONVFMT", "OFMT", "FPAT", "FIELDWIDTHS", "IGNORECASE"};
constexpr NameHashes builtin_var_hashes(builtin_var_rows, [](const VarRow& r) { return r.name; });
constexpr NameHashes field_var_hashes(field_var_names, [](const char* name) { return name; });
constexpr uint32_t environ_hash = symbol_hash("ENVIRON");

// Does not release what the cell held before; a caller overwriting a live cell does that first.
void put_text(Cell* c, const char* text) { set_string(c, make_string(text)); }

}  // namespace

void install_builtin_variables() {
    for (int i = 0; i < (posix_dialect ? BV_ERRNO : BV_COUNT); i++) {
        Symbol* s = insert_symbol(builtin_var_rows[i].name, builtin_var_hashes.of[i]);
        s->kind = builtin_var_rows[i].kind;
        s->payload.cell = &builtin_vars[i];
    }
    Symbol* env = insert_symbol("ENVIRON", environ_hash);
    env->kind = SYM_ENVIRON;
    set_number(NR_cell, 0);
    set_number(FNR_cell, 0);
    put_text(FILENAME_cell, "");
    put_text(OFS_cell, " ");
    put_text(ORS_cell, "\n");
    put_text(SUBSEP_cell, "\034");
    set_number(BINMODE_cell, 0);
    // ERRNO and RT get a value even where the posix dialect gave them no symbol, so set_errno_text
    // and set_rt find a valid cell to release.
    put_text(ERRNO_cell, "");
    put_text(RT_cell, "");
}

int rt_referenced;

void set_rt(const char* text, size_t len) {
    if (RT_cell->kind == CELL_STRING) {
        const StringObj* s = cell_string(RT_cell);
        // An unchanged terminator, the usual case from record to record, costs no new string.
        if (s->len == len && std::memcmp(s->text, text, len) == 0) return;
    }
    // The old string goes before the new one is made, so text must not point into RT's own string.
    release(RT_cell);
    set_string(RT_cell, len ? make_string(text, len) : string_ref(empty_string));
}

void set_errno_text(int err) {
    release(ERRNO_cell);
    if (!err) {
        set_string(ERRNO_cell, string_ref(empty_string));
        return;
    }
    const char* text = std::strerror(err);
    put_text(ERRNO_cell, text ? text : "(null)");
}

void init_record_variables() {
    set_string(&field_table[0], string_ref(empty_string));
    for (int i = 0; i < (posix_dialect ? FV_FPAT : FV_COUNT); i++) {
        Symbol* s = insert_symbol(field_var_names[i], field_var_hashes.of[i]);
        s->kind = SYM_FIELD;
        s->payload.cell = &field_vars[i];
    }
    set_number(NF_cell, 0);
    put_text(RS_cell, "\n");
    put_text(FS_cell, " ");
    put_text(FPAT_cell, "");
    put_text(FIELDWIDTHS_cell, "");
    set_number(IGNORECASE_cell, 0);
    put_text(OFMT_cell, "%.6g");
    // Both variables share one string object, each with a reference of its own.
    set_string(CONVFMT_cell, string_ref(cell_string(OFMT_cell)));
    // The formats in force hold references of their own.
    ofmt_string = string_ref(cell_string(OFMT_cell));
    convfmt_string = string_ref(cell_string(CONVFMT_cell));
}

bool is_field_like(const Cell* c) {
    if (c >= field_vars && c < field_vars + FV_COUNT) return true;
    return field_index_of(c) >= 0;
}

// ---- assignment with side effects ----------------------------------------

namespace {

[[noreturn]] void too_many_fields() {
    diag_runtime_limit("maximum number of fields", profile::max_field);
}

// Fields from+1 .. to become the empty string.
void clear_fields(int from, int to) {
    // The lower bound is exclusive: from 3 to 5 clears fields 4 and 5, and nothing happens when
    // from is not below to.
    for (int i = from + 1; i <= to; i++) {
        Cell* f = field_cell_at(i);
        release(f);
        set_string(f, string_ref(empty_string));
        field_written(i);
    }
}

void assign_nf(const Cell* value) {
    release(NF_cell);
    cell_copy(NF_cell, value);  // NF reads back as assigned, 3.7 included
    Cell n;
    cell_copy(&n, value);
    // The conversion works on a copy, so NF itself keeps the assigned form.
    to_number(&n);
    // This has to come before the clamp, as a NaN has no meaningful integer value and would pass
    // as some count.
    if (std::isnan(n.num)) diag_runtime("nan assigned to NF");
    long count = clamp_to_long(n.num);
    if (count < 0) diag_runtime("negative value assigned to NF");
    if (count > profile::max_field) too_many_fields();
    int nf = static_cast<int>(count);
    // Growing from 3 to 5 empties fields 4 and 5, which may hold text of an earlier record.
    // Shrinking leaves the cells alone and only lowers the count; a later growth clears them.
    if (nf > split_count) clear_fields(split_count, nf);
    split_count = nf;
    rebuild_record();
}

void assign_field(Cell* target, const Cell* value) {
    int i = field_index_of(target);
    release(target);
    cell_copy(target, value);
    field_written(i);
    if (i > split_count) {
        // With two fields, assigning $5 empties $3 and $4 and makes NF 5. The range stops at i - 1
        // so that the value just stored survives.
        clear_fields(split_count, i - 1);
        split_count = i;
        release(NF_cell);
        set_number(NF_cell, i);
    }
    rebuild_record();
}

// CONVFMT and OFMT: the string in force is the variable's own string, or
// "%.6g" while the variable holds no string.
void assign_format(Cell* target, const Cell* value) {
    StringObj** in_force = target == CONVFMT_cell ? &convfmt_string : &ofmt_string;
    release(target);
    cell_copy(target, value);
    // The old string is dropped only after the new one is in force, so the pointer never refers to
    // a released string.
    StringObj* old = *in_force;
    *in_force = holds_string(target->kind) ? string_ref(cell_string(target)) : make_string("%.6g");
    string_unref(old);
    // CONVFMT is tried out on a sample number at once, so that a bad format or one with too long a
    // result stops here and not in some later conversion.
    if (target == CONVFMT_cell) {
        char work[profile::number_format_size + 1];
        if (!number_format_usable(convfmt_string) ||
            format_number(3.1459, convfmt_string, work, sizeof work) > profile::number_format_size)
            diag_runtime("CONVFMT assigned unusable value");
    }
}

}  // namespace

void store_field(Cell* target, const Cell* value) {
    if (target == &field_table[0]) {
        release(target);
        cell_copy(target, value);
        // Only marks the fields as out of date; the new $0 is not divided here.
        record_unsplit();
        return;
    }
    // The current record is divided with the separator in force before
    // this assignment.
    if (split_count < 0) split_record();
    if (target == NF_cell) {
        assign_nf(value);
    } else if (target == RS_cell) {
        release(target);
        cell_copy(target, value);
        set_rs_shadow();
    } else if (target == FS_cell) {
        release(target);
        cell_copy(target, value);
        if (csv_input) return;  // FS does not split CSV input
        // Converted as a copy, so that FS still reads back as the program assigned it.
        Cell sep;
        cell_copy(&sep, target);
        to_separator(&sep);
        // The cache must keep the separator's machine while FS holds it.
        if (sep.kind == CELL_REGEX) regex_hold(static_cast<RegexMachine*>(sep.ref), true);
        if (fs_shadow.kind == CELL_REGEX) regex_hold(static_cast<RegexMachine*>(fs_shadow.ref), false);
        // The shadow takes over the contents of sep, which is therefore not released here.
        fs_shadow = sep;
        fs_assigned();
    } else if (target == FPAT_cell || target == FIELDWIDTHS_cell) {
        release(target);
        cell_copy(target, value);
        if (csv_input) return;  // nor do FPAT and FIELDWIDTHS
        if (target == FPAT_cell)
            fpat_assigned();
        else
            fieldwidths_assigned();
    } else if (target == IGNORECASE_cell) {
        release(target);
        cell_copy(target, value);
        Cell t;
        // Truth is tested on a copy, leaving the variable's own cell as assigned.
        cell_copy(&t, target);
        bool on = truth(&t);
        release(&t);
        if (on != ignore_case) {
            ignore_case = on;
            set_rs_shadow();  // a letter or a literal RS becomes an expression, or back
        }
    } else if (target == CONVFMT_cell || target == OFMT_cell) {
        assign_format(target, value);
    } else {
        // What remains must be a field cell from $1 up, since $0 and the field variables were
        // handled above.
        assign_field(target, value);
    }
}

void assign_maybe_field(Cell* target, const Cell* value) {
    if (is_field_like(target)) {
        store_field(target, value);
        return;
    }
    release(target);
    cell_copy(target, value);
}

// ---- record separator ---------------------------------------------------

namespace {

// With --csv a record ends at a newline outside quotes: another RS is an
// error, at start-up (an option) as at run time (an assignment).  "\r\n"
// (binary mode's) reads the same there, a CR before the newline being
// dropped anyway.
void refuse_csv_rs() {
    Cell rs;
    // string_arg may convert its cell in place, so a numeric RS is examined as a copy.
    cell_copy(&rs, RS_cell);
    const StringObj* s = string_arg(&rs);
    bool newline = (s->len == 1 && s->text[0] == '\n') || (s->len == 2 && s->text[0] == '\r' && s->text[1] == '\n');
    release(&rs);
    if (newline) return;
    if (in_execution) diag_runtime("RS cannot be changed with --csv");
    diag(0, "RS cannot be changed with --csv");
    exit_program(1);
}

}  // namespace

void set_rs_shadow() {
    if (csv_input) refuse_csv_rs();
    // Undoes an earlier paragraph mode, in which newline counts as a blank; the CELL_NULL_SPLIT
    // case below sets it again if RS is still empty. Splitting on blanks reads this table.
    if (strict_space && in_execution) runtime_class['\n'] = RC_OTHER;
    // What the old shadow held must be given up before type and sep are overwritten, since the
    // type tells how to do it.
    if (rs_shadow.type == RS_STRING) string_unref(static_cast<StringObj*>(rs_shadow.sep));
    if (rs_shadow.type == RS_REGEX || rs_shadow.type == RS_PARAGRAPH)
        regex_hold(static_cast<RegexMachine*>(rs_shadow.sep), false);
    rs_shadow.sep = nullptr;

    // A single character, blank or metacharacter alike, ends records at
    // itself: no expression is needed for it.
    // Ignoring case, a letter is the class of its two cases.
    Cell sep;
    cell_copy(&sep, RS_cell);
    const StringObj* rs = string_arg(&sep);
    // Setting bit 32 folds ASCII capitals onto small letters: 'R' (82) becomes 'r' (114). The
    // neighbours stay outside the range, '@' giving 96 and '[' giving 123.
    unsigned lower = static_cast<unsigned char>(rs->text[0]) | 32u;
    if (rs->len == 1 && !(ignore_case && lower >= 'a' && lower <= 'z')) {
        rs_shadow.type = RS_CHAR;
        rs_shadow.ch = static_cast<uint8_t>(cell_string(&sep)->text[0]);
        release(&sep);
        return;
    }
    to_separator(&sep);
    switch (sep.kind) {
    case CELL_REGEX: {
        auto* re = static_cast<RegexMachine*>(sep.ref);
        size_t len;
        const char* lit = machine_literal(re, &len);
        // An expression that is plain text needs no matching: one byte becomes RS_CHAR, a longer
        // text RS_STRING with its own copy, so the machine need not be held.
        if (lit && len == 1) {
            rs_shadow.type = RS_CHAR;
            rs_shadow.ch = static_cast<uint8_t>(lit[0]);
        } else if (lit) {
            rs_shadow.type = RS_STRING;
            rs_shadow.sep = make_string(lit, len);
        } else {
            rs_shadow.type = RS_REGEX;
            rs_shadow.sep = re;
            regex_hold(re, true);
        }
        break;
    }
    case CELL_NULL_SPLIT: {
        if (in_execution) runtime_class['\n'] = RC_BLANK;
        // Two or more newlines in a row end a paragraph.
        StringObj* text = make_string("\n\n+");
        rs_shadow.type = RS_PARAGRAPH;
        rs_shadow.sep = compile_cached_regex(text);
        regex_hold(static_cast<RegexMachine*>(rs_shadow.sep), true);
        string_unref(text);
        break;
    }
    default:
        diag_internal("bad cell in set_rs_shadow");
    }
}

// ---- binary mode --------------------------------------------------------

int binmode_flags() {
    Cell c;
    cell_copy(&c, BINMODE_cell);
    to_number(&c);
    // Keeps the low 16 bits as a signed number: 65537 gives 1, and 65535 gives -1, which has both
    // mode bits set.
    return static_cast<int16_t>(static_cast<uint16_t>(clamp_to_long(c.num)));
}

void apply_binmode(int flags) {
    Cell rs;
    set_string(&rs, make_string(flags & 1 ? "\r\n" : "\n"));
    // RS goes through store_field so that rs_shadow follows; ORS and BINMODE have no shadow and
    // are written directly. Bit 1 of flags governs RS and bit 2 ORS, so 3 sets both to "\r\n".
    store_field(RS_cell, &rs);
    release(&rs);
    release(ORS_cell);
    put_text(ORS_cell, flags & 2 ? "\r\n" : "\n");
    release(BINMODE_cell);
    set_number(BINMODE_cell, flags);
}

// ---- subscripts ------------------------------------------------------------------

Cell* join_subscripts(Cell* top, int n) {
    Cell sep;
    cell_copy(&sep, SUBSEP_cell);
    to_string(&sep);
    StringObj* s = cell_string(&sep);
    // The n subscripts lie on the stack with the last at top; n must be at least 1. The first
    // one's cell receives the result.
    Cell* first = top - (n - 1);
    size_t total = static_cast<size_t>(n - 1) * s->len;
    for (Cell* c = first; c <= top; c++) {
        // This pass also turns each subscript into a string in place, which the copying pass
        // relies on. For "a", "bc", "d" and a one-byte SUBSEP the total is 2 + 4 = 6.
        total += string_arg(c)->len;
    }
    StringObj* r = new_string(total);
    char* w = r->text;
    for (Cell* c = first; c <= top; c++) {
        if (c != first) {
            std::memcpy(w, s->text, s->len);
            w += s->len;
        }
        StringObj* part = cell_string(c);
        std::memcpy(w, part->text, part->len);
        w += part->len;
        // The reference is given up as soon as the text is copied, so the cells above first need
        // no release by the caller.
        string_unref(part);
    }
    string_unref(s);
    set_string(first, r);
    return first;
}

// ---- the run-time trailer -------------------------------------------------------

int nr_referenced;

namespace {

// Writes the text of a string cell (control characters as escapes), or the
// value of a number, without any conversion that could fail.
void show_value(const Cell* c) {
    switch (c->kind) {
    case CELL_NUMBER:
        std::fprintf(stderr, "%g", c->num);
        break;
    case CELL_STRING:
    case CELL_STRNUM:
    case CELL_MAYBE_NUM: {
        const StringObj* s = cell_string(c);
        std::fputs(shown_text(s->text, s->len), stderr);
        break;
    }
    default:
        break;
    }
}

}  // namespace

void write_input_position(bool counts) {
    std::fputs("\tFILENAME=\"", stderr);
    show_value(FILENAME_cell);
    std::fputc('"', stderr);
    // The counts appear on request or when nr_referenced is set, giving for example
    // FILENAME="data" FNR=3 NR=7.
    if (counts || nr_referenced)
        std::fprintf(stderr, " FNR=%g NR=%g", number_of(FNR_cell), number_of(NR_cell));
    std::fputc('\n', stderr);
}

}  // namespace pelk
