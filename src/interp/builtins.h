// Built-in function routines.  Each gets the top of the evaluation stack and
// returns the new top, which holds the result.
#pragma once

namespace pelk {

struct Cell;

Cell* bi_length(Cell* top);
// length(name) as the grammar emits it: of a scalar value (one cell, no
// count), and of an array (the array's cell: its number of elements).
Cell* bi_length_value(Cell* top);
Cell* bi_length_array(Cell* top);
Cell* bi_index(Cell* top);
Cell* bi_substr(Cell* top);
Cell* bi_sin(Cell* top);
Cell* bi_cos(Cell* top);
Cell* bi_atan2(Cell* top);
Cell* bi_exp(Cell* top);
Cell* bi_log(Cell* top);
Cell* bi_int(Cell* top);
Cell* bi_sqrt(Cell* top);
Cell* bi_rand(Cell* top);
Cell* bi_srand(Cell* top);
Cell* bi_toupper(Cell* top);
Cell* bi_tolower(Cell* top);
// The newer dialect's routines.
Cell* bi_and(Cell* top);
Cell* bi_or(Cell* top);
Cell* bi_xor(Cell* top);
Cell* bi_compl(Cell* top);
Cell* bi_lshift(Cell* top);
Cell* bi_rshift(Cell* top);
Cell* bi_strtonum(Cell* top);
Cell* bi_systime(Cell* top);
Cell* bi_strftime(Cell* top);
Cell* bi_mktime(Cell* top);
Cell* bi_asort(Cell* top);
Cell* bi_asorti(Cell* top);
Cell* bi_gensub(Cell* top);

}  // namespace pelk
