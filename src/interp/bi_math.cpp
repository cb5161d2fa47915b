// The numeric built-ins and the random-number generator.
#include <cmath>
#include <cstdint>
#include <ctime>

#include "base/cell.h"
#include "base/diag.h"
#include "base/fpcheck.h"
#include "interp/builtins.h"

namespace pelk {

namespace {

// The generator state, 1 ... 2147483646, and the value that seeded it last.
int32_t rand_seed = 1;
Cell seed_cell;

// The one-argument numeric routines: the result replaces the argument.
Cell* unary(Cell* top, double (*fn)(double)) {
    if (top->kind != CELL_NUMBER) to_number(top);
    double x = top->num;
    double r = fn(x);
    top->num = std::isnan(x) ? r : domain_result(r);
    return top;
}

double lib_sin(double x) { return std::sin(x); }
double lib_cos(double x) { return std::cos(x); }
double lib_exp(double x) { return std::exp(x); }
double lib_log(double x) { return std::log(x); }
double lib_sqrt(double x) { return std::sqrt(x); }

// One step of the multiplicative congruential generator (modulus 2^31 - 1,
// multiplier 16807), in 32-bit arithmetic without overflow.
void rand_step() {
    int32_t s = rand_seed;
    s = 16807 * (s % 127773) - 2836 * (s / 127773);
    if (s <= 0) s += 2147483647;
    rand_seed = s;
}

// Truncation toward zero clamped to the 32-bit range, as the seed rule wants.
long clamp_to_int32(double d) {
    if (d >= 2147483647.0) return 2147483647;
    if (d > -2147483647.0) return static_cast<long>(d);
    return -2147483647;
}

// Seeds the generator from the value in seed_cell: a number by its integer
// part, a string by the 16-bit symbol-table hash of its bytes.
void seed_generator() {
    Cell c;
    cell_copy(&c, &seed_cell);
    if (c.kind == CELL_MAYBE_NUM) test_strnum(&c);
    if (c.kind == CELL_UNSET) set_number(&c, 0);
    if (c.kind == CELL_NUMBER || c.kind == CELL_STRNUM) {
        long v = clamp_to_int32(c.num);
        rand_seed = static_cast<int32_t>((v & 2147483647) % 2147483647 + 1);
    } else {
        const StringObj* s = cell_string(&c);
        uint16_t h = 0;
        for (uint32_t i = 0; i < s->len; i++)
            h = static_cast<uint16_t>(2 * h + static_cast<unsigned char>(s->text[i]));
        rand_seed = static_cast<int32_t>(h % 2147483647 + 1);
    }
    release(&c);
    rand_step();
}

}  // namespace

Cell* bi_sin(Cell* top) { return unary(top, lib_sin); }
Cell* bi_cos(Cell* top) { return unary(top, lib_cos); }
Cell* bi_exp(Cell* top) { return unary(top, lib_exp); }
Cell* bi_log(Cell* top) { return unary(top, lib_log); }
Cell* bi_sqrt(Cell* top) { return unary(top, lib_sqrt); }

Cell* bi_atan2(Cell* top) {
    Cell* y = top - 1;
    if (y->kind != CELL_NUMBER || top->kind != CELL_NUMBER) to_number2(y);
    y->num = std::atan2(y->num, top->num);  // NaN only from a NaN argument
    return y;
}

Cell* bi_int(Cell* top) {
    if (top->kind != CELL_NUMBER) to_number(top);
    top->num = std::trunc(top->num);
    return top;
}

Cell* bi_rand(Cell* top) {
    rand_step();
    set_number(++top, static_cast<double>(rand_seed) / 2147483647.0);
    return top;
}

// srand() reseeds from the clock, srand(x) from x; either returns the
// previous seed value (for the first call, the clock value of start-up).
Cell* bi_srand(Cell* top) {
    Cell* result;
    if (count_of(top) == 0) {
        result = top;
        cell_copy(result, &seed_cell);
        release(&seed_cell);
        set_number(&seed_cell, static_cast<double>(std::time(nullptr)));
    } else {
        result = top - 1;
        Cell arg = *result;
        *result = seed_cell;
        seed_cell = arg;
    }
    seed_generator();
    return result;
}

}  // namespace pelk
