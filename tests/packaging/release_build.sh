#!/usr/bin/env bash
# Configures (once) and builds a Release build of the project for the install and package
# tests, without the tests; later runs only rebuild what changed.
#   release_build.sh CMAKE SOURCE_DIR BUILD_DIR
set -euo pipefail
cmake=$1 source_dir=$2 build_dir=$3
# The sanitizer build's compiler settings must not leak into this one.
unset CFLAGS CXXFLAGS LDFLAGS
log=$build_dir.log
if ! { "$cmake" -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DLAMINOR_TESTS=OFF -DLAMINOR_SANITIZE=OFF -DLAMINOR_TSAN=OFF -DLAMINOR_FUZZ=OFF &&
  "$cmake" --build "$build_dir" -j "${PACKAGING_JOBS:-8}"; } >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "FAIL: the Release build failed (log: $log)"
  exit 1
fi
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build_dir/CMakeCache.txt"
echo "Release build ready in $build_dir"
