#!/usr/bin/env bash
# Builds everything and runs every test: the engine suites under ctest, then
# the Python suite against the freshly built package.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/style.sh
scripts/build.sh
BUILD="$(realpath "${QV_BUILD_DIR:-build}")"
JOBS="${QV_JOBS:-$(nproc 2>/dev/null || echo 2)}"
status=0
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS") || status=1
# Run from tests/python so that the source folder quenvik/ (without the built
# module) does not shadow the package in the build tree.
(cd tests/python && PYTHONPATH="$BUILD/pkg${PYTHONPATH:+:$PYTHONPATH}" \
  QV_DEV="$BUILD/qv-dev" "${PYTHON:-python3}" -m pytest -q .) || status=1
# Every engine suite (and the fuzz corpus replays) once more under
# AddressSanitizer and UndefinedBehaviorSanitizer, in a build dir of their
# own. -O1 with line tables only: half the compile time of -O2 -g, with
# stack traces that still name lines.
ASAN_BUILD="$(realpath -m "${QV_ASAN_BUILD_DIR:-build-asan}")"
cmake -S . -B "$ASAN_BUILD" -DPython3_EXECUTABLE="$(command -v "${PYTHON:-python3}")" \
  -DQV_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  ${QV_CMAKE_ARGS:-} >/dev/null
cmake --build "$ASAN_BUILD" -j "$JOBS" --target engine_tests
(cd "$ASAN_BUILD" && ctest --output-on-failure -j "$JOBS" -L engine) || status=1
exit $status
