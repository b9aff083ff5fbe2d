#!/usr/bin/env bash
# Builds the package and passes every test: a release build of the package
# that runs one short pass of each benchmark, an AddressSanitizer +
# UndefinedBehaviorSanitizer build that runs the whole test suite, then the
# fuzz targets for a bounded number of runs. Each configuration builds only
# what it runs: the test programs are compiled once, in the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
jobs=$(nproc)

# Each stage ends with its wall time and the CPU time of what it ran.
stage_start=$SECONDS
stage_cpu=0
stage_times=$(mktemp)
trap 'rm -f "$stage_times"' EXIT
cpu_seconds() {  # of the children this shell has waited for, so far
  times > "$stage_times"  # in this shell: a subshell would count its own children only
  awk 'NR==2 { gsub(/s/, ""); split($1, u, "m"); split($2, s, "m"); printf "%d", u[1]*60 + u[2] + s[1]*60 + s[2] }' \
    "$stage_times"
}
stage_done() {
  local cpu; cpu_seconds > "$stage_times.cpu"; cpu=$(cat "$stage_times.cpu"); rm -f "$stage_times.cpu"
  echo "=== $1 took $((SECONDS - stage_start)) s, $((cpu - stage_cpu)) CPU-s"
  stage_start=$SECONDS; stage_cpu=$cpu
}

build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

# The optimised build: the whole package, its platform stand-ins and the
# simulated machine (package_all: everything outside tests/, and of tests/
# only the support libraries two benchmarks link), then one short pass of
# each benchmark program, which must run and pass its own checks while its
# figures are not judged here. The test programs are not compiled here: the
# sanitizer build runs every one of them.
echo "=== release build ==="
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs" --target package_all
echo "=== benchmarks (one short pass each) ==="
for bench in bench/asio/bench_asio bench/dspmixer/bench_dspmixer bench/streaming/bench_streaming \
             bench/streaming/bench_pump bench/ui/bench_ui; do
  echo "--- $bench"
  (cd build/release && "./$bench" --benchmark_min_time=0.001 --benchmark_repetitions=1 > "$bench.smoke.txt" 2>&1) || {
    cat "build/release/$bench.smoke.txt"; echo "$bench failed"; exit 1; }
done
stage_done "release build and benchmarks"
# The suite runs one process per test program (or per shard of the long
# ones), not one per test: a sanitized process's start and leak check cost
# more than most tests (see NEMBRA_CTEST_UNIT).
echo "=== address + undefined behaviour sanitizer build ==="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DNEMBRA_SANITIZE=ON -DNEMBRA_BENCH=OFF -DNEMBRA_CTEST_UNIT=program
stage_done "sanitizer build and tests"

if [ -f fuzz/CMakeLists.txt ]; then
  echo "=== fuzz targets (bounded runs) ==="
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DNEMBRA_FUZZ=ON -DNEMBRA_TESTS=OFF -DNEMBRA_BENCH=OFF
  cmake --build build/fuzz -j "$jobs" --target fuzz_all
  bash fuzz/run-all.sh build/fuzz
  stage_done "fuzz build and runs"
fi
echo "all test stages passed"
