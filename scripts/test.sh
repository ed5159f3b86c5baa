#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test; then builds again with ThreadSanitizer and
# runs the tests of the worker pool, the layer cache and probes, the memory budget, the folder
# listings and whole runs with many workers; then builds laminor's tests without sanitizers and
# runs those that measure real memory (the sanitizers' allocators hide it). Before building, it
# checks that every include keeps to the module arrows and that every source file is
# formatted; once the build is configured, it runs clang-tidy over the program code. The
# browser tests' npm packages are installed into tests/browser first. JOBS (default: every
# CPU) caps the parallel build and test jobs. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

ensure_packages test
ensure_browser_test_packages
jobs=${JOBS:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}
scripts/check_includes.sh
scripts/check_format.sh
build_dir=${BUILD_DIR:-build/sanitize}
build_project "$build_dir" 1
scripts/check_tidy.sh "$build_dir"
tsan_dir=${TSAN_BUILD_DIR:-build/tsan}
cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLAMINOR_TSAN=ON >/dev/null
cmake --build "$tsan_dir"
plain_dir=${PLAIN_BUILD_DIR:-build/plain}
cmake -S . -B "$plain_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$plain_dir" --target laminor_tests

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:exitcode=66}
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
ctest --test-dir "$tsan_dir" --output-on-failure -j "$jobs" \
  -R 'LayerCache|RenderPipeline|KeptListings|MemoryBudget|LayerProbe|AtlasFrame|RunAtlas|CommitStream|RunCombined|PngEncoderTest.Bands'
ctest --test-dir "$plain_dir" --output-on-failure -j "$jobs" \
  -R 'RunFaultsTest\.(PeakMemoryStaysWithinTheBudgetsAtAnyJobs|AnAddressSpaceLimitGivesTheRunOfOneJob|ACgroupMemoryLimitGivesTheRunOfOneJob)'
