#!/usr/bin/env bash
# Times laminor on a large synthetic artwork set drawn into bench/out, and prints composites per
# second, output megapixels per second and peak memory. Arguments go to the generator, for
# example: bench/run.sh --parts=20 --width=2000 --height=3000
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

ensure_packages
build_dir=${BUILD_DIR:-build/release}
build_project "$build_dir" 0 -DLAMINOR_TESTS=OFF
bin="$(cd "$build_dir" && pwd)"

out=bench/out
rm -rf "$out"
mkdir -p "$out"
if [ ! -x "$bin/bench/make_bench" ]; then
  echo "$bin/bench/make_bench is missing: the build did not make the generator" >&2
  exit 1
fi
"$bin/bench/make_bench" "$out/set" "$@"

cd "$out/set"
/usr/bin/time -v -o ../time.txt "$bin/laminor/laminor" bs_define.xml bs_layer_files.xml

composites=$(find merged -name '*.bmp' | wc -l)
# Output pixels: width times height from every written BMP header (offsets 18 and 22).
pixels=$(find merged -name '*.bmp' -exec od -An -t d4 -j 18 -N 8 {} \; |
  awk '{ h = $2 < 0 ? -$2 : $2; s += $1 * h } END { printf "%.0f", s }')
seconds=$(awk -F': ' '/Elapsed \(wall clock\)/ {
  n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' ../time.txt)
peak_kb=$(awk -F': ' '/Maximum resident set size/ { print $2 }' ../time.txt)

awk -v c="$composites" -v p="$pixels" -v s="$seconds" -v m="$peak_kb" 'BEGIN {
  if (s <= 0) s = 0.01
  printf "%d composites, %.1f output megapixels in %.2f s\n", c, p / 1e6, s
  printf "%.1f composites/s, %.1f output megapixels/s, peak memory %.1f MiB\n", c / s, p / 1e6 / s, m / 1024
}'
