#!/usr/bin/env bash
# On-demand speed check (not part of the tests): times `kelvora master` (three masters) and,
# in the same run, ffmpeg's two-pass loudnorm making one master of the same file, its second
# pass once asked for its linear mode (which it keeps when the true-peak limit allows it and
# otherwise leaves for the dynamic one; the report says which it ran) and once in its dynamic
# mode. Reports the job's realtime factor, the ratio of the wall times, the peak memory (also
# per input sample) and the CPU time of each. Hold the build lock while timing, e.g.
#   flock /tmp/kelvora-build.lock bench/master-vs-loudnorm.sh
# Usage: bench/master-vs-loudnorm.sh [BUILD_DIR] [--wav FILE.wav] [--runs N] [--with-html]
#   BUILD_DIR  build folder holding bin/kelvora (default: build); KELVORA=path overrides it
#   --wav      time this file instead of a generated 4-minute 44.1 kHz stereo mix
#   --runs     repeat both jobs N times and report the fastest wall time of each (default 1)
#   --with-html  let the job also write its visual report (by default the job is timed
#                making what the goals are about: three masters and the text report)
set -euo pipefail
BUILD_DIR=build
WAV=""
RUNS=1
HTML=0
while [ $# -gt 0 ]; do
  case "$1" in
    --wav) WAV=$(realpath "$2"); shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --with-html) HTML=1; shift ;;
    -*) echo "opcion desconocida: $1" >&2; exit 2 ;;
    *) BUILD_DIR=$1; shift ;;
  esac
done
cd "$(dirname "$0")/.."
KELVORA=$(realpath "${KELVORA:-$BUILD_DIR/bin/kelvora}")
for tool in "$KELVORA" /usr/bin/time ffmpeg ffprobe; do
  command -v "$tool" >/dev/null || { echo "falta $tool (make build; tools/install-deps.sh --with-bench-tools)" >&2; exit 2; }
done

LOAD_BEFORE=$(cut -d' ' -f1 /proc/loadavg)
WORK=$(mktemp -d /tmp/kelvora-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
if [ -z "$WAV" ]; then
  "$KELVORA" demo -o "$WORK" --seconds 240 --mix-only -q
  MIX="$WORK/kelvora-demo.wav"
  WHAT="kelvora demo mix"
else
  MIX="$WAV"
  WHAT=$(basename "$WAV")
fi
read -r RATE CHANNELS < <(ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels -of csv=p=0 "$MIX" | tr ',' ' ')
DURATION=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$MIX")
mkdir -p "$WORK/kelvora" "$WORK/loudnorm"
JOB_OPTIONS=(--target -14 --ceiling -1 -q)
WHAT_JOB="3 masters + informe"
if [ "$HTML" = 1 ]; then
  WHAT_JOB="3 masters + informe + informe visual"
elif "$KELVORA" --help 2>&1 | grep -q -- --no-html; then
  JOB_OPTIONS+=(--no-html)
fi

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

# Keeps the run with the shortest wall time of "<wall> <rss> <cpu>" lines.
fastest() { sort -g | head -n 1; }

K_RUNS=""; L_RUNS=""; D_RUNS=""
for ((run = 0; run < RUNS; ++run)); do
  K_RUNS+="$(measure "$KELVORA" master "$MIX" -o "$WORK/kelvora" "${JOB_OPTIONS[@]}")"$'\n'

  # loudnorm pass 1: measure.
  read -r P1_WALL P1_RSS P1_CPU < <(measure ffmpeg -hide_banner -nostdin -i "$MIX" \
    -af loudnorm=I=-14:TP=-1:print_format=json -f null -)
  json=$(sed -n '/^{/,/^}/p' "$WORK/cmd.err")
  field() { printf '%s\n' "$json" | sed -n "s/.*\"$1\" : \"\([^\"]*\)\".*/\1/p"; }
  MI=$(field input_i); MTP=$(field input_tp); MLRA=$(field input_lra); MTH=$(field input_thresh); OFF=$(field target_offset)

  # loudnorm pass 2, keeping the source rate: linear if it can, then dynamic.
  for linear in true false; do
    read -r P2_WALL P2_RSS P2_CPU < <(measure ffmpeg -hide_banner -nostdin -y -i "$MIX" \
      -af "loudnorm=I=-14:TP=-1:measured_I=$MI:measured_TP=$MTP:measured_LRA=$MLRA:measured_thresh=$MTH:offset=$OFF:linear=$linear:print_format=json" \
      -ar "$RATE" -c:a pcm_s24le "$WORK/loudnorm/master-$linear.wav")
    MODE=$(sed -n 's/.*"normalization_type" : "\([^"]*\)".*/\1/p' "$WORK/cmd.err")
    line="$(awk -v w1="$P1_WALL" -v w2="$P2_WALL" -v r1="$P1_RSS" -v r2="$P2_RSS" -v c1="$P1_CPU" -v c2="$P2_CPU" \
      'BEGIN {printf "%.2f %d %.2f", w1 + w2, (r1 > r2) ? r1 : r2, c1 + c2}') $MODE"$'\n'
    if [ "$linear" = true ]; then L_RUNS+="$line"; else D_RUNS+="$line"; fi
  done
done
read -r K_WALL K_RSS K_CPU < <(printf '%s' "$K_RUNS" | fastest)
read -r L_WALL L_RSS L_CPU MODE < <(printf '%s' "$L_RUNS" | fastest)
read -r D_WALL D_RSS D_CPU D_MODE < <(printf '%s' "$D_RUNS" | fastest)

awk -v s="$DURATION" -v rate="$RATE" -v ch="$CHANNELS" -v what="$WHAT" -v runs="$RUNS" -v job="$WHAT_JOB" \
    -v kw="$K_WALL" -v kr="$K_RSS" -v kc="$K_CPU" -v lw="$L_WALL" -v lr="$L_RSS" -v lc="$L_CPU" \
    -v dw="$D_WALL" -v dr="$D_RSS" -v dc="$D_CPU" -v dmode="$D_MODE" \
    -v mode="$MODE" -v load="$LOAD_BEFORE" 'BEGIN {
  samples = s * rate * ch;
  printf "audio: %s, %.1f s, %d Hz, %d channel(s); fastest of %d run(s)\n", what, s, rate, ch, runs;
  printf "load average before the runs: %s (other work on the machine slows the wall times)\n", load;
  printf "kelvora master (%s): %.2f s wall, %.1fx realtime, %.2f s CPU, peak RSS %.1f MB (%.1f bytes per input sample)\n", job, kw, s / kw, kc, kr / 1024, kr * 1024 / samples;
  printf "ffmpeg loudnorm 2 pasadas, pedido lineal (1 master, ejecuto %s): %.2f s wall, %.1fx realtime, %.2f s CPU, peak RSS %.1f MB\n", mode, lw, s / lw, lc, lr / 1024;
  printf "ffmpeg loudnorm 2 pasadas, dinamico (1 master, ejecuto %s): %.2f s wall, %.1fx realtime, %.2f s CPU, peak RSS %.1f MB\n", dmode, dw, s / dw, dc, dr / 1024;
  printf "ratio kelvora / loudnorm wall: %.2f (pedido lineal), %.2f (dinamico)\n", kw / lw, kw / dw;
  printf "goals: >= 60x realtime (%s), <= 0.5x linear loudnorm wall (%s), peak RSS <= 300 MB (%s)\n",
    (s / kw >= 60) ? "met" : "NOT met",
    (mode != "linear") ? "loudnorm did not run linear on this file" : (kw / lw <= 0.5) ? "met" : "NOT met",
    (kr <= 300 * 1024) ? "met" : "NOT met";
}'
"$KELVORA" measure "$WORK"/kelvora/*.wav "$WORK"/loudnorm/master-*.wav
