#!/usr/bin/env bash
# The editor in an unevenly stretched window (1100 x 600, not 960:700), shown by the
# JACK standalone on a virtual X display with a private dummy JACK server. A VST3 host
# keeps the editor's aspect ratio, so the stretch is done here, where no host
# intervenes. Checks pixels at canvas points mapped per axis, then clicks "CANAL
# MASTER", "DINAMICA" and "IMPACTAR" at their mapped positions and checks each took
# effect (the proposal highlight follows `style` as read back from the DSP object).
# Usage: editor-stretched-window.sh <path of the Kelvora-Master standalone>
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  for tool in xvfb-run import convert xdotool jackd; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 77; }
  done
  exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" --inside "$1"
fi
APP=$2
WIDTH=1100
HEIGHT=600
WORK=$(mktemp -d)
GRAB="$WORK/grab.png"
failures=0

export JACK_DEFAULT_SERVER="kelvora-stretch-$$"
jackd -n "$JACK_DEFAULT_SERVER" --no-realtime -d dummy -r 48000 -p 256 >/dev/null 2>&1 &
jack_pid=$!
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  kill "$jack_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
sleep 1
"$APP" >/dev/null 2>&1 &
app_pid=$!

window=""
for _ in $(seq 1 50); do
  window=$(xdotool search --class "DISTRHO" 2>/dev/null | head -n 1 || true)
  [ -n "$window" ] && break
  sleep 0.2
done
[ -n "$window" ] || { echo "FAIL the editor window did not appear"; exit 1; }
xdotool windowmove "$window" 0 0
xdotool windowsize "$window" "$WIDTH" "$HEIGHT"
sleep 1.5
eval "$(xdotool getwindowgeometry --shell "$window")"
if [ "$WIDTH" != 1100 ] || [ "$HEIGHT" != 600 ]; then
  echo "FAIL window is ${WIDTH}x${HEIGHT}, want 1100x600"; exit 1
fi

screen_x() { awk -v c="$1" -v w="$WIDTH" 'BEGIN { printf "%d", c * w / 960 }'; }
screen_y() { awk -v c="$1" -v h="$HEIGHT" 'BEGIN { printf "%d", c * h / 700 }'; }
grab() { import -window root "$GRAB"; }
click() { xdotool mousemove --sync "$(screen_x "$1")" "$(screen_y "$2")" click 1; sleep 0.8; }

# expect <canvas x> <canvas y> <r> <g> <b> <tolerance> <what>
# A mismatch is grabbed again for a while: a busy machine may need a few more idle
# ticks before the window shows the settled state.
expect() {
  local x y got attempt
  x=$(screen_x "$1"); y=$(screen_y "$2")
  for attempt in $(seq 1 15); do
    got=$(convert "$GRAB" -format "%[fx:int(255*p{$x,$y}.r+0.5)] %[fx:int(255*p{$x,$y}.g+0.5)] %[fx:int(255*p{$x,$y}.b+0.5)]" info:)
    if awk -v g="$got" -v r="$3" -v gg="$4" -v b="$5" -v t="$6" 'BEGIN { split(g, c, " ");
         d1 = c[1] - r; d2 = c[2] - gg; d3 = c[3] - b;
         exit !((d1 < 0 ? -d1 : d1) <= t && (d2 < 0 ? -d2 : d2) <= t && (d3 < 0 ? -d3 : d3) <= t) }'; then
      echo "ok   $7: $got"
      return
    fi
    sleep 0.3
    grab
  done
  echo "FAIL $7 at canvas $1,$2: got $got, want $3 $4 $5"
  failures=$((failures + 1))
}
# Button body 4 units below the top edge: the gradient a eighth of the way down.
active() { expect "$(awk -v x="$1" 'BEGIN { print x + 6 }')" "$(awk -v y="$2" 'BEGIN { print y + 4 }')" 90 63 140 10 "$3 active"; }
idle() { expect "$(awk -v x="$1" 'BEGIN { print x + 6 }')" "$(awk -v y="$2" 'BEGIN { print y + 4 }')" 41 42 55 10 "$3 idle"; }

grab
expect 9 350 10 10 16 6 "background"
expect 930 420 18 18 27 6 "panel"
active 328 107 "ARCHIVO WAV tab"
idle 48 107 "CANAL MASTER tab"
expect 442.29 452 240 203 132 40 "gold value arc of OBJETIVO LUFS"

click 180 123
grab
active 48 107 "CANAL MASTER tab after its click"
idle 328 107 "ARCHIVO WAV tab after CANAL MASTER"

click 854 215
grab
active 797 199 "view button after DINAMICA"
expect 117 355 172 133 255 40 "dynamics knob value arc"

click 772 261
grab
active 632 245 "IMPACTAR after its click"
idle 48 245 "CONSERVAR after IMPACTAR"

echo "$failures failed checks"
[ "$failures" -eq 0 ]
