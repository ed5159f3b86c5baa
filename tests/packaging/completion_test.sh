#!/usr/bin/env bash
# The bash completions offer the options, the values of --format, --png-level and --code-page
# and the right file names, whether or not "=" breaks words. Each case is a command line as typed up to the cursor and
# the replies expected, sorted and separated by spaces.
# Besides the cases below, every option that a program's --help lists (laminor prints its table
# of options there) is offered as it is spelled, with "=" when it takes a value, the words of a
# value that --help names by its words are offered, and no other option is.
#   completion_test.sh COMPLETION_DIR LAMINOR BLURBEX LAMINOR_IMPORT
set -euo pipefail
completion_dir=$1 laminor=$2 blurbex=$3 laminor_import=$4
source "$(dirname "$0")/lib.sh"
make_scratch

# laminor's completion asks the laminor it completes for its options.
PATH=$(dirname "$laminor"):$PATH
source "$completion_dir/laminor"
source "$completion_dir/blurbex"
source "$completion_dir/laminor-import"
[ "$(complete -p laminor)" = "complete -F _laminor laminor" ] || fail "laminor: $(complete -p laminor)"
[ "$(complete -p blurbex)" = "complete -F _blurbex blurbex" ] || fail "blurbex: $(complete -p blurbex)"
[ "$(complete -p laminor-import)" = "complete -F _laminor_import laminor-import" ] ||
  fail "laminor-import: $(complete -p laminor-import)"

cd "$scratch"
mkdir art
touch art/define.xml art/layers.xml art/notes.txt art/hat.eri art/-odd.xml only.txt art/mio+M+front.ora
mkdir art/layers
# Names that are patterns too: each must come back as it is, not as the files it would match.
mkdir glob
touch 'glob/x[ab].xml' glob/xa.xml 'glob/h*.eri' glob/ha.eri

# Completes the line $1 as bash would: splits it into words at blanks and at the characters
# of COMP_WORDBREAKS that the completion cares about ("="), the last word being the one at
# the cursor, and prints the sorted replies.
complete_line() {
  local line=$1 breaks=$2 function
  local -a words
  read -ra words <<<"$line"
  [[ $line == *" " ]] && words+=("")
  if [[ $breaks == *=* ]]; then
    local -a split=()
    local word
    for word in "${words[@]}"; do
      if [[ $word == --*=* ]]; then
        split+=("${word%%=*}" "=")
        [ -n "${word#*=}" ] && split+=("${word#*=}")
      else
        split+=("$word")
      fi
    done
    # "--format=" leaves the cursor after "=": an empty word there is the "=" itself.
    words=("${split[@]}")
  fi
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMP_WORDBREAKS=$breaks
  COMPREPLY=()
  function=_${words[0]//-/_}
  "$function" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
}

cases=(
  # line | replies
  "laminor --gal|--gallery"                     # a long option
  "laminor --k|--keep-going"
  "laminor --ch|--check"
  "laminor --man|--manifest"
  "laminor --t|--trim"
  "laminor --at|--atlas"
  "laminor --atlas=|"                           # a number: nothing to offer
  "laminor --canvas=|pose"                      # the value of --canvas
  "laminor --canvas |pose"
  "laminor --merge-manifests=|"                 # a number: nothing to offer
  "laminor --format=p|png"                      # a value of --format (all: from --help below)
  "laminor --png-level=|fast small"             # the values of --png-level
  "laminor --png-level=s|small"
  "laminor --png-level |fast small"
  "laminor --code-page=|cp932 utf-8"            # the values of --code-page
  "laminor --code-page=u|utf-8"
  "laminor --jobs=|"                            # a number: nothing to offer
  "laminor -j |"
  "laminor --canvas-memory=|"                   # a number of MiB: nothing to offer
  "laminor --max-c|--max-combinations="
  "laminor --max-combinations |"                # a number: nothing to offer
  "laminor art/|art/-odd.xml art/define.xml art/layers art/layers.xml"  # documents, folders
  "laminor art/define.xml art/l|art/layers art/layers.xml"
  "laminor art/n|art/notes.txt"                 # no document matches: any file
  "laminor o|only.txt"
  "laminor -- art/-|art/-odd.xml"               # after "--" a name starting with - is a file
  "laminor --list -- -|"                        # no file here starts with -
  "laminor glob/x|glob/x[ab].xml glob/xa.xml"   # a name that is a pattern stays as it is
  "laminor glob/h|glob/h*.eri glob/ha.eri"
  "blurbex --v|--version"
  "blurbex --code-page=|cp932 utf-8"
  "blurbex --code-page c|cp932"
  "blurbex art/|art/hat.eri art/layers"           # containers and folders
  "blurbex o|only.txt"                          # no container matches: any file
  "blurbex art/h|art/hat.eri"
  "blurbex -- -|"
  "blurbex glob/h|glob/h*.eri glob/ha.eri"
  "laminor-import --o|--origin="
  "laminor-import --origin=|bottom-centre centre top-left"
  "laminor-import --origin b|bottom-centre"
  "laminor-import --code-page=u|utf-8"
  "laminor-import --pose=|"                    # a name: nothing to offer
  "laminor-import art/|art/layers art/mio+M+front.ora"  # paintings and folders
  "laminor-import o|only.txt"                  # no painting matches: any file
)

# The cases that each program's --help gives: "-" offers every option; an option that takes no
# value (or takes one only after "=") is followed by a file name, as a line with no option is;
# the value of an option whose --help names it by its words ("bmp|png", "pose") is one of those
# words, whether after "=" or as the next word. Options whose value --help names by what it is
# ("N", "PAGE") are gathered for the check after the cases.
sorted_words() {
  printf '%s\n' "$@" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
}
named_values=()
for program in "$laminor" "$blurbex" "$laminor_import"; do
  name=$(basename "$program")
  options=$(help_options "$program")
  [ -n "$options" ] || fail "$name --help lists no options"
  files=$(complete_line "$name " $' \t\n')
  offered=(--)
  while read -r short long value; do
    [ "$short" = - ] || offered+=("-$short")
    # A value that may be left out is given only after "=": the next word is a file name.
    optional=no
    case $value in
      -) offered+=("--$long") cases+=("$name --$long |$files") ;;
      \[*) offered+=("--$long") cases+=("$name --$long |$files") value=${value:1:-1} optional=yes ;;
      *) offered+=("--$long=") ;;
    esac
    if [ "$value" = - ]; then
      continue
    elif [[ $value =~ ^[a-z0-9-]+(\|[a-z0-9-]+)*$ ]]; then
      words=$(sorted_words ${value//|/ })
      cases+=("$name --$long=|$words")
      [ "$optional" = yes ] || cases+=("$name --$long |$words")
    else
      named_values+=("$name --$long=")
      [ "$optional" = yes ] || named_values+=("$name --$long ")
    fi
  done <<<"$options"
  cases+=("$name -|$(sorted_words "${offered[@]}")")
done

failures=0
for breaks in $' \t\n"\'><=;|&(:' $' \t\n"\'><;|&(:'; do
  for entry in "${cases[@]}"; do
    line=${entry%%|*}
    expected=${entry#*|}
    got=$(complete_line "$line" "$breaks")
    # Where "=" does not break words, a value comes back with its option in front.
    if [[ $breaks != *=* && $line == *--*=* && $line != *" " && -n $expected ]]; then
      option=${line##* }
      option=${option%%=*}=
      expected=$(printf '%s\n' $expected | sed "s|^|$option|" | tr '\n' ' ' | sed 's/ $//')
    fi
    if [ "$got" != "$expected" ]; then
      echo "'$line' (= $([[ $breaks == *=* ]] && echo breaks || echo "does not break")):" \
        "got '$got', expected '$expected'" >&2
      failures=$((failures + 1))
    fi
  done
done
[ "$failures" -eq 0 ] || fail "$failures completion cases"

# A value that --help names by what it is ("N", "PAGE") is never taken for a file name: what
# the completion offers there (nothing for a number, the code pages for PAGE) holds no file.
for line in "${named_values[@]}"; do
  for breaks in $' \t\n"\'><=;|&(:' $' \t\n"\'><;|&(:'; do
    for reply in $(complete_line "$line" "$breaks"); do
      [ ! -e "${reply#--*=}" ] || fail "'$line' offers the file name $reply"
    done
  done
done
echo "PASS: bash completion"
