#!/usr/bin/env bash
# The benchmark's artwork generator reads its command line before it makes anything: --help
# prints the usage and makes no folder, and an option where the folder belongs is refused.
#   make_bench_test.sh MAKE_BENCH
set -euo pipefail
make_bench=$1
source "$(dirname "$0")/lib.sh"
make_scratch
cd "$scratch"

for help in --help -h; do
  "$make_bench" "$help" >out 2>err || fail "make_bench $help: status $?"
  grep -q '^usage: ' out || fail "make_bench $help printed no usage: $(cat out err)"
  [ ! -s err ] || fail "make_bench $help wrote to standard error: $(cat err)"
done
"$make_bench" set --help >out 2>err || fail "make_bench set --help: status $?"
for refused in --width=9 --characters=1; do
  if "$make_bench" "$refused" >out 2>err; then
    fail "make_bench $refused (an option where the folder belongs) succeeded"
  fi
  grep -q '^usage: ' err || fail "make_bench $refused printed no usage: $(cat err)"
done
leftovers=$(ls -A)
[ "$leftovers" = "$(printf 'err\nout')" ] || fail "make_bench made files for options: $leftovers"
echo "PASS: make_bench command line"
