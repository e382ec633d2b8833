#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the test host need; with --demo only
# those that build the kelvora tool and the plug-in bundles (what `make demo` runs).
# Idempotent: asks dpkg first and touches apt only when something is missing.
set -euo pipefail

DEMO_PACKAGES=(
  build-essential cmake pkg-config patch dpf-source
  libgl-dev libx11-dev libxext-dev libxrandr-dev libxcursor-dev libxinerama-dev libxrender-dev libdbus-1-dev
  libjack-jackd2-dev libfftw3-dev libsndfile1-dev libsoxr-dev
  libavcodec-dev libavutil-dev libmp3lame-dev libopus-dev
)
PACKAGES=(
  "${DEMO_PACKAGES[@]}"
  locales clang libclang-rt-14-dev juce-modules-source
  libfreetype-dev libpng-dev libjpeg-dev zlib1g-dev libasound2-dev
  libgtest-dev libbenchmark-dev libebur128-dev ffmpeg
  liblilv-dev lv2-dev
  xvfb xauth imagemagick xdotool jackd2 lilv-utils lintian
  chromium fonts-dejavu-core
)
case "${1:-}" in
  --demo) PACKAGES=("${DEMO_PACKAGES[@]}") ;;
  --with-bench-tools) PACKAGES+=(ffmpeg sox time) ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1 || ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing missing packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
