#!/usr/bin/env bash
# Writes the Photoshop painting of the import tests, ren+S+front.psd, with GIMP's batch mode
# (Debian's gimp: `apt-get install --no-install-recommends gimp`; run once by hand, the result
# committed: the tests need no painting program). make_psd.scm draws the layers and groups and
# has GIMP save them as PSD with RLE (PackBits) channels and its merged image.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gimp-console -i -d -f -b "$(cat make_psd.scm) (make-painting \"$work/ren+S+front.psd\")" \
  -b '(gimp-quit 0)'
cp "$work/ren+S+front.psd" .
