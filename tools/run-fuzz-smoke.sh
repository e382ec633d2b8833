#!/usr/bin/env bash
# Builds the fuzzers with clang (libFuzzer + ASan + UBSan) in build-fuzz/ and runs each for a few
# seconds from a small seed corpus made here: the WAV reader, and the editor's parse of the
# info text and its report wrapping. Exits non-zero on any finding; the crashing input is kept
# in build-fuzz/fuzz-artifacts/.
#   KELVORA_FUZZ_SECONDS  run time of each fuzzer (default 5)
#   KELVORA_FUZZ_ARGS     extra libFuzzer arguments, e.g. "-runs=1000000 -max_total_time=0"
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD="$ROOT/build-fuzz"
SECONDS_TO_RUN=${KELVORA_FUZZ_SECONDS:-5}

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVORA_FUZZ=ON -DKELVORA_PLUGIN=OFF -DKELVORA_VST3_HOST=OFF -DKELVORA_BENCH=OFF >/dev/null
cmake --build "$BUILD" --target kelvora_wav_fuzz kelvora_editor_text_fuzz -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

SEEDS="$BUILD/fuzz-seeds/wav"
CORPUS="$BUILD/fuzz-corpus/wav"
ARTIFACTS="$BUILD/fuzz-artifacts/"
rm -rf "$SEEDS"
mkdir -p "$SEEDS" "$CORPUS" "$ARTIFACTS"

# Little-endian fields for the seed files.
u16() { printf "$(printf '\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)))"; }
u32() { u16 $(($1 & 65535)); u16 $((($1 >> 16) & 65535)); }
# fmt body: tag channels rate bits [extensible sub-format]
fmt() {
  local tag=$1 ch=$2 rate=$3 bits=$4 sub=${5:-}
  local align=$((ch * bits / 8))
  printf 'fmt '; if [ -n "$sub" ]; then u32 40; else u32 16; fi
  u16 "$tag"; u16 "$ch"; u32 "$rate"; u32 $((rate * align)); u16 "$align"; u16 "$bits"
  if [ -n "$sub" ]; then
    u16 22; u16 "$bits"; u32 3; u16 "$sub"
    printf '\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71'
  fi
}
data() { printf 'data'; u32 "$1"; (yes $'\x21\x43\x05' || true) | head -c "$1"; }
wav() { # wraps the chunks printed by the given command in RIFF/WAVE
  local body; body=$(mktemp)
  "$@" >"$body"
  { printf 'RIFF'; u32 $((4 + $(stat -c %s "$body"))); printf 'WAVE'; cat "$body"; }
  rm -f "$body"
}
seed_pcm16()   { fmt 1 2 16000 16; data 6400; }
seed_pcm24()   { printf 'LIST'; u32 5; printf 'INFOx\x00'; fmt 65534 1 16000 24 1; data 4800; }
seed_float32() { data 6400; fmt 3 1 16000 32; }
seed_float64() { fmt 3 2 16000 64; printf 'data'; u32 51200; head -c 51200 /dev/zero; }
seed_empty()   { fmt 1 2 44100 16; data 0; }
for s in pcm16 pcm24 float32 float64 empty; do
  wav "seed_$s" >"$SEEDS/$s.wav"
done
# Short seeds of the formats libsndfile reads for the engine, made from the 16-bit one.
if command -v ffmpeg >/dev/null; then
  for ext in flac aiff w64 rf64; do
    format=$ext; [ "$ext" = rf64 ] && format=wav
    extra=(); [ "$ext" = rf64 ] && extra=(-rf64 always)
    ffmpeg -hide_banner -loglevel error -nostdin -y -i "$SEEDS/pcm16.wav" "${extra[@]}" -f "$format" \
      "$SEEDS/seed.$ext" || true
  done
fi

# shellcheck disable=SC2086
nice -n 10 "$BUILD/bin/kelvora_wav_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=65536 \
  -dict="$ROOT/tests/fuzz/wav.dict" -artifact_prefix="$ARTIFACTS" -print_final_stats=1 \
  ${KELVORA_FUZZ_ARGS:-} "$CORPUS" "$SEEDS"

# Info texts as the DSP object writes them, one with numbers beyond every integer type, and a
# report with long lines.
TEXT_SEEDS="$BUILD/fuzz-seeds/text"
TEXT_CORPUS="$BUILD/fuzz-corpus/text"
rm -rf "$TEXT_SEEDS"
mkdir -p "$TEXT_SEEDS" "$TEXT_CORPUS"
printf '0 0 0 0 1 0 0 1 0 ' >"$TEXT_SEEDS/fresh"
printf '5 100 12.5 185.25 0 1 1 2 1 Tres propuestas listas. Recomendada: IMPACTAR.' >"$TEXT_SEEDS/ready"
printf '2 33.3 0 0 1 0 1e300 -9e18 nan Generando\nsegunda linea' >"$TEXT_SEEDS/huge"
{ printf 'DIAGNOSTICO DE LA MEZCLA\n'; head -c 300 /dev/zero | tr '\0' 'x'; printf ' fin\n'; } >"$TEXT_SEEDS/report"
# shellcheck disable=SC2086
nice -n 10 "$BUILD/bin/kelvora_editor_text_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 \
  -artifact_prefix="$ARTIFACTS" -print_final_stats=1 ${KELVORA_FUZZ_ARGS:-} "$TEXT_CORPUS" "$TEXT_SEEDS"
