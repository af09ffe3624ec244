#!/usr/bin/env bash
# Soak campaign, run by hand: bash scripts/soak.sh [all|bench|tests|summary]
# bench: runs every benchmark image of bench/ SOAK_RUNS times (default 2000) with each option set of
# SOAK_OPTION_SETS (default: none, and -o 0x10), SOAK_JOBS runs at a time (default 6), each under
# SOAK_TIMEOUT seconds (default 120); a run passes when its exit status is the C twin's answer.
# tests: runs the ctest tests matching SOAK_TESTS (default the socket, threaded-call and glue-entry
# tests) SOAK_TEST_ROUNDS times (default 200), SOAK_TEST_JOBS at a time (default SOAK_JOBS), each
# test once a round, never again on a failure.
# all (the default) runs both side by side; SOAK_BESIDE=1 adds full test-suite runs in a build
# tree of their own (build-beside) for as long as the campaign lasts. SOAK_BENCH (a regular
# expression) limits the images by name. Every run is a line of build/soak/runs.tsv, so a campaign
# may go in chunks; the output of each bad run is kept in build/soak/bad/. summary prints, per
# case, the runs, passes, crashes (by exit status) and hangs of all the chunks so far.
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
BUILD_DIR=${BUILD_DIR:-$PWD/build}
soak="$BUILD_DIR/soak"
mkdir -p "$soak/bad" "$soak/tmp"
runs="$soak/runs.tsv"
touch "$runs"

# summary: one line per case of runs.tsv (kind, case, options, result, status, seconds).
summary() {
  awk -F'\t' '
    { key = $1 "\t" $2 "\t" ($3 == "" ? "-" : $3); n[key]++
      if ($4 == "pass") p[key]++
      else if ($4 == "hang") h[key]++
      else { c[key]++; s[key] = s[key] " " $5 } }
    END { for (k in n) { split(k, f, "\t")
            printf "%-6s %-62s %-8s %6d %6d %6d %5d %s\n", f[1], f[2], f[3], n[k], p[k], c[k], h[k], s[k] } }' "$runs" |
    sort | { printf "%-6s %-62s %-8s %6s %6s %6s %5s %s\n" kind case options runs passes crashes hangs statuses; cat; }
}
if [ "$what" = summary ]; then summary; exit 0; fi

bash scripts/setup.sh
source scripts/configure.sh >/dev/null
source scripts/wine-env.sh
xvfb_start
wine_start
pids=()
# Every process below this one, deepest first (the parts, xargs, the runs and their engines).
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do kill_tree "$child"; kill "$child" 2>/dev/null || true; done
}
# Runs still going when the campaign is stopped are ended and not counted.
trap 'touch "$soak/stopping"; kill_tree $$; harness_stop' EXIT
rm -f "$soak/stopping"

# The images and their answers: each benchmark of bench/benchmarks.txt built by stimage, answered by its C twin.
benchmarks=$(grep -v '^#' bench/benchmarks.txt)

# One run of an image: a line of runs.tsv, and the run's output and diagnostic files when it went wrong.
soak_run() {
  local name=$1 image=$2 answer=$3 options=$4 dir status result start end
  dir=$(mktemp -d "$SOAK_DIR/tmp/run.XXXXXX")
  start=$(date +%s.%N)
  set +e
  (cd "$dir" && timeout -k 10 "$SOAK_TIMEOUT" wine "$SOAK_ENGINE" $options "$image" </dev/null >out.txt 2>err.txt)
  status=$?
  set -e
  end=$(date +%s.%N)
  [ -e "$SOAK_DIR/stopping" ] && { rm -rf "$dir"; return; }
  if [ "$status" = "$answer" ]; then result=pass
  elif [ "$status" = 124 ] || [ "$status" = 137 ]; then result=hang
  else result=crash; fi
  printf 'bench\t%s\t%s\t%s\t%s\t%.2f\n' "$name" "$options" "$result" "$status" "$(awk "BEGIN { print $end - $start }")" >>"$SOAK_DIR/runs.tsv"
  if [ "$result" = pass ]; then rm -rf "$dir"; else mv "$dir" "$SOAK_DIR/bad/$name-$result-$(basename "$dir")"; fi
}

bench_part() {
  local out="$BUILD_DIR/bench" cc=${CC:-i686-w64-mingw32-gcc-posix} plan="$soak/plan.txt"
  mkdir -p "$out"
  command -v "$cc" >/dev/null || cc=i686-w64-mingw32-gcc
  : >"$plan"
  while read -r name source class selector csource carg; do
    [ -n "${SOAK_BENCH:-}" ] && ! [[ "$name" =~ ^($SOAK_BENCH)$ ]] && continue
    wine "$BUILD_DIR/bin/stimage.exe" -o "$out/$name.im" --run "$class class>>$selector" "bench/$source" >/dev/null
    exe="$out/${csource%.c}.exe"
    [ -f "$exe" ] && [ "$exe" -nt "bench/$csource" ] || "$cc" -O2 -static -o "$exe" "bench/$csource" -lm
    local answer=0
    wine "$exe" $([ "$carg" = - ] || echo "$carg") </dev/null >/dev/null 2>&1 || answer=$?
    # The engine takes '/' as the start of an option: images go by their Wine names.
    printf '%s\t%s\t%s\n' "$name" "$(winepath -w "$out/$name.im")" "$answer" >>"$plan"
  done <<<"$benchmarks"
  export -f soak_run
  export SOAK_DIR="$soak" SOAK_ENGINE="$BUILD_DIR/bin/qrntoec.exe" SOAK_TIMEOUT=${SOAK_TIMEOUT:-120}
  local sets=${SOAK_OPTION_SETS:-"|-o 0x10"} i set
  # Round after round over every image and option set, so that a chunk cut short covers them all.
  for i in $(seq "${SOAK_RUNS:-2000}"); do
    IFS='|' read -ra list <<<"$sets"
    for set in "${list[@]}"; do
      while IFS=$'\t' read -r name image answer; do
        printf '%s\0%s\0%s\0%s\0' "$name" "$image" "$answer" "$set"
      done <"$plan"
    done
  done | xargs -0 -n 4 -P "${SOAK_JOBS:-6}" bash -c 'soak_run "$@"' _
}

# The tests, round after round, each test once a round; its result a line of runs.tsv.
tests_part() {
  local regex=${SOAK_TESTS:-'SocketsRun\.|ThreadedCallRun\.|GlueEntryTest\.'} i log
  for i in $(seq "${SOAK_TEST_ROUNDS:-200}"); do
    log="$soak/tmp/round.txt"
    ctest --test-dir "$BUILD_DIR" -R "$regex" -j "${SOAK_TEST_JOBS:-${SOAK_JOBS:-6}}" --timeout "${SOAK_TEST_TIMEOUT:-300}" \
          --output-on-failure >"$log" 2>&1 || true
    [ -e "$soak/stopping" ] && return
    # "  3/21 Test  #7: Name ......   Passed    1.02 sec", or "***Failed", "***Timeout", "***Exception: ...".
    awk '/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: / {
           name = $4; rest = $0; sub(/^[^:]*: [^ ]* \.*/, "", rest); sub(/^[ *]*/, "", rest)
           seconds = $(NF - 1); sub(/ +[0-9.]+ sec$/, "", rest); word = rest; detail = ""
           if (match(rest, /^[A-Za-z]+/)) { word = substr(rest, 1, RLENGTH); detail = substr(rest, RLENGTH + 1) }
           sub(/^[: ]+/, "", detail); printf "%s\t%s\t%s\t%s\n", name, word, detail, seconds }' "$log" |
      while IFS=$'\t' read -r name word detail seconds; do
        case "$word" in
          Passed) result=pass ;;
          Timeout) result=hang ;;
          *) result=crash ;;
        esac
        printf 'test\t%s\t%s\t%s\t%s\t%s\n' "$name" "${QRN_ENGINE_OPTIONS:-}" "$result" "$word${detail:+ $detail}" "$seconds" >>"$runs"
      done
    if grep -Eq ', [1-9][0-9]* tests failed' "$log"; then cp "$log" "$soak/bad/round-$(date +%s)-$i.txt"; fi
  done
}

# Full test-suite runs in a tree of their own, until the campaign ends.
beside_part() {
  while true; do
    BUILD_DIR="$PWD/build-beside" TEST_JOBS=${SOAK_BESIDE_JOBS:-6} bash scripts/test.sh \
      >"$soak/beside-$(date +%s).txt" 2>&1 || true
  done
}

if [ "${SOAK_BESIDE:-0}" = 1 ]; then beside_part & pids+=($!); fi
case "$what" in
  bench) bench_part ;;
  tests) tests_part ;;
  all) bench_part & pids+=($!); tests_part; wait "${pids[-1]}" ;;
esac
summary
