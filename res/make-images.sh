#!/usr/bin/env bash
# Draws the pictures under res/ with ImageMagick. Run by hand when a picture should change;
# the results are committed, so the build does not need ImageMagick. Each picture the layout
# draws is made twice: at its size, and at twice its size as NAME@2x.png, which the kit draws
# on screens of scale 1.5 and more.
set -euo pipefail
cd "$(dirname "$0")"

for k in 1 2; do
  suffix=""; if [ "$k" = 2 ]; then suffix="@2x"; fi
  # Every drawing below is in the picture's own units; "scale" makes them k times larger.
  s="scale $k,$k"

  # Side picture, 122 x 246 with alpha: a blue gradient, soft rings and an upward arrow.
  convert -size $((122 * k))x$((246 * k)) gradient:'#2f80d1-#173f7a' \
    \( -size $((122 * k))x$((246 * k)) xc:none -fill 'rgba(255,255,255,0.07)' -draw "$s circle 100,40 160,40" \
       -fill 'rgba(255,255,255,0.06)' -draw "$s circle 10,210 70,210" \
       -fill 'rgba(255,255,255,0.05)' -draw "$s circle 70,130 120,130" \) -composite \
    -fill 'rgba(255,255,255,0.92)' -stroke none \
    -draw "$s polygon 61,62 88,92 71,92 71,122 51,122 51,92 34,92" \
    -fill 'rgba(255,255,255,0.55)' -draw "$s rectangle 40,130 82,136" \
    -fill white -font DejaVu-Sans -pointsize $((13 * k)) -gravity north -annotate +0+$((158 * k)) 'Velquin' \
    -fill 'rgba(255,255,255,0.75)' -pointsize $((10 * k)) -annotate +0+$((176 * k)) 'UPDATE' \
    -define png:color-type=6 -define png:exclude-chunks=date,time PNG32:image/ad$suffix.png

  # Caption buttons, three states side by side: normal, hover, pressed. The backgrounds are
  # drawn in whole pixels, so that the states meet without a seam at either size.
  cross() {  # width height x-offset colour
    local w=$1 h=$2 o=$3 c=$4 cx=$(( $1 / 2 + $3 )) cy=$(( $2 / 2 ))
    echo "-stroke $c -strokewidth $(echo "1.3 * $k" | bc) -draw \"$s line $((cx-5)),$((cy-5)) $((cx+5)),$((cy+5))\" -draw \"$s line $((cx+5)),$((cy-5)) $((cx-5)),$((cy+5))\""
  }
  eval convert -size $((114 * k))x$((25 * k)) xc:none \
    -fill "'#e81123'" -draw "'rectangle $((38 * k)),0 $((76 * k - 1)),$((25 * k - 1))'" \
    -fill "'#b20f1d'" -draw "'rectangle $((76 * k)),0 $((114 * k - 1)),$((25 * k - 1))'" \
    -fill none "$(cross 38 25 0 "'#555555'")" "$(cross 38 25 38 white)" "$(cross 38 25 76 white)" \
    -define png:exclude-chunks=date,time PNG32:sys/btn_close$suffix.png
  convert -size $((108 * k))x$((25 * k)) xc:none \
    -fill '#e5e5e5' -draw "rectangle $((36 * k)),0 $((72 * k - 1)),$((25 * k - 1))" \
    -fill '#cacaca' -draw "rectangle $((72 * k)),0 $((108 * k - 1)),$((25 * k - 1))" \
    -stroke '#555555' -strokewidth "$(echo "1.3 * $k" | bc)" -fill none \
    -draw "$s line 13,12.5 23,12.5" -draw "$s line 49,12.5 59,12.5" -draw "$s line 85,12.5 95,12.5" \
    -define png:exclude-chunks=date,time PNG32:sys/btn_minimize$suffix.png
done

# Window icon: a rounded blue square with a white arrow, at 16, 32 and 48 pixels (the 32 is
# the 16's double).
for s in 16 32 48; do
  r=$((s / 5)); m=$((s - 1))
  convert \( -size ${s}x${s} gradient:'#3a8ee6-#1d5fae' \) \
    \( -size ${s}x${s} xc:black -fill white -draw "roundrectangle 0,0,$m,$m,$r,$r" \) \
    -alpha off -compose CopyOpacity -composite -compose Over \
    -fill white -stroke none \
    -draw "polygon $((s/2)),$((s*2/10)) $((s*8/10)),$((s/2)) $((s*6/10)),$((s/2)) $((s*6/10)),$((s*8/10)) $((s*4/10)),$((s*8/10)) $((s*4/10)),$((s/2)) $((s*2/10)),$((s/2))" \
    -define png:exclude-chunks=date,time PNG32:icon/logo_$s.png
done
