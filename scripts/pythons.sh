#!/usr/bin/env bash
# Lists the CPython interpreters of 3.11 or later on this machine besides the
# main one (${PYTHON:-python3}, which builds the module), one per minor
# version, as "VERSION PATH" lines in version order: python3.N on the path
# first, then pyenv's versions. The module is built once for the stable ABI
# of 3.11, so each of them loads it as it is; free-threaded builds cannot.
set -euo pipefail
shopt -s nullglob
PY="${PYTHON:-python3}"
# Prints "3.N executable" for an interpreter that can load the module, else
# nothing.
probe='import sys, sysconfig
if sys.implementation.name == "cpython" and sys.version_info >= (3, 11) and not sysconfig.get_config_var("Py_GIL_DISABLED"):
    print("%d.%d" % sys.version_info[:2], sys.executable)'
read -r main _ < <("$PY" -c "$probe") || true
declare -A seen=(["${main:-}"]=1)
candidates=()
IFS=: read -ra dirs <<<"$PATH"
for dir in "${dirs[@]}" "${PYENV_ROOT:-$HOME/.pyenv}"/versions/*/bin; do
  for python in "$dir"/python3.*; do
    # Names of older minors are not worth starting (pyenv's shims are slow).
    [[ "$(basename "$python")" =~ ^python3\.([0-9]+)$ ]] && ((BASH_REMATCH[1] >= 11)) && [ -x "$python" ] &&
      candidates+=("$python")
  done
done
for python in "${candidates[@]}"; do
  # A pyenv shim of a version that pyenv does not select fails: skipped.
  read -r version executable < <("$python" -c "$probe" 2>/dev/null) || continue
  [ -z "${seen[$version]:-}" ] || continue
  seen[$version]=1
  echo "$version $executable"
done | sort -V
