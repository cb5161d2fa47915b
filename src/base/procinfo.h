// PROCINFO: the array that tells a program about the process and holds
// the settings of the newer dialect (PROCINFO["sorted_in"]).
#pragma once

#include "base/array.h"

namespace pelk {

// The array of the global PROCINFO; null under --posix, where the name is
// the program's own.
extern Array* procinfo;

// Makes PROCINFO with its entries: "version", "pid", "ppid", "uid", "gid",
// "euid", "egid", "pgrpid", and "FS" as "FS".  Start-up calls it once,
// after the built-in names are installed and before the program is read.
void install_procinfo();

// PROCINFO[key] = the text value (layers that own an entry set it so).
void procinfo_set(const char* key, const char* value);

}  // namespace pelk
