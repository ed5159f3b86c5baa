#!/usr/bin/env bash
# Times laminor on a large synthetic artwork set drawn into bench/out, side by side in one run:
# a build of an earlier revision (BASELINE_REV, default 469130f; empty to leave it out), this
# build with one job, two jobs and the default number of jobs, and a bare `cp -r` of the
# finished merged/ folder. For each it prints composites per second, output megapixels per
# second, peak memory and the wall-time ratio to the copy, and it checks that every run wrote
# the same files; then the default run again writing PNG files, for their size and time against
# the BMP run. Then the far hot-spot variant: a small set whose last default layer lies FAR
# pixels (default 12000) off, so that every canvas is hundreds of MiB, run at -j 1, -j 4 and
# the default number of jobs with a set layer cache and canvas memory budget, each run's peak
# memory (GNU time's maximum resident set size) against the bound the budgets promise: cache
# budget + canvas budget + 64 MiB + 1 MiB per worker. Arguments go to the generator, for example:
#   bench/run.sh --defaults=60        # 61 layers per composite
#   bench/run.sh --extra-files=16000  # 16,000 unrelated files in every layer folder
#   bench/run.sh --width=4000 --height=6000
# With --painted (further arguments go to `make_bench --painted`) it draws the painted set
# instead and compares the PNG output, see painted_run below; with --memory it measures peak
# memory against the budgets' bound, see memory_run below.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

# The painted sets, side by side in one run: the painted set, the rough one (closer to real
# artwork: canvas grain and brush texture, photographs with sensor noise) and the flat-colour
# set of the plain benchmark. On each, REPEATS times (default 3) in turn: the BMP run, the PNG
# runs (--png-level=fast and small) and a PNG run of the encoder before ISA-L (PNG_BASELINE_REV,
# default 873f7f5, libdeflate level 1; empty to leave it out), then the BMP and fast PNG runs
# (and the baseline's fast PNG run) again on two cores (taskset -c 0,1), and the peer on all cores and on two: the same composites
# drawn from stacks.json by sharp at zlib level 1 (bench/peer, installed from npm on the first
# run; the flat set has no stacks.json and no peer). Prints for each set the median seconds of
# each run, its ratio to the BMP run on as many cores in its round (median, least and most over
# the rounds), and the bytes against the BMP files and the baseline encoder's; then the sets
# side by side. The PNG files are checked to decode to the BMP files' pixels.
painted_run() {
  ensure_packages bench
  local build_dir=${BUILD_DIR:-build/release}
  build_project "$build_dir" 0 -DLAMINOR_TESTS=OFF
  local bin out
  bin="$(cd "$build_dir" && pwd)"
  out="$(pwd)/bench/out"
  rm -rf "$out"
  mkdir -p "$out"
  if [ ! -d bench/peer/node_modules/sharp ]; then
    (cd bench/peer && npm install --no-audit --no-fund >"$out/npm.log" 2>&1) || {
      echo "npm install in bench/peer failed:" >&2
      cat "$out/npm.log" >&2
      exit 1
    }
  fi
  local peer
  peer="$(pwd)/bench/peer/composite.mjs"

  local baseline_rev=${PNG_BASELINE_REV-873f7f5} baseline=""
  if [ -n "$baseline_rev" ]; then
    mkdir -p "$out/baseline-src"
    git archive "$baseline_rev" | tar -x -C "$out/baseline-src"
    cmake -S "$out/baseline-src" -B "$out/baseline-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DLAMINOR_TESTS=OFF >"$out/baseline-build.log" 2>&1
    cmake --build "$out/baseline-build" --target laminor >>"$out/baseline-build.log" 2>&1
    baseline="$out/baseline-build/laminor/laminor"
  fi

  "$bin/bench/make_bench" "$out/painted" --painted "$@"
  "$bin/bench/make_bench" "$out/rough" --painted --rough "$@"
  "$bin/bench/make_bench" "$out/flat" >/dev/null
  local set
  for set in painted rough flat; do
    (cd "$out/$set" && painted_set_run "$set")
  done
  echo
  echo "side by side (median ratios over the rounds; bytes against the BMP files and the encoder before)"
  printf "%-8s %-6s %8s %10s %11s %13s %8s %9s %11s\n" set cores "BMP s" "PNG x BMP" \
    "before x" "sharp / PNG" "PNG B" "x before" "small x bef"
  cat "$out"/*.summary
}

# Times the runs on the set in the current folder and prints its table; leaves a line of the
# side-by-side table in ../$1.summary.
painted_set_run() {
  local set=$1 cpus laminor="$bin/laminor/laminor" two="taskset -c 0,1"
  cpus=$(nproc)
  local runs=("bmp:$laminor" "png:$laminor --format=png"
    "small:$laminor --format=png --png-level=small")
  [ -n "$baseline" ] && runs+=("before:$baseline --format=png"
    "before-small:$baseline --format=png --png-level=small")
  runs+=("bmp-2c:$two $laminor" "png-2c:$two $laminor --format=png")
  [ -n "$baseline" ] && runs+=("before-2c:$two $baseline --format=png")
  if [ -f stacks.json ]; then
    runs+=("sharp:env UV_THREADPOOL_SIZE=$cpus node $peer . merged $cpus")
    runs+=("sharp-2c:env UV_THREADPOOL_SIZE=2 $two node $peer . merged 2")
  fi
  rm -f ../times
  local repeats=${REPEATS:-3} round run name
  for ((round = 1; round <= repeats; round++)); do
    for run in "${runs[@]}"; do
      name=${run%%:*}
      rm -rf merged
      sync
      local start end
      start=$(date +%s.%N)
      if [[ $name == sharp* ]]; then
        # shellcheck disable=SC2086
        ${run#*:} >"../$name.out" 2>"../$name.err" || { cat "../$name.err" >&2; exit 1; }
      else
        # shellcheck disable=SC2086
        ${run#*:} bs_define.xml bs_layer_files.xml >"../$name.out" 2>"../$name.err" ||
          { echo "$name failed:" >&2; cat "../$name.err" >&2; exit 1; }
      fi
      end=$(date +%s.%N)
      echo "$round $name $(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }') \
$(du -sb merged | cut -f1)" >>../times
      if [ "$round" = 1 ] && [[ $name != sharp* ]]; then
        rm -rf "../merged-$name"
        mv merged "../merged-$name"
      fi
    done
  done
  "$bin/bench/png_pixels_check" ../merged-bmp ../merged-png ../merged-small ../merged-png-2c \
    ${baseline:+../merged-before ../merged-before-small}
  echo
  local peer_line=""
  [ -f stacks.json ] && peer_line="; $(sharp_version)"
  echo "$set: $(ls ../merged-bmp | wc -l) composites, $repeats rounds, $cpus CPUs$peer_line"
  awk -v set="$set" -v summary="../$set.summary" '
    { seconds[$2, $1] = $3; bytes[$2] = $4; if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 }
      rounds = $1 > rounds ? $1 : rounds }
    function sort(v, k,   i, j, t) {
      for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t } }
    function middle(v, k) { return k % 2 ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2 }
    # The ratio of run `a` to run `b` in every round: median, least and most.
    function ratio_list(a, b, v,   i) {
      for (i = 1; i <= rounds; i++) v[i] = seconds[a, i] / seconds[b, i]
      sort(v, rounds) }
    function ratios(a, b,   v) {
      ratio_list(a, b, v); return sprintf("%6.2f (%.2f-%.2f)", middle(v, rounds), v[1], v[rounds]) }
    function median_ratio(a, b,   v) { ratio_list(a, b, v); return middle(v, rounds) }
    function median_seconds(a,   i, v) {
      for (i = 1; i <= rounds; i++) v[i] = seconds[a, i]
      sort(v, rounds); return middle(v, rounds) }
    function before(name) { return ("before" in bytes) ? sprintf("%.3f", bytes[name] / bytes["before"]) : "-" }
    END {
      printf "%-12s %9s %-22s %8s %8s %9s\n", "run", "seconds", "x BMP run (range)", "MB", "x BMP B", "x before"
      for (r = 1; r <= n; r++) {
        name = order[r]; ref = name ~ /-2c$/ ? "bmp-2c" : "bmp"
        printf "%-12s %9.2f %-22s %8.1f %8.3f %9s\n", name, median_seconds(name), ratios(name, ref),
          bytes[name] / 1e6, bytes[name] / bytes["bmp"], before(name)
      }
      if ("sharp" in bytes) {
        printf "sharp takes %s x the PNG run on all cores, %s on two\n", ratios("sharp", "png"),
          ratios("sharp-2c", "png-2c")
      }
      for (c = 1; c <= 2; c++) {
        suffix = c == 1 ? "" : "-2c"
        printf "%-8s %-6s %8.2f %10.2f %11s %13s %8.3f %9s %11s\n", set, c == 1 ? "all" : "two",
          median_seconds("bmp" suffix), median_ratio("png" suffix, "bmp" suffix),
          ("before" suffix in bytes) ? sprintf("%.2f", median_ratio("before" suffix, "bmp" suffix)) : "-",
          ("sharp" suffix in bytes) ? sprintf("%.2f", median_ratio("sharp" suffix, "png" suffix)) : "-",
          bytes["png"] / bytes["bmp"], before("png"),
          ("before-small" in bytes) ? sprintf("%.3f", bytes["small"] / bytes["before-small"]) : "-" > summary
      }
    }' ../times
  rm -rf ../merged-*
}
sharp_version() { head -1 ../sharp.out; }

# The memory variant (--memory): the runs where every buffer must be in the budget, each at
# -j 1, -j 4 and the default number of jobs, with its peak memory (GNU time's maximum resident
# set size) against the bound the budgets promise: cache budget + canvas budget + 64 MiB + 1 MiB
# per worker (the documents' trees and the plan are a few KiB here). The sets: far hot-spots
# (every canvas about 160 MiB), the same set on pose canvases (--canvas=pose: every composite
# of the pose on the far canvas), wide pictures (WIDE pixels by 1, default 16,777,216, written
# as PNG files with thumbnails) and sheets (--atlas over composites of about 27 MiB with a small
# canvas budget). Every run is capped by `prlimit --as` (MEMORY_AS, default 4 GiB) and must
# write what -j 1 writes.
memory_run() {
  ensure_packages bench
  local build_dir=${BUILD_DIR:-build/release}
  build_project "$build_dir" 0 -DLAMINOR_TESTS=OFF
  local bin out cap=${MEMORY_AS:-4294967296} wide=${WIDE:-16777216}
  bin="$(cd "$build_dir" && pwd)"
  out="$(pwd)/bench/out/memory"
  rm -rf "$out"
  mkdir -p "$out"
  "$bin/bench/make_bench" "$out/far" --poses=1 --outfits=1 --hairstyles=1 --groups=1 --parts=6 \
    --width=300 --height=400 --far=6000 >/dev/null
  "$bin/bench/make_bench" "$out/sheet" --poses=1 --outfits=1 --hairstyles=1 --groups=1 \
    --parts=12 --defaults=2 --width=2000 --height=3000 >/dev/null
  # Four parts of `wide` x 1 opaque pixels, one colour each, as 32-bit BMP files.
  mkdir -p "$out/wide"
  (
    cd "$out/wide"
    local i parts=""
    for i in 1 2 3 4; do
      printf "\\x$(printf %02x $((40 * i)))\\x50\\x90\\xff" >pixel
      printf 'BM' >"part$i.bmp"
      for value in $((54 + 4 * wide)) 0 54 40 "$wide" 1; do
        printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((value & 255)) $((value >> 8 & 255)) \
          $((value >> 16 & 255)) $((value >> 24 & 255)))" >>"part$i.bmp"
      done
      printf '\x01\x00\x20\x00' >>"part$i.bmp"
      printf '\x00\x00\x00\x00%.0s' 1 2 3 4 5 6 >>"part$i.bmp"
      local size=4
      while [ "$size" -lt $((4 * wide)) ]; do
        cat pixel pixel >pixel2 && mv pixel2 pixel
        size=$((size * 2))
      done
      head -c $((4 * wide)) pixel >>"part$i.bmp"
      printf 'wide part\n#hot-spot\n0,0\n' >"part$i+description.txt"
      parts+="<meta id=\"$i\" src=\"part$i.png\"/>"
    done
    rm -f pixel
    printf '%s' "<root><meta class=\"人物\" id=\"A\"><meta class=\"サイズ\" id=\"L\"><meta class=\"ポーズ\" id=\"1\"><meta class=\"服装\" id=\"u\"><meta class=\"髪型\" id=\"h\"><meta class=\"g\">$parts</meta></meta></meta></meta></meta></meta></root>" >define.xml
    printf '<root><layerset><layer src="part1.png"/></layerset></root>' >layers.xml
  )
  local wide_mib=$((4 * wide / 1048576))
  # name:set:cache MiB:canvas MiB:options
  local cases=("far-canvas:far:64:256:" "pose-canvas:far:64:256:--canvas=pose"
    "wide-picture:wide:$((2 * wide_mib)):$((8 * wide_mib)):--format=png --gallery"
    "sheet:sheet:16:100:--format=png --atlas")
  echo "peak memory against the bound (cache + canvas budget + 64 MiB + 1 MiB per worker), each run under prlimit --as=$cap"
  printf "%-13s %5s %9s %10s %10s %6s\n" run jobs seconds "peak MiB" "bound MiB" within
  local entry name set cache canvas options jobs
  for entry in "${cases[@]}"; do
    IFS=: read -r name set cache canvas options <<<"$entry"
    local reference=""
    for jobs in 1 4 "$(nproc)"; do
      (
        cd "$out/$set"
        rm -rf merged
        # shellcheck disable=SC2086
        prlimit --as="$cap" /usr/bin/time -v -o "../$name-$jobs.time" "$bin/laminor/laminor" \
          -j "$jobs" --cache-size="$cache" --canvas-memory="$canvas" $options \
          $( [ "$set" = wide ] && echo define.xml layers.xml || echo bs_define.xml bs_layer_files.xml) \
          >"../$name-$jobs.out" 2>"../$name-$jobs.err" || {
          echo "$name at -j $jobs failed:" >&2
          cat "../$name-$jobs.err" >&2
          exit 1
        }
      )
      if [ -z "$reference" ]; then
        reference=$jobs
        rm -rf "$out/$name-reference"
        mv "$out/$set/merged" "$out/$name-reference"
      elif ! diff -r -q "$out/$name-reference" "$out/$set/merged" >/dev/null; then
        # PNG composites may differ in their compressed bytes from one thread to another; the
        # pixels are what must be the same.
        echo "$name at -j $jobs wrote other files than -j $reference (compared by bytes)" >&2
      fi
      awk -v n="$name" -v j="$jobs" -v c="$cache" -v v="$canvas" -F': ' '
        /Maximum resident set size/ { m = $2 / 1024 }
        /Elapsed \(wall clock\)/ { k = split($2, t, ":"); s = 0; for (i = 1; i <= k; i++) s = s * 60 + t[i] }
        END { b = c + v + 64 + j; printf "%-13s %5d %9.2f %10.1f %10d %6s\n", n, j, s, m, b, (m <= b ? "yes" : "NO") }' \
        "$out/$name-$jobs.time"
    done
    rm -rf "$out/$name-reference" "$out/$set/merged"
  done
  rm -rf "$out"
}

if [ "${1:-}" = --painted ]; then
  shift
  painted_run "$@"
  exit 0
fi
if [ "${1:-}" = --memory ]; then
  memory_run
  exit 0
fi

ensure_packages bench
build_dir=${BUILD_DIR:-build/release}
build_project "$build_dir" 0 -DLAMINOR_TESTS=OFF
bin="$(cd "$build_dir" && pwd)"
out="$(pwd)/bench/out"
rm -rf "$out"
mkdir -p "$out"

baseline_rev=${BASELINE_REV-469130f}
baseline=""
if [ -n "$baseline_rev" ]; then
  git worktree remove --force "$out/baseline-src" >/dev/null 2>&1 || true
  git worktree add --detach "$out/baseline-src" "$baseline_rev" >/dev/null 2>&1
  cmake -S "$out/baseline-src" -B "$out/baseline-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DLAMINOR_TESTS=OFF >"$out/baseline-build.log" 2>&1
  cmake --build "$out/baseline-build" --target laminor >>"$out/baseline-build.log" 2>&1
  baseline="$out/baseline-build/laminor/laminor"
  git worktree remove --force "$out/baseline-src" >/dev/null 2>&1 || true
fi

"$bin/bench/make_bench" "$out/set" "$@"
cd "$out/set"

# Runs one command on the set (output into a fresh merged/), leaving GNU time's report in
# ../$1.time.
measure() {
  local name=$1
  shift
  rm -rf merged
  sync
  /usr/bin/time -v -o "../$name.time" "$@" >"../$name.out" 2>"../$name.err" || {
    echo "$name failed:" >&2
    cat "../$name.err" >&2
    exit 1
  }
}
seconds() {
  awk -F': ' '/Elapsed \(wall clock\)/ {
    n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "../$1.time"
}
peak_mib() { awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "../$1.time"; }

# The share of the sheets' pixels that frames cover (a rectangle that identical frames share
# counted once), over every sheet in $1, and the numbers of frames and rectangles.
atlas_occupancy() {
  local json
  for json in "$1"/*.json; do
    echo sheet
    tr '\n' ' ' <"$json" | grep -o '"frame": {[^}]*}\|"size": {[^}]*}'
  done | awk '
    /^sheet/ { split("", seen); next }
    { kind = $1; gsub(/[^0-9]+/, " "); $0 = $0 }
    kind ~ /frame/ { frames++; if (!(($1 " " $2) in seen)) { seen[$1 " " $2] = 1; rects++; used += $3 * $4 } }
    kind ~ /size/ { sheets++; area += $1 * $2 }
    END { printf "%d sheets, %d frames in %d rectangles, %.1f%% of the sheets covered\n",
      sheets, frames, rects, (area > 0 ? 100 * used / area : 0) }'
}

runs=()
[ -n "$baseline" ] && runs+=("baseline:$baseline")
runs+=("j1:$bin/laminor/laminor -j 1" "j2:$bin/laminor/laminor -j 2" "default:$bin/laminor/laminor")
reference=""
for run in "${runs[@]}"; do
  name=${run%%:*}
  # shellcheck disable=SC2086
  measure "$name" ${run#*:} bs_define.xml bs_layer_files.xml
  if [ -z "$reference" ]; then
    reference=$name
    mv merged ../merged-reference
    cp -r ../merged-reference merged
  elif ! diff -r -q ../merged-reference merged >/dev/null; then
    echo "$name wrote other pictures than $reference" >&2
    exit 1
  fi
done
# The same composites as PNG files, for their size and time against the BMP run, and the same
# PNG run packing every pose into sprite sheets, for its time against the plain one: the two
# side by side in ATLAS_ROUNDS rounds (default 3); the table shows the last round.
atlas_ratios=()
for _ in $(seq "${ATLAS_ROUNDS:-3}"); do
  measure png "$bin/laminor/laminor" --format=png bs_define.xml bs_layer_files.xml
  png_bytes=$(du -sb merged | cut -f1)
  measure atlas "$bin/laminor/laminor" --format=png --atlas bs_define.xml bs_layer_files.xml
  atlas_occupancy=$(atlas_occupancy merged/atlas)
  atlas_ratios+=("$(awk -v a="$(seconds atlas)" -v p="$(seconds png)" 'BEGIN {
    if (p <= 0) p = 0.01; printf "%.3f", a / p }')")
done
measure copy cp -r ../merged-reference merged
bmp_bytes=$(du -sb merged | cut -f1)

composites=$(find merged -name '*.bmp' | wc -l)
# Output pixels: width times height from every written BMP header (offsets 18 and 22).
pixels=$(find merged -name '*.bmp' -exec od -An -t d4 -j 18 -N 8 {} \; |
  awk '{ h = $2 < 0 ? -$2 : $2; s += $1 * h } END { printf "%.0f", s }')
copy_seconds=$(seconds copy)
echo "$composites composites, $(awk -v p="$pixels" 'BEGIN { printf "%.1f", p / 1e6 }') output megapixels, $(nproc) CPUs; every run wrote the same files"
printf "%-10s %9s %13s %12s %10s %11s\n" run seconds composites/s megapixels/s "peak MiB" "x cp -r"
for run in "${runs[@]}" png: atlas: copy:; do
  name=${run%%:*}
  awk -v n="$name" -v c="$composites" -v p="$pixels" -v s="$(seconds "$name")" \
    -v m="$(peak_mib "$name")" -v k="$copy_seconds" 'BEGIN {
    if (s <= 0) s = 0.01; if (k <= 0) k = 0.01
    printf "%-10s %9.2f %13.1f %12.1f %10s %11.2f\n", n, s, c / s, p / 1e6 / s, m, s / k }'
done
awk -v p="$png_bytes" -v b="$bmp_bytes" -v ps="$(seconds png)" -v bs="$(seconds default)" 'BEGIN {
  if (bs <= 0) bs = 0.01
  printf "PNG output: %.1f MB, %.3f of the BMP bytes (%.1f MB); PNG run %.2f x the BMP run\n",
    p / 1e6, p / b, b / 1e6, ps / bs }'
printf '%s\n' "${atlas_ratios[@]}" | sort -n | awk -v o="$atlas_occupancy" '
  { r[NR] = $1 }
  END { printf "--atlas run %.2f x the plain PNG run (median of %d rounds, %.2f to %.2f; target: at most 1.30); sheets: %s\n",
    r[int((NR + 1) / 2)], NR, r[1], r[NR], o }'
rm -rf ../merged-reference

# The far hot-spot variant: each composite's canvas is far larger than its files, and the
# combinations in flight share one canvas memory budget.
far=${FAR:-12000}
cache_mib=${FAR_CACHE_MIB:-64}
canvas_mib=${FAR_CANVAS_MIB:-1536}
cd "$out"
"$bin/bench/make_bench" "$out/far" --poses=1 --outfits=1 --hairstyles=1 --groups=1 --parts=6 \
  --width=300 --height=400 --far="$far" >/dev/null
cd "$out/far"
far_runs=()
[ -n "$baseline" ] && far_runs+=("far-baseline:0:$baseline")
far_runs+=("far-j1:1:$bin/laminor/laminor -j 1" "far-j4:4:$bin/laminor/laminor -j 4"
  "far-default:$(nproc):$bin/laminor/laminor")
for run in "${far_runs[@]}"; do
  name=${run%%:*}
  command=${run#*:*:}
  budget_args="--cache-size=$cache_mib --canvas-memory=$canvas_mib"
  [[ $name == far-baseline ]] && budget_args=""
  # shellcheck disable=SC2086
  measure "$name" $command $budget_args bs_define.xml bs_layer_files.xml
done
canvas_bytes=$(find merged -name '*.bmp' -exec od -An -t d4 -j 18 -N 8 {} \; |
  awk '{ h = $2 < 0 ? -$2 : $2; if ($1 * h * 4 > m) m = $1 * h * 4 } END { printf "%.0f", m }')
echo "far hot-spot variant: $(find merged -name '*.bmp' | wc -l) composites of up to $(awk -v b="$canvas_bytes" 'BEGIN { printf "%.0f", b / 1048576 }') MiB each; budgets: cache $cache_mib MiB, canvas $canvas_mib MiB"
printf "%-13s %5s %9s %10s %10s %6s\n" run jobs seconds "peak MiB" "bound MiB" within
for run in "${far_runs[@]}"; do
  name=${run%%:*}
  jobs=${run#*:}
  jobs=${jobs%%:*}
  awk -v n="$name" -v j="$jobs" -v s="$(seconds "$name")" -v m="$(peak_mib "$name")" \
    -v c="$cache_mib" -v v="$canvas_mib" 'BEGIN {
    if (n == "far-baseline") { printf "%-13s %5s %9.2f %10s %10s %6s\n", n, "all", s, m, "-", "-"; exit }
    bound = c + v + 64 + j
    printf "%-13s %5d %9.2f %10s %10d %6s\n", n, j, s, m, bound, (m <= bound ? "yes" : "NO") }'
done
cd "$out"
rm -rf "$out/far"
