#!/usr/bin/env bash
# Builds the engine, the benchmark images and their C twins (MinGW at -O2), runs every engine/C
# pair under one Wine, and the same algorithm in Python (the machine's python3) and Lua 5.4
# (natively), alternately ROUNDS times (default 5), and prints a table of medians (wall time,
# start-up included) and the engine's ratio to each. Each round also runs the engine and the C
# program once more under bench/peakMemory.exe, which reads their peak working set and peak commit
# inside Wine; a program that prints "oldspace BYTES" (the OldSpace size at its end, which is its
# peak) has that shown too. Every answer is checked against the C program's. BENCH=name limits the run to the benchmarks whose names contain it; ENGINE_OPTIONS
# are given to the engine before the image (e.g. "-o 0x10" runs without inline primitives);
# OTHERS=0 leaves Python and Lua out; SIZES=engine builds the images with the engine's default space
# sizes instead of the builder's. Rows named deepN also show ns per call (engine and C), from the
# calls the program makes ((4,000,000 // N) * (N + 1)) and the time beyond the start-up row's,
# which runs with them. The start-up row runs with every selection, and a second table gives every
# other row's time beyond it, kind by kind.
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${ROUNDS:-5}
OTHERS=${OTHERS:-1}
if [ "$OTHERS" = 1 ] && ! command -v lua5.4 >/dev/null; then
  $([ "$(id -u)" = 0 ] || echo sudo) apt-get install -y lua5.4 >/dev/null
fi
bash scripts/setup.sh
BUILD_TARGETS="qrntoec stimage" source scripts/configure.sh
source scripts/wine-env.sh
trap harness_stop EXIT
wine_start

out="$BUILD_DIR/bench"
mkdir -p "$out"
CC=${CC:-i686-w64-mingw32-gcc-posix}
command -v "$CC" >/dev/null || CC=i686-w64-mingw32-gcc

# One benchmark a line of bench/benchmarks.txt. The Python and Lua programs are named after the C
# source (fib.py, fib.lua) and take the same argument.
benchmarks=$(grep -v '^#' bench/benchmarks.txt)

plan="$out/plan.txt"
: >"$plan"
while read -r name source class selector csource carg; do
  [ -n "${BENCH:-}" ] && [[ "$name" != *"$BENCH"* ]] && [ "$name" != startup ] && continue
  wine "$BUILD_DIR/bin/stimage.exe" $([ "${SIZES:-}" = engine ] && echo --engine-sizes) -o "$out/$name.im" --run "$class class>>$selector" "bench/$source" >/dev/null
  exe="$out/${csource%.c}.exe"
  [ -f "$exe" ] && [ "$exe" -nt "bench/$csource" ] || "$CC" -O2 -static -o "$exe" "bench/$csource" -lm
  # The engine takes '/' as the start of an option: images go by their Wine names.
  printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$(winepath -w "$out/$name.im")" "$exe" "$carg" "bench/${csource%.c}" >>"$plan"
done <<<"$benchmarks"
runner="$out/peakMemory.exe"
[ -f "$runner" ] && [ "$runner" -nt bench/peakMemory.c ] || "$CC" -O2 -static -o "$runner" bench/peakMemory.c -lpsapi

python3 - "$plan" "$ROUNDS" "$OTHERS" "$runner" "$out" "$BUILD_DIR/bin/qrntoec.exe" ${ENGINE_OPTIONS:-} <<'EOF'
import os, statistics, subprocess, sys, time

plan, rounds, others, runner, out, engine = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1", sys.argv[4], sys.argv[5], sys.argv[6]
options = sys.argv[7:]
rows = [line.rstrip("\n").split("\t") for line in open(plan) if line.strip()]

def run(command):
    start = time.perf_counter()
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start, done.returncode

# The runs of one benchmark, in the order of the table's columns.
def commands(image, exe, arg, script):
    args = [] if arg == "-" else [arg]
    runs = [["wine", engine] + options + [image], ["wine", exe] + args]
    if others:
        runs += [[sys.executable, script + ".py"] + args, ["lua5.4", script + ".lua"] + args]
    return runs

# One run under the memory runner: (exit status, peak working set, peak commit, OldSpace bytes or
# None). The output goes to a file: Wine's desktop process may hold a pipe open long after the run.
def measure(command):
    counts, printed = os.path.join(out, "peak.txt"), os.path.join(out, "peak.out")
    for f in (counts, printed):
        if os.path.exists(f):
            os.remove(f)
    with open(printed, "w") as o:
        subprocess.run(["wine", runner, counts] + command[1:], stdin=subprocess.DEVNULL, stdout=o, stderr=subprocess.DEVNULL)
    status, ws, commit = (int(w) for w in open(counts).read().split())
    old = [int(l.split()[1]) for l in open(printed, errors="replace") if l.startswith("oldspace ")]
    return status, ws, commit, old[-1] if old else None

kinds = ["engine", "C", "Python", "Lua"] if others else ["engine", "C"]
times = {name: [[] for _ in kinds] for name, *_ in rows}
answers = {name: [set() for _ in kinds] for name, *_ in rows}
# Per benchmark: engine working set, engine commit, C working set, OldSpace bytes.
memory = {name: [[], [], [], []] for name, *_ in rows}
for _ in range(rounds):
    for name, image, exe, arg, script in rows:
        runs = commands(image, exe, arg, script)
        for k, command in enumerate(runs):
            t, status = run(command)
            times[name][k].append(t)
            answers[name][k].add(status)
        for k in (0, 1):
            status, ws, commit, old = measure(runs[k])
            answers[name][k].add(status)
            memory[name][2 * k].append(ws)
            if k == 0:
                memory[name][1].append(commit)
                if old is not None:
                    memory[name][3].append(old)

header = "| benchmark | engine (ms) | C (ms) | engine/C |"
if others:
    header += " Python (ms) | engine/Python | Lua (ms) | engine/Lua |"
header += " engine WS (MB) | engine commit (MB) | C WS (MB) | OldSpace (MB) |"
print(header + " answer |")
print("| --- |" + " ---: |" * (3 if not others else 7) + " ---: |" * 4 + " --- |")
mb = lambda v: "%.1f" % (statistics.median(v) / 1048576) if v else "-"

bad = 0
for name, *_ in rows:
    m = [statistics.median(t) for t in times[name]]
    same = all(a == answers[name][1] for a in answers[name]) and len(answers[name][1]) == 1
    bad += not same
    answer = "same as C" if same else "DIFFERS: " + ", ".join(
        "%s %s" % (kind, sorted(a)) for kind, a in zip(kinds, answers[name]))
    line = "| %s | %.0f | %.0f | %.1f |" % (name, m[0] * 1000, m[1] * 1000, m[0] / m[1])
    if others:
        line += " %.0f | %.2f | %.0f | %.2f |" % (m[2] * 1000, m[0] / m[2], m[3] * 1000, m[0] / m[3])
    line += " %s | %s | %s | %s |" % tuple(mb(v) for v in memory[name])
    print(line + " " + answer + " |")
print("\nmedians of %d alternating rounds, wall time, start-up included (engine and C under Wine%s);"
      % (rounds, ", Python and Lua natively" if others else ""))
print("peak working set and peak commit read inside Wine in one more run a round; OldSpace as the program reports it")

# Every other row's time beyond its own kind's start-up row: what the program's work costs, the
# process start-up (Wine's, the interpreter's, the engine's) left out.
if "startup" in times and len(rows) > 1:
    base = [statistics.median(t) for t in times["startup"]]
    print("\n| benchmark | engine beyond start-up (ms) | C (ms) | engine/C |" +
          (" Python (ms) | engine/Python | Lua (ms) | engine/Lua |" if others else ""))
    print("| --- | ---: | ---: | ---: |" + (" ---: | ---: | ---: | ---: |" if others else ""))
    ratio = lambda a, b: "%.2f" % (a / b) if b > 0 else "-"
    for name, *_ in rows:
        if name == "startup" or name.startswith("deep"):
            continue
        d = [statistics.median(t) - b for t, b in zip(times[name], base)]
        line = "| %s | %.0f | %.0f | %s |" % (name, d[0] * 1000, d[1] * 1000, ratio(d[0], d[1]))
        if others:
            line += " %.0f | %s | %.0f | %s |" % (d[2] * 1000, ratio(d[0], d[2]), d[3] * 1000, ratio(d[0], d[3]))
        print(line)
    print("\nbeyond start-up: a row's median less the start-up row's median of the same kind (empty.st, .c, .py, .lua)")

# The deep rows in ns per call beyond start-up: down: runs depth + 1 times a repetition.
deep = [(int(name[4:]), name) for name, *_ in rows if name.startswith("deep") and name[4:].isdigit()]
if deep and "startup" in times:
    base = [statistics.median(t) for t in times["startup"]]
    print("\n| depth | calls | engine (ns a call) | C (ns a call) | engine/C |" +
          (" Python (ns a call) | Lua (ns a call) |" if others else ""))
    print("| ---: | ---: | ---: | ---: | ---: |" + (" ---: | ---: |" if others else ""))
    for depth, name in sorted(deep):
        calls = (4000000 // depth) * (depth + 1)
        ns = [(statistics.median(t) - b) * 1e9 / calls for t, b in zip(times[name], base)]
        line = "| %d | %d | %.1f | %.1f | %.1f |" % (depth, calls, ns[0], ns[1], ns[0] / ns[1] if ns[1] > 0 else float("nan"))
        if others:
            line += " %.1f | %.1f |" % (ns[2], ns[3])
        print(line)
    print("\nns a call: the median beyond the start-up row's median, over the calls of down:")
sys.exit(1 if bad else 0)
EOF
