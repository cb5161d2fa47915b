#!/bin/sh
# Runs one input of the program target (both profiles) many times in one
# process, with few descriptors and a bound on memory: whatever a run leaves
# behind that the reset does not take back (a descriptor, a stream, memory)
# adds up until the process fails (the harness cannot open a folder, or
# libFuzzer reports out-of-memory).
#   check_reset.sh BUILD_DIR INPUT [RUNS]
set -eu
build=$1
input=$2
runs=${3:-600}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$input" "$dir/in"
cd "$dir"
set --
i=0
while [ $i -lt "$runs" ]; do
    set -- "$@" in
    i=$((i + 1))
done
ulimit -n 64
export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=1024:detect_leaks=1:quarantine_size_mb=16
for p in "" _small; do
    "$build/pelk_fuzz_program$p" -rss_limit_mb=250 -timeout=20 -print_final_stats=1 "$@" >log 2>&1 || {
        grep -a -v '^ *#[0-9]' log | tail -20
        exit 1
    }
    echo "program$p: $runs runs, $(grep -E 'peak_rss_mb' log | tr -s ' ')"
done
