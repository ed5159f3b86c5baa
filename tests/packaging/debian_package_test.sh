#!/usr/bin/env bash
# Builds the Debian package from the Release build with CPack, checks its control fields and
# contents, unpacks it with dpkg-deb -x and runs the unpacked programs.
#   debian_package_test.sh CMAKE SOURCE_DIR RELEASE_BUILD_DIR VERSION
set -euo pipefail
cmake=$1 source_dir=$2 build_dir=$3 version=$4
source "$(dirname "$0")/lib.sh"
make_scratch

cpack=$(dirname "$cmake")/cpack
architecture=$(dpkg --print-architecture)
(cd "$scratch" && "$cpack" -G DEB --config "$build_dir/CPackConfig.cmake" -B "$scratch/out") \
  >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log"; fail "cpack -G DEB: status $?"; }
package=$scratch/out/laminor_${version}_$architecture.deb
[ -f "$package" ] || fail "no $package; cpack wrote: $(ls "$scratch/out")"

field() { dpkg-deb -f "$package" "$1"; }
[ "$(field Package)" = laminor ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$architecture" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = graphics ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer field"
[ -z "$(field Homepage)" ] || fail "a Homepage field: $(field Homepage)"
[[ $(field Description) == *blurbex* ]] || fail "the Description does not mention blurbex"
# dpkg-shlibdeps found the shared libraries the programs link.
depends=$(field Depends)
for library in libc6 libpng16-16 libxml2 libstdc++6; do
  [[ $depends == *"$library "* || $depends == *"$library," || $depends == *"$library" ]] ||
    fail "Depends lacks $library: $depends"
done

dpkg-deb -c "$package" | awk '{print $6}' | grep -v '/$' | LC_ALL=C sort >"$scratch/contents"
for path in ./usr/bin/laminor ./usr/bin/blurbex ./usr/share/man/man1/laminor.1 \
  ./usr/share/man/man1/blurbex.1 ./usr/share/bash-completion/completions/laminor \
  ./usr/share/bash-completion/completions/blurbex ./usr/share/doc/laminor/README.md \
  ./usr/share/doc/laminor/examples/bs_define.xml; do
  grep -qxF "$path" "$scratch/contents" || fail "the package lacks $path"
done
! grep -v '^\./usr/' "$scratch/contents" || fail "the package holds files outside /usr"

dpkg-deb -x "$package" "$scratch/root"
laminor=$scratch/root/usr/bin/laminor
check_version "$laminor" laminor "$version"
check_version "$scratch/root/usr/bin/blurbex" blurbex "$version"
make_one_layer_set "$scratch/one"
check_one_layer_composite "$laminor" "$scratch/one"
echo "PASS: $(basename "$package") ($depends)"
