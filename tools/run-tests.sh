#!/usr/bin/env bash
# Runs the whole test suite: the sanitizer builds that live in their own folders
# (ThreadSanitizer stress, fuzz smoke run), then the Release tree's CTest suite,
# whose summary closes the output.
set -euo pipefail
BUILD_DIR=${1:-build}
cd "$(dirname "$0")/.."
JOBS=$(nproc 2>/dev/null || echo 2)

if [ -x tools/run-tsan.sh ]; then
  echo "== ThreadSanitizer stress =="
  bash tools/run-tsan.sh
fi
if [ -x tools/run-fuzz-smoke.sh ]; then
  echo "== WAV reader fuzz smoke run =="
  bash tools/run-fuzz-smoke.sh
fi

ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
