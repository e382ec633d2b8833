#!/usr/bin/env bash
# Runs the whole test suite against an already built tree.
set -euo pipefail
BUILD_DIR=${1:-build}
cd "$(dirname "$0")/.."
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc 2>/dev/null || echo 2)"
