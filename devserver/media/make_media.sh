#!/bin/sh
# Regenerates the committed sample media. Needs ffmpeg and ImageMagick; run once, commit the output.
set -eu
cd "$(dirname "$0")"
mk() { # name source-filter tone-frequency
  ffmpeg -v error -y -f lavfi -i "$2=size=160x90:rate=10:duration=3" \
    -f lavfi -i "sine=frequency=$3:duration=3:sample_rate=22050" \
    -c:v libx264 -preset veryslow -crf 36 -pix_fmt yuv420p -profile:v baseline \
    -c:a aac -b:a 24k -ac 1 -shortest -movflags +faststart -map_metadata -1 \
    -fflags +bitexact -flags:v +bitexact -flags:a +bitexact "videos/$1.mp4"
}
mk city testsrc 440
mk sunset smptebars 523
mk clouds rgbtestsrc 330
cover() { # name from-colour to-colour
  convert -size 320x180 "gradient:$2-$3" -strip -quality 80 "covers/$1.jpg"
}
cover city '#1e3a8a' '#0f172a'
cover sunset '#f97316' '#7c2d12'
cover clouds '#e0f2fe' '#475569'
cover stars '#312e81' '#020617'
