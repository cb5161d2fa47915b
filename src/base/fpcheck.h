// Floating-point failures, found by explicit checks.
//
// The platform's arithmetic does not trap and its math library has no error
// hook, so the execution loop and the numeric built-ins test operands,
// results and the exception flags themselves and report here.  Every report
// is a run-time error that ends the run.
#pragma once

#include <cmath>

namespace pelk {

// "%s(%g) : %s" (atan2 has its own form with both arguments).
[[noreturn]] void math_error(const char* name, double x, const char* what);
// "floating point overflow": a non-finite result from finite operands.
[[noreturn]] void float_overflow();
// "division by zero".
[[noreturn]] void division_by_zero();

// The result of an arithmetic operator, checked for overflow.
inline double checked_result(double r, double a, double b) {
    if (!std::isfinite(r) && std::isfinite(a) && std::isfinite(b)) float_overflow();
    return r;
}

// x ^ y through the library's pow, its failures reported as pow(x).
double checked_pow(double x, double y);

}  // namespace pelk
