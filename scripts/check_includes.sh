#!/usr/bin/env bash
# Fails when a source file of a module includes a header of a module it may not use, or a
# header by a path that climbs out of its folder. The modules and what each may use are the
# arrows in scripts/module_arrows.txt, which CMake reads too. A module is a folder: a top-level
# one, or a room inside one ("laminor/plan"); a file or an include belongs to the longest
# module its path starts with.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=()
while IFS= read -r line; do
  [[ $line =~ ^([a-z_/]+):(.*)$ ]] || continue
  allowed[${BASH_REMATCH[1]}]="${BASH_REMATCH[1]}${BASH_REMATCH[2]}"
done <scripts/module_arrows.txt
# Longest first, so that the first module a path starts with is its own.
mapfile -t modules < <(printf '%s\n' "${!allowed[@]}" | awk '{ print length, $0 }' | sort -rn |
  cut -d' ' -f2-)

# The module of a path, or nothing when it lies in none.
module_of() {
  local module
  for module in "${modules[@]}"; do
    if [[ $1 == "$module"/* ]]; then
      echo "$module"
      return
    fi
  done
}

status=0
for top in $(printf '%s\n' "${modules[@]}" | cut -d/ -f1 | sort -u); do
  while IFS= read -r -d '' file; do
    module=$(module_of "$file")
    while IFS=: read -r line include; do
      target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/' <<<"$include")
      if [[ $target == *..* ]]; then
        echo "$file:$line: includes \"$target\", which climbs out of its folder" >&2
        status=1
        continue
      fi
      [[ $target == */* ]] || continue  # a system header or one beside the file
      used=$(module_of "$target")
      [[ -n $used ]] || continue
      if [[ " ${allowed[$module]} " != *" $used "* ]]; then
        echo "$file:$line: $module may not include \"$target\" ($module uses: ${allowed[$module]})" >&2
        status=1
      fi
    done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
  done < <(find "$top" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.in' \) -print0)
done
[ "$status" -eq 0 ] && echo "every include keeps to the module arrows"
exit "$status"
