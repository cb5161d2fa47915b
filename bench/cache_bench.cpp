// The caches of dynamic expressions: 100,000 distinct expressions (each
// compiled once, then dropped as the bound requires: time per expression and
// entries left stay flat), and a working set of k expressions used round and
// round, below and above the bound of dynamic entries (1024): below it every
// use is a look-up, above it every use compiles again.  That step is what
// the bound is chosen by: it keeps working sets of a thousand expressions
// compiled while memory stays a few megabytes.  Also a large expression and
// a small one used in turn.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/cell.h"
#include "base/diag.h"
#include "regex/regex.h"

using namespace pelk;

namespace {

std::vector<StringObj*> texts(int n, int offset) {
    std::vector<StringObj*> v;
    for (int i = 0; i < n; ++i) {
        std::string t = "^u" + std::to_string(offset + i) + "[a-z]+[0-9]{2}$";
        v.push_back(make_string(t.data(), t.size()));
    }
    return v;
}

void distinct_expressions(benchmark::State& state) {
    in_execution = 1;
    int round = 0;
    const char subject[] = "u17abc42";
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<StringObj*> v = texts(100000, 1000000 * ++round);
        state.ResumeTiming();
        for (StringObj* s : v) benchmark::DoNotOptimize(regex_test(compile_cached_regex(s), subject, 8));
        state.PauseTiming();
        for (StringObj* s : v) string_unref(s);
        state.ResumeTiming();
    }
    state.counters["entries_left"] = double(regex_cache_entries());
    state.SetItemsProcessed(int64_t(state.iterations()) * 100000);
}
BENCHMARK(distinct_expressions)->Unit(benchmark::kMillisecond);

void working_set(benchmark::State& state) {
    in_execution = 1;
    std::vector<StringObj*> v = texts(int(state.range(0)), 7000000);
    const char subject[] = "u7000001abc42";
    for (auto _ : state)
        for (StringObj* s : v) benchmark::DoNotOptimize(regex_test(compile_cached_regex(s), subject, 13));
    for (StringObj* s : v) string_unref(s);
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(working_set)->Arg(256)->Arg(1000)->Arg(1100)->Arg(4000)->Unit(benchmark::kMicrosecond);

// A large expression (an alternation of 10,000 words, 80 KB of text) and a
// small one used in turn, as `$0 ~ words || $0 ~ other` does record after
// record: each look-up finds its text among the last few by its string,
// without hashing 80 KB.
void large_in_turn(benchmark::State& state) {
    in_execution = 1;
    std::string words;
    for (int i = 0; i < 10000; ++i) words += (i ? "|w" : "w") + std::to_string(1000000 + i);
    StringObj* big = make_string(words.data(), words.size());
    StringObj* small = make_string("x[0-9]", 6);
    const char subject[] = "a w1000017 line";
    for (auto _ : state) {
        benchmark::DoNotOptimize(regex_test(compile_cached_regex(big), subject, 15));
        benchmark::DoNotOptimize(regex_test(compile_cached_regex(small), subject, 15));
    }
    string_unref(big);
    string_unref(small);
    state.SetItemsProcessed(int64_t(state.iterations()) * 2);
}
BENCHMARK(large_in_turn)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
