#!/usr/bin/env bash
# The manual pages render without a single groff warning on the terminal devices and the
# default one, show the Japanese class words, and document every option of the programs.
#   man_pages_test.sh MAN_DIR LAMINOR BLURBEX LAMINOR_IMPORT
set -euo pipefail
man_dir=$1 laminor=$2 blurbex=$3 laminor_import=$4
source "$(dirname "$0")/lib.sh"
make_scratch

for page in "$man_dir/laminor.1" "$man_dir/blurbex.1" "$man_dir/laminor-import.1"; do
  for device in "" -Tutf8 -Tascii -Tlatin1; do
    groff -man -ww -z $device "$page" 2>"$scratch/warnings" || fail "groff $device $page: status $?"
    [ ! -s "$scratch/warnings" ] || fail "groff $device $page: $(cat "$scratch/warnings")"
  done
  # man(1) and whatis read the NAME line as "name \- summary".
  grep -A1 '^\.SH NAME' "$page" | grep -q '^[a-z-]* \\- ' || fail "$page: NAME is not 'name \\- ...'"
done

# Rendered for a UTF-8 terminal, the class words come out as the documents must spell them.
groff -man -Tutf8 "$man_dir/laminor.1" 2>/dev/null | sed 's/.\x08//g' >"$scratch/laminor.txt"
for word in 人物 サイズ ポーズ 服装 髪型; do
  grep -q "class=$word " "$scratch/laminor.txt" || fail "laminor(1) does not show class=$word"
  grep -q "class=\"$word\"" "$scratch/laminor.txt" || fail "laminor(1)'s example lacks $word"
done

# The options of the three command lines; each must have its own entry in OPTIONS.
laminor_options=(-h --help --version -j --jobs --cache-size --canvas-memory --max-combinations -q --quiet --progress -k
  --keep-going -u --update --only --list --check --shard --straight-alpha --format --png-level --gallery)
blurbex_options=(-h --help --version)
laminor_import_options=(-h --help --version --origin --character --size --pose --code-page)
# The option names that the entries' tags of an OPTIONS section name.
documented_options() {
  sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$1" | grep -A1 '^\.TP' | grep -v '^\.TP\|^--' |
    sed 's/\\-/-/g' | grep -o -- '--\?[a-z][a-z-]*' | sort -u
}
check_options() {
  local page=$1 option
  shift
  documented_options "$page" >"$scratch/documented"
  for option in "$@"; do
    grep -qxF -- "$option" "$scratch/documented" || fail "$page has no entry for $option"
  done
}
check_options "$man_dir/laminor.1" "${laminor_options[@]}"
check_options "$man_dir/blurbex.1" "${blurbex_options[@]}"
check_options "$man_dir/laminor-import.1" "${laminor_import_options[@]}"

# Once a program lists its options in --help, every long option listed there is documented.
for program in "$laminor" "$blurbex" "$laminor_import"; do
  name=$(basename "$program")
  if ! "$program" --help >"$scratch/help" 2>/dev/null; then
    echo "note: $name has no --help yet; its options were checked against the list above"
    continue
  fi
  documented_options "$man_dir/$name.1" >"$scratch/documented"
  for option in $(grep -o -- '--[a-z][a-z-]*' "$scratch/help" | sort -u); do
    [ "$option" = "--" ] || grep -qxF -- "$option" "$scratch/documented" ||
      fail "$name --help lists $option, which $name.1 does not document"
  done
done
echo "PASS: manual pages"
