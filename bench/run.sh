#!/usr/bin/env bash
# Builds the engine, the benchmark images and their C twins (MinGW at -O2), runs every engine/C
# pair alternately ROUNDS times (default 5) under one Wine and prints a table of medians (wall
# time, start-up included) and engine/C ratios. Every answer is checked against the C program's.
# BENCH=name limits the run to the benchmarks whose names contain it; ENGINE_OPTIONS are given to
# the engine before the image (e.g. "-o 0x10" runs without inline primitives).
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${ROUNDS:-5}
bash scripts/setup.sh
BUILD_TARGETS="qrntoec stimage" source scripts/configure.sh
source scripts/wine-env.sh
trap harness_stop EXIT
wine_start

out="$BUILD_DIR/bench"
mkdir -p "$out"
CC=${CC:-i686-w64-mingw32-gcc-posix}
command -v "$CC" >/dev/null || CC=i686-w64-mingw32-gcc

# name, source, class, selector, C source, C argument: one benchmark per line.
benchmarks="fib fib.st BenchFib run fib.c -
sieve sieve.st BenchSieve run sieve.c -
monomorphic sends.st BenchSends mono sends.c 1
polymorphic sends.st BenchSends poly sends.c 3
megamorphic sends.st BenchSends mega sends.c 8
richards richards.st BenchRichards run richards.c -
deltablue deltablue.st BenchDeltaBlue run deltablue.c -
list list.st BenchNode run list.c -
nbody nbody.st BenchBody run nbody.c -
factorial factorial.st BenchFactorial run factorial.c -
startup empty.st BenchEmpty run empty.c -"

plan="$out/plan.txt"
: >"$plan"
while read -r name source class selector csource carg; do
  [ -n "${BENCH:-}" ] && [[ "$name" != *"$BENCH"* ]] && continue
  wine "$BUILD_DIR/bin/stimage.exe" -o "$out/$name.im" --run "$class class>>$selector" "bench/$source" >/dev/null
  exe="$out/${csource%.c}.exe"
  [ -f "$exe" ] && [ "$exe" -nt "bench/$csource" ] || "$CC" -O2 -static -o "$exe" "bench/$csource" -lm
  # The engine takes '/' as the start of an option: images go by their Wine names.
  printf '%s\t%s\t%s\t%s\n' "$name" "$(winepath -w "$out/$name.im")" "$exe" "$carg" >>"$plan"
done <<<"$benchmarks"

python3 - "$plan" "$ROUNDS" "$BUILD_DIR/bin/qrntoec.exe" ${ENGINE_OPTIONS:-} <<'EOF'
import statistics, subprocess, sys, time

plan, rounds, engine, options = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
rows = [line.rstrip("\n").split("\t") for line in open(plan) if line.strip()]

def run(command):
    start = time.perf_counter()
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start, done.returncode

times = {name: ([], []) for name, *_ in rows}
answers = {}
for _ in range(rounds):
    for name, image, exe, arg in rows:
        t, status = run(["wine", engine] + options + [image])
        times[name][0].append(t)
        answers.setdefault(name, [set(), set()])[0].add(status)
        t, status = run(["wine", exe] + ([] if arg == "-" else [arg]))
        times[name][1].append(t)
        answers[name][1].add(status)

print("| benchmark | engine (ms) | C (ms) | engine/C | answer |")
print("| --- | ---: | ---: | ---: | --- |")
bad = 0
for name, *_ in rows:
    e, c = statistics.median(times[name][0]), statistics.median(times[name][1])
    same = answers[name][0] == answers[name][1] and len(answers[name][0]) == 1
    bad += not same
    answer = "same as C" if same else "DIFFERS: engine %s, C %s" % (sorted(answers[name][0]), sorted(answers[name][1]))
    print("| %s | %.0f | %.0f | %.1f | %s |" % (name, e * 1000, c * 1000, e / c, answer))
print("\nmedians of %d alternating rounds, wall time under Wine, start-up included" % rounds)
sys.exit(1 if bad else 0)
EOF
