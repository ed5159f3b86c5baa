#!/usr/bin/env bash
# Builds the Debian package from the Release build with CPack, checks its control fields and
# contents, that lintian finds nothing to report (errors or warnings), unpacks it with
# dpkg-deb -x and runs the unpacked programs.
#   debian_package_test.sh CMAKE SOURCE_DIR RELEASE_BUILD_DIR VERSION
set -euo pipefail
cmake=$1 source_dir=$2 build_dir=$3 version=$4
source "$(dirname "$0")/lib.sh"
make_scratch

cpack=$(dirname "$cmake")/cpack
architecture=$(dpkg --print-architecture)
# 1700000000 seconds after the epoch: Tuesday 14 November 2023, 22:13:20 UTC.
(cd "$scratch" && SOURCE_DATE_EPOCH=1700000000 "$cpack" -G DEB \
  --config "$build_dir/CPackConfig.cmake" -B "$scratch/out") >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack -G DEB: status $?"; }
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
[[ $(field Description) == *laminor-import* ]] || fail "the Description does not mention laminor-import"
[ "$(field Recommends)" = bash-completion ] || fail "Recommends: $(field Recommends)"
# dpkg-shlibdeps found the shared libraries the programs link.
depends=$(field Depends)
for library in libc6 libpng16-16 libxml2 libstdc++6 libdeflate0 libisal2 libzip4 libxxhash0; do
  [[ $depends == *"$library "* || $depends == *"$library," || $depends == *"$library" ]] ||
    fail "Depends lacks $library: $depends"
done

dpkg-deb -c "$package" | awk '{print $6}' | grep -v '/$' | LC_ALL=C sort >"$scratch/contents"
for path in ./usr/bin/laminor ./usr/bin/blurbex ./usr/bin/laminor-import \
  ./usr/share/man/man1/laminor-import.1.gz ./usr/share/bash-completion/completions/laminor-import \
  ./usr/share/man/man1/laminor.1.gz \
  ./usr/share/man/man1/blurbex.1.gz ./usr/share/bash-completion/completions/laminor \
  ./usr/share/bash-completion/completions/blurbex ./usr/share/doc/laminor/README.md \
  ./usr/share/doc/laminor/copyright ./usr/share/doc/laminor/changelog.gz \
  ./usr/share/doc/laminor/examples/bs_define.xml; do
  grep -qxF "$path" "$scratch/contents" || fail "the package lacks $path"
done
! grep -v '^\./usr/' "$scratch/contents" || fail "the package holds files outside /usr"
# The licence is the copyright file alone.
! grep -i 'licen[cs]e\|copying' "$scratch/contents" || fail "a second licence file"

# lintian's tags are its lines "X: package[ type]: tag ..."; its notices (as for running as
# root) are not tags. With --fail-on error,warning it also ends non-zero on such a tag.
command -v lintian >/dev/null || fail "lintian is not installed (scripts/deps.sh lists it)"
lintian_status=0
lintian --fail-on error,warning "$package" >"$scratch/lintian.out" 2>"$scratch/lintian.err" ||
  lintian_status=$?
grep -E '^[EW]: ' "$scratch/lintian.out" >"$scratch/lintian.tags" || true
[ ! -s "$scratch/lintian.tags" ] || fail "lintian reports:
$(cat "$scratch/lintian.tags")"
[ "$lintian_status" -eq 0 ] || fail "lintian: status $lintian_status: $(cat "$scratch/lintian.out" "$scratch/lintian.err")"

dpkg-deb -x "$package" "$scratch/root"
doc=$scratch/root/usr/share/doc/laminor

# Compressed files carry neither a name nor a time stamp (gzip -n): the flags byte (3) has no
# FNAME bit and the modification time (bytes 4 to 7) is 0.
for gz in "$doc/changelog.gz" "$scratch"/root/usr/share/man/man1/*.1.gz; do
  header=$(od -An -tx1 -N8 "$gz" | tr -d ' \n')
  [ "${header:0:6}" = 1f8b08 ] || fail "$gz is not gzip: $header"
  (( (0x${header:6:2} & 8) == 0 )) || fail "$gz names its original file"
  [ "${header:8:8}" = 00000000 ] || fail "$gz carries a time stamp: $header"
done
cmp <(gzip -dc "$scratch/root/usr/share/man/man1/laminor.1.gz") "$source_dir/man/laminor.1" ||
  fail "laminor.1.gz does not hold man/laminor.1"

# The native changelog: this version, dated by SOURCE_DATE_EPOCH, signed by the maintainer.
changelog=$(gzip -dc "$doc/changelog.gz")
[[ $(head -n 1 <<<"$changelog") == "laminor ($version) unstable; urgency=medium" ]] ||
  fail "the changelog starts: $(head -n 1 <<<"$changelog")"
[ "$(tail -n 1 <<<"$changelog")" = " -- $(field Maintainer)  Tue, 14 Nov 2023 22:13:20 +0000" ] ||
  fail "the changelog ends: $(tail -n 1 <<<"$changelog")"

# The copyright file in the machine-readable format, holding the licence text of LICENSE.
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$doc/copyright" || fail "the copyright file is not machine-readable: $(head -n 1 "$doc/copyright")"
grep -qx 'License: Expat' "$doc/copyright" || fail "the copyright file names no Expat licence"
diff <(sed -n '/^License:/,$p' "$doc/copyright" | tail -n +2 | sed 's/^ //; s/^\.$//') \
  <(sed '1,/^Copyright/d' "$source_dir/LICENSE" | sed '1{/^$/d}') >"$scratch/licence.diff" ||
  fail "the copyright file's licence text differs from LICENSE: $(cat "$scratch/licence.diff")"
laminor=$scratch/root/usr/bin/laminor
check_version "$laminor" laminor "$version"
check_version "$scratch/root/usr/bin/blurbex" blurbex "$version"
check_version "$scratch/root/usr/bin/laminor-import" laminor-import "$version"
make_one_layer_set "$scratch/one"
check_one_layer_composite "$laminor" "$scratch/one"
echo "PASS: $(basename "$package") ($depends)"
