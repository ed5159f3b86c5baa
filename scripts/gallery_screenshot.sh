#!/usr/bin/env bash
# Builds laminor (Release), composites the sample artwork as PNG files with a gallery page in a
# scratch folder, and takes a screenshot of the page with headless Chromium into
# docs/gallery.png (or the file given as the first argument). LAMINOR names another laminor
# binary to run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

root=$(pwd)
output=${1:-docs/gallery.png}
case $output in
  /*) ;;
  *) output="$root/$output" ;;
esac

ensure_packages
build_dir=${BUILD_DIR:-build/release}
build_project "$build_dir" 0 -DLAMINOR_TESTS=OFF
laminor=${LAMINOR:-"$root/$build_dir/laminor/laminor"}
blurbex="$root/$build_dir/blurbex/blurbex"

chromium=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$chromium" ]; then
  echo "chromium is not installed (Debian package chromium)" >&2
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -r samples "$scratch/samples"
# Layers whose description travels inside an image container get their description file from
# blurbex first.
(cd "$scratch/samples" && find layers -name '*.eri' -print0 | sort -z |
  xargs -0 -r -n 1 "$blurbex" >/dev/null)
(cd "$scratch/samples" && "$laminor" --format=png --gallery bs_define.xml bs_layer_files.xml)
page="$scratch/samples/merged/index.html"
if [ ! -f "$page" ]; then
  echo "laminor wrote no $page" >&2
  exit 1
fi

sandbox=()
[ "$(id -u)" -ne 0 ] || sandbox=(--no-sandbox)
mkdir -p "$(dirname "$output")"
"$chromium" --headless "${sandbox[@]}" --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$scratch/profile" --hide-scrollbars --virtual-time-budget=5000 \
  --window-size=1280,900 --screenshot="$output" "file://$page" >/dev/null 2>"$scratch/chromium.log" || {
  cat "$scratch/chromium.log" >&2
  exit 1
}
echo "Wrote $output"
