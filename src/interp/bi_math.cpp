// The numeric built-ins, the random-number generator and the checks that
// stand in for a floating-point trap and a math-library error hook.
#include <cfenv>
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

constexpr int FLAGS = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW;

// The kind of failure the flags raised by a library call show; null for an
// underflow, whose result is then taken as 0.
const char* failure_text(int flags) {
    if (flags & (FE_INVALID | FE_DIVBYZERO)) return "domain error";
    if (flags & FE_OVERFLOW) return "overflow";
    return nullptr;
}

// Runs one math function of one argument with the exception flags cleared
// beforehand and tested afterwards.  The call goes through a pointer and the
// result through a volatile, so the flags are read after the computation.
double checked_call(const char* name, double (*fn)(double), double x) {
    std::feclearexcept(FE_ALL_EXCEPT);
    volatile double r = fn(x);
    if (int flags = std::fetestexcept(FLAGS)) {
        if (const char* what = failure_text(flags)) math_error(name, x, what);
        return 0;
    }
    return r;
}

double lib_sin(double x) { return std::sin(x); }
double lib_cos(double x) { return std::cos(x); }
double lib_exp(double x) { return std::exp(x); }
double lib_log(double x) { return std::log(x); }
double lib_sqrt(double x) { return std::sqrt(x); }

// The one-argument numeric routines: the result replaces the argument.
Cell* unary(Cell* top, const char* name, double (*fn)(double)) {
    if (top->kind != CELL_NUMBER) to_number(top);
    top->num = checked_call(name, fn, top->num);
    return top;
}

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
    cellcpy(&c, &seed_cell);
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

void math_error(const char* name, double x, const char* what) {
    diag_runtime("%s(%g) : %s", name, x, what);
}

void float_overflow() { diag_runtime("floating point overflow"); }

void division_by_zero() { diag_runtime("division by zero"); }

double checked_pow(double x, double y) {
    std::feclearexcept(FE_ALL_EXCEPT);
    volatile double r = std::pow(x, y);
    if (int flags = std::fetestexcept(FLAGS)) {
        if (const char* what = failure_text(flags)) math_error("pow", x, what);
        return 0;
    }
    return r;
}

Cell* bi_sin(Cell* top) { return unary(top, "sin", lib_sin); }
Cell* bi_cos(Cell* top) { return unary(top, "cos", lib_cos); }
Cell* bi_exp(Cell* top) { return unary(top, "exp", lib_exp); }
Cell* bi_log(Cell* top) { return unary(top, "log", lib_log); }
Cell* bi_sqrt(Cell* top) { return unary(top, "sqrt", lib_sqrt); }

Cell* bi_atan2(Cell* top) {
    Cell* y = top - 1;
    if (y->kind != CELL_NUMBER || top->kind != CELL_NUMBER) to_number2(y);
    std::feclearexcept(FE_ALL_EXCEPT);
    volatile double r = std::atan2(y->num, top->num);
    if (int flags = std::fetestexcept(FLAGS)) {
        if (const char* what = failure_text(flags))
            diag_runtime("atan2(%g,%g) : %s", y->num, top->num, what);
        r = 0;
    }
    y->num = r;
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
    if (static_cast<int16_t>(top->kind) == 0) {
        result = top;
        cellcpy(result, &seed_cell);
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
