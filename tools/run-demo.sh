#!/usr/bin/env bash
# Runs the main job on the built-in demo material: synthesises the demo mix and masters it.
set -euo pipefail
BUILD_DIR=${1:-build}
cd "$(dirname "$0")/.."
"$BUILD_DIR/bin/kelvora" demo -o "$BUILD_DIR/demo"
echo "Mezcla, tres masters e informe en: $(cd "$BUILD_DIR/demo" && pwd)"
shopt -s nullglob
bundles=("$BUILD_DIR"/bin/Kelvora-Master.*)
if (( ${#bundles[@]} > 0 )); then
  echo "Plug-ins (${bundles[*]##*/}) en: $(cd "$BUILD_DIR/bin" && pwd)"
fi
