#!/usr/bin/env bash
# Draws the program's artwork from its palette and writes it to app/assets/ (the PNGs are committed and
# embedded in the program; run this again only to change them). Needs ImageMagick and the DejaVu fonts
# (scripts/install-deps.sh --tests installs both).
#   app/assets/icon.png      512 x 512, transparent corners: the square mark (tray icon, window icon)
#   app/assets/wordmark.png  1611 x 333, transparent: the mark and the name, for the status window header
set -euo pipefail
cd "$(dirname "$0")/.."
out=app/assets
mkdir -p "$out"
im=/usr/bin/convert   # ImageMagick's own convert, whatever else PATH may hold
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf

accent='#7c3aed'; accent2='#d946ef'; primary='#e4e4e7'
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT

# The mark, drawn at 512 x 512: a rounded square in the accent gradient (top left to bottom right, as the
# drawn fallback of the tray icon), a white V of two round-capped strokes, and a bridge's arch over it.
"$im" -size 512x512 xc:white -sparse-color Barycentric "0,0 $accent 511,511 $accent2" -alpha set \
  \( -size 512x512 xc:none -fill white -draw "roundrectangle 16,16 495,495 112,112" \) \
  -compose DstIn -composite -compose Over \
  -stroke none -fill white -draw "path 'M 104,212 Q 256,70 408,212 L 374,212 Q 256,118 138,212 Z'" \
  -fill none -stroke white -strokewidth 60 \
  -draw "stroke-linecap round line 168,250 256,396" -draw "stroke-linecap round line 344,250 256,396" \
  -depth 8 -define png:color-type=6 "$out/icon.png"

# The wordmark: the mark at full height and "Vellumark" in the primary text colour, on transparency.
"$im" "$out/icon.png" -resize 333x333 "$tmp/mark.png"
"$im" -background none -fill "$primary" -font "$font" -pointsize 236 label:Vellumark -trim +repage "$tmp/name.png"
"$im" "$tmp/name.png" -resize 1230x250 "$tmp/name.png"
"$im" -size 1611x333 xc:none \
  "$tmp/mark.png" -geometry +0+0 -composite \
  "$tmp/name.png" -gravity west -geometry +381+0 -composite \
  -depth 8 -define png:color-type=6 "$out/wordmark.png"

identify "$out/icon.png" "$out/wordmark.png"
