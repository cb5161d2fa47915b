#!/bin/sh
# pelk alone builds where only the compiler, CMake and Bison are: scratch
# build trees configured with GoogleTest, Google Benchmark and Python hidden
# must configure, give pelk and pelk-small targets that link none of them,
# and (with the tests asked for) register the missing tests as failing ones
# that name their packages.  Configuring is what needs the packages; the
# compiling is the same as in every other build tree.
#   binary_only_test.sh SOURCE_DIR CXX_COMPILER
set -eu
src=$1
cxx=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/pelk-binary-only-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "binary-only: $*"; exit 1; }
hidden="-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
        -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON"

configure() {  # configure TREE OPTION...
    tree=$scratch/$1
    shift
    cmake -S "$src" -B "$tree" -DCMAKE_CXX_COMPILER="$cxx" -DPELK_WERROR=ON $hidden "$@" >"$tree.log" 2>&1 ||
        { cat "$tree.log"; fail "configure $*: failed"; }
    cmake --build "$tree" --target help >"$tree.targets"
    for t in pelk pelk-small; do
        grep -qx "\.\.\. $t" "$tree.targets" || fail "configure $*: no target $t"
        ! grep -qi 'gtest\|benchmark\|python' "$tree/CMakeFiles/$t.dir/link.txt" ||
            fail "configure $*: $t links $(cat "$tree/CMakeFiles/$t.dir/link.txt")"
    done
    ! grep -q '^\.\.\. pelk_unit\|^\.\.\. pelk_.*bench' "$tree.targets" ||
        fail "configure $*: a unit test or benchmark target without its package"
}

configure off -DPELK_TESTS=OFF -DPELK_BENCH=OFF
[ ! -f "$scratch/off/CTestTestfile.cmake" ] || fail "tests registered with PELK_TESTS=OFF"

configure on
tests=$(ctest --test-dir "$scratch/on" -N | sed -n 's/^ *Test *#[0-9]*: //p' | sort | tr '\n' ' ')
[ "$tests" = "scripts.not-built unit.not-built " ] || fail "with the packages hidden the tests are: $tests"
out=$(ctest --test-dir "$scratch/on" --output-on-failure -R unit.not-built 2>&1 || true)
printf '%s\n' "$out" | grep -q 'not built: install googletest libgtest-dev' ||
    fail "unit.not-built does not name its packages: $out"
