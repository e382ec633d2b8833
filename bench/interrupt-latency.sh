#!/usr/bin/env bash
# On-demand check (not a test): how long `kelvora master` takes to stop after Ctrl-C at
# random moments of a job (reading, analysis, renders, writes, codec check, reports). Prints
# each moment, the time from SIGINT to exit and the exit code (130), then the worst time.
# Usage: bench/interrupt-latency.sh MIX [TRIALS] [-- EXTRA MASTER OPTIONS]
#   KELVORA=path overrides build/bin/kelvora. The interrupts fall within the first 12 s.
set -euo pipefail
# Job control, so the background job keeps SIGINT (a script otherwise starts it ignored).
set -m
MIX=$1; shift
TRIALS=12
if [ $# -gt 0 ] && [ "$1" != "--" ]; then TRIALS=$1; shift; fi
[ "${1:-}" = "--" ] && shift
cd "$(dirname "$0")/.."
KELVORA=$(realpath "${KELVORA:-build/bin/kelvora}")
OUT=$(mktemp -d /tmp/kelvora-interrupt-XXXXXX)
trap 'rm -rf "$OUT"' EXIT
worst=0
RANDOM=7
for ((t = 0; t < TRIALS; ++t)); do
  rm -rf "$OUT/run"
  "$KELVORA" master "$MIX" -o "$OUT/run" -q "$@" >/dev/null 2>&1 &
  pid=$!
  delay=$(awk -v r=$RANDOM 'BEGIN {printf "%.2f", 0.05 + 12 * r / 32768}')
  sleep "$delay"
  if ! kill -0 "$pid" 2>/dev/null; then wait "$pid" || true; continue; fi
  start=$(date +%s.%N)
  kill -INT "$pid"
  code=0; wait "$pid" || code=$?
  took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {printf "%.3f", b - a}')
  echo "interrupt at ${delay} s: stopped in ${took} s (exit ${code})"
  worst=$(awk -v a="$worst" -v b="$took" 'BEGIN {print (b > a) ? b : a}')
done
echo "worst: ${worst} s"
