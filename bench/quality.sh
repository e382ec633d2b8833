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
WORK=$(mktemp -d /tmp/kelvora-quality-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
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
  echo "Bands: below 150 Hz, 150-600 Hz, 600-4000 Hz, above 4000 Hz. GENERAL target: 24 / 26 / 35 / 15 %."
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

if [ $DOCS = 1 ]; then
  cp "$OUT/short-term.png" docs/quality-short-term.png
  awk -v summary="$OUT/summary.md" '
    /<!-- quality-summary:begin -->/ { print; while ((getline line < summary) > 0) print line; skip = 1; next }
    /<!-- quality-summary:end -->/ { skip = 0 }
    !skip' README.md >"$WORK/README.md"
  cp "$WORK/README.md" README.md
fi

cat "$OUT/summary.md"
echo "results in $OUT"
