#!/usr/bin/env bash
# Sets up, builds and runs every test through Wine (under Xvfb); extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/configure.sh
source scripts/wine-env.sh
source scripts/cups-env.sh
trap 'harness_stop; cups_stop' EXIT
cups_start
xvfb_start
wine_start
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "${TEST_JOBS:-12}" --timeout 300 "$@"
