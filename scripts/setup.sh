#!/usr/bin/env bash
# From a fresh Debian machine: install what is missing, build, and run three
# examples: one through the engine's developer command, two from Python.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
BUILD="${QV_BUILD_DIR:-build}"
echo "Example: parsing \"1 + 2 * (3 + 4)\" with an arithmetic grammar (LALR(1), contextual lexer)"
"$BUILD/qv-dev" < examples/arithmetic_parse.json
echo "Example: parsing examples/sample.json from Python with the JSON grammar examples/json.tolm"
PYTHONPATH="$BUILD/pkg${PYTHONPATH:+:$PYTHONPATH}" "${PYTHON:-python3}" examples/parse_json.py examples/sample.json
echo "Example: parsing examples/sample.py from Python with the built-in python grammar"
PYTHONPATH="$BUILD/pkg${PYTHONPATH:+:$PYTHONPATH}" "${PYTHON:-python3}" examples/parse_python.py examples/sample.py
