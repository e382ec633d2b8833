#!/usr/bin/env bash
# On-demand benchmark (not part of the tests): memory and speed of `kelvora master` on a long
# mix and on a 5-minute one cut from the same material, each timed once with /usr/bin/time.
# The long mix is generated here (the demo mix, resampled and repeated with sox) and removed
# afterwards; nothing is stored. Prints, for each length, the wall and CPU time, the realtime
# factor, the peak RSS, and the three masters' integrated loudness and true peak measured by
# libebur128 (build/bin/kelvora_stream_meter) against their targets and the ceiling.
# Needs sox and GNU time (bash tools/install-deps.sh --with-bench-tools) and about 16 bytes of
# free disk per input sample in the scratch folder (the mix, the masters, their scratch copies).
# Usage: bench/long-file.sh [BUILD_DIR] [--hours H] [--rate HZ] [--dir FOLDER]
#   --hours  length of the long mix (default 2)
#   --rate   its sample rate (default 48000)
#   --dir    where to put the mixes and masters (default: a new folder under /var/tmp)
set -euo pipefail
BUILD_DIR=build
HOURS=2
RATE=48000
BASE=/var/tmp
while [ $# -gt 0 ]; do
  case "$1" in
    --hours) HOURS=$2; shift 2 ;;
    --rate) RATE=$2; shift 2 ;;
    --dir) BASE=$2; shift 2 ;;
    -*) echo "opcion desconocida: $1" >&2; exit 2 ;;
    *) BUILD_DIR=$1; shift ;;
  esac
done
cd "$(dirname "$0")/.."
KELVORA=$(realpath "${KELVORA:-$BUILD_DIR/bin/kelvora}")
METER=$(realpath "$BUILD_DIR/bin/kelvora_stream_meter")
for tool in "$KELVORA" "$METER" /usr/bin/time sox; do
  command -v "$tool" >/dev/null || { echo "falta $tool (make build; tools/install-deps.sh --with-bench-tools)" >&2; exit 2; }
done
WORK=$(mktemp -d "$BASE/kelvora-long-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# One minute of the demo mix at the chosen rate, then repeated into each length.
"$KELVORA" demo -o "$WORK" --seconds 60 --mix-only -q
sox "$WORK/kelvora-demo.wav" -b 24 "$WORK/minute.wav" rate -v "$RATE"
LONG_MINUTES=$(awk -v h="$HOURS" 'BEGIN {printf "%d", h * 60}')

run() { # NAME MINUTES
  local name=$1 minutes=$2 mix="$WORK/$1.wav" out="$WORK/$1-out" log="$WORK/$1-time.log"
  sox "$WORK/minute.wav" "$mix" repeat $((minutes - 1))
  /usr/bin/time -v -o "$log" "$KELVORA" master "$mix" -o "$out" --target -14 --ceiling -1 -q >/dev/null
  local seconds wall cpu rss
  seconds=$((minutes * 60))
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,t,":"); s=0; for(i=1;i<=n;i++) s=s*60+t[i]; print s}' "$log")
  cpu=$(awk -F': ' '/User time|System time/ {s+=$2} END {print s}' "$log")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  awk -v n="$name" -v s="$seconds" -v w="$wall" -v c="$cpu" -v r="$rss" -v rate="$RATE" 'BEGIN {
    printf "%s: %d s at %d Hz: %.1f s wall, %.1f s CPU, %.1fx realtime (wall), %.1fx (CPU), peak RSS %.1f MB (%.3f bytes per input sample)\n",
      n, s, rate, w, c, s / w, s / c, r / 1024, r * 1024 / (s * rate * 2) }'
  local k=0
  for proposal in conservar equilibrar impactar; do
    local target
    target=$(awk -v k="$k" 'BEGIN {printf "%.1f", -14 + (k - 1) * 1.5}')
    read -r lufs tp dur < <("$METER" "$out/$name-$proposal.wav")
    awk -v p="$proposal" -v l="$lufs" -v t="$target" -v tp="$tp" 'BEGIN {
      printf "  %-10s %6.2f LUFS (objetivo %s, %+.2f LU: %s) | pico real %.2f dBTP (%s)\n", p, l, t, l - t,
        (l - t <= 0.5 && t - l <= 0.5) ? "ok" : "FUERA", tp, (tp <= -1.0) ? "ok" : "SOBRE EL TECHO" }'
    k=$((k + 1))
  done
  rm -rf "$mix" "$out"
}

run five-minutes 5
run long "$LONG_MINUTES"
