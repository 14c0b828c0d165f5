#!/usr/bin/env bash
# Checks the code's layout: every tracked C++ file against .clang-format, the
# Python half and its tests under ruff (pyproject.toml), the Python half's
# types under mypy --strict, that python/ includes no engine header below the
# instance layer, that engine/base/ includes no other layer, that
# python/runtime/'s rooms include no room above them, that tests/ includes no
# benchmark header, and the rule that keeps the process alive when the
# interpreter ends a thread at its exit (scripts/exit_rule_check.py). With
# --fix, it rewrites what it can instead (the formatting and ruff's
# findings; types are not checked then).
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${PYTHON:-python3}"
CLANG_FORMAT="${CLANG_FORMAT:-clang-format-19}"
mapfile -t cxx < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find engine python tools tests bench fuzz -name '*.cpp' -o -name '*.h')
# The binding reaches the engine only through the instance layer's headers
# and the engine's shared basics (README: where things are).
if grep -rnE '#include "engine/' python | grep -vE '"engine/(instance/[a-z_]+|base/common|base/quoted|base/stack_room)\.h"' >&2; then
  echo "python/ includes engine headers below the instance layer (above)" >&2
  exit 1
fi
# The ground layer stands on nothing: engine/base/ includes no header of
# another engine layer.
if grep -rnE '#include "engine/' engine/base | grep -vE '"engine/base/[a-z0-9_]+\.h"' >&2; then
  echo "engine/base/ includes headers above the ground layer (above)" >&2
  exit 1
fi
# python/runtime/'s rooms stand one above the other: objects/ (references,
# native objects, the exception in flight, the exit's answers), then
# threads/ (the interpreter lock's door, runs, owned locks), then calls/
# (arguments, the C++ edge, errors); a room includes only its own and those
# below it.
if grep -rnE '#include "python/runtime/(threads|calls)/' python/runtime/objects >&2 ||
  grep -rnE '#include "python/runtime/calls/' python/runtime/threads >&2; then
  echo "python/runtime/ includes a room above the including one (above)" >&2
  exit 1
fi
# Tests share grammars and texts with the benchmarks through
# tests/engine/fixtures/, which the benchmarks include; a test never leans on
# a benchmark's header.
if grep -rnE '#include "bench/' tests >&2; then
  echo "tests/ includes benchmark headers (above); share them through tests/engine/fixtures/" >&2
  exit 1
fi
# The interpreter ends a thread at its exit by unwinding it, and only a frame
# that parks may stop that unwind (python/runtime/objects/interpreter_exit.h):
# every `catch (...)` in code that Python can run under catches it first, or
# rethrows; every handler of the unwind parks or rethrows; and in the
# binding, no destructor or noexcept function releases an object or calls
# into Python but through a door that parks.
mapfile -t engine_files < <(printf '%s\n' "${cxx[@]}" | grep -E '^engine/')
mapfile -t binding_files < <(printf '%s\n' "${cxx[@]}" | grep -E '^python/')
if ! "$PY" scripts/exit_rule_check.py "${engine_files[@]}" || ! "$PY" scripts/exit_rule_check.py --frames "${binding_files[@]}"; then
  echo "code that the interpreter's end of a thread would abort the process in (above)" >&2
  exit 1
fi
if [ "${1:-}" = "--fix" ]; then
  "$CLANG_FORMAT" -i "${cxx[@]}"
  "$PY" -m ruff check --fix -q
else
  "$CLANG_FORMAT" --dry-run --Werror "${cxx[@]}"
  "$PY" -m ruff check -q
  # (From here, the repository root: mypy reads the native module's types
  # from quenvik/_native.pyi.)
  "$PY" -m mypy --strict --no-error-summary quenvik
fi
