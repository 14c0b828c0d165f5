#!/usr/bin/env bash
# Builds everything and runs every test: the engine suites under ctest, then
# the Python suite against the freshly built package, under the main Python
# and under every other CPython >= 3.11 that scripts/pythons.sh finds.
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
pytest_run() {
  (cd tests/python && PYTHONPATH="$BUILD/pkg${PYTHONPATH:+:$PYTHONPATH}" QV_DEV="$BUILD/qv-dev" "$@")
}
main_python="$("${PYTHON:-python3}" -c 'import platform, sys; print(platform.python_version(), sys.executable)')"
# The other Pythons run the same built module beside the main run and the
# sanitizer build (their suites wait on child processes and qv-dev for much
# of their time), each into a log of its own that is shown when it ends, and
# with a temporary folder of its own.
ran=("$main_python")
others=()
trap wait EXIT
while read -r version python; do
  if ! "$python" -c "import pytest" >/dev/null 2>&1; then
    echo "test.sh: Python $version ($python) has no pytest: left out" >&2
    continue
  fi
  ran+=("$("$python" -c 'import platform, sys; print(platform.python_version(), sys.executable)')")
  pytest_run "$python" -m pytest -q -p no:cacheprovider --basetemp="$BUILD/pytest-$version" . \
    >"$BUILD/pytest-$version.log" 2>&1 </dev/null &
  others+=("$version $! $python")
done < <(scripts/pythons.sh)
pytest_run "${PYTHON:-python3}" -m pytest -q . || status=1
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
for entry in "${others[@]}"; do
  read -r version pid python <<<"$entry"
  echo "== The Python suite under Python $version ($python)"
  wait "$pid" || status=1
  cat "$BUILD/pytest-$version.log"
done
echo "The Python suite ran under:"
printf '  Python %s\n' "${ran[@]}"
[ ${#others[@]} -gt 0 ] || echo "  (no other CPython >= 3.11 on this machine)"
exit $status
