#!/usr/bin/env bash
# The real-music corpus of the genre calibration and the adaptivity benchmark (never part of
# the tests; nothing of it is committed). Installs the soundtracks of Debian game packages,
# decodes every piece of music in them to WAV and writes the list:
#
#   OUT/corpus.tsv   file  package  genre  half  seconds  bandwidth_hz  usable
#
# Which files: the package's Ogg Vorbis files under a folder named music, bgm or similar,
# 45 s or longer (shorter ones are jingles and stingers), without the sped-up copies some
# games keep of a track (NAME_fast, NAME_f): one piece counts once. Decoded at their own
# rate as 32-bit float, so nothing is clipped or requantised.
#
# Band-limited files: many game soundtracks were encoded with a low-pass. A file whose content
# ends below 15 kHz (bandwidth as kelvora_quality_meter measures it: the top of the highest
# 100 Hz slice within 70 dB of the loudest one above 1 kHz) is listed with usable = 0 and left
# out of the calibration and the benchmark: its highs would read as a dark mix's.
#
# Genres, by the style of the package (every usable track also counts for GENERAL):
#   ACUSTICO     orchestral, folk and acoustic scores: wesnoth, flare, widelands, megaglest
#   ELECTRONICA  synthesised electronic scores: neverball, freedroidrpg
#   GENERAL      mixed styles (rock, pop, electronic and orchestral pieces side by side):
#                supertuxkart, supertux, hedgewars, naev
# Nothing here is urban, trap, rap or pop music as produced for release, so those rows are
# derived from GENERAL (see bench/calibrate-genres.sh).
#
# Halves: within each package, the usable files in name order alternate between the calibration half
# (1st, 3rd, ...) and the held-out half (2nd, 4th, ...), so both halves hold every package
# and style in the same proportion and the held-out songs are never seen by the calibration.
#
# Usage: bench/corpus.sh [--build DIR] [--out DIR]
#   --build DIR  build folder holding bin/kelvora_quality_meter (default: build; built if needed)
#   --out DIR    where the WAVs and corpus.tsv go (default: DIR/quality/corpus)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

BUILD_DIR=build
OUT=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD_DIR=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac
OUT=${OUT:-$BUILD_DIR/quality/corpus}
case "$OUT" in /*) ;; *) OUT=$ROOT/$OUT ;; esac

# package  genre
PACKAGES=(
  "wesnoth-1.16-music ACUSTICO"
  "flare-game ACUSTICO"
  "widelands-data ACUSTICO"
  "megaglest-data ACUSTICO"
  "neverball-common ELECTRONICA"
  "freedroidrpg-data ELECTRONICA"
  "naev-data GENERAL"
  "supertuxkart-data GENERAL"
  "supertux-data GENERAL"
  "hedgewars-data GENERAL"
)

needed=(ffmpeg)
for row in "${PACKAGES[@]}"; do needed+=("${row%% *}"); done
missing=()
for p in "${needed[@]}"; do
  dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "Installing missing packages (a few GB): ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

METER=$BUILD_DIR/bin/kelvora_quality_meter
if [ ! -x "$METER" ]; then
  [ -f "$BUILD_DIR/CMakeCache.txt" ] || cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKELVORA_PLUGIN=OFF \
    -DKELVORA_VST3_HOST=OFF -DKELVORA_TESTS=OFF >/dev/null
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target kelvora_quality_meter >/dev/null
fi

mkdir -p "$OUT/wav"
LIST=$OUT/corpus.tsv
TMP=$(mktemp)
trap 'rm -f "$TMP"' EXIT
printf 'file\tpackage\tgenre\thalf\tseconds\tbandwidth_hz\tusable\n' >"$TMP"
for row in "${PACKAGES[@]}"; do
  package=${row%% *}
  genre=${row#* }
  index=0
  while IFS= read -r source; do
    seconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$source" 2>/dev/null | cut -d. -f1)
    [ -n "$seconds" ] && [ "$seconds" -ge 45 ] || continue
    name=$package--$(basename "${source%.*}" | tr -c 'A-Za-z0-9_.\n-' '_')
    wav=$OUT/wav/$name.wav
    if [ ! -f "$wav" ]; then
      ffmpeg -hide_banner -nostdin -loglevel error -y -i "$source" -vn -ac 2 -c:a pcm_f32le "$wav.tmp.wav"
      mv "$wav.tmp.wav" "$wav"
    fi
    # The track's measurement (kelvora_quality_meter track), kept next to it for the scripts.
    if [ ! -f "$wav.track" ]; then
      "$METER" track "$wav" >"$wav.track.tmp"
      mv "$wav.track.tmp" "$wav.track"
    fi
    bandwidth=$(cut -f8 "$wav.track")
    if [ "$bandwidth" -ge 15000 ]; then
      usable=1
      half=$([ $((index % 2)) -eq 0 ] && echo calibration || echo held-out)
      index=$((index + 1))
    else
      usable=0
      half=-
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$wav" "$package" "$genre" "$half" "$seconds" "$bandwidth" "$usable" >>"$TMP"
  done < <(dpkg -L "$package" | grep -iE '/(music|bgm|musics|soundtrack)/.*\.(ogg|oga)$' | grep -vE '_(fast|f)\.og[ga]$' |
    LC_ALL=C sort)
done
mv "$TMP" "$LIST"
trap - EXIT

awk -F'\t' 'NR > 1 {
    n[$2]++; if ($7 == 1) u[$2]++; else { skipped[$2]++; f = $1; sub(/.*--/, "", f); list[$2] = list[$2] sprintf(" %s (%.1f kHz)", f, $6 / 1000) }
    g[$2] = $3
  }
  END {
    printf "%-22s %-12s %6s %7s %8s\n", "package", "genre", "tracks", "usable", "skipped"
    for (p in n) printf "%-22s %-12s %6d %7d %8d\n", p, g[p], n[p], u[p], skipped[p]
    for (p in list) printf "band-limited below 15 kHz, left out, %s:%s\n", p, list[p]
  }' "$LIST" >&2
echo "corpus list: $LIST" >&2
