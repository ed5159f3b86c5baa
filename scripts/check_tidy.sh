#!/usr/bin/env bash
# Runs clang-tidy-14 with the checks of .clang-tidy over the program code (every .cpp of the
# modules, not the tests), from the compile_commands.json of the build in $1, on several files
# at once. Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:?usage: check_tidy.sh BUILD_DIR}
[ -f "$build_dir/compile_commands.json" ] || {
  echo "$build_dir/compile_commands.json is missing: configure that build first" >&2
  exit 1
}
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
modules=$(sed -nE 's/^([a-z_]+):.*/\1/p' scripts/module_arrows.txt)
# shellcheck disable=SC2086
find $modules -maxdepth 1 -name '*.cpp' -print0 | sort -z |
  xargs -0 -n 4 -P "$jobs" clang-tidy-14 -p "$build_dir" --quiet \
    --extra-arg=-Wno-unknown-warning-option 2>/dev/null >"$build_dir/clang-tidy.log" || {
  grep -E 'warning:|error:' -A3 "$build_dir/clang-tidy.log" >&2 || cat "$build_dir/clang-tidy.log" >&2
  echo "clang-tidy found the above (the whole output is in $build_dir/clang-tidy.log)" >&2
  exit 1
}
echo "clang-tidy finds nothing in the program code"
