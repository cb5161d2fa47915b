// Division by zero and the power operator.
#include "base/fpcheck.h"

#include <cmath>

#include "base/diag.h"

namespace pelk {

void division_by_zero() { diag_runtime("division by zero"); }

double power(double x, double y) {
    double r = std::pow(x, y);
    return std::isnan(x) || std::isnan(y) ? r : domain_result(r);
}

}  // namespace pelk
