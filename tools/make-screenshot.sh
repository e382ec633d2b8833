#!/usr/bin/env bash
# Regenerates docs/editor-file-page.png: the editor as it opens (the file page),
# shown by the JACK standalone on a virtual X display with a private dummy JACK
# server, grabbed from the screen and cut to the window.
# Usage: tools/make-screenshot.sh [build-dir]   (needs <build-dir>/bin/Kelvora-Master)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
APP="$BUILD_DIR/bin/Kelvora-Master"
OUT=docs/editor-file-page.png
[ -x "$APP" ] || { echo "missing $APP: build the target Kelvora-Master-jack first" >&2; exit 1; }
for tool in xvfb-run import xdotool jackd; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run tools/install-deps.sh" >&2; exit 1; }
done
mkdir -p docs

export APP OUT
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  set -eu
  export JACK_DEFAULT_SERVER="kelvora-shot-$$"
  jackd -n "$JACK_DEFAULT_SERVER" --no-realtime -d dummy -r 48000 -p 256 >/dev/null 2>&1 &
  jack_pid=$!
  app_pid=""
  cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    kill "$jack_pid" 2>/dev/null || true
    wait 2>/dev/null || true
  }
  trap cleanup EXIT
  sleep 1
  "$APP" >/dev/null 2>&1 &
  app_pid=$!
  window=""
  for _ in $(seq 1 50); do
    window=$(xdotool search --name "Kelvora Master" 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    sleep 0.2
  done
  [ -n "$window" ] || { echo "the editor window did not appear" >&2; exit 1; }
  sleep 2 # a few idle ticks so the editor shows the DSP object'"'"'s values
  eval "$(xdotool getwindowgeometry --shell "$window")"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$OUT"
'
echo "wrote $OUT"
