#!/usr/bin/env bash
# Builds everything and runs every test: the engine suites under ctest, then
# the Python suite against the freshly built package.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
BUILD="$(realpath "${QV_BUILD_DIR:-build}")"
JOBS="$(nproc 2>/dev/null || echo 2)"
status=0
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS") || status=1
# Run from tests/python so that the source folder quenvik/ (without the built
# module) does not shadow the package in the build tree.
(cd tests/python && PYTHONPATH="$BUILD/pkg${PYTHONPATH:+:$PYTHONPATH}" \
  QV_DEV="$BUILD/qv-dev" "${PYTHON:-python3}" -m pytest -q .) || status=1
exit $status
