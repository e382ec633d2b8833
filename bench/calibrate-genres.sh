#!/usr/bin/env bash
# Calibration of the genre targets on real, produced music (never part of the tests).
#
# Builds the corpus with bench/corpus.sh, measures every usable track with the engine's own
# LoudnessMeter (kelvora_quality_meter track: the four band shares the tonal profile is made
# from) and writes, into OUT:
#   tracks.tsv      every track's shares, loudness, crest, bandwidth and 1/3-octave shape
#   statistics.md   per genre and overall, per half: track count, median, quartiles and
#                   10th-90th percentile range of each share
#   table.txt       the six target rows the calibration half gives, as they go into
#                   dsp/ChannelProfile.cpp
#
# The rows: GENERAL is the median of each share over every track of the calibration half. A
# genre with at least MIN tracks there takes its own medians. Any other genre is GENERAL moved
# the way its name implies, by the ratio its row held to GENERAL in the first table
# (0.24/0.26/0.35/0.15 for GENERAL): more lows for URBANO, TRAP / RAP and ELECTRONICA, more
# low mids for ACUSTICO, more highs for POP. Each row is scaled to sum to 1 and rounded to
# three decimals (the rounding left in its largest share).
#
# Usage: bench/calibrate-genres.sh [--build DIR] [--out DIR] [--min N]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

BUILD_DIR=build
OUT=""
MIN=10
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD_DIR=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --min) MIN=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac
OUT=${OUT:-$BUILD_DIR/quality/calibration}
case "$OUT" in /*) ;; *) OUT=$ROOT/$OUT ;; esac
mkdir -p "$OUT"

bash bench/corpus.sh --build "$BUILD_DIR"
CORPUS=$BUILD_DIR/quality/corpus/corpus.tsv
METER=$BUILD_DIR/bin/kelvora_quality_meter

# --- every usable track, measured once and kept next to its WAV --------------------------------
{
  printf 'file\tpackage\tgenre\thalf\t%s\n' "$("$METER" track-header)"
  tail -n +2 "$CORPUS" | while IFS=$'\t' read -r file package genre half _ _ usable; do
    [ "$usable" = 1 ] || continue
    if [ ! -f "$file.track" ]; then
      "$METER" track "$file" >"$file.track.tmp"
      mv "$file.track.tmp" "$file.track"
    fi
    printf '%s\t%s\t%s\t%s\t%s\n' "$file" "$package" "$genre" "$half" "$(cat "$file.track")"
  done
} >"$OUT/tracks.tsv"

# --- statistics and the table -------------------------------------------------------------------
awk -F'\t' -v min="$MIN" -v stats="$OUT/statistics.md" -v table="$OUT/table.txt" '
function sortv(a, n,    i, j, t) { for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t } }
function pct(a, n, p,    x, i, f) { x = 1 + p * (n - 1); i = int(x); f = x - i; return i >= n ? a[n] : a[i] + f * (a[i + 1] - a[i]) }
# Median, quartiles, 10th and 90th percentiles, min and max of share b of group g in half h.
function describe(g, h, b,    n, i, v) {
  n = 0
  for (i = 1; i <= rows; i++) if ((g == "GENERAL" || genre[i] == g) && (h == "both" || half[i] == h)) v[++n] = share[i, b]
  count = n
  if (n == 0) { q50 = q25 = q75 = q10 = q90 = lo = hi = 0; return }
  sortv(v, n)
  q50 = pct(v, n, 0.5); q25 = pct(v, n, 0.25); q75 = pct(v, n, 0.75); q10 = pct(v, n, 0.1); q90 = pct(v, n, 0.9)
  lo = v[1]; hi = v[n]
}
NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
{
  rows++
  genre[rows] = $col["genre"]; half[rows] = $col["half"]
  share[rows, 1] = $col["share_low"]; share[rows, 2] = $col["share_lowmid"]
  share[rows, 3] = $col["share_mid"]; share[rows, 4] = $col["share_high"]
}
END {
  split("GENERAL URBANO TRAP_/_RAP POP ACUSTICO ELECTRONICA", names, " ")
  split("0.24 0.26 0.35 0.15|0.30 0.23 0.32 0.15|0.33 0.24 0.30 0.13|0.23 0.25 0.35 0.17|0.20 0.28 0.36 0.16|0.30 0.22 0.31 0.17", first, "|")
  split("below 150 Hz|150-600 Hz|600-4000 Hz|above 4000 Hz", bands, "|")
  print "Band shares on the meter of the engine (%): median [quartiles] (10th-90th percentile; min-max)" > stats
  for (gi = 1; gi <= 6; gi++) {
    g = names[gi]; gsub(/_/, " ", g)
    for (hi_ = 1; hi_ <= 3; hi_++) {
      h = hi_ == 1 ? "calibration" : hi_ == 2 ? "held-out" : "both"
      describe(g, h, 1)
      if (count == 0) continue
      printf "\n%s, %s: %d tracks\n", g, (h == "both" ? "both halves" : h " half"), count > stats
      for (b = 1; b <= 4; b++) {
        describe(g, h, b)
        printf "  %-14s %5.1f [%5.1f %5.1f] (%5.1f-%5.1f; %5.1f-%5.1f)\n", bands[b], 100 * q50, 100 * q25, 100 * q75, 100 * q10, 100 * q90, 100 * lo, 100 * hi > stats
      }
    }
  }
  # The rows.
  for (b = 1; b <= 4; b++) { describe("GENERAL", "calibration", b); general[b] = q50 }
  split(first[1], oldGeneral, " ")
  for (gi = 1; gi <= 6; gi++) {
    g = names[gi]; gsub(/_/, " ", g)
    describe(g, "calibration", 1)
    own = gi == 1 || count >= min
    split(first[gi], old, " ")
    total = 0
    for (b = 1; b <= 4; b++) {
      if (own) { describe(g, "calibration", b); r[b] = q50 }
      else r[b] = general[b] * old[b] / oldGeneral[b]
      total += r[b]
    }
    largest = 1; rounded = 0
    for (b = 1; b <= 4; b++) {
      r[b] = sprintf("%.3f", r[b] / total) + 0
      if (r[b] > r[largest]) largest = b
      rounded += r[b]
    }
    r[largest] = sprintf("%.3f", r[largest] + 1 - rounded) + 0
    source = own ? sprintf("median of %d calibration tracks", count) : sprintf("GENERAL by the first table ratios (%d calibration tracks)", count)
    printf "    {%.3f, %.3f, %.3f, %.3f}, // %s: %s\n", r[1], r[2], r[3], r[4], g, source > table
  }
}' "$OUT/tracks.tsv"

cat "$OUT/statistics.md"
echo
echo "Proposed rows (below 150 Hz, 150-600 Hz, 600-4000 Hz, above 4000 Hz):"
cat "$OUT/table.txt"
echo "results in $OUT"
