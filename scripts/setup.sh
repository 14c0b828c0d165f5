#!/usr/bin/env bash
# From a fresh Debian machine: install what is missing, build, and run an
# example through the engine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
BUILD="${QV_BUILD_DIR:-build}"
echo "Example: parsing \"1 + 2 * (3 + 4)\" with an arithmetic grammar (LALR(1), contextual lexer)"
"$BUILD/qv-dev" < examples/arithmetic_parse.json
