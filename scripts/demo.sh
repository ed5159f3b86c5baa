#!/usr/bin/env bash
# The first thing to run: installs what is missing, builds laminor and blurbex, composites the
# sample artwork (samples/) in scratch/demo and says how many pictures it wrote and where.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

ensure_packages
build_dir=${BUILD_DIR:-build/release}
build_project "$build_dir" 0 -DLAMINOR_TESTS=OFF
laminor="$(cd "$build_dir" && pwd)/laminor/laminor"
blurbex="$(cd "$build_dir" && pwd)/blurbex/blurbex"

demo=scratch/demo
rm -rf "$demo"
mkdir -p "$demo"
cp -R samples/bs_define.xml samples/bs_layer_files.xml samples/layers "$demo"/
# Layers whose description travels inside an image container get their description file
# from blurbex first.
containers=$(cd "$demo" && find layers -name '*.eri' | sort)
for container in $containers; do
  (cd "$demo" && "$blurbex" "$container")
  echo "blurbex wrote $demo/${container%.eri}+description.txt"
done
(cd "$demo" && "$laminor" bs_define.xml bs_layer_files.xml)

count=$(find "$demo/merged" -name '*.bmp' | wc -l)
example=$(find "$demo/merged" -name '*.bmp' | sort | head -n 1)
echo "laminor wrote $count pictures into $demo/merged/ (for example $example)"
