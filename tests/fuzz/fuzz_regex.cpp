// Fuzz target: (pattern, subject) pairs through the regex compiler and both
// matchers, checked against the reference matcher.
//
// Input: the pattern, a NUL byte, the subject (at most 63 bytes are used,
// the reference matcher's limit).  Without a NUL the whole input is the
// pattern and the subject is empty.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "regex/machine.h"
#include "regex/regex.h"
#include "regex_reference.h"

using namespace pelk;

namespace {

[[noreturn]] void disagree(const char* what, std::string_view pat, std::string_view subj) {
    std::fprintf(stderr, "matchers disagree (%s) on pattern of %zu bytes, subject of %zu bytes\n", what,
                 pat.size(), subj.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const void* nul = std::memchr(text, 0, size);
    size_t plen = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size;
    std::string_view pat(text, plen);
    // The subject lives in its own buffer, so that even an empty one has an
    // address (a match at its start is not a null pointer).
    static char subject[64];
    size_t slen = nul ? size - plen - 1 : 0;
    if (slen > 63) slen = 63;
    if (slen) std::memcpy(subject, text + plen + 1, slen);
    std::string_view subj(subject, slen);
    if (pat.size() > 200) return 0;  // the reference parser recurses
    // The reference matcher takes time exponential in the nesting of
    // closures; the engine does not, but the check needs the reference.
    int closures = 0;
    for (char c : pat) closures += c == '*' || c == '+' || c == '?';
    if (closures > 12) return 0;

    regex_reference::Regex ref = regex_reference::parse(pat);
    RegexMachine* re = REcompile(pat.data(), pat.size());
    if (!re) {
        if (ref.ok) disagree("compile", pat, subj);
        return 0;
    }
    if (!ref.ok) disagree("compile", pat, subj);

    for (bool not_at_start : {false, true}) {
        size_t rstart = 0, rlen = 0;
        bool rfound = regex_reference::match(ref, subj, &rstart, &rlen, not_at_start);
        size_t mlen = 0;
        const char* m = REmatch(re, subj.data(), subj.size(), &mlen, not_at_start);
        if (rfound != (m != nullptr)) disagree("match found", pat, subj);
        if (m && (static_cast<size_t>(m - subj.data()) != rstart || mlen != rlen))
            disagree("match position", pat, subj);
        if (!not_at_start && REtest(re, subj.data(), subj.size()) != rfound) disagree("test", pat, subj);
    }
    machine_release(re);
    return 0;
}
