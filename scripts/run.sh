#!/usr/bin/env bash
# Sets up, builds and runs the console engine; arguments go to the engine (default: -?).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_TARGETS="qrntoec qrntoe" source scripts/configure.sh
source scripts/wine-env.sh
trap harness_stop EXIT
wine_start
[ $# -gt 0 ] || set -- -?
set +e
wine "$BUILD_DIR/bin/qrntoec.exe" "$@"
status=$?
echo "engine exit status (low 8 bits): $status"
