// A finding of the regex and records targets: the message goes to standard
// error and, when PELK_FUZZ_REPORTS names a path, is appended to PATH.PID
// with the input that caused it (in hex), since libFuzzer's fork mode
// deletes a job's log, and the message with it, when the job ends.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz_finding {

// The input being run, set by the target at the start of each run.
inline const uint8_t* input;
inline size_t input_size;

inline void keep(const uint8_t* data, size_t size) {
    input = data;
    input_size = size;
}

[[noreturn]] inline void report(const char* format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::fputs(text, stderr);
    const char* path = std::getenv("PELK_FUZZ_REPORTS");
    if (path && *path) {
        std::string name = std::string(path) + "." + std::to_string(getpid());
        if (FILE* f = std::fopen(name.c_str(), "a")) {
            std::fputs(text, f);
            std::fputs("input:", f);
            for (size_t i = 0; i < input_size; i++) std::fprintf(f, "%02x", input[i]);
            std::fputs("\n", f);
            std::fclose(f);
        }
    }
    std::abort();
}

}  // namespace fuzz_finding
