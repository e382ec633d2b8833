#!/usr/bin/env bash
# Renders an HTML page to PNG with headless Chromium (Debian `chromium`), at full height, and
# writes where each chart of the page lies in the picture.
# Usage: tools/render-page.sh PAGE.html OUT.png BOXES.txt [WIDTH]
# BOXES.txt gets one line per <svg class="chart">: "id left top width height" in pixels of the
# PNG, then "page WIDTH HEIGHT". Runs as root in a closed network: no sandbox, no GPU, a fresh
# empty profile, and none of the background connections a first start would try.
set -euo pipefail
page=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
out=$2
boxes=$3
width=${4:-1100}
command -v chromium >/dev/null || { echo "missing chromium: run tools/install-deps.sh" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
browse() {
  local profile
  profile=$(mktemp -d "$work/profile.XXXXXX")
  timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --hide-scrollbars --force-device-scale-factor=1 "$@" 2>"$work/chromium.log"
}

# The boxes come from a copy of the page with a script added at its end (the parser puts it at
# the end of the body) that measures the charts and appends the result below them all.
measure='<script>(function(){var o=[];document.querySelectorAll("svg.chart").forEach(function(s){var b=s.getBoundingClientRect();o.push(s.id+" "+Math.round(b.left+scrollX)+" "+Math.round(b.top+scrollY)+" "+Math.round(b.width)+" "+Math.round(b.height));});o.push("page "+document.documentElement.scrollWidth+" "+document.documentElement.scrollHeight);var p=document.createElement("pre");p.id="kelvora-boxes";p.textContent=o.join(String.fromCharCode(10));document.body.appendChild(p);})();</script>'
copy="$(dirname "$page")/.measure-$$-$(basename "$page")"
trap 'rm -rf "$work" "$copy"' EXIT
{ cat "$page"; echo "$measure"; } >"$copy"
browse --window-size="$width,1000" --dump-dom "file://$copy" >"$work/dom.html" || { cat "$work/chromium.log" >&2; exit 1; }
sed -n '/<pre id="kelvora-boxes">/,/<\/pre>/p' "$work/dom.html" | sed 's#.*<pre id="kelvora-boxes">##; s#</pre>.*##' \
  | grep -E '^[A-Za-z0-9_-]+( [0-9-]+){2,4}$' >"$boxes" || true
height=$(awk '$1 == "page" { print $3 }' "$boxes")
[ -n "$height" ] || { echo "could not measure $page" >&2; cat "$work/chromium.log" >&2; exit 1; }

browse --window-size="$width,$height" --screenshot="$out" "file://$page" >/dev/null || { cat "$work/chromium.log" >&2; exit 1; }
[ -s "$out" ] || { echo "no screenshot of $page" >&2; exit 1; }
