#!/usr/bin/env bash
# Long image-fuzzer campaign, run by hand: bash scripts/fuzz.sh [MUTANTS] [SEED]
# Runs the seeded fuzzer test with its campaign size and seed taken from the environment and
# prints its summary (mutants tried, answered, reported, Smalltalk errors, other answers).
set -euo pipefail
cd "$(dirname "$0")/.."
export QRN_FUZZ_MUTANTS="${1:-2000}" QRN_FUZZ_SEED="${2:-0x$(date +%s | md5sum | cut -c1-6)}"
exec bash scripts/test.sh -R '^ImageFuzz\.' -V --timeout 100000
