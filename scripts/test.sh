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
# The parse-value, table-builder, saved-grammar, grammar-loading, Earley and
# grammar-instance suites once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build dir of their own; only these targets
# are built there, to keep the pass cheap.
ASAN_BUILD="$(realpath -m "${QV_ASAN_BUILD_DIR:-build-asan}")"
ASAN_TESTS=(test_model test_rules test_pending_spans test_debug_forms test_lalr_build test_json_loader test_json_saver
  test_compiler_meta_walk test_compiler_definitions test_compiler_imports test_ebnf test_templates test_compile
  test_earley_grammar test_earley_forest test_earley_scan test_earley_recognizer test_earley_prioritizer
  test_tolm_instance test_owned_interactive test_parse_recovery test_transformer_hook)
cmake -S . -B "$ASAN_BUILD" -DPython3_EXECUTABLE="$(command -v "${PYTHON:-python3}")" \
  -DQV_SANITIZE=ON ${QV_CMAKE_ARGS:-} >/dev/null
cmake --build "$ASAN_BUILD" -j "$JOBS" --target "${ASAN_TESTS[@]}"
ASAN_REGEX="^($(IFS='|'; echo "${ASAN_TESTS[*]}"))\$"
(cd "$ASAN_BUILD" && ctest --output-on-failure -j "$JOBS" -R "$ASAN_REGEX") || status=1
exit $status
