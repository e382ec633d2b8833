#!/usr/bin/env bash
# Runs the main job on the built-in demo material.
set -euo pipefail
BUILD_DIR=${1:-build}
cd "$(dirname "$0")/.."
"$BUILD_DIR/bin/kelvora_demo"
