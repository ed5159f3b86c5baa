#!/bin/sh
# Makes the tests' Shift_JIS locale in the folder $1 (as $1/ja_JP.SJIS). localedef warns that
# the character set is not ASCII compatible (hence -c) and ends with status 1 for that warning
# alone, so success is judged by the locale's files.
mkdir -p "$1" || exit 1
localedef -c -i ja_JP -f SHIFT_JIS "$1/ja_JP.SJIS" 2>/dev/null
test -f "$1/ja_JP.SJIS/LC_CTYPE" || { echo "cannot make a Shift_JIS locale: is the locales package installed?" >&2; exit 1; }
