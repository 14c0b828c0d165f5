#!/usr/bin/env bash
# Configures and builds the engine, the extension module, qv-dev, the tests and
# the benchmarks into build/ (or $QV_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${QV_BUILD_DIR:-build}"
PY="$(command -v "${PYTHON:-python3}")"
JOBS="${QV_JOBS:-$(nproc 2>/dev/null || echo 2)}"
# Release by default: no debug info keeps the build short on small machines;
# QV_BUILD_TYPE=RelWithDebInfo for debugging.
cmake -S . -B "$BUILD" -DPython3_EXECUTABLE="$PY" -DCMAKE_BUILD_TYPE="${QV_BUILD_TYPE:-Release}" \
  ${QV_CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD" -j "$JOBS"
