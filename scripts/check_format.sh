#!/usr/bin/env bash
# Fails when a C++ source or header of the project is not formatted as .clang-format says
# (clang-format-14); `clang-format-14 -i FILE` formats one.
set -euo pipefail
cd "$(dirname "$0")/.."

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path ./build -prune -o -path ./scratch -prune -o \
    -type f \( -name '*.cpp' -o -name '*.h' \) -print | sort)
fi
if ! clang-format-14 --dry-run -Werror "${files[@]}"; then
  echo "Some files are not formatted; format them with clang-format-14 -i" >&2
  exit 1
fi
echo "every source file is formatted"
