#!/usr/bin/env bash
# Compares, program by program, what this tree's build runs with what BASE's does: bash scripts/compare.sh BASE
# BASE (a commit) is unpacked into build/compare/<commit>/tree (kept for the next comparison with
# it) and built there; when it is older than the capture hook (tests/support/runCapture.cpp), the
# hook is copied into its test support. Both test suites then run side by side, each under its own
# Wine prefix and display (scripts/test.sh), with QRN_CAPTURE_DIR set, so that every program a
# test starts through runProcess is recorded with its full status and output (and the hang soak's
# short campaign its programs' statuses); then the bench images of bench/benchmarks.txt are built
# and run under each engine (answer and output, not time). The tests with a differing run are run again under both builds, so that a run whose
# output or status differs between two runs of one build is not counted. The report (in
# build/compare/<commit>/report.txt too) lists every run whose status or output differs, with both
# statuses and a short diff, the runs made under one build only, a tally by test, and ends with
# a count line. The damaged-image campaigns damage the image the kernel makes: a change to the
# kernel moves their damage, so their runs differ then too.
# COMPARE_JOBS: tests at a time in each suite (default 6). COMPARE_CTEST: ctest arguments that
# limit both suites (e.g. "-R Kernel"). COMPARE_BENCH=0 leaves the bench images out.
# COMPARE_RERUN_MAX: most tests run again (default 300; with more, none are).
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
# Each tree builds into its own build/.
unset BUILD_DIR
if [ $# -ne 1 ]; then
  echo "usage: bash scripts/compare.sh BASE   (a commit to compare this tree with)" >&2
  exit 2
fi
sha=$(git rev-parse --verify "$1^{commit}")
short=${sha:0:10}
out=${COMPARE_OUT:-$here/build/compare/$short}
base=$out/tree
jobs=${COMPARE_JOBS:-6}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-6}
read -r -a ctest_args <<<"${COMPARE_CTEST:-}"
start=$SECONDS

# The Windows name of a file of this machine (Wine's drive Z: is the root).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# The tree of BASE, unpacked once; the capture hook goes into its test support when it has none.
if [ "$(cat "$base/.compare-commit" 2>/dev/null)" != "$sha" ]; then
  rm -rf "$base"
  mkdir -p "$base"
  git archive "$sha" | tar -x -C "$base"
  if [ ! -f "$base/tests/support/runCapture.cpp" ]; then
    cp tests/support/runCapture.h tests/support/runCapture.cpp "$base/tests/support/"
    sed -i 's/^add_library(testsupport OBJECT runEngine.cpp/& runCapture.cpp/' "$base/tests/support/CMakeLists.txt"
    sed -i -e 's/^bool runProcess(const std::string& commandLine/bool runProcessUncaptured(const std::string\& commandLine/' \
           -e 's|^#include "support/runEngine.h"$|&\n#include "support/runCapture.h"|' "$base/tests/support/runEngine.cpp"
    if ! grep -q runCapture.cpp "$base/tests/support/CMakeLists.txt" ||
       ! grep -q '^bool runProcessUncaptured(' "$base/tests/support/runEngine.cpp"; then
      echo "compare: cannot add the capture hook to $sha's tests/support (runEngine.cpp or CMakeLists.txt differ too much)" >&2
      exit 1
    fi
  fi
  echo "$sha" >"$base/.compare-commit"
fi
bash scripts/setup.sh

# Writes one run's record as runCapture.cpp does: record DIR TEST ORDINAL COMMAND FINISHED STATUS OUTPUTFILE.
record() {
  local name=${2//[^A-Za-z0-9]/_}
  { printf 'outer %s\ntest %s\nordinal %s\npid 0\nfinished %s\nstatus %s\ncommand %s\noutput %s\n' \
      "$2" "$2" "$3" "$5" "$6" "$4" "$(stat -c %s "$7")"
    cat "$7"; } >"$1/${name}_$3.run"
}

# Builds each bench image with TREE's builder and runs it under TREE's engine, recording both
# runs in DIR; with ONLY (a file of "bench:NAME" lines) just those benchmarks.
bench_runs() {
  local tree=$1 dir=$2 only=${3:-}
  local runner=$here/build/bin/fullStatus.exe
  (
    cd "$tree"
    source scripts/wine-env.sh
    trap harness_stop EXIT
    wine_start
    mkdir -p "$dir/bench"
    grep -v '^#' bench/benchmarks.txt | while read -r name source class selector _; do
      [ -n "$name" ] || continue
      [ -z "$only" ] || grep -qx "bench:$name" "$only" || continue
      local work=$dir/bench/$name status=0
      rm -f "$work.status"
      timeout 300 wine "$BUILD_DIR/bin/stimage.exe" -o "$(winpath "$work.im")" --run "$class class>>$selector" \
        "bench/$source" </dev/null >"$work.build" 2>&1 || status=$?
      record "$dir" "bench:$name" 1 "stimage.exe --run $class class>>$selector bench/$source" \
        "$([ "$status" = 124 ] && echo 0 || echo 1)" "$status" "$work.build"
      status=0
      timeout 600 wine "$runner" "$(winpath "$work.status")" "$(winpath "$BUILD_DIR/bin/qrntoec.exe")" \
        "$(winpath "$work.im")" </dev/null >"$work.out" 2>&1 || status=$?
      if [ -s "$work.status" ]; then
        record "$dir" "bench:$name" 2 "qrntoec.exe bench/$name.im" 1 "$(cat "$work.status")" "$work.out"
      else
        record "$dir" "bench:$name" 2 "qrntoec.exe bench/$name.im" 0 "$status" "$work.out"
      fi
    done
  )
}

# Runs TREE's tests (the ctest arguments after DIR) with capture into DIR, then its bench images
# (those ONLY names, when it is not "-"); the log goes to DIR.log.
capture_tree() {
  local tree=$1 dir=$2 only=$3
  shift 3
  rm -rf "$dir" "$dir.log"
  mkdir -p "$dir"
  touch "$dir.start"
  if ! (cd "$tree" && source scripts/configure.sh) >"$dir.log" 2>&1; then
    echo "compare: $tree did not build (see $dir.log):" >&2
    tail -20 "$dir.log" >&2
    return 1
  fi
  if [ "$#" -gt 0 ]; then
    (cd "$tree" && QRN_CAPTURE_DIR=$(winpath "$dir") TEST_JOBS=$jobs bash scripts/test.sh "$@") >>"$dir.log" 2>&1 || true
  fi
  # The hang soak's short campaign (HangSoak.ThreeRounds) runs its hostile programs through
  # fullStatus.exe: each of its runs (program, result, status) becomes a record too.
  local soak=$tree/build/hangsoak-ci/runs.tsv
  if [ -f "$soak" ] && [ "$soak" -nt "$dir.start" ]; then
    local program result status _ i=0
    while IFS=$'\t' read -r program result status _; do
      i=$((i + 1))
      printf '%s\n' "$result" >"$dir/soak.out"
      record "$dir" "hangsoak:HangSoak.ThreeRounds" "$i" "qrntoec.exe tests/platpc/hostile/$program.st" 1 "$status" \
        "$dir/soak.out"
    done <"$soak"
    rm -f "$dir/soak.out"
  fi
  if [ "${COMPARE_BENCH:-1}" != 0 ] && [ "$only" != - ]; then
    bench_runs "$tree" "$dir" "$only" >>"$dir.log" 2>&1
  fi
}

# Both trees side by side; a build that fails ends the comparison.
both() {
  local phase=$1 only=$2
  shift 2
  capture_tree "$base" "$out/base-$phase" "$only" "$@" & local b=$!
  capture_tree "$here" "$out/now-$phase" "$only" "$@" & local n=$!
  local failed=0
  wait "$b" || failed=1
  wait "$n" || failed=1
  return "$failed"
}

echo "compare: building and running both suites ($short and this tree; logs in $out)"
[ "${#ctest_args[@]}" -gt 0 ] || ctest_args=(-j "$jobs")
both 1 "" "${ctest_args[@]}"
echo "compare: first runs done after $((SECONDS - start)) s: $(ls "$out/base-1" | grep -c '\.run$') runs under $short, $(ls "$out/now-1" | grep -c '\.run$') now"

# The tests with a differing run, run again under both builds.
export COMPARE_ROOTS="$base:$here"
python3 scripts/compare-runs.py reruns "$out/base-1" "$out/now-1" >"$out/reruns.txt"
grep '^bench:' "$out/reruns.txt" >"$out/reruns-bench.txt" || true
grep -v '^bench:' "$out/reruns.txt" | sed 's/^[^:]*://' | sort -u >"$out/reruns-tests.txt" || true
tests=$(wc -l <"$out/reruns-tests.txt")
benches=$(wc -l <"$out/reruns-bench.txt")
rm -rf "$out/base-2" "$out/now-2"
if [ "$tests" -gt "${COMPARE_RERUN_MAX:-300}" ]; then
  echo "compare: $tests tests differ, more than COMPARE_RERUN_MAX: none is run again, so runs that vary are counted too"
elif [ "$tests" -gt 0 ] || [ "$benches" -gt 0 ]; then
  echo "compare: running again the $tests tests and $benches benchmarks with a differing run"
  regex=
  if [ "$tests" -gt 0 ]; then
    regex="^($(sed 's/[][\\.^$*+?(){}|]/\\&/g' "$out/reruns-tests.txt" | paste -sd'|'))\$"
  fi
  only=$out/reruns-bench.txt
  [ "$benches" -gt 0 ] || only=-
  if [ -n "$regex" ]; then both 2 "$only" -R "$regex"; else both 2 "$only"; fi
fi

python3 scripts/compare-runs.py report "$short" "$out/base-1" "$out/now-1" "$out/base-2" "$out/now-2" |
  tee "$out/report.txt"
echo "compare: took $((SECONDS - start)) s"
