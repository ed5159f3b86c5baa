#!/usr/bin/env bash
# Writes the painting of the import tests, mio+M+front.ora, with Krita (Debian's krita and xvfb;
# run once by hand, the result committed: the tests need no painting program). Krita reads the
# source painting that make_paintings.py writes and saves it as OpenRaster, so that the
# fixture's stack.xml, layer PNGs and mergedimage.png are Krita's own.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 make_paintings.py "$work/source.ora"
xvfb-run -a krita "$work/source.ora" --export --export-filename "$work/mio+M+front.ora"
cp "$work/mio+M+front.ora" .
