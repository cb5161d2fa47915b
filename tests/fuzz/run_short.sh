#!/bin/sh
# A short run of the fuzz targets: builds them with clang in their own
# build folder, seeds the corpora from the end-to-end cases, and fuzzes each
# target of each profile for a few seconds (5 unless given).  Long runs are
# for a developer's machine (docs/developing.md); this one checks that the targets
# build and run, and replays the seeds.
#   run_short.sh SOURCE_DIR BUILD_DIR [SECONDS [TARGET...]]
# With targets named (program, regex_small, ...), only those are fuzzed;
# with SECONDS 0, the targets are only built and seeded.
set -eu
src=$1
build=$2
seconds=${3:-5}
shift 2
[ $# -gt 0 ] && shift
targets=$*
if [ "$seconds" = 0 ] || [ -z "$targets" ]; then
CXX=clang++ cmake -S "$src" -B "$build" -DPELK_FUZZ=ON -DPELK_TESTS=OFF -DPELK_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target pelk_fuzz >/dev/null
python3 "$src/tests/fuzz/seed.py" "$src/tests/cases" "$build/corpus"
mkdir -p "$build/artifacts"
[ "$seconds" = 0 ] && exit 0
targets="program program_small regex regex_small records records_small"
fi
# A failed allocation is the program's own "out of memory", not a sanitizer
# report; leaks are reported, as in every fuzz run; a fixed seed makes the
# short run repeatable.
export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1024:detect_leaks=1
for tp in $targets; do
    t=${tp%_small}
    p=${tp#"$t"}
    {
        mkdir -p "$build/corpus/$t" "$build/found/$t$p"
        echo "fuzzing $t$p for $seconds seconds"
        # Inputs that once failed (tests/fuzz/regressions/TARGET) are replayed too.
        again=$src/tests/fuzz/regressions/$t
        [ -d "$again" ] || again=$build/corpus/$t
        dict=
        [ -f "$src/tests/fuzz/$t.dict" ] && dict=-dict=$src/tests/fuzz/$t.dict
        "$build/pelk_fuzz_$t$p" -seed=1 -max_total_time="$seconds" -max_len=8192 -timeout=20 -rss_limit_mb=4096 \
            -artifact_prefix="$build/artifacts/$t$p-" -print_final_stats=1 $dict \
            "$build/found/$t$p" "$again" "$build/corpus/$t" 2>"$build/$t$p.log" || {
            tail -60 "$build/$t$p.log"
            exit 1
        }
        grep -E 'stat::number_of_executed_units|stat::new_units_added' "$build/$t$p.log" || true
    }
done
