#!/usr/bin/env bash
# Runs the main job on the built-in demo material: synthesises the demo mix and masters it.
set -euo pipefail
BUILD_DIR=${1:-build}
cd "$(dirname "$0")/.."
"$BUILD_DIR/bin/kelvora" demo -o "$BUILD_DIR/demo"
demo=$(cd "$BUILD_DIR/demo" && pwd)
echo "Mezcla, tres masters e informe en: $demo"
echo "Informe visual (abrelo en un navegador): $demo/kelvora-demo-informe.html"
shopt -s nullglob
bundles=("$BUILD_DIR"/bin/Kelvora-Master.*)
if (( ${#bundles[@]} > 0 )); then
  echo "Plug-ins (${bundles[*]##*/}) en: $(cd "$BUILD_DIR/bin" && pwd)"
fi
