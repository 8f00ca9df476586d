#!/usr/bin/env bash
# Draws the arrow pictures of the controls (up.bmp, down.bmp, combo.bmp):
# black marks on the grey "#c0c0c0" of the controls, written as
# uncompressed 8-bit bitmaps with a 256-colour palette (a grey ramp that
# holds both colours), the only form the controls' bitmap reader takes.
#   make-bmps.sh [output dir]      (default: this script's directory)
set -euo pipefail
out=${1:-$(cd "$(dirname "$0")" && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert -size 256x1 gradient:black-white -depth 8 "$work/ramp.png"

# draw <name> <width> <height> <rows...>: "." is a mark, anything else the background.
draw() {
  local name=$1 width=$2 height=$3
  shift 3
  {
    echo P1
    echo "$width $height"
    for row in "$@"; do
      echo "$row" | sed 's/\./1 /g; s/[^1 ]/0 /g'
    done
  } >"$work/$name.pbm"
  convert "$work/$name.pbm" -colorspace sRGB -type TrueColor -fill '#c0c0c0' -opaque white +dither -remap "$work/ramp.png" -type Palette \
    -compress none "BMP3:$out/$name.bmp"
}

draw up 9 5 \
  "____.____" \
  "___...___" \
  "__.....__" \
  "_......._" \
  "........."
draw down 9 5 \
  "........." \
  "_......._" \
  "__.....__" \
  "___...___" \
  "____.____"
draw combo 7 9 \
  "__...__" \
  "__...__" \
  "__...__" \
  "......." \
  "_....._" \
  "__...__" \
  "___.___" \
  "_______" \
  "_....._"
