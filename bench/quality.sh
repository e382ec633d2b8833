#!/usr/bin/env bash
# On-demand quality benchmark on real music (never part of the tests).
#
# Decodes the Ogg Vorbis soundtrack of a Debian game package into WAV fixtures of several
# formats and rates (16/24/32-bit, float; 44.1/48/96 kHz), a mono file, a copy with one channel
# inverted and files ending in one second of digital silence. Masters each with `kelvora master`
# (three proposals) and with two peers made of ffmpeg filters: two-pass loudnorm, and a gain
# followed by alimiter run at four times the sample rate. Then measures every master against
# its input with bench/QualityMeter.cpp (libebur128 plus an FFT band meter) and writes, into
# OUT_DIR: table.tsv (every figure), per-file.md, summary.md, bands.md (band shares of the
# inputs as the engine defines them and with sharp edges) and short-term.png.
#
# Then the adaptivity of EQUILIBRAR's tone on the held-out half of the calibration corpus
# (bench/corpus.sh: soundtracks of several Debian game packages, band-limited files left out;
# bench/calibrate-genres.sh measured the targets on the other half). Every song (its middle
# minute, see --excerpt) is mastered with
# the genre GENERAL; its 1/3-octave shape (62.5 Hz to 16 kHz, the mean level of the bands
# removed, so loudness does not count) is compared before and after with the corpus-average
# shape (the mean of the held-out songs' own shapes). Written to adaptivity.tsv and
# adaptivity.md: the share of songs EQUILIBRAR moves toward the average, the mean distance (RMS
# over the bands) before and after, the spread of the change across songs (and of the change
# each song would need), how many changes follow one common curve, how often each band's
# correction sits at its limit, and every proposal's loudness error and true peak.
# Builds that predate the report's "Correccion tonal" line get their corrections recomputed
# from the meter's shares against --old-general (the first table's GENERAL row by default).
#
# Usage: bench/quality.sh [--kelvora BIN] [--build DIR] [--label NAME] [--out DIR]
#                         [--target LUFS] [--ceiling DBTP] [--only NAME] [--docs]
#   --kelvora BIN  the kelvora binary to measure (default: DIR/bin/kelvora, built if needed),
#                  so an older build can be measured by the same script
#   --build DIR    build folder for the measuring tool (default: build)
#   --label NAME   names the run in the tables and the default OUT_DIR (default: kelvora)
#   --out DIR      where the results go (default: DIR/quality/NAME)
#   --target/--ceiling  loudness goal and true-peak ceiling for every master (-14, -1)
#   --only NAME    measure only the fixture NAME (see the list below)
#   --docs         also copy the plot to docs/quality-short-term.png and the summary into
#                  README.md between its quality-summary markers
#   --no-adaptivity / --adaptivity-only   leave out, or run only, the corpus part (it installs
#                  several GB of game data the first time and masters every held-out song)
#   --old-general "L LM M H"   target row for builds without the correction line
#   --summary-only  only summarise the adaptivity rows an earlier run left in OUT_DIR
#   --excerpt S    master the middle S seconds of each corpus song (default 60, so a run takes
#                  about 15 minutes); 0 masters whole songs (about three times as long)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

BUILD_DIR=build
KELVORA=""
LABEL=kelvora
OUT=""
TARGET=-14
CEILING=-1
ONLY=""
DOCS=0
ADAPTIVITY=1
FIXTURES_PART=1
OLD_GENERAL="0.24 0.26 0.35 0.15"
EXCERPT=60
SUMMARY_ONLY=0
while [ $# -gt 0 ]; do
  case "$1" in
    --kelvora) KELVORA=$2; shift 2 ;;
    --build) BUILD_DIR=$2; shift 2 ;;
    --label) LABEL=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --target) TARGET=$2; shift 2 ;;
    --ceiling) CEILING=$2; shift 2 ;;
    --only) ONLY=$2; shift 2 ;;
    --docs) DOCS=1; shift ;;
    --no-adaptivity) ADAPTIVITY=0; shift ;;
    --adaptivity-only) FIXTURES_PART=0; shift ;;
    --old-general) OLD_GENERAL=$2; shift 2 ;;
    --excerpt) EXCERPT=$2; shift 2 ;;
    --summary-only) SUMMARY_ONLY=1; FIXTURES_PART=0; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
OUT=${OUT:-$BUILD_DIR/quality/$LABEL}
case "$OUT" in /*) ;; *) OUT=$ROOT/$OUT ;; esac
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac

# --- packages: the build's own, then the music, the decoder and the plotter ------------------
bash tools/install-deps.sh
QUALITY_PACKAGES=(ffmpeg gnuplot-nox neverball-data)
missing=()
for p in "${QUALITY_PACKAGES[@]}"; do
  dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "Installing missing packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
MUSIC=/usr/share/games/neverball/bgm

# --- the measuring tool (and kelvora unless another binary is given) ---------------------------
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKELVORA_PLUGIN=OFF -DKELVORA_VST3_HOST=OFF \
    -DKELVORA_TESTS=OFF >/dev/null
fi
targets=(--target kelvora_quality_meter)
[ -z "$KELVORA" ] && targets+=(--target kelvora)
cmake --build "$BUILD_DIR" -j "$(nproc)" "${targets[@]}" >/dev/null
METER=$BUILD_DIR/bin/kelvora_quality_meter
KELVORA=${KELVORA:-$BUILD_DIR/bin/kelvora}
[ -x "$KELVORA" ] || { echo "no kelvora binary at $KELVORA" >&2; exit 2; }

fixtures_part() {
# --- fixtures, decoded once and kept between runs ---------------------------------------------
# name; source (a soundtrack file, or @fixture for a copy of one made before); ffmpeg output
# options; what it shows
FIXTURES=(
  "title-48k-s16;title.ogg;-ar 48000 -c:a pcm_s16le;16-bit, resampled to 48 kHz"
  "track1-44k-s16;track1.ogg;-c:a pcm_s16le;16-bit at the native 44.1 kHz"
  "track1-44k-s16-inverted;@track1-44k-s16;-af aeval=val(0)|-val(1) -c:a pcm_s16le;the previous one with the right channel inverted"
  "track2-48k-s24-silence;track2.ogg;-af aresample=48000,apad=pad_dur=1 -c:a pcm_s24le;24-bit, 48 kHz, DC offset, ends in 1 s of digital silence"
  "track3-96k-f32;track3.ogg;-ar 96000 -c:a pcm_f32le;float at 96 kHz"
  "track4-44k-f32-silence;track4.ogg;-af apad=pad_dur=1 -c:a pcm_f32le;float, DC offset, ends in 1 s of digital silence"
  "track5-44k-s16-mono;track5.ogg;-ac 1 -c:a pcm_s16le;mono"
  "track6-96k-s24-silence;track6.ogg;-af aresample=96000,apad=pad_dur=1 -c:a pcm_s24le;24-bit at 96 kHz, ends in 1 s of digital silence"
  "inter-44k-s32;inter.ogg;-c:a pcm_s32le;32-bit integer PCM, DC offset"
)
PLOT_FIXTURE=track2-48k-s24-silence
INPUTS=$BUILD_DIR/quality/inputs
mkdir -p "$INPUTS" "$OUT"
rm -f "$OUT"/short-term*
for row in "${FIXTURES[@]}"; do
  IFS=';' read -r name source opts _ <<<"$row"
  [ -f "$INPUTS/$name.wav" ] && continue
  case "$source" in @*) source=$INPUTS/${source#@}.wav ;; *) source=$MUSIC/$source ;; esac
  # shellcheck disable=SC2086 # the options are words on purpose
  ffmpeg -hide_banner -nostdin -loglevel error -y -i "$source" $opts "$INPUTS/$name.tmp.wav"
  mv "$INPUTS/$name.tmp.wav" "$INPUTS/$name.wav"
done

# --- masters and measurements ------------------------------------------------------------------
PROCESSORS=(conservar equilibrar impactar loudnorm limiter4x)
TABLE=$OUT/table.tsv
printf 'file\tmaster\t%s\n' "$("$METER" header)" >"$TABLE"
: >"$OUT/loudnorm-modes.txt"
LIMIT=$(awk -v c="$CEILING" 'BEGIN {printf "%.6f", 10^(c/20)}')

for row in "${FIXTURES[@]}"; do
  name=${row%%;*}
  [ -n "$ONLY" ] && [ "$name" != "$ONLY" ] && continue
  in=$INPUTS/$name.wav
  rate=$(ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate -of csv=p=0 "$in")
  channels=$(ffprobe -v error -select_streams a:0 -show_entries stream=channels -of csv=p=0 "$in")
  # The peers get a mono file as two equal channels, as kelvora reads it.
  up=""
  [ "$channels" = 1 ] && up="pan=stereo|c0=c0|c1=c0,"
  dir=$WORK/$name
  mkdir -p "$dir"
  echo "== $name" >&2

  "$KELVORA" master "$in" -o "$dir" --target "$TARGET" --ceiling "$CEILING" -q
  # The applied targets are in the report (one decimal); where it shows the plain style offset,
  # the exact value is used.
  mapfile -t applied < <(awk -v t="$TARGET" '/Objetivo aplicado/ {
      v = $NF; exact = t + 1.5 * (n - 1); n++
      if (sprintf("%.1f", exact) == sprintf("%.1f", v)) v = exact
      print v }' "$dir/$name-informe.txt")

  # loudnorm, two passes: measure, then apply the measured values (linear when it can).
  ffmpeg -hide_banner -nostdin -i "$in" -af "${up}loudnorm=I=$TARGET:TP=$CEILING:LRA=11:print_format=json" \
    -f null - 2>"$dir/pass1.log"
  json=$(sed -n '/^{/,/^}/p' "$dir/pass1.log")
  field() { printf '%s\n' "$json" | sed -n "s/.*\"$1\" : \"\([^\"]*\)\".*/\1/p"; }
  ffmpeg -hide_banner -nostdin -y -i "$in" -af "${up}loudnorm=I=$TARGET:TP=$CEILING:LRA=11:measured_I=$(field input_i):measured_TP=$(field input_tp):measured_LRA=$(field input_lra):measured_thresh=$(field input_thresh):offset=$(field target_offset):linear=true:print_format=json" \
    -ar "$rate" -c:a pcm_s24le "$dir/loudnorm.wav" 2>"$dir/pass2.log"
  printf '%s\t%s\n' "$name" "$(sed -n 's/.*"normalization_type" : "\([^"]*\)".*/\1/p' "$dir/pass2.log")" \
    >>"$OUT/loudnorm-modes.txt"

  # Gain plus limiter at four times the rate; the gain is corrected once by the measured miss,
  # as kelvora re-renders a proposal that missed.
  gain=$(awk -v t="$TARGET" -v l="$("$METER" loudness "$in")" 'BEGIN {printf "%.3f", t - l}')
  for pass in 1 2; do
    ffmpeg -hide_banner -nostdin -loglevel error -y -i "$in" \
      -af "${up}aresample=$((4 * rate)):resampler=soxr,volume=${gain}dB,alimiter=limit=$LIMIT:attack=5:release=50:level=0:latency=1,aresample=$rate:resampler=soxr" \
      -c:a pcm_s24le "$dir/limiter4x.wav"
    [ $pass = 2 ] && break
    gain=$(awk -v t="$TARGET" -v g="$gain" -v l="$("$METER" loudness "$dir/limiter4x.wav")" 'BEGIN {printf "%.3f", g + t - l}')
  done

  args=()
  for i in 0 1 2; do args+=("$dir/$name-${PROCESSORS[$i]}.wav:${applied[$i]}"); done
  args+=("$dir/loudnorm.wav:$TARGET" "$dir/limiter4x.wav:$TARGET")
  i=0
  while IFS= read -r line; do
    printf '%s\t%s\t%s\n' "$name" "${PROCESSORS[$i]}" "$line" >>"$TABLE"
    i=$((i + 1))
  done < <("$METER" compare "$in" "${args[@]}")

  if [ "$name" = "$PLOT_FIXTURE" ]; then
    "$METER" shortterm "$in" >"$OUT/short-term-input.tsv"
    for p in "${PROCESSORS[@]:0:3}"; do "$METER" shortterm "$dir/$name-$p.wav" >"$OUT/short-term-$p.tsv"; done
    "$METER" shortterm "$dir/loudnorm.wav" >"$OUT/short-term-loudnorm.tsv"
  fi
  rm -rf "$dir"
done

# --- band shares of the inputs (what the tonal profile is computed from) -----------------------
{
  echo "| file | engine report (%) | meter definition, recomputed (%) | sharp edges (%) |"
  echo "|---|---|---|---|"
  for row in "${FIXTURES[@]}"; do
    name=${row%%;*}
    [ -n "$ONLY" ] && [ "$name" != "$ONLY" ] && continue
    reported=$("$KELVORA" analyse "$INPUTS/$name.wav" | sed -n 's/^Energia orientativa[^:]*: \(.*\) %$/\1/p')
    "$METER" bands "$INPUTS/$name.wav" | awk -F'\t' -v n="$name" -v r="$reported" '{
      printf "| %s | %s | %.1f / %.1f / %.1f / %.1f | %.1f / %.1f / %.1f / %.1f |\n", n, r, $1, $2, $3, $4, $5, $6, $7, $8 }'
  done
  # Two noises from 20 Hz to 20 kHz as landmarks: pink (equal energy per octave) and white
  # (equal energy per hertz).
  for colour in pink white; do
    noise=$INPUTS/noise-$colour.wav
    [ -f "$noise" ] || ffmpeg -hide_banner -nostdin -loglevel error -y -f lavfi \
      -i "anoisesrc=color=$colour:amplitude=0.25:duration=30:sample_rate=44100:seed=1" \
      -af "highpass=f=20,highpass=f=20,lowpass=f=20000" -ac 2 -c:a pcm_f32le "$noise"
    reported=$("$KELVORA" analyse "$noise" | sed -n 's/^Energia orientativa[^:]*: \(.*\) %$/\1/p')
    "$METER" bands "$noise" | awk -F'\t' -v n="$colour noise 20 Hz-20 kHz (landmark)" -v r="$reported" '{
      printf "| %s | %s | %.1f / %.1f / %.1f / %.1f | %.1f / %.1f / %.1f / %.1f |\n", n, r, $1, $2, $3, $4, $5, $6, $7, $8 }'
  done
  echo
  general=$("$KELVORA" --help | sed -n 's|^ *0 GENERAL *\([0-9. /]*%\).*|\1|p')
  echo "Bands: below 150 Hz, 150-600 Hz, 600-4000 Hz, above 4000 Hz. GENERAL target: ${general:-24 / 26 / 35 / 15 %}."
} >"$OUT/bands.md"

# --- tables --------------------------------------------------------------------------------------
awk -F'\t' -v label="$LABEL" '
NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
function v(name) { return $col[name] }
function tail(x) { return x <= -199 ? "-inf" : sprintf("%.1f", x) }
BEGIN {
  print "| file | master | loudness error (LU) | true peak (dBTP) | LRA in -> out (LU) | crest change (dB) | bands <120 / 120-2k / 2k-6k / >6k (dB) | 20-40 Hz (dB) | correlation in -> out | width change (dB) | first 50 ms vs rest, in / out (dB) | onset gain (dB) | DC start / mid / end, in -> out (dBFS) | last second RMS / peak of its final half (dBFS) |"
  print "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
}
{
  printf "| %s | %s | %+.2f | %.2f | %.1f -> %.1f | %+.1f | %+.1f / %+.1f / %+.1f / %+.1f | %+.1f | %.2f -> %.2f | %+.1f | %.1f / %.1f | %+.1f | %.0f / %.0f / %.0f -> %.0f / %.0f / %.0f | %s |\n",
    v("file"), v("master"), v("err_lu"), v("tp_out"), v("lra_in"), v("lra_out"), v("d_crest"),
    v("d_band_lt120"), v("d_band_120_2k"), v("d_band_2k_6k"), v("d_band_gt6k"), v("d_band_20_40"),
    v("corr_in"), v("corr_out"), v("width_in") <= -98 ? 0 : v("d_width"), v("onset_in"), v("onset_out"), v("onset_gain"),
    v("dc_in_start"), v("dc_in_mid"), v("dc_in_end"), v("dc_out_start"), v("dc_out_mid"), v("dc_out_end"),
    v("tail_in_silent") == 1 ? tail(v("tail_out")) " / " tail(v("end_peak_out")) : "-"
}' "$TABLE" >"$OUT/per-file.md"

awk -F'\t' -v label="$LABEL" -v ceiling="$CEILING" '
NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
function v(name) { return $col[name] + 0 }
function level(x) { return x <= -199 ? "-inf" : sprintf("%.1f", x) }
{
  m = $col["master"]
  if (!(m in n)) order[++count] = m
  n[m]++
  e = v("err_lu"); e = e < 0 ? -e : e
  errSum[m] += e; if (e > errMax[m]) errMax[m] = e
  if (!(m in tpMax) || v("tp_out") > tpMax[m]) tpMax[m] = v("tp_out")
  if (v("tp_out") > ceiling) over[m]++
  lraSum[m] += v("d_lra"); if (!(m in lraMin) || v("d_lra") < lraMin[m]) lraMin[m] = v("d_lra")
  crestSum[m] += v("d_crest")
  if ($col["file"] ~ /inverted/) { invLow[m] = v("d_band_lt120"); invSub[m] = v("d_band_20_40") }
  else {
    nb[m]++
    b1[m] += v("d_band_lt120"); b2[m] += v("d_band_120_2k"); b3[m] += v("d_band_2k_6k"); b4[m] += v("d_band_gt6k")
    if (v("width_in") > -98) { nw[m]++; width[m] += v("d_width") }
  }
  if (v("onset_out") > 0.05 && v("onset_in") <= 0.05) onset[m]++
  if (!(m in gainMax) || v("onset_gain") > gainMax[m]) gainMax[m] = v("onset_gain")
  split("start mid end", w, " ")
  for (k = 1; k <= 3; k++) {
    din = v("dc_in_" w[k]); dout = v("dc_out_" w[k])
    if (dout > -60 && dout > din + 6) dcAdded[m]++
  }
  if (v("tail_in_silent") == 1) {
    if (!(m in tailMax) || v("tail_out") > tailMax[m]) tailMax[m] = v("tail_out")
    if (!(m in endMax) || v("end_peak_out") > endMax[m]) endMax[m] = v("end_peak_out")
  }
}
END {
  print "| master | loudness error mean / max (LU) | true peak max (dBTP) | over the ceiling | LRA change mean / min (LU) | crest change mean (dB) | bands <120 / 120-2k / 2k-6k / >6k, mean (dB) | inverted copy <120 Hz / 20-40 Hz (dB) | width change mean (dB) | first 50 ms above the rest | onset gain max (dB) | DC added (windows) | last second after silence, worst RMS / peak of its final half (dBFS) |"
  print "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  for (i = 1; i <= count; i++) {
    m = order[i]
    t = (m in tailMax) ? level(tailMax[m]) " / " level(endMax[m]) : "-"
    inv = (m in invLow) ? sprintf("%+.1f / %+.1f", invLow[m], invSub[m]) : "-"
    printf "| %s | %.2f / %.2f | %.2f | %d of %d | %+.1f / %+.1f | %+.1f | %+.1f / %+.1f / %+.1f / %+.1f | %s | %+.1f | %d of %d | %+.1f | %d of %d | %s |\n",
      m, errSum[m] / n[m], errMax[m], tpMax[m], over[m], n[m], lraSum[m] / n[m], lraMin[m], crestSum[m] / n[m],
      b1[m] / nb[m], b2[m] / nb[m], b3[m] / nb[m], b4[m] / nb[m], inv, nw[m] ? width[m] / nw[m] : 0,
      onset[m], n[m], gainMax[m], dcAdded[m], 3 * n[m], t
  }
}' "$TABLE" >"$OUT/summary.md"
printf '\nloudnorm ran in its dynamic (not linear) mode on %d of %d files.\n' \
  "$(grep -c 'dynamic' "$OUT/loudnorm-modes.txt" || true)" "$(wc -l <"$OUT/loudnorm-modes.txt")" >>"$OUT/summary.md"

# --- short-term loudness plot --------------------------------------------------------------------
if [ -f "$OUT/short-term-input.tsv" ]; then
  gnuplot <<EOF
set terminal pngcairo size 1100,520 font "DejaVu Sans,10"
set output "$OUT/short-term.png"
set title "Short-term loudness (3 s), $PLOT_FIXTURE, target $TARGET LUFS"
set xlabel "time (s)"
set ylabel "LUFS"
set yrange [-30:*]
set grid
set key bottom right
plot "$OUT/short-term-input.tsv" using 1:2 with lines lw 2 lc rgb "#888888" title "input", \
     "$OUT/short-term-conservar.tsv" using 1:2 with lines lw 1.5 lc rgb "#2a9d8f" title "CONSERVAR", \
     "$OUT/short-term-equilibrar.tsv" using 1:2 with lines lw 1.5 lc rgb "#e9c46a" title "EQUILIBRAR", \
     "$OUT/short-term-impactar.tsv" using 1:2 with lines lw 1.5 lc rgb "#e76f51" title "IMPACTAR", \
     "$OUT/short-term-loudnorm.tsv" using 1:2 with lines lw 1.5 dt 2 lc rgb "#264653" title "loudnorm (2 passes)"
EOF
fi

}

# --- adaptivity on the held-out half of the corpus -------------------------------------------------
adaptivity_part() {
  local corpus=$BUILD_DIR/quality/corpus/corpus.tsv
  local rows=$OUT/adaptivity.tsv
  [ $SUMMARY_ONLY = 1 ] || adaptivity_rows
  adaptivity_summary
}

adaptivity_rows() {
  bash bench/corpus.sh --build "$BUILD_DIR"
  {
    printf 'song\tgenre\tdense\tcorrection_source\tc_low\tc_lowmid\tc_mid\tc_high'
    for k in $(seq 0 24); do printf '\tin_%d' "$k"; done
    for k in $(seq 0 24); do printf '\tout_%d' "$k"; done
    printf '\terr_conservar\terr_equilibrar\terr_impactar\ttp_conservar\ttp_equilibrar\ttp_impactar\n'
  } >"$rows"
  tail -n +2 "$corpus" | while IFS=$'\t' read -r song _ genre half seconds _ usable; do
    [ "$usable" = 1 ] && [ "$half" = held-out ] || continue
    local name dir file=$song
    name=$(basename "${song%.wav}")
    dir=$WORK/adaptivity/$name
    mkdir -p "$dir"
    echo "== adaptivity: $name" >&2
    if [ "$EXCERPT" -gt 0 ] && [ "$seconds" -gt "$EXCERPT" ]; then
      # The middle of the song, kept next to it for the next run.
      file=${song%.wav}.middle-$EXCERPT.wav
      [ -f "$file" ] || ffmpeg -hide_banner -nostdin -loglevel error -y -ss $(((seconds - EXCERPT) / 2)) -t "$EXCERPT" \
        -i "$song" -c:a pcm_f32le "$file"
    fi
    [ -f "$file.track" ] || { "$METER" track "$file" >"$file.track.tmp"; mv "$file.track.tmp" "$file.track"; }
    local master=$dir/$(basename "${file%.wav}")
    "$KELVORA" master "$file" -o "$dir" --target "$TARGET" --ceiling "$CEILING" --genre 0 --no-html -q
    local report=$master-informe.txt
    local corrections source
    corrections=$(sed -n 's|^Correccion tonal ([^)]*): \(.*\) dB$|\1|p' "$report" | head -1 | tr -d '+' | sed 's| / |\t|g')
    source=report
    if [ -z "$corrections" ]; then
      # An older build: the corrections its table gave, from the same meter's shares.
      corrections=$(awk -F'\t' -v row="$OLD_GENERAL" 'BEGIN { split(row, t, " ") } {
          limit = $3 == 1 ? 1.5 : 2.5
          for (b = 1; b <= 4; b++) {
            s = $(3 + b); c = 5 * log((t[b] > 1e-6 ? t[b] : 1e-6) / (s > 1e-6 ? s : 1e-6)) / log(10)
            c = c > limit ? limit : c < -limit ? -limit : c
            printf "%s%.1f", (b > 1 ? "\t" : ""), c
          } }' "$file.track")
      source=shares
    fi
    mapfile -t applied < <(awk -v t="$TARGET" '/Objetivo aplicado/ {
        v = $NF; exact = t + 1.5 * (n - 1); n++
        if (sprintf("%.1f", exact) == sprintf("%.1f", v)) v = exact
        print v }' "$report")
    local args=() proposals=(conservar equilibrar impactar)
    for i in 0 1 2; do args+=("$master-${proposals[$i]}.wav:${applied[$i]}"); done
    local figures
    figures=$("$METER" compare "$file" "${args[@]}" | awk -F'\t' -v header="$("$METER" header)" '
        BEGIN { n = split(header, h, "\t"); for (i = 1; i <= n; i++) col[h[i]] = i }
        { err[NR] = $col["err_lu"]; tp[NR] = $col["tp_out"] }
        END { printf "%s\t%s\t%s\t%s\t%s\t%s", err[1], err[2], err[3], tp[1], tp[2], tp[3] }')
    local dense
    dense=$(cut -f3 "$file.track")
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$genre" "$dense" "$source" "$corrections" \
      "$(cut -f9-33 "$file.track")" "$("$METER" track "$master-equilibrar.wav" | cut -f9-33)" "$figures" >>"$rows"
    rm -rf "$dir"
  done
}

adaptivity_summary() {
  awk -F'\t' -v ceiling="$CEILING" -v label="$LABEL" '
  NR == 1 { next }
  {
    n++
    dense[n] = $3; src = $4
    for (b = 1; b <= 4; b++) corr[n, b] = $(4 + b)
    mi = 0; mo = 0
    for (k = 1; k <= 25; k++) { vin[n, k] = $(8 + k); vout[n, k] = $(33 + k); mi += vin[n, k]; mo += vout[n, k] }
    for (k = 1; k <= 25; k++) { vin[n, k] -= mi / 25; vout[n, k] -= mo / 25 }
    for (p = 1; p <= 3; p++) { err[n, p] = $(58 + p); tp[n, p] = $(61 + p) }
  }
  function rms(a, s,    k, e) { e = 0; for (k = 1; k <= 25; k++) e += (a[s, k] - avg[k]) ^ 2; return sqrt(e / 25) }
  END {
    if (n == 0) { print "no held-out songs measured"; exit }
    for (k = 1; k <= 25; k++) { avg[k] = 0; for (s = 1; s <= n; s++) avg[k] += vin[s, k] / n }
    toward = 0; before = 0; after = 0
    for (s = 1; s <= n; s++) {
      db = rms(vin, s); da = rms(vout, s); before += db / n; after += da / n
      if (da < db) toward++
      for (k = 1; k <= 25; k++) { change[s, k] = vout[s, k] - vin[s, k]; need[s, k] = avg[k] - vin[s, k] }
    }
    spread = 0; spreadNeed = 0
    for (k = 1; k <= 25; k++) {
      m = 0; mn = 0
      for (s = 1; s <= n; s++) { m += change[s, k] / n; mn += need[s, k] / n }
      meanChange[k] = m
      v = 0; vn = 0
      for (s = 1; s <= n; s++) { v += (change[s, k] - m) ^ 2 / n; vn += (need[s, k] - mn) ^ 2 / n }
      spread += v / 25; spreadNeed += vn / 25
    }
    spread = sqrt(spread); spreadNeed = sqrt(spreadNeed)
    # Songs whose change follows the mean change (correlation above 0.9).
    common = 0
    for (s = 1; s <= n; s++) {
      ca = 0; cb = 0; sab = 0; saa = 0; sbb = 0
      for (k = 1; k <= 25; k++) { ca += change[s, k] / 25; cb += meanChange[k] / 25 }
      for (k = 1; k <= 25; k++) { x = change[s, k] - ca; y = meanChange[k] - cb; sab += x * y; saa += x * x; sbb += y * y }
      if (saa > 0 && sbb > 0 && sab / sqrt(saa * sbb) > 0.9) common++
    }
    for (b = 1; b <= 4; b++) {
      clamped[b] = 0
      for (s = 1; s <= n; s++) { c = corr[s, b]; c = c < 0 ? -c : c; if (c >= (dense[s] == 1 ? 1.5 : 2.5) - 0.05) clamped[b]++ }
    }
    split("conservar equilibrar impactar", names, " ")
    printf "### Adaptivity of EQUILIBRAR on the held-out half (%s, %d songs, genre GENERAL)\n\n", label, n
    printf "| figure | value |\n|---|---|\n"
    printf "| songs moved toward the corpus-average 1/3-octave shape | %d of %d (%.0f %%) |\n", toward, n, 100 * toward / n
    printf "| mean distance to the average shape, before -> after (dB) | %.2f -> %.2f (%+.2f) |\n", before, after, after - before
    printf "| spread of the change across songs, per band (dB) | %.2f |\n", spread
    printf "| spread of the change each song would need, per band (dB) | %.2f |\n", spreadNeed
    printf "| changes that follow the mean change (correlation > 0.9) | %d of %d |\n", common, n
    printf "| corrections at their limit, lows / low mids / mids / highs | %d / %d / %d / %d of %d |\n", clamped[1], clamped[2], clamped[3], clamped[4], n
    printf "| mean correction, lows / low mids / mids / highs (dB) |"
    for (b = 1; b <= 4; b++) { m = 0; for (s = 1; s <= n; s++) m += corr[s, b] / n; printf " %+.2f%s", m, (b < 4 ? " /" : " |\n") }
    for (p = 1; p <= 3; p++) {
      worst = 0; within = 0; tpMax = -99; over = 0
      for (s = 1; s <= n; s++) {
        e = err[s, p]; e = e < 0 ? -e : e; if (e > worst) worst = e; if (e <= 0.5) within++
        if (tp[s, p] > tpMax) tpMax = tp[s, p]; if (tp[s, p] > ceiling + 0.05) over++
      }
      printf "| %s: within 0.5 LU of its target / largest miss (LU) / true peak max (dBTP) / more than 0.05 dB over the ceiling | %d of %d / %.2f / %.2f / %d |\n", toupper(names[p]), within, n, worst, tpMax, over
    }
    printf "\nGoals: toward the average >= 75 %% (%s); mean distance down by >= 0.5 dB (%s); highs at the limit on at most 1 song in 6 (%s); every proposal within 0.5 LU and at most 0.05 dB over the ceiling (%s).\n",
      (toward >= 0.75 * n ? "met" : "not met"), (before - after >= 0.5 ? "met" : "not met"),
      (clamped[4] <= n / 6 ? "met" : "not met"), (allLevel() ? "met" : "not met")
    if (src == "shares") print "Corrections recomputed from the meter shares (this build prints no correction line)."
  }
  function allLevel(    s, p, e) {
    for (s = 1; s <= n; s++) for (p = 1; p <= 3; p++) { e = err[s, p]; e = e < 0 ? -e : e; if (e > 0.5 || tp[s, p] > ceiling + 0.05) return 0 }
    return 1
  }' "$rows" >"$OUT/adaptivity.md"
}

WORK=$(mktemp -d /tmp/kelvora-quality-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$OUT"
if [ $FIXTURES_PART = 1 ]; then fixtures_part; fi
if [ $ADAPTIVITY = 1 ]; then adaptivity_part; fi

if [ $DOCS = 1 ] && [ $FIXTURES_PART = 1 ]; then
  cp "$OUT/short-term.png" docs/quality-short-term.png
  awk -v summary="$OUT/summary.md" '
    /<!-- quality-summary:begin -->/ { print; while ((getline line < summary) > 0) print line; skip = 1; next }
    /<!-- quality-summary:end -->/ { skip = 0 }
    !skip' README.md >"$WORK/README.md"
  cp "$WORK/README.md" README.md
fi

if [ $FIXTURES_PART = 1 ]; then cat "$OUT/summary.md"; fi
if [ $ADAPTIVITY = 1 ]; then echo; cat "$OUT/adaptivity.md"; fi
echo "results in $OUT"
