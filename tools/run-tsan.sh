#!/usr/bin/env bash
# Builds the plug-in's four-thread stress test (host, audio, worker, editor) under
# ThreadSanitizer in a tree of its own and runs it. Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${TSAN_BUILD_DIR:-build-tsan}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
# tsan-prelude.h turns functions cloned per processor into plain ones (see there).
FLAGS="-fsanitize=thread -g -include $PWD/tools/tsan-prelude.h"

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_C_FLAGS="$FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" \
  -DKELVORA_VST3_HOST=OFF -DKELVORA_BENCH=OFF -DKELVORA_TSAN_ONLY=ON >/dev/null
cmake --build "$BUILD_DIR" --target kelvora_plugin_stress -j "$JOBS"

# Some kernels map memory where this TSan runtime does not expect it; without address
# randomisation the runtime always finds its layout.
RUN=()
if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
  RUN=(setarch "$(uname -m)" -R)
fi
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export KELVORA_STRESS_SECONDS=${KELVORA_STRESS_SECONDS:-4}
"${RUN[@]}" "$BUILD_DIR/bin/kelvora_plugin_stress"
echo "ThreadSanitizer stress: no reports"
