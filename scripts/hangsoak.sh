#!/usr/bin/env bash
# Hang soak: bash scripts/hangsoak.sh [ROUNDS] runs the hostile programs of tests/platpc/hostile six at a time.
# Each round runs every program of tests/platpc/hostile/*.st once, built with stimage (the first
# line of each says the full 32-bit exit status it must end with, and may name a word of the image
# to damage), HANGSOAK_JOBS runs at a time (default 6). Each engine is started from inside Wine by
# bin/fullStatus.exe, which reads its full status (Wine hands Linux only the low 8 bits). A run
# still alive after HANGSOAK_HANG seconds (default 20) is a hang: the state of each of its threads
# (Linux state, wchan and system call from /proc, the native stack of each from gdb when gdb is
# installed, and the backtrace of every Windows thread from winedbg) is written to its report and
# the run is killed. A run slower than HANGSOAK_SLOW seconds (default 3) is listed as slow, and
# its output kept, but fails nothing: the time of a run says more about the machine's load than
# about the engine. Every run is a line of HANGSOAK_OUT/runs.tsv (default build/hangsoak;
# program, result, status, seconds); the reports of bad and slow runs stay in HANGSOAK_OUT/bad/.
# HANGSOAK_ENGINE names another engine to run. The script fails when any run hung or ended with
# the wrong status.
# HANGSOAK_HARNESS=outside uses the Xvfb and wineserver of a caller (scripts/test.sh) instead of
# starting its own.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-100}
BUILD_DIR=${BUILD_DIR:-$PWD/build}
out=${HANGSOAK_OUT:-$BUILD_DIR/hangsoak}
engine=${HANGSOAK_ENGINE:-$BUILD_DIR/bin/qrntoec.exe}
runner=$BUILD_DIR/bin/fullStatus.exe
rm -rf "$out/tmp"
mkdir -p "$out/bad" "$out/tmp" "$out/images"
: >"$out/runs.tsv"
source scripts/wine-env.sh
if [ "${HANGSOAK_HARNESS:-own}" != outside ]; then
  [ -x "$engine" ] || source scripts/configure.sh >/dev/null
  trap 'touch "$out/stopping"; harness_stop' EXIT
  xvfb_start
  wine_start
fi
rm -f "$out/stopping"
if ! command -v gdb >/dev/null; then
  echo "hangsoak: gdb is not installed (scripts/setup.sh installs it): the reports of hung runs leave out the native stacks" >&2
fi

# The images and their statuses.
plan="$out/plan.txt"
: >"$plan"
for source in tests/platpc/hostile/*.st; do
  name=$(basename "$source" .st)
  class=$(sed -n 's/^Object subclass: #\(Hostile[A-Za-z]*\).*/\1/p' "$source" | head -1)
  # "Exit status: N." names the full status, in decimal or with 0x in hexadecimal.
  status=$(head -1 "$source" | sed -n 's/.*Exit status: \([0-9a-fA-Fx]*\)\..*/\1/p')
  status=$((status))
  wine "$BUILD_DIR/bin/stimage.exe" -o "$out/images/$name.im" --run "$class class>>run" "$source" >/dev/null
  # "Damage: OFFSET=VALUE." overwrites the image's word at that byte offset.
  damage=$(head -1 "$source" | sed -n 's/.*Damage: \([0-9]*\)=\([0-9]*\)\..*/\1 \2/p')
  if [ -n "$damage" ]; then
    read -r offset value <<<"$damage"
    printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((value & 255)) $((value >> 8 & 255)) $((value >> 16 & 255)) $((value >> 24 & 255)))" |
      dd of="$out/images/$name.im" bs=1 seek="$offset" conv=notrunc status=none
  fi
  printf '%s\t%s\t%s\n' "$name" "$(winepath -w "$out/images/$name.im")" "$status" >>"$plan"
done

# The state of a live engine: each Linux thread's state, wchan and system call, the native stack
# of each (gdb), then the backtrace of each Windows thread of the process (winedbg; the process
# found by its executable's name, or else among the backtraces of every process), the engine's
# own addresses resolved from its .debug file.
thread_state() {
  local pid=$1 exe=$2 task winpid line address
  echo "== Linux threads of $pid (tid state wchan comm syscall)"
  for task in /proc/"$pid"/task/*; do
    printf '%s %s %s %s | %s\n' "$(basename "$task")" "$(awk '{ print $3 }' "$task/stat" 2>/dev/null)" \
      "$(cat "$task/wchan" 2>/dev/null)" "$(cat "$task/comm" 2>/dev/null)" "$(cat "$task/syscall" 2>/dev/null)"
  done
  echo "== Native stacks of $pid"
  if ! command -v gdb >/dev/null; then
    echo "(left out: gdb is not installed; scripts/setup.sh installs it)"
  else
    # Wine's server itself traces the process now and then (a memory read): try again after a moment.
    local try
    for try in 1 2 3 4 5; do
      timeout 60 gdb -q -p "$pid" -batch -ex "add-symbol-file $HANGSOAK_ENGINE.debug" -ex 'thread apply all bt 30' \
        </dev/null >"$HANGSOAK_DIR/tmp/gdb.$pid" 2>&1
      grep -q 'Operation not permitted' "$HANGSOAK_DIR/tmp/gdb.$pid" || break
      sleep 0.2
    done
    grep -v '^warning\|^\[New LWP\|^Reading' "$HANGSOAK_DIR/tmp/gdb.$pid"
    rm -f "$HANGSOAK_DIR/tmp/gdb.$pid"
  fi
  winpid=$(timeout 30 winedbg --command 'info process' 2>/dev/null </dev/null |
           awk -v exe="'$exe'" '$NF == exe { print $1 }' | head -1)
  echo "== Windows threads of $exe (process ${winpid:-not listed by name: the backtraces of every process, filtered})"
  timeout 120 winedbg --command 'bt all' ${winpid:+"0x$winpid"} 2>&1 </dev/null |
    awk -v exe="$exe" '/^Backtracing for thread/ { keep = index($0, "\\" exe ")") > 0 } keep' |
    while IFS= read -r line; do
      address=$(sed -n "s/.* \(0x[0-9a-f]*\) in ${exe%.exe} .*/\1/Ip" <<<"$line")
      if [ -n "$address" ]; then
        printf '%s = %s\n' "$line" "$(i686-w64-mingw32-addr2line -f -C -p -e "$HANGSOAK_ENGINE.debug" "$address")"
      else printf '%s\n' "$line"; fi
    done
  return 0
}

# The Linux process of a Wine program started by the runner: the one whose command line begins
# with the program's Windows path; none while it is not (or no longer) running.
engine_pid() {
  local exe=$1 p line
  for p in /proc/[0-9]*; do
    line=$(tr '\0' ' ' <"$p/cmdline" 2>/dev/null) || continue
    line=${line%% *}
    case "$line" in *"\\$exe") basename "$p"; return 0 ;; esac
  done
  return 0
}

# One run: the engine under a name of its own (so that winedbg finds its process), started by the
# runner, which writes its full status to status.txt, and watched every 50 ms; its line in
# runs.tsv, and its output and any thread report kept when it went wrong or was slow.
hang_run() {
  local name=$1 image=$2 answer=$3 dir id exe pid enginepid start now elapsed status result hung=0
  dir=$(mktemp -d "$HANGSOAK_DIR/tmp/run.XXXXXX")
  id=$(basename "$dir" | tr -cd 'A-Za-z0-9')
  exe="qrn$id.exe"
  ln "$HANGSOAK_ENGINE" "$dir/$exe"
  ln -s "$HANGSOAK_ENGINE.debug" "$dir/qrntoec.exe.debug"
  start=$(date +%s%N)
  (cd "$dir" && exec wine "$HANGSOAK_RUNNER" status.txt "Z:${dir//\//\\}\\$exe" -noherald "$image" \
     </dev/null >out.txt 2>err.txt) &
  pid=$!
  while kill -0 "$pid" 2>/dev/null && [ ! -e "$HANGSOAK_DIR/stopping" ]; do
    now=$(date +%s%N)
    elapsed=$(( (now - start) / 1000000 ))
    if [ "$elapsed" -ge $((HANGSOAK_HANG * 1000)) ] && [ "$hung" = 0 ]; then
      hung=1
      enginepid=$(engine_pid "$exe")
      thread_state "${enginepid:-$pid}" "$exe" >"$dir/threads.txt" 2>&1
      [ -z "$enginepid" ] || kill -9 "$enginepid" 2>/dev/null || true
      kill -9 "$pid" 2>/dev/null || true
      break
    fi
    sleep 0.05
  done
  set +e
  wait "$pid"
  set -e
  now=$(date +%s%N)
  [ -e "$HANGSOAK_DIR/stopping" ] && { rm -rf "$dir"; return; }
  status=$(tr -d '\r\n' <"$dir/status.txt" 2>/dev/null || true)
  status=${status:-none}
  elapsed=$(awk "BEGIN { printf \"%.2f\", ($now - $start) / 1e9 }")
  if [ "$hung" = 1 ]; then result=hang
  elif [ "$status" != "$answer" ]; then result=fail
  elif awk "BEGIN { exit !($elapsed > $HANGSOAK_SLOW) }"; then result=slow
  else result=pass; fi
  printf '%s\t%s\t%s\t%s\n' "$name" "$result" "$status" "$elapsed" >>"$HANGSOAK_DIR/runs.tsv"
  if [ "$result" = pass ]; then rm -rf "$dir"
  else
    rm -f "$dir/$exe" "$dir/qrntoec.exe.debug"
    mv "$dir" "$HANGSOAK_DIR/bad/$name-$result-$id"
    echo "$result: $name, status $status, ${elapsed} s: $HANGSOAK_DIR/bad/$name-$result-$id" >&2
  fi
}
export -f hang_run thread_state engine_pid
export HANGSOAK_DIR="$out" HANGSOAK_ENGINE="$engine" HANGSOAK_RUNNER="$runner" \
       HANGSOAK_HANG=${HANGSOAK_HANG:-20} HANGSOAK_SLOW=${HANGSOAK_SLOW:-3}

for _ in $(seq "$rounds"); do
  while IFS=$'\t' read -r name image answer; do printf '%s\0%s\0%s\0' "$name" "$image" "$answer"; done <"$plan"
done | xargs -0 -n 3 -P "${HANGSOAK_JOBS:-6}" bash -c 'hang_run "$@"' _

# Per program: runs, passes, slow runs, hangs, failures and the slowest run; then the slowest of all.
awk -F'\t' '{ n[$1]++; r[$1 "\t" $2]++; if ($4 > m[$1]) m[$1] = $4; if ($4 > all) all = $4 }
  END { printf "%-16s %6s %6s %6s %6s %6s %8s\n", "program", "runs", "pass", "slow", "hang", "fail", "slowest"
        for (p in n) printf "%-16s %6d %6d %6d %6d %6d %8.2f\n", p, n[p], r[p "\tpass"], r[p "\tslow"], r[p "\thang"],
                            r[p "\tfail"], m[p]
        printf "%d runs, the slowest %.2f s\n", NR, all }' "$out/runs.tsv"
! grep -qE $'\t(hang|fail)\t' "$out/runs.tsv"
