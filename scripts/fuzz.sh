#!/usr/bin/env bash
# Runs the fuzz harnesses of fuzz/ under libFuzzer:
#   scripts/fuzz.sh SECONDS [HARNESS...]
# Every named harness (default: all of them) runs for SECONDS, all at the same
# time, one process each. The build is clang's, with AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-fuzz/ (or $QV_FUZZ_BUILD_DIR); clang
# is installed by scripts/deps.sh when missing. Each harness grows its corpus
# in <build>/corpus/<name>/, seeded from the kept corpus fuzz/corpus/<name>/,
# and writes the inputs that fail to <build>/artifacts/<name>/. To refresh a
# kept corpus, merge into an emptied fuzz/corpus/<name>/:
#   <build>/fuzz/fuzz_<name> -merge=1 fuzz/corpus/<name> <build>/corpus/<name>
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  echo "usage: scripts/fuzz.sh SECONDS [HARNESS...]" >&2
  exit 2
fi
SECONDS_EACH="$1"
shift
HARNESSES=("$@")
[ ${#HARNESSES[@]} -gt 0 ] || HARNESSES=(translate regex lexer grammar saved_json)

scripts/deps.sh --fuzz
BUILD="$(realpath -m "${QV_FUZZ_BUILD_DIR:-build-fuzz}")"
# clang 19: the C++23 library parts in use (std::expected) need a newer
# concepts level than Debian's default clang 14 reports.
cmake -S . -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DPython3_EXECUTABLE="$(command -v "${PYTHON:-python3}")" \
  -DQV_BUILD_DEV=OFF -DQV_SANITIZE=ON -DQV_FUZZ=ON >/dev/null
cmake --build "$BUILD" -j "${QV_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target fuzzers

pids=()
for h in "${HARNESSES[@]}"; do
  # Saved grammars are documents of a few kilobytes; every other input is
  # short.
  max_len=1024
  [ "$h" = saved_json ] && max_len=65536
  mkdir -p "$BUILD/corpus/$h" "$BUILD/artifacts/$h"
  "$BUILD/fuzz/fuzz_$h" -max_total_time="$SECONDS_EACH" -max_len="$max_len" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$BUILD/artifacts/$h/" "$BUILD/corpus/$h" "fuzz/corpus/$h" >"$BUILD/fuzz_$h.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz_${HARNESSES[$i]}: clean ($BUILD/fuzz_${HARNESSES[$i]}.log)"
  else
    echo "fuzz_${HARNESSES[$i]}: FAULT, see $BUILD/fuzz_${HARNESSES[$i]}.log and $BUILD/artifacts/${HARNESSES[$i]}/"
    status=1
  fi
done
exit $status
