#!/usr/bin/env bash
# Runs the seeded integer-expression check for other seeds by hand: for each seed, writes the
# program (tests/imagebuilder/ibNumberOracle.py), builds it into an image and runs it in the
# console engine. Usage: scripts/check-numbers.sh [-n COUNT] SEED...   (default: seeds 1-10)
set -euo pipefail
count=600
if [ "${1:-}" = "-n" ]; then count=$2; shift 2; fi
seeds=("$@")
[ ${#seeds[@]} -eq 0 ] && seeds=($(seq 1 10))
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_TARGETS="qrntoec stimage" source scripts/configure.sh
source scripts/wine-env.sh
trap harness_stop EXIT
wine_start
work="$BUILD_DIR/numbers"
mkdir -p "$work"
failed=0
for seed in "${seeds[@]}"; do
  program="$work/NumberCheck$seed.st"
  python3 tests/imagebuilder/ibNumberOracle.py "$seed" "$count" "$program"
  wine "$BUILD_DIR/bin/stimage.exe" -o "$work/numbers.im" --run 'NumberCheck class>>run' "$program" >/dev/null
  status=$(wine cmd /c "$(winepath -w "$BUILD_DIR/bin/qrntoec.exe") $(winepath -w "$work/numbers.im") & echo exit status %errorlevel%" </dev/null \
           | tr -d "\r" | sed -n "s/^exit status //p" | tail -1 || true)
  cases=$(sed -n 's/.*Cases: \([0-9]*\).*/\1/p' "$program" | head -1)
  if [ "$status" = "$cases" ]; then
    echo "seed $seed: all $cases expressions answered"
  else
    failed=1
    echo "seed $seed: status $status at: $(grep -o "check: $((status % 100000)) value:.*" "$program")"
  fi
done
exit $failed
