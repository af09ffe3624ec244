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
# Each test runs once. The time limit is about twice what the slowest test needs on a loaded
# machine (the two-hundred-client socket test, some 50 s); tests that wait on something outside
# them (an engine, a window, a message box) have watchdogs of their own that report first.
# TEST_TIMEOUT raises it for long campaigns.
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "${TEST_JOBS:-12}" --timeout "${TEST_TIMEOUT:-120}" "$@"
