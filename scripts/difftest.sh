#!/usr/bin/env bash
# Long differential campaign, run by hand: bash scripts/difftest.sh [METHODS] [SEED]
# Runs the sharded campaign test in rounds of at most 12000 generated methods (2000 a shard;
# round k starts at seed SEED + 1000 k), each method checked against the oracle under the
# defaults, -o 0x10 and the stress mode, and prints every shard's tally, any disagreement (the
# method, both answers, the file holding its program) and the campaign's totals.
set -euo pipefail
cd "$(dirname "$0")/.."
total="${1:-100000}"
seed=$(( ${2:-0x$(date +%s | md5sum | cut -c1-6)} ))
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
round=0
echo "difftest: $total methods from seed $seed"
while [ "$total" -gt 0 ]; do
  n=$(( total < 12000 ? total : 12000 ))
  QRN_DIFF_METHODS=$n QRN_DIFF_SEED=$(( seed + 1000 * round )) TEST_TIMEOUT=${TEST_TIMEOUT:-600} \
    bash scripts/test.sh -R '^Shards/DiffCampaign\.' -V 2>&1 |
    grep -a "diff campaign\|refused\|Failure\|must answer\|program written\|tests passed\|tests failed" |
    sed 's/^[0-9]*: //' | tee -a "$log" || status=1
  grep -q "tests failed" "$log" && status=1
  total=$(( total - n ))
  round=$(( round + 1 ))
done
awk '/diff campaign/ { tried += $6; checked += $9 } END { printf "difftest totals: %d methods tried, %d checked against the engine\n", tried, checked }' "$log"
grep -c "must answer" "$log" | sed 's/^/difftest disagreements: /' || true
exit $status
