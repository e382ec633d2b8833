#!/usr/bin/env bash
# On-demand speed check (not part of the tests): times `kelvora master` (three masters) on a
# generated 4-minute 44.1 kHz stereo mix and, in the same run, ffmpeg's two-pass loudnorm
# making one master of the same file. Reports the realtime factor, the ratio of the wall
# times and the peak memory of each.
# Usage: bench/master-vs-loudnorm.sh [BUILD_DIR]   (default: build)
set -euo pipefail
BUILD_DIR=${1:-build}
cd "$(dirname "$0")/.."
KELVORA="$BUILD_DIR/bin/kelvora"
SECONDS_OF_AUDIO=240
for tool in "$KELVORA" /usr/bin/time ffmpeg; do
  command -v "$tool" >/dev/null || { echo "falta $tool (make build; tools/install-deps.sh --with-bench-tools)" >&2; exit 2; }
done

LOAD_BEFORE=$(cut -d' ' -f1 /proc/loadavg)
WORK=$(mktemp -d /tmp/kelvora-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
"$KELVORA" demo -o "$WORK" --seconds "$SECONDS_OF_AUDIO" --mix-only -q
MIX="$WORK/kelvora-demo.wav"
mkdir -p "$WORK/kelvora" "$WORK/loudnorm"

# "<wall seconds> <peak RSS kB> <user+system CPU seconds>" of a command.
measure() {
  local log="$WORK/time.log"
  /usr/bin/time -v -o "$log" "$@" >/dev/null 2>"$WORK/cmd.err" || { cat "$WORK/cmd.err" >&2; exit 1; }
  local wall rss cpu
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,t,":"); s=0; for(i=1;i<=n;i++) s=s*60+t[i]; print s}' "$log")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  cpu=$(awk -F': ' '/User time|System time/ {s+=$2} END {print s}' "$log")
  echo "$wall $rss $cpu"
}

read -r K_WALL K_RSS K_CPU < <(measure "$KELVORA" master "$MIX" -o "$WORK/kelvora" --target -14 --ceiling -1 -q)

# loudnorm pass 1: measure.
read -r P1_WALL P1_RSS P1_CPU < <(measure ffmpeg -hide_banner -nostdin -i "$MIX" \
  -af loudnorm=I=-14:TP=-1:print_format=json -f null -)
json=$(sed -n '/^{/,/^}/p' "$WORK/cmd.err")
field() { printf '%s\n' "$json" | sed -n "s/.*\"$1\" : \"\([^\"]*\)\".*/\1/p"; }
MI=$(field input_i); MTP=$(field input_tp); MLRA=$(field input_lra); MTH=$(field input_thresh); OFF=$(field target_offset)

# loudnorm pass 2: apply linearly with the measured values, keeping the source rate.
read -r P2_WALL P2_RSS P2_CPU < <(measure ffmpeg -hide_banner -nostdin -y -i "$MIX" \
  -af "loudnorm=I=-14:TP=-1:measured_I=$MI:measured_TP=$MTP:measured_LRA=$MLRA:measured_thresh=$MTH:offset=$OFF:linear=true:print_format=json" \
  -ar 44100 -c:a pcm_s24le "$WORK/loudnorm/master.wav")
MODE=$(sed -n 's/.*"normalization_type" : "\([^"]*\)".*/\1/p' "$WORK/cmd.err")

awk -v s="$SECONDS_OF_AUDIO" -v kw="$K_WALL" -v kr="$K_RSS" -v kc="$K_CPU" -v w1="$P1_WALL" -v r1="$P1_RSS" \
    -v w2="$P2_WALL" -v r2="$P2_RSS" -v lc="$(awk -v a="$P1_CPU" -v b="$P2_CPU" 'BEGIN {print a + b}')" \
    -v mode="$MODE" -v load="$LOAD_BEFORE" 'BEGIN {
  lw = w1 + w2; lr = (r1 > r2) ? r1 : r2;
  printf "audio: %d s, 44.1 kHz stereo (kelvora demo mix)\n", s;
  printf "load average before the runs: %s (other work on the machine slows the wall times)\n", load;
  printf "kelvora master (3 masters + informe): %.2f s wall, %.0fx realtime, %.2f s CPU, peak RSS %.1f MB\n", kw, s / kw, kc, kr / 1024;
  printf "ffmpeg loudnorm 2 pasadas (1 master, %s): %.2f s wall (%.2f + %.2f), %.0fx realtime, %.2f s CPU, peak RSS %.1f MB\n", mode, lw, w1, w2, s / lw, lc, lr / 1024;
  printf "ratio kelvora / loudnorm wall: %.2f\n", kw / lw;
  printf "goals: >= 50x realtime (%s), <= 0.5x loudnorm wall (%s)\n", (s / kw >= 50) ? "met" : "NOT met", (kw / lw <= 0.5) ? "met" : "NOT met";
}'
"$KELVORA" measure "$WORK"/kelvora/*.wav "$WORK/loudnorm/master.wav"
