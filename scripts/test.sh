#!/usr/bin/env bash
# Sets up, builds and runs every test through Wine (under Xvfb); extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
source scripts/wine-env.sh
trap harness_stop EXIT
xvfb_start
wine_start
ctest --preset default "$@"
