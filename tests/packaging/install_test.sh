#!/usr/bin/env bash
# Installs the Release build into a temporary prefix, and with DESTDIR, checks the installed
# files and runs the installed programs.
#   install_test.sh CMAKE SOURCE_DIR RELEASE_BUILD_DIR VERSION
set -euo pipefail
cmake=$1 source_dir=$2 build_dir=$3 version=$4
source "$(dirname "$0")/lib.sh"
make_scratch

# Every file an installation holds, relative to its prefix.
expected_files() {
  cat <<'LIST'
bin/blurbex
bin/laminor
bin/laminor-import
share/bash-completion/completions/blurbex
share/bash-completion/completions/laminor
share/bash-completion/completions/laminor-import
share/doc/laminor/README.md
share/doc/laminor/changelog.gz
share/doc/laminor/copyright
share/doc/laminor/docs/example.png
share/doc/laminor/docs/gallery.png
share/doc/laminor/docs/layer_panel.png
share/doc/laminor/docs/layered_example.png
share/doc/laminor/examples/bs_define.xml
share/doc/laminor/examples/bs_layer_files.xml
share/doc/laminor/examples/layers/mio/blush+description.txt
share/doc/laminor/examples/layers/mio/blush.bmp
share/doc/laminor/examples/layers/mio/face_smile+description.txt
share/doc/laminor/examples/layers/mio/face_smile.png
share/doc/laminor/examples/layers/mio/hat+description.txt
share/doc/laminor/examples/layers/mio/hat.png
share/man/man1/blurbex.1.gz
share/man/man1/laminor-import.1.gz
share/man/man1/laminor.1.gz
LIST
}

check_tree() {
  local root=$1
  diff -u <(expected_files) <(cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) ||
    fail "the files installed into $root differ from the list above"
  local program
  for program in laminor blurbex laminor-import; do
    [ -x "$root/bin/$program" ] || fail "$root/bin/$program is not executable"
    # An installed program must not look for libraries in the build tree.
    if readelf -d "$root/bin/$program" | grep -q 'R\(UN\)\?PATH'; then
      fail "$root/bin/$program keeps a run path: $(readelf -d "$root/bin/$program" | grep PATH)"
    fi
    cmp <(gzip -dc "$root/share/man/man1/$program.1.gz") "$source_dir/man/$program.1" ||
      fail "installed $program.1.gz does not hold man/$program.1"
  done
  check_readme_links "$root/share/doc/laminor"
}

# Every link and picture in the installed README that names a file beside it (not a web
# address, not an anchor in the page) leads to an installed file or folder.
check_readme_links() {
  local docdir=$1 target
  grep -o '](\([^)]*\))' "$docdir/README.md" | sed 's/^](\(.*\))$/\1/' >"$scratch/links"
  [ -s "$scratch/links" ] || fail "found no links in the installed README"
  while read -r target; do
    case $target in
      '#'* | http://* | https://*) continue ;;
    esac
    [ -e "$docdir/${target%%#*}" ] || fail "the installed README links $target, which is not installed"
  done <"$scratch/links"
}

prefix=$scratch/prefix
"$cmake" --install "$build_dir" --prefix "$prefix" >"$scratch/install.log" ||
  fail "cmake --install: $(cat "$scratch/install.log")"
check_tree "$prefix"

DESTDIR=$scratch/stage "$cmake" --install "$build_dir" --prefix /usr/local >/dev/null ||
  fail "cmake --install with DESTDIR"
check_tree "$scratch/stage/usr/local"

# The installed programs run: versions, the one-layer set, and the installed example set,
# whose composite is 72 x 74 pixels (the face 64 x 64 with its hot-spot at 32,32, the hat
# 72 x 24 with its hot-spot at 36,42: x from -36 to 35, y from -42 to 31), 32 bits per pixel.
check_version "$prefix/bin/laminor" laminor "$version"
check_version "$prefix/bin/blurbex" blurbex "$version"
check_version "$prefix/bin/laminor-import" laminor-import "$version"
make_one_layer_set "$scratch/one"
check_one_layer_composite "$prefix/bin/laminor" "$scratch/one"

cp -R "$prefix/share/doc/laminor/examples" "$scratch/example"
(cd "$scratch/example" && "$prefix/bin/laminor" bs_define.xml bs_layer_files.xml) ||
  fail "the installed laminor on the installed example set: status $?"
picture="$scratch/example/merged/mio+M+front+plain+bob+face+smile.bmp"
[ -f "$picture" ] || fail "the example set gave: $(ls -A "$scratch/example/merged")"
# Width, height (signed 32-bit at 18 and 22) and bits per pixel (at 28), little-endian.
header=$(od -An -tx1 -j18 -N12 "$picture" | tr -d ' \n')
[ "$header" = "480000004a00000001002000" ] ||
  fail "the example composite's header holds $header, not 72 x 74, 1 plane, 32 bits"

# blurbex writes the description file of the sample container beside a copy of it (the
# container's text has Windows line ends, which stay).
mkdir "$scratch/container"
cp "$source_dir/samples/layers/sora/S/shoes.eri" "$scratch/container/"
(cd "$scratch/container" && "$prefix/bin/blurbex" shoes.eri) || fail "installed blurbex: status $?"
grep -qx $'#hot-spot\r' "$scratch/container/shoes+description.txt" ||
  fail "blurbex wrote no hot-spot line into shoes+description.txt"
# The installed laminor-import reads the Krita painting of the tests into a set, on which the
# installed laminor writes its 12 combinations.
"$prefix/bin/laminor-import" "$source_dir/tests/data/import/mio+M+front.ora" "$scratch/imported" ||
  fail "installed laminor-import: status $?"
(cd "$scratch/imported" && "$prefix/bin/laminor" --format=png bs_define.xml bs_layer_files.xml) ||
  fail "the installed laminor on the imported set: status $?"
[ "$(find "$scratch/imported/merged" -name '*.png' | wc -l)" -eq 12 ] ||
  fail "the imported set gave: $(ls -A "$scratch/imported/merged")"
echo "PASS: installed into $prefix and with DESTDIR; the installed programs run"
