#!/bin/sh
# Renders the product images in frontend/static from the SVG drawings beside
# this script. The outputs are committed, so a build never needs this; run it
# again after changing a drawing.
# Needs rsvg-convert (Debian package librsvg2-bin) and python3.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../../frontend/static"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mark="$here/quorvina.svg"
wordmark="$here/quorvina_wordmark.svg"

for size in 16 32 48; do
    rsvg-convert -w "$size" -h "$size" "$mark" -o "$out/favicon-${size}x${size}.png"
done
rsvg-convert -w 256 -h 256 "$mark" -o "$out/quorvina_icon.png"
rsvg-convert -w 600 "$wordmark" -o "$out/quorvina_logo.png"
rsvg-convert -w 200 "$wordmark" -o "$out/quorvina_logo_sm.png"

python3 "$here/make_ico.py" "$out/favicon.ico" \
    "$out/favicon-16x16.png" "$out/favicon-32x32.png" "$out/favicon-48x48.png"
echo "Rendered the product images into $out"
