#!/usr/bin/env bash
# Installs what building and testing need, and only what is missing:
# Debian packages through apt-get, Python packages through pip (pytest, and
# ruff and mypy, which scripts/style.sh runs; pytest and mypy, which the
# typing tests run, for the other Pythons of scripts/pythons.sh too). With
# --fuzz, also clang and its libFuzzer runtime (for scripts/fuzz.sh only).
set -euo pipefail

debs=(g++ cmake make pkg-config libpcre2-dev libicu-dev nlohmann-json3-dev libgtest-dev libbenchmark-dev python3-dev python3-pip python3-venv clang-format-19)
if [ "${1:-}" = "--fuzz" ]; then debs+=(clang-19 libclang-rt-19-dev); fi
missing=()
for p in "${debs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

PY="${PYTHON:-python3}"
pips=()
"$PY" -c "import pytest" >/dev/null 2>&1 || pips+=(pytest)
"$PY" -m ruff --version >/dev/null 2>&1 || pips+=(ruff)
"$PY" -c "import mypy" >/dev/null 2>&1 || pips+=(mypy)
if [ ${#pips[@]} -gt 0 ]; then
  "$PY" -m pip install -q "${pips[@]}" || "$PY" -m pip install -q --break-system-packages "${pips[@]}"
fi

# pytest and mypy for the other interpreters that scripts/test.sh runs the
# Python suite under; one without pytest is left out there, and one without
# mypy skips the typing test that needs it.
while read -r version python; do
  for module in pytest mypy; do
    "$python" -c "import $module" >/dev/null 2>&1 ||
      "$python" -m pip install -q "$module" || "$python" -m pip install -q --break-system-packages "$module" ||
      echo "deps.sh: could not install $module for Python $version ($python)" >&2
  done
done < <("$(dirname "$0")/pythons.sh")
