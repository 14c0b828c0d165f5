#!/usr/bin/env bash
# From a fresh Debian machine: install what is missing, build, and run an
# example through the engine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
BUILD="${QV_BUILD_DIR:-build}"
echo "Example: translating a Python pattern into the engine's dialect"
echo '{"op": "translate", "pattern": "\\d+(?=px)$"}' | "$BUILD/qv-dev"
