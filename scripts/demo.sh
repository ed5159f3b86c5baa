#!/usr/bin/env bash
# The first thing to run: installs what is missing for the build, builds the three programs,
# says where the programs are, composites the sample artwork (samples/) in scratch/demo and
# says what it wrote and where.
# Then it composites the samples again as PNG files with a gallery page in scratch/demo-gallery
# and says where the page is, packs them into sprite sheets in scratch/demo-atlas, and does the
# same for the layered version of the samples (samples/layered/, one pair of eyes and one mouth in
# every picture) in scratch/demo-layered. Last, laminor-import reads the sample painting (saved
# by Krita) into a set in scratch/demo-painting, which laminor composites.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

ensure_packages build
build_dir=${BUILD_DIR:-build/release}
mkdir -p "$build_dir"
log=$build_dir/demo-build.log
echo "Building laminor, blurbex and laminor-import in $build_dir ..."
if ! build_project "$build_dir" 0 -DLAMINOR_TESTS=OFF >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "The build failed; the whole log is in $log" >&2
  exit 1
fi
laminor="$(cd "$build_dir" && pwd)/laminor/laminor"
blurbex="$(cd "$build_dir" && pwd)/blurbex/blurbex"
laminor_import="$(cd "$build_dir" && pwd)/import/laminor-import"
echo "Built the programs:"
echo "  $laminor"
echo "  $blurbex"
echo "  $laminor_import"

# Copies the sample set into $1 and writes the description files of the layers whose
# description travels inside an image container, with blurbex.
prepare_set() {
  local dir=$1 container
  rm -rf "$dir"
  mkdir -p "$dir"
  cp -R samples/bs_define.xml samples/bs_layer_files.xml samples/layers "$dir"/
  for container in $(cd "$dir" && find layers -name '*.eri' | sort); do
    (cd "$dir" && "$blurbex" "$container")
    echo "blurbex wrote $dir/${container%.eri}+description.txt"
  done
}

demo=scratch/demo
prepare_set "$demo"
(cd "$demo" && "$laminor" bs_define.xml bs_layer_files.xml)
count=$(find "$demo/merged" -name '*.bmp' | wc -l)
example=$(find "$demo/merged" -name '*.bmp' | sort | head -n 1)
echo "laminor wrote $count pictures into $demo/merged/ (for example $example)"

gallery=scratch/demo-gallery
prepare_set "$gallery" >/dev/null
(cd "$gallery" && "$laminor" --format=png --gallery bs_define.xml bs_layer_files.xml)
count=$(find "$gallery/merged" -maxdepth 1 -name '*.png' | wc -l)
echo "laminor wrote $count PNG pictures into $gallery/merged/ and a gallery page:"
echo "  $(cd "$gallery/merged" && pwd)/index.html"
atlas=scratch/demo-atlas
prepare_set "$atlas" >/dev/null
(cd "$atlas" && "$laminor" --format=png --atlas bs_define.xml bs_layer_files.xml)
count=$(find "$atlas/merged/atlas" -name '*.png' | wc -l)
echo "laminor packed the samples into $count sprite sheets with their PixiJS JSON in $atlas/merged/atlas/"
layered=scratch/demo-layered
rm -rf "$layered"
mkdir -p "$layered"
cp -R samples/layered/bs_define.xml samples/layered/bs_layer_files.xml samples/layered/layers "$layered"/
(cd "$layered" && "$laminor" --format=png --gallery bs_define.xml bs_layer_files.xml)
count=$(find "$layered/merged" -maxdepth 1 -name '*.png' | wc -l)
echo "laminor wrote $count PNG pictures of the layered samples into $layered/merged/ and a gallery page:"
echo "  $(cd "$layered/merged" && pwd)/index.html"
painting=scratch/demo-painting
rm -rf "$painting"
"$laminor_import" "tests/data/import/mio+M+front.ora" "$painting"
count=$(find "$painting/layers" -name '*.png' | wc -l)
echo "laminor-import read tests/data/import/mio+M+front.ora into $count layers and both documents in $painting/"
(cd "$painting" && "$laminor" --format=png --gallery bs_define.xml bs_layer_files.xml)
count=$(find "$painting/merged" -maxdepth 1 -name '*.png' | wc -l)
echo "laminor wrote its $count combinations into $painting/merged/ and a gallery page:"
echo "  $(cd "$painting/merged" && pwd)/index.html"
echo "To run them from anywhere, install them (README.md, \"Install\"):"
echo "  cmake --install $build_dir --prefix ~/.local   # then: export PATH=\"\$HOME/.local/bin:\$PATH\""
