#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for SECONDS (default 180), all in
# parallel. Inputs that grow coverage are kept in build/fuzz/corpus/<harness>; inputs that
# crash or trip a sanitizer land in build/fuzz/artifacts/<harness>. Prints executions and
# coverage per harness and exits non-zero when any harness found a fault.
#   scripts/fuzz.sh [SECONDS] [HARNESS...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

seconds=${1:-180}
shift || true
ensure_packages fuzz

build_dir=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLAMINOR_FUZZ=ON >/dev/null
cmake --build "$build_dir"

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for program in "$build_dir"/tests/fuzz/*_fuzzer; do
    harnesses+=("$(basename "$program" _fuzzer)")
  done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
root=$(pwd)
pids=()
for name in "${harnesses[@]}"; do
  corpus=$root/$build_dir/corpus/$name
  artifacts=$root/$build_dir/artifacts/$name/
  work=$root/$build_dir/work/$name
  mkdir -p "$corpus" "$artifacts" "$work"
  inputs=("$corpus")
  for dir in $(sed -n "s/^laminor_fuzzer($name .*CORPORA \([^)]*\)).*/\1/p" tests/fuzz/harnesses.cmake) \
    "fuzz/seeds/$name" "data/malformed/$name"; do
    case $dir in fuzz/* | data/*) path=$root/tests/$dir ;; *) path=$root/tests/data/$dir ;; esac
    [ -d "$path" ] && inputs+=("$path")
  done
  options=(-max_total_time="$seconds" -print_final_stats=1 -timeout=20 -rss_limit_mb=4096
    -artifact_prefix="$artifacts")
  [ -f "tests/fuzz/dict/$name.dict" ] && options+=(-dict="$root/tests/fuzz/dict/$name.dict")
  [ -f "tests/fuzz/$name.options" ] && options+=($(cat "tests/fuzz/$name.options"))
  # Each harness runs in a folder of its own: some of them write files relative to it.
  (cd "$work" && "$root/$build_dir/tests/fuzz/${name}_fuzzer" "${options[@]}" "${inputs[@]}" \
    >"$root/$build_dir/$name.log" 2>&1) &
  pids+=($!)
done

failed=0
for i in "${!pids[@]}"; do
  name=${harnesses[$i]}
  if ! wait "${pids[$i]}"; then
    failed=1
    echo "$name: FAULT FOUND (see $build_dir/$name.log and $build_dir/artifacts/$name/)"
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build_dir/$name.log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$build_dir/$name.log" | tail -1 | cut -d' ' -f2)
  echo "$name: ${execs:-?} executions, ${cov:-?} edges covered"
done
exit $failed
