// The numeric built-ins and the random-number generator.
#include <cmath>
#include <cstdint>
#include <ctime>

#include "base/cell.h"
#include "base/diag.h"
#include "base/fpcheck.h"
#include "interp/builtins.h"
#include "interp/code.h"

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

// ---- bits and numbers ----------------------------------------------------------

namespace {

// The bit routines work on the integers a double holds exactly.
constexpr double bits_limit = 9007199254740992.0;  // 2^53

// The integer part of an argument of the routine named, which must be
// 0 <= x < 2^53.
uint64_t bits_arg(Cell* c, const char* name) {
    if (c->kind != CELL_NUMBER) to_number(c);
    if (!(c->num >= 0 && c->num < bits_limit))
        diag_runtime("%s: argument %.17g is not an integer from 0 to 2^53 - 1", name, c->num);
    return static_cast<uint64_t>(c->num);
}

// and, or, xor: two or more arguments below a count cell.
Cell* bits_fold(Cell* top, const char* name, uint64_t (*op)(uint64_t, uint64_t)) {
    int n = count_of(top);
    Cell* first = top - n;
    uint64_t r = bits_arg(first, name);
    for (int i = 1; i < n; i++) {
        r = op(r, bits_arg(first + i, name));
        release(first + i);
    }
    release(first);
    set_number(first, static_cast<double>(r));
    return first;
}

uint64_t op_and(uint64_t a, uint64_t b) { return a & b; }
uint64_t op_or(uint64_t a, uint64_t b) { return a | b; }
uint64_t op_xor(uint64_t a, uint64_t b) { return a ^ b; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 16;
}

// Digits of the base from s; the value, and *end past them.
double based_digits(const char* s, const char* end, int base, const char** stop) {
    double v = 0;
    for (; s < end; s++) {
        int d = hex_value(*s);
        if (d >= base) break;
        v = v * base + d;
    }
    *stop = s;
    return v;
}

// A text of octal digits that is not the start of a decimal number with a
// fraction or exponent (or digits 8 and 9): its value in *v.
bool octal(const char* digits, const char* end, double* v) {
    const char* decimal_stop;
    const char* octal_stop;
    based_digits(digits, end, 10, &decimal_stop);
    *v = based_digits(digits, end, 8, &octal_stop);
    return octal_stop == decimal_stop &&
           (octal_stop == end || (*octal_stop != '.' && *octal_stop != 'e' && *octal_stop != 'E'));
}

}  // namespace

Cell* bi_and(Cell* top) { return bits_fold(top, "and", op_and); }
Cell* bi_or(Cell* top) { return bits_fold(top, "or", op_or); }
Cell* bi_xor(Cell* top) { return bits_fold(top, "xor", op_xor); }

Cell* bi_compl(Cell* top) {
    uint64_t x = bits_arg(top, "compl");
    release(top);
    set_number(top, static_cast<double>((uint64_t{1} << 53) - 1 - x));
    return top;
}

Cell* bi_lshift(Cell* top) {
    Cell* x = top - 1;
    uint64_t v = bits_arg(x, "lshift"), n = bits_arg(top, "lshift");
    if (v != 0 && (n >= 53 || (v >> (53 - n)) != 0))
        diag_runtime("lshift: %.17g shifted left by %.17g is 2^53 or more", x->num, top->num);
    release(x);
    release(top);
    set_number(x, static_cast<double>(v == 0 ? 0 : v << n));
    return x;
}

Cell* bi_rshift(Cell* top) {
    Cell* x = top - 1;
    uint64_t v = bits_arg(x, "rshift"), n = bits_arg(top, "rshift");
    release(x);
    release(top);
    set_number(x, static_cast<double>(n >= 64 ? 0 : v >> n));
    return x;
}

// strtonum(s): a number as it is; a text with 0x or 0X after any blanks
// and a sign is hexadecimal, one with a leading 0 and only octal digits
// octal; anything else is read as a number is read from data.
Cell* bi_strtonum(Cell* top) {
    if (top->kind == CELL_NUMBER) return top;
    const StringObj* s = string_arg(top);
    const char* p = s->text;
    const char* end = s->text + s->len;
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) p++;
    bool negative = false;
    const char* digits = p;
    if (digits < end && (*digits == '+' || *digits == '-')) negative = *digits++ == '-';
    double v;
    const char* stop;
    if (end - digits >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        v = based_digits(digits + 2, end, 16, &stop);
    } else if (digits == end || digits[0] != '0' || !octal(digits, end, &v)) {
        bool range_error;
        v = scan_decimal(s->text, s->len, nullptr, &range_error);
        negative = false;
    }
    release(top);
    set_number(top, negative ? -v : v);
    return top;
}

}  // namespace pelk
