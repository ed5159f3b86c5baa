# Sourced by the packaging tests: failure reporting, a one-layer artwork set, and checks of
# installed programs.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A temporary folder removed when the test ends.
make_scratch() {
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/laminor-packaging.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
}

# Writes into $1 a set of one character, size, pose, outfit, hairstyle, group and part whose
# picture is l/dot.bmp: 2 x 1 pixels, 24-bit, a blue and a red pixel.
make_one_layer_set() {
  local dir=$1
  mkdir -p "$dir/l"
  {
    # File header: "BM", file size 62, two reserved words, pixel data at 54.
    printf 'BM\x3e\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00'
    # Info header: size 40, width 2, height 1, 1 plane, 24 bits, no compression, image size
    # 0 (allowed without compression), no resolution, no palette.
    printf '\x28\x00\x00\x00\x02\x00\x00\x00\x01\x00\x00\x00\x01\x00\x18\x00'
    printf '\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
    printf '\x00\x00\x00\x00\x00\x00\x00\x00'
    # One row: blue (B G R = ff 00 00), red (00 00 ff), two bytes of padding.
    printf '\xff\x00\x00\x00\x00\xff\x00\x00'
  } >"$dir/l/dot.bmp"
  printf '#hot-spot\n1,0\n' >"$dir/l/dot+description.txt"
  cat >"$dir/d.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<d>
  <meta class="人物" id="c"><meta class="サイズ" id="s"><meta class="ポーズ" id="p">
    <meta class="服装" id="o"><meta class="髪型" id="h">
      <meta class="g"><meta id="x" src="l/dot.bmp"/></meta>
    </meta></meta>
  </meta></meta></meta>
</d>
XML
  cat >"$dir/l.xml" <<'XML'
<l><layerset><layer src="l/dot.bmp" z="0"/></layerset></l>
XML
}

# Runs laminor $1 on the one-layer set in $2: the only composite is the part's picture alone,
# which a 24-bit BMP writer stores byte for byte as it was read.
check_one_layer_composite() {
  local laminor=$1 dir=$2
  (cd "$dir" && "$laminor" d.xml l.xml) >"$dir/out" 2>"$dir/err" ||
    fail "$laminor on the one-layer set: status $? ($(cat "$dir/err"))"
  [ ! -s "$dir/out" ] && [ ! -s "$dir/err" ] ||
    fail "$laminor on the one-layer set printed: $(cat "$dir/out" "$dir/err")"
  [ "$(cd "$dir/merged" && ls -A)" = "c+s+p+o+h+g+x.bmp" ] ||
    fail "merged/ holds: $(ls -A "$dir/merged")"
  cmp "$dir/merged/c+s+p+o+h+g+x.bmp" "$dir/l/dot.bmp" ||
    fail "the composite of one 24-bit layer is not that layer's BMP file"
}

# Checks that program $1 prints "$2 $3" for --version, on standard output alone, with status 0.
check_version() {
  local program=$1 name=$2 version=$3 out err status=0
  out=$("$program" --version 2>"$scratch/version.err") || status=$?
  err=$(cat "$scratch/version.err")
  [ "$status" -eq 0 ] || fail "$name --version: status $status, standard error: $err"
  [ "$out" = "$name $version" ] || fail "$name --version printed '$out', not '$name $version'"
  [ -z "$err" ] || fail "$name --version wrote on standard error: $err"
}

# The options that program $1 lists in its --help, which laminor prints from its table of
# options: one line each, "SHORT LONG VALUE", with SHORT the one-letter spelling or "-", LONG the
# long name without its dashes, and VALUE the name of its value ("bmp|png", "N"), in brackets
# when the value may be left out ("[SIZE]"), or "-" for an option that takes none.
help_options() {
  local line help
  help=$("$1" --help) || fail "$1 --help: status $?"
  while IFS= read -r line; do
    [[ $line =~ ^\ +(-([a-z0-9]),\ )?--([a-z][a-z0-9-]*)(=([^ ]+)|\[=([^] ]+)\])?(\ |$) ]] ||
      continue
    local value=-
    [ -n "${BASH_REMATCH[5]}" ] && value=${BASH_REMATCH[5]}
    [ -n "${BASH_REMATCH[6]}" ] && value="[${BASH_REMATCH[6]}]"
    echo "${BASH_REMATCH[2]:--} ${BASH_REMATCH[3]} $value"
  done <<<"$help"
}
