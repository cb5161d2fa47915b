#include "base/mode.h"

namespace pelk {

bool posix_dialect = false;

}  // namespace pelk
