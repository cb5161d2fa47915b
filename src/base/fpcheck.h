// Floating-point results.
//
// Arithmetic and the math built-ins give IEEE values: an overflow is +-inf,
// an invalid operation (log(-1), inf - inf) a NaN, an underflow 0 or a
// subnormal.  None of them ends the run; only division and remainder by
// zero do, and the execution loop tests for those itself.
#pragma once

#include <cmath>

namespace pelk {

// "division by zero".
[[noreturn]] void division_by_zero();

// A NaN made by a function from an argument that was not one (log(-1),
// sqrt(-1), (-8) ^ 0.5) is the positive quiet NaN: the processor's default
// NaN has its sign bit set on some machines and not on others, and the sign
// shows in the printed text ("-nan").
inline double domain_result(double r) { return std::isnan(r) ? std::fabs(r) : r; }

// x ^ y.  A NaN the power itself produces ((-8) ^ 0.5) is made positive, as
// for the math built-ins, so that it prints "nan" on every processor.
double power(double x, double y);

}  // namespace pelk
