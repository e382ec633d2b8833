#!/usr/bin/env bash
# Regenerates docs/report.png for the README: the visual report of the 30-second demo mix, as
# headless Chromium draws it, from the title down to the last chart.
# Usage: tools/make-report-screenshot.sh [build-dir]   (needs <build-dir>/bin/kelvora)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
KELVORA="$BUILD_DIR/bin/kelvora"
OUT=docs/report.png
[ -x "$KELVORA" ] || { echo "missing $KELVORA: run make build first" >&2; exit 1; }
command -v convert >/dev/null || { echo "missing convert: run tools/install-deps.sh" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$KELVORA" demo -o "$work" -q
bash tools/render-page.sh "$work/kelvora-demo-informe.html" "$work/page.png" "$work/boxes.txt" 1060
# Down to the last chart and its caption; the report text below it is the text file's.
bottom=$(awk '$1 ~ /^plot-/ { end = $3 + $5 } END { print end + 40 }' "$work/boxes.txt")
convert "$work/page.png" -crop "1060x${bottom}+0+0" +repage "$OUT"
echo "wrote $OUT"
