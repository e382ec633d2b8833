#!/usr/bin/env bash
# Masters generated mixes with the kelvora tool and has headless Chromium draw the pages it
# writes: the visual report of one mix and the album page of a small record. Each chart must
# be drawn (pixels inside its plot area) in the colours of its curves.
# Usage: page-in-browser.sh KELVORA PIXEL_CHECK SOURCE_DIR
set -euo pipefail
KELVORA=$1
CHECK=$2
SOURCE=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The curves' colours: mix grey, CONSERVAR blue, EQUILIBRAR green, IMPACTAR red, targets black,
# limiter orange, soft clipper purple.
mix='#7a7a7a' conservar='#1f77b4' equilibrar='#2ca02c' impactar='#d62728' target='#000000'
limiter='#ff7f0e' clipper='#9467bd'

"$KELVORA" demo -o "$work/one" --seconds 12 -q
bash "$SOURCE/tools/render-page.sh" "$work/one/kelvora-demo-informe.html" "$work/one.png" "$work/one-boxes.txt"
cat >"$work/one-expect.txt" <<END
plot-short-term $mix $conservar $equilibrar $impactar $target
plot-spectrum $mix $conservar $equilibrar $impactar
plot-spectrum-difference $conservar $equilibrar $impactar
plot-reduction-0 $limiter $clipper
plot-reduction-1 $limiter $clipper
plot-reduction-2 $limiter $clipper
END
"$CHECK" "$work/one.png" "$work/one-boxes.txt" "$work/one-expect.txt"

mkdir -p "$work/record"
"$KELVORA" demo -o "$work/record" --seconds 5 --mix-only -q
mv "$work/record/kelvora-demo.wav" "$work/record/1-tema.wav"
"$KELVORA" demo -o "$work/record" --seconds 6 --mix-only -q
mv "$work/record/kelvora-demo.wav" "$work/record/2-tema.wav"
"$KELVORA" master --album "$work/record/" -q
bash "$SOURCE/tools/render-page.sh" "$work/record/album-informe.html" "$work/album.png" "$work/album-boxes.txt"
echo "plot-album $mix $conservar $equilibrar $impactar $target" >"$work/album-expect.txt"
"$CHECK" "$work/album.png" "$work/album-boxes.txt" "$work/album-expect.txt"
