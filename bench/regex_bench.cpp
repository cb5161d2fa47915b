// Regex engine speed on a 1 MB text: a literal, a class closure, an
// alternation of five words and anchored patterns, each through regex_test
// (yes/no) and regex_match (leftmost-longest), over the whole text and line by
// line.  The matches sit at the very end of the text (or nowhere), so every
// run scans the whole megabyte.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "regex/machine.h"
#include "regex/regex.h"

using namespace pelk;

namespace {

// Lower-case words, blanks and newlines (about 60 bytes a line), with the
// given tail.
const std::string& text(bool with_tail) {
    static std::string plain, tailed;
    std::string& t = with_tail ? tailed : plain;
    if (t.empty()) {
        std::mt19937 rng(1);
        const char* words[] = {"lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit",
                               "sed", "do", "eiusmod", "tempor", "incididunt", "ut", "labore", "magna"};
        size_t line = 0;
        while (t.size() < (1u << 20)) {
            const char* w = words[rng() % 16];
            t += w;
            line += std::strlen(w);
            if (line > 55) {
                t += '\n';
                line = 0;
            } else {
                t += ' ';
            }
        }
        if (with_tail) t += "bravo 12345 echo";
    }
    return t;
}

RegexMachine* compile(const char* pattern) { return regex_compile(pattern, std::strlen(pattern)); }

struct Pattern {
    const char* name;
    const char* regex;
};
const Pattern patterns[] = {
    {"literal", "12345"},
    {"digits", "[0-9]+"},
    {"five_words", "alpha|bravo|charlie|delta|echo"},
    {"anchored_start", "^[a-z]+ [0-9]"},
    {"anchored_end", "[0-9] echo$"},
    {"literal_prefix", "bravo [0-9]+"},
};

void whole_text(benchmark::State& state, bool longest) {
    const Pattern& p = patterns[state.range(0)];
    RegexMachine* re = compile(p.regex);
    const std::string& t = text(true);
    state.SetLabel(p.regex);
    for (auto _ : state) {
        if (longest) {
            size_t len;
            benchmark::DoNotOptimize(regex_match(re, t.data(), t.size(), &len));
        } else {
            benchmark::DoNotOptimize(regex_test(re, t.data(), t.size()));
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

void line_by_line(benchmark::State& state, bool longest) {
    const Pattern& p = patterns[state.range(0)];
    RegexMachine* re = compile(p.regex);
    const std::string& t = text(false);
    std::vector<std::pair<const char*, size_t>> lines;
    for (size_t i = 0; i < t.size();) {
        size_t nl = t.find('\n', i);
        if (nl == std::string::npos) nl = t.size();
        lines.emplace_back(t.data() + i, nl - i);
        i = nl + 1;
    }
    state.SetLabel(p.regex);
    for (auto _ : state) {
        size_t hits = 0;
        for (auto [s, n] : lines) {
            size_t len;
            hits += longest ? regex_match(re, s, n, &len) != nullptr : regex_test(re, s, n);
        }
        benchmark::DoNotOptimize(hits);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}

void BM_REtest_1MB(benchmark::State& state) { whole_text(state, false); }
void BM_REmatch_1MB(benchmark::State& state) { whole_text(state, true); }
void BM_REtest_lines(benchmark::State& state) { line_by_line(state, false); }
void BM_REmatch_lines(benchmark::State& state) { line_by_line(state, true); }

constexpr int n_patterns = sizeof patterns / sizeof *patterns;
BENCHMARK(BM_REtest_1MB)->DenseRange(0, n_patterns - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_REmatch_1MB)->DenseRange(0, n_patterns - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_REtest_lines)->DenseRange(0, n_patterns - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_REmatch_lines)->DenseRange(0, n_patterns - 1)->Unit(benchmark::kMicrosecond);

// A quadratic case for plain backtracking: a*b on a megabyte of a.
void BM_REtest_no_b(benchmark::State& state) {
    RegexMachine* re = compile("a*b");
    std::string t(1u << 20, 'a');
    for (auto _ : state) benchmark::DoNotOptimize(regex_test(re, t.data(), t.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}
BENCHMARK(BM_REtest_no_b)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
