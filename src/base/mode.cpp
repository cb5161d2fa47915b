#include "base/mode.h"

namespace pelk {

bool posix_dialect = false;
bool char_mode = false;

}  // namespace pelk
