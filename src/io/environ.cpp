// ENVIRON: the process environment as an array.
#include <unistd.h>

#include <cstring>

#include "base/array.h"
#include "base/cell.h"
#include "io/io.h"

namespace pelk {

// Splits each environment string at its first '=' into subscript and value, so A=b=c stores b=c
// under A.
void fill_environ(Array* a) {
    for (char** e = environ; e && *e; e++) {
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        Cell* v = find_by_text(a, *e, static_cast<uint32_t>(eq - *e), CREATE_YES);
        // A repeated name finds its filled cell again, whose old string would otherwise leak.
        release(v);
        v->kind = CELL_MAYBE_NUM;
        v->ref = make_string(eq + 1);
    }
}

}  // namespace pelk
