// PROCINFO's entries about the process.
#include "base/procinfo.h"

#include <unistd.h>

#include <cstring>

#include "base/cell.h"
#include "base/mode.h"
#include "base/symtab.h"

namespace pelk {

Array* procinfo;

namespace {

// Moves value into the array, so the caller must not release its own cell afterwards. Needs a
// non-null procinfo.
void set_entry(const char* key, Cell* value) {
    Cell* v = find_by_text(procinfo, key, static_cast<uint32_t>(std::strlen(key)), CREATE_YES);
    // The key may already exist, so its old value is released before the plain copy overwrites it.
    release(v);
    *v = *value;
}

void set_number_entry(const char* key, double d) {
    Cell c;
    set_number(&c, d);
    set_entry(key, &c);
}

}  // namespace

void procinfo_set(const char* key, const char* value) {
    // Without an array, as under --posix, the update is dropped.
    if (!procinfo) return;
    Cell c;
    set_string(&c, make_string(value));
    set_entry(key, &c);
}

void install_procinfo() {
    if (posix_dialect) return;
    Symbol* s = find_symbol("PROCINFO");
    s->kind = SYM_ARRAY;
    // The symbol and the global share one array, set before the entries because procinfo_set would
    // otherwise drop them.
    s->payload.array = procinfo = new_array();
    procinfo_set("version", "1.1.3");
    procinfo_set("FS", "FS");
    set_number_entry("pid", static_cast<double>(getpid()));
    set_number_entry("ppid", static_cast<double>(getppid()));
    set_number_entry("uid", static_cast<double>(getuid()));
    set_number_entry("euid", static_cast<double>(geteuid()));
    set_number_entry("gid", static_cast<double>(getgid()));
    set_number_entry("egid", static_cast<double>(getegid()));
    set_number_entry("pgrpid", static_cast<double>(getpgrp()));
}

}  // namespace pelk
