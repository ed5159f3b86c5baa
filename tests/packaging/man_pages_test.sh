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

# Every option that a program's --help lists (laminor prints its table of options there) has
# its own entry in the page's OPTIONS, under each of its spellings, and OPTIONS has no entry for
# an option the program does not take.
# The option spellings that the entries' tags of an OPTIONS section name.
documented_options() {
  sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$1" | grep -A1 '^\.TP' | grep -v '^\.TP\|^--' |
    sed 's/\\-/-/g' | grep -oE -- '(^|[ "])--?[a-z0-9][a-z0-9-]*' | sed 's/^[ "]//' |
    LC_ALL=C sort -u
}
# The value that the tag of option $2's entry spells after "=", with the words as "a|b".
tag_value() {
  sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$1" | grep -A1 '^\.TP' | sed 's/\\-/-/g; s/\\f[BIRP]//g' |
    grep -oE -- "(^|[ \"])--$2=[^,]*" | head -n 1 | sed "s/^.*--$2=//; s/[ \"]//g"
}
for program in "$laminor" "$blurbex" "$laminor_import"; do
  name=$(basename "$program")
  help_options "$program" >"$scratch/options"
  # A value that --help names by its words ("bmp|png") has the same words in the entry's tag.
  while read -r short long value; do
    [ "$value" != - ] && [[ $value =~ ^[a-z0-9-]+(\|[a-z0-9-]+)*$ ]] || continue
    [ "$(tag_value "$man_dir/$name.1" "$long")" = "$value" ] ||
      fail "$name.1 spells --$long=$(tag_value "$man_dir/$name.1" "$long"), $name --help --$long=$value"
  done <"$scratch/options"
  [ -s "$scratch/options" ] || fail "$name --help lists no options"
  while read -r short long value; do
    [ "$short" = - ] || echo "-$short"
    echo "--$long"
  done <"$scratch/options" | LC_ALL=C sort -u >"$scratch/taken"
  documented_options "$man_dir/$name.1" >"$scratch/documented"
  missing=$(LC_ALL=C comm -23 "$scratch/taken" "$scratch/documented" | tr '\n' ' ')
  extra=$(LC_ALL=C comm -13 "$scratch/taken" "$scratch/documented" | tr '\n' ' ')
  [ -z "$missing" ] || fail "$name.1 has no entry for $missing(listed in $name --help)"
  [ -z "$extra" ] || fail "$name.1 has entries for $extra, which $name --help does not list"
done
echo "PASS: manual pages"
