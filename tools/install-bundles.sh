#!/usr/bin/env bash
# Copies the built plug-in bundles into the user's plug-in folders.
set -euo pipefail
BUILD_DIR=${1:-build}
cd "$(dirname "$0")/.."
for pair in "vst3:.vst3" "clap:.clap" "lv2:.lv2"; do
  ext=${pair%%:*}; dest="$HOME/${pair#*:}"
  src="$BUILD_DIR/bin/Kelvora-Master.$ext"
  if [ -e "$src" ]; then
    mkdir -p "$dest"
    rm -rf "$dest/Kelvora-Master.$ext"
    cp -r "$src" "$dest/"
    echo "installed $dest/Kelvora-Master.$ext"
  fi
done
