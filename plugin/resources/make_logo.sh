#!/usr/bin/env bash
# Draws the editor's logo: white "Vellamund" lettering beside three sound
# arcs on a transparent 1250 x 436 canvas, written as 16-bit RGBA PNG.
# Needs ImageMagick (convert) and the DejaVu fonts. The committed PNG is the
# output of this script; rerun it only to change the picture.
set -euo pipefail
out="${1:-$(dirname "$0")/Vellamund_1250_x_436_White_Text.png}"
convert -size 1250x436 xc:none \
  -fill none -stroke white -strokewidth 20 \
  -draw "ellipse 110,218 70,70 -45,45" \
  -draw "ellipse 110,218 120,120 -45,45" \
  -draw "ellipse 110,218 170,170 -45,45" \
  -stroke none -fill white -draw "circle 110,218 110,240" \
  -font DejaVu-Sans-Bold -pointsize 140 -fill white \
  -gravity west -annotate +300+0 "Vellamund" \
  -define png:color-type=6 -define png:bit-depth=16 -depth 16 \
  +set date:create +set date:modify -define png:exclude-chunks=date,time \
  "PNG64:$out"
