// Interval expressions must not make matching exponential: each pattern runs
// over 1 KB, 10 KB and 100 KB lines built so that no match exists (or only
// at the very end), through regex_test (yes/no) and regex_match (leftmost-longest).
// Every run covers 100 KB of text; the "per_MB" counter is the time per
// megabyte, comparable across the three line lengths: with linear matching
// it stays flat as the lines grow.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "regex/machine.h"
#include "regex/regex.h"

using namespace pelk;

namespace {

constexpr size_t total_bytes = 100 * 1024;

struct Pattern {
    const char* regex;
    // The line: `fill` repeated, with `miss` (no match) or `hit` (a match
    // that ends the line) as its last bytes.
    const char* fill;
    const char* miss;
    const char* hit;
};
const Pattern patterns[] = {
    {"(a{1,5}){1,5}b", "a", "c", "b"},            // a long run of a, then no b or one b
    {"(x{2,}){2,}y", "x", "z", "y"},              // x{2,} nested in itself
    {"[[:alnum:]]{1,255}$", "Ab3", "9-", "9"},    // alnum to the end, or a byte that is not
};
const size_t line_lengths[] = {1024, 10 * 1024, 100 * 1024};

std::vector<std::string> lines_of(const Pattern& p, size_t length, bool hit) {
    std::string line;
    const char* end = hit ? p.hit : p.miss;
    size_t fill = std::strlen(p.fill), tail = std::strlen(end);
    while (line.size() + tail < length) line += p.fill[line.size() % fill];
    line += end;
    return std::vector<std::string>(total_bytes / length, line);
}

void run(benchmark::State& state, bool longest) {
    const Pattern& p = patterns[state.range(0)];
    size_t length = line_lengths[state.range(1)];
    RegexMachine* re = regex_compile(p.regex, std::strlen(p.regex));
    if (!re) {
        state.SkipWithError("does not compile");
        return;
    }
    bool hit = state.range(2) != 0;
    std::vector<std::string> lines = lines_of(p, length, hit);
    state.SetLabel(std::string(p.regex) + " " + std::to_string(length / 1024) + "KB lines" +
                   (hit ? ", match at the end" : ", no match"));
    for (auto _ : state) {
        size_t hits = 0;
        for (const std::string& s : lines) {
            size_t len;
            hits += longest ? regex_match(re, s.data(), s.size(), &len) != nullptr : regex_test(re, s.data(), s.size());
        }
        benchmark::DoNotOptimize(hits);
    }
    size_t bytes = lines.size() * length;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    // Time per megabyte: an inverted rate of megabytes, in seconds.
    double megabytes = double(state.iterations()) * double(bytes) / (1 << 20);
    state.counters["per_MB"] =
        benchmark::Counter(megabytes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    machine_release(re);
}

void BM_interval_REtest(benchmark::State& state) { run(state, false); }
void BM_interval_REmatch(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_interval_REtest)->ArgsProduct({{0, 1, 2}, {0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_interval_REmatch)->ArgsProduct({{0, 1, 2}, {0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
