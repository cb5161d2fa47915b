// Fuzz target: arbitrary bytes compiled as a program and, when they compile,
// run on a small input.
//
// Input: the program text, then (after the first two NUL bytes in a row, if
// any) the data the program reads.  Each input runs in a child process in a
// scratch folder; the build confines the program there (relative names
// only, no commands) and the child has a time budget, so an endless loop
// ends the run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_runner.h"

int pelk_main(int argc, char** argv);

// The child's coverage, read by the fuzzer after every input.
__attribute__((section("__libfuzzer_extra_counters"))) uint8_t fuzz_extra_counters[fuzz_child::EXTRA_COUNTERS];

namespace {

std::string scratch;

void write_file(const char* name, const uint8_t* data, size_t size) {
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) break;
        data += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

// Empties the scratch folder of what earlier runs wrote.
void clear_scratch() {
    for (const char* f : {"prog.awk", "data.txt"}) unlink(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/pelk-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    scratch = tmpl;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t prog_len = size;
    for (size_t i = 0; i + 1 < size; i++)
        if (data[i] == 0 && data[i + 1] == 0) {
            prog_len = i;
            break;
        }
    fuzz_child::run(
        [&] {
            if (chdir(scratch.c_str()) != 0) _exit(0);
            clear_scratch();
            write_file("prog.awk", data, prog_len);
            size_t rest = prog_len + 2 <= size ? size - prog_len - 2 : 0;
            write_file("data.txt", data + size - rest, rest);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            setenv("PELKTMPDIR", (scratch + "/").c_str(), 1);
            char arg0[] = "pelk", arg1[] = "-f", arg2[] = "prog.awk", arg3[] = "data.txt";
            char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
            pelk_main(4, argv);
        });
    return 0;
}
