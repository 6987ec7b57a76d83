#!/usr/bin/env bash
# Draws the pictures under res/ with ImageMagick. Run by hand when a picture should change;
# the results are committed, so the build does not need ImageMagick.
set -euo pipefail
cd "$(dirname "$0")"

# Side picture, 122 x 246 with alpha: a blue gradient, soft rings and an upward arrow.
convert -size 122x246 gradient:'#2f80d1-#173f7a' \
  \( -size 122x246 xc:none -fill 'rgba(255,255,255,0.07)' -draw 'circle 100,40 160,40' \
     -fill 'rgba(255,255,255,0.06)' -draw 'circle 10,210 70,210' \
     -fill 'rgba(255,255,255,0.05)' -draw 'circle 70,130 120,130' \) -composite \
  -fill 'rgba(255,255,255,0.92)' -stroke none \
  -draw 'polygon 61,62 88,92 71,92 71,122 51,122 51,92 34,92' \
  -fill 'rgba(255,255,255,0.55)' -draw 'rectangle 40,130 82,136' \
  -fill white -font DejaVu-Sans -pointsize 13 -gravity north -annotate +0+158 'Velquin' \
  -fill 'rgba(255,255,255,0.75)' -pointsize 10 -annotate +0+176 'UPDATE' \
  -define png:color-type=6 PNG32:image/ad.png

# Window icon: a rounded blue square with a white arrow, at 16, 32 and 48 pixels.
for s in 16 32 48; do
  r=$((s / 5)); m=$((s - 1))
  convert \( -size ${s}x${s} gradient:'#3a8ee6-#1d5fae' \) \
    \( -size ${s}x${s} xc:black -fill white -draw "roundrectangle 0,0,$m,$m,$r,$r" \) \
    -alpha off -compose CopyOpacity -composite -compose Over \
    -fill white -stroke none \
    -draw "polygon $((s/2)),$((s*2/10)) $((s*8/10)),$((s/2)) $((s*6/10)),$((s/2)) $((s*6/10)),$((s*8/10)) $((s*4/10)),$((s*8/10)) $((s*4/10)),$((s/2)) $((s*2/10)),$((s/2))" \
    PNG32:icon/logo_$s.png
done

# Caption buttons, three states side by side: normal, hover, pressed.
cross() {  # width height x-offset colour
  local w=$1 h=$2 o=$3 c=$4 cx=$(( $1 / 2 + $3 )) cy=$(( $2 / 2 ))
  echo "-stroke $c -strokewidth 1.3 -draw \"line $((cx-5)),$((cy-5)) $((cx+5)),$((cy+5))\" -draw \"line $((cx+5)),$((cy-5)) $((cx-5)),$((cy+5))\""
}
eval convert -size 114x25 xc:none \
  -fill "'#e81123'" -draw "'rectangle 38,0 75,24'" \
  -fill "'#b20f1d'" -draw "'rectangle 76,0 113,24'" \
  -fill none "$(cross 38 25 0 "'#555555'")" "$(cross 38 25 38 white)" "$(cross 38 25 76 white)" \
  PNG32:sys/btn_close.png
convert -size 108x25 xc:none \
  -fill '#e5e5e5' -draw 'rectangle 36,0 71,24' \
  -fill '#cacaca' -draw 'rectangle 72,0 107,24' \
  -stroke '#555555' -strokewidth 1.3 -fill none \
  -draw 'line 13,12.5 23,12.5' -draw 'line 49,12.5 59,12.5' -draw 'line 85,12.5 95,12.5' \
  PNG32:sys/btn_minimize.png
