// getline in its three forms, close, fflush and system.
//
// The compiled code of getline leaves on the stack, bottom first:
//   plain (form 0):         target address, form
//   from a file (form -5):  target address, file name, form
//   from a command (-4):    command, target address, form
// where the form cell's kind field holds the form and the target address is
// $0 when the program names no variable.  The result (1 record read, 0 end
// of input, -1 cannot open) replaces the lowest of these cells.
#include <cerrno>
#include <cstdint>

#include "base/cell.h"
#include "base/diag.h"
#include "fields/field.h"
#include "io/io.h"

namespace pelk {

namespace {

// Stores a record read into the target as input would be: an empty record is
// the empty string, any other may still turn out to be a number.
void assign_record(Cell* target, const char* text, size_t len) {
    Cell value;
    if (len == 0) {
        set_string(&value, string_ref(empty_string));
    } else {
        value.kind = CELL_MAYBE_NUM;
        value.ref = make_string(text, len);
    }
    assign_maybe_field(target, &value);
    release(&value);
}

// A record from a redirected input (file or command), or the result of
// failing to open it: 1, 0 or -1.
int read_redirected(StringObj* name, int kind, Cell* target) {
    auto* in = static_cast<InputBuffer*>(open_redirection(name, kind));
    if (!in) {
        set_errno_text(errno);
        return -1;
    }
    if (csv_input) name_input(in, name);  // for the warning of a quote open at the end
    size_t len;
    const char* text = read_record(in, &len);
    if (!text) {
        // The entry stays in the table until close; later reads see the end.
        semi_close_input(in);
        return 0;
    }
    assign_record(target, text, len);
    return 1;
}

}  // namespace

Cell* bi_getline(Cell* top) {
    int form = count_of(top);
    switch (form) {
    case 0: {
        Cell* result = top - 1;
        auto* target = static_cast<Cell*>(result->ref);
        // The rule's own code cannot hold one: a function it calls can.
        if (in_file_rule) diag_runtime("getline from the main input in a BEGINFILE or ENDFILE rule");
        if (!main_input_open()) open_main_input();
        size_t len;
        const char* text = read_main_record(&len);
        if (!text) {
            set_number(result, 0);
            return result;
        }
        if (NR_cell->kind != CELL_NUMBER || FNR_cell->kind != CELL_NUMBER) {
            to_number(NR_cell);
            to_number(FNR_cell);
        }
        NR_cell->num += 1;
        FNR_cell->num += 1;
        assign_record(target, text, len);
        set_number(result, 1);
        return result;
    }
    case REDIR_FROM_FILE: {
        Cell* result = top - 2;
        Cell* name = top - 1;
        string_arg(name);
        int r = read_redirected(cell_string(name), REDIR_FROM_FILE, static_cast<Cell*>(result->ref));
        release(name);
        set_number(result, r);
        return result;
    }
    case REDIR_FROM_COMMAND: {
        Cell* result = top - 2;
        string_arg(result);
        int r = read_redirected(cell_string(result), REDIR_FROM_COMMAND, static_cast<Cell*>(top[-1].ref));
        release(result);
        set_number(result, r);
        return result;
    }
    default:
        diag_internal("type in bi_getline");
    }
}

Cell* bi_close(Cell* top) {
    string_arg(top);
    int r = close_redirection(cell_string(top));
    release(top);
    set_number(top, r);
    return top;
}

Cell* bi_system(Cell* top) {
    string_arg(top);
    int r = run_command(cell_string(top)->text);
    release(top);
    set_number(top, r);
    return top;
}

// fflush(), fflush(""): every output; fflush(name): that file or command.
// 0, or -1 when nothing of that name is open for output.
Cell* bi_fflush(Cell* top) {
    if (count_of(top) == 0) {
        flush_all_output();
        set_number(top, 0);
        return top;
    }
    Cell* arg = top - 1;
    const StringObj* name = string_arg(arg);
    int r = 0;
    if (name->len == 0)
        flush_all_output();
    else if (!flush_redirection(name))
        r = -1;
    release(arg);
    set_number(arg, r);
    return arg;
}
}  // namespace pelk
