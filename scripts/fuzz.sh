#!/usr/bin/env bash
# Long image-fuzzer campaign, run by hand: bash scripts/fuzz.sh [MUTANTS] [SEED]
# Runs the seeded fuzzer test in rounds of at most 1000 mutants (seeds SEED, SEED+1, ...), each
# within the time limit (TEST_TIMEOUT, default 1800 s here), and prints every round's summary
# (mutants tried, answered, reported, Smalltalk errors, other answers) and any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
total="${1:-2000}"
seed=$(( ${2:-0x$(date +%s | md5sum | cut -c1-6)} ))
status=0
while [ "$total" -gt 0 ]; do
  round=$(( total < 1000 ? total : 1000 ))
  QRN_FUZZ_MUTANTS=$round QRN_FUZZ_SEED=$seed TEST_TIMEOUT=${TEST_TIMEOUT:-1800} bash scripts/test.sh -R '^ImageFuzz\.' -V 2>&1 |
    grep -a "fuzz seed\|Failure\|mutant \|tests passed\|tests failed" || status=1
  total=$(( total - round ))
  seed=$(( seed + 1 ))
done
exit $status
