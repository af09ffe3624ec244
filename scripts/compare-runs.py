#!/usr/bin/env python3
"""Compares the program runs of two builds, as scripts/compare.sh captured them.

Usage: compare-runs.py reruns BASE NOW           prints the tests whose runs differ, one a line
       compare-runs.py report LABEL BASE NOW [BASE2 NOW2]
                                                 prints every differing run, a tally by test
                                                 and a count line

Each folder holds one file a run (<pid>_<start>_<ordinal>.run: header lines, then the output's bytes).
Runs are keyed by the test that made them, the test process's own name (a child test's) and the
normalised command line; runs of one key are compared as a collection (threads of a test may run
the same command in either order). BASE2 and NOW2 hold second runs of the differing tests: a key
whose output differs between two runs of one build is compared with its numbers masked, then by
status alone, and one whose status differs too is left out and listed as varying; two runs agree
when an outcome seen under one build is seen under the other. scripts/compare-varies.txt lists
runs known to vary, with the level they are compared at from the start.
"""
import difflib
import os
import re
import sys

# Texts that differ from run to run whatever the engine does: timings, and the names a run
# makes from its process id. Each is (pattern, replacement), applied in order.
VARYING = [
    (re.compile(r"\((\d+) ms( total)?\)"), r"(N ms\2)"),
    (re.compile(r"qrntest_\d+_\d+\.tmp"), "qrntest_PID_N.tmp"),
    # Addresses (of objects, code or the spaces, six hex digits or more) move with any change to
    # the engine or the kernel.
    (re.compile(r"0x[0-9a-fA-F]{6,}"), "0xADDRESS"),
    # A report names the source file and line it comes from; lines move with any edit above them.
    (re.compile(r"\b(src/[\w/]+\.(?:cpp|h|S)) \d+"), r"\1 LINE"),
]


def read_run(path):
    """The fields of one run's file, its output among them."""
    with open(path, "rb") as f:
        data = f.read()
    fields = {}
    at = 0
    while True:
        end = data.index(b"\n", at)
        word, _, value = data[at:end].decode("utf-8", "replace").partition(" ")
        at = end + 1
        if word == "output":
            fields["output"] = data[at:at + int(value)].decode("utf-8", "replace")
            break
        fields[word] = value
    return fields


# The folders of the two trees (COMPARE_ROOTS, joined by ':'), longest first: a path into either
# reads TREE, in its Windows and its Linux spelling.
ROOTS = []
for root in sorted(filter(None, os.environ.get("COMPARE_ROOTS", "").split(":")), key=len, reverse=True):
    ROOTS.append(re.compile(re.escape("Z:" + root.replace("/", "\\")), re.IGNORECASE))
    ROOTS.append(re.compile(re.escape(root)))


def normalise(text, pid, digits_before=False):
    """text with the trees' folders, the run's process id (after a letter, '_' or '-', or after
    any non-digit when digits_before) and the texts of VARYING replaced."""
    text = text.replace("\r", "")
    for root in ROOTS:
        text = root.sub("TREE", text)
    if pid and pid != "0":
        before = r"(?<![0-9])" if digits_before else r"(?<=[A-Za-z_-])"
        text = re.sub(before + re.escape(pid) + r"(?![0-9])", "PID", text)
    for pattern, replacement in VARYING:
        text = pattern.sub(replacement, text)
    return text


def read_folder(folder):
    """Answers the runs of a folder as dicts of their fields."""
    records = []
    if not folder or not os.path.isdir(folder):
        return records
    for name in os.listdir(folder):
        if not name.endswith(".run"):
            continue
        try:
            r = read_run(os.path.join(folder, name))
        except (ValueError, OSError):
            continue
        r["outer"] = r.get("outer") or r.get("test", "")
        r["raw"] = normalise(r.get("command", ""), None)
        records.append(r)
    return records


def load(records, others):
    """Answers {key: [(ordinal, finished, status, output, command)]} for records. A key is the
    test, the process's own test and the command, whose process id reads PID when most runs of
    the test name it, or when the other build's same test never ran that very command: a number
    that equals the process id by chance (the 40th of a numbered series when the id is 40) stays."""
    theirs = {(r["outer"], r.get("test", ""), r["raw"]) for r in others}
    named, total = {}, {}
    for r in records:
        test = (r["outer"], r.get("test", ""))
        total[test] = total.get(test, 0) + 1
        if normalise(r["raw"], r.get("pid", ""), True) != r["raw"]:
            named[test] = named.get(test, 0) + 1
    runs = {}
    for r in records:
        test = (r["outer"], r.get("test", ""))
        pid = r.get("pid", "")
        if 2 * named.get(test, 0) <= total[test] and test + (r["raw"],) in theirs:
            pid = None
        key = test + (normalise(r.get("command", ""), pid, True),)
        runs.setdefault(key, []).append(
            (int(r.get("ordinal", "0")), r.get("finished", "1"), int(r.get("status", "0")),
             normalise(r.get("output", ""), pid), key[2]))
    for key in runs:
        runs[key].sort()
    return runs


# How closely runs are compared: whole output, output with every number masked, status alone.
LEVELS = ["output", "output with numbers masked", "status alone"]


def outcomes(group, level=0):
    """The sorted outcomes of a key's runs, as closely as level says."""
    if level == 0:
        return sorted((f, s, o) for _, f, s, o, _ in group)
    if level == 1:
        return sorted((f, s, re.sub(r"[0-9]+", "N", o)) for _, f, s, o, _ in group)
    return sorted((f, s) for _, f, s, _, _ in group)


def known_levels():
    """The list of runs known to vary (scripts/compare-varies.txt): [(level, pattern of key)]."""
    levels = []
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "compare-varies.txt")
    if os.path.exists(path):
        for line in open(path):
            line = line.strip()
            if line and not line.startswith("#"):
                word, _, pattern = line.partition(" ")
                levels.append((1 if word == "numbers" else 2, re.compile(pattern.strip())))
    return levels


def judge(key, runs, start):
    """Compares key's runs from the closest level start on: ("same", level) once an outcome seen
    under BASE is seen now too, ("differs", level) when each build kept to one outcome and they
    differ, ("varies", None) when a build's runs disagree even by status. runs is (base, now,
    base2, now2); a second run counts when the test was run again."""
    base, now, base2, now2 = runs
    for level in range(start, len(LEVELS)):
        seen_base = {tuple(outcomes(g[key], level)) for g in (base, base2) if key in g}
        seen_now = {tuple(outcomes(g[key], level)) for g in (now, now2) if key in g}
        if seen_base & seen_now:
            return "same", level
        if len(seen_base) == 1 and len(seen_now) == 1:
            return "differs", level
    return "varies", None


def describe_status(finished, status):
    text = "%d (0x%x)" % (status, status)
    return text if finished == "1" else text + ", killed after its time limit"


def key_text(key):
    outer, test, command = key
    inner = "" if test == outer else " [in %s]" % test
    return "%s%s: %s" % (outer, inner, command)


def show_difference(key, base, now, label):
    print("DIFFERS  " + key_text(key))
    pairs = max(len(base), len(now))
    shown = 0
    for i in range(pairs):
        b = base[i] if i < len(base) else None
        n = now[i] if i < len(now) else None
        if b and n and (b[1], b[2], b[3]) == (n[1], n[2], n[3]):
            continue
        shown += 1
        if shown > 6:
            print("  ... and more of its %d runs" % pairs)
            break
        run = " (run %d of %d)" % (i + 1, pairs) if pairs > 1 else ""
        print("  status%s: %s %s, now %s" % (run, label, describe_status(b[1], b[2]) if b else "no run",
                                            describe_status(n[1], n[2]) if n else "no run"))
        if b and n and b[3] != n[3]:
            diff = list(difflib.unified_diff(b[3].splitlines(), n[3].splitlines(), label, "now",
                                             n=1, lineterm=""))[2:]
            for line in diff[:24]:
                print("    " + line)
            if len(diff) > 24:
                print("    ... %d more lines of difference" % (len(diff) - 24))


def differing(base, now):
    return sorted(k for k in set(base) & set(now) if outcomes(base[k]) != outcomes(now[k]))


def main():
    mode = sys.argv[1]
    if mode == "reruns":
        base_records, now_records = read_folder(sys.argv[2]), read_folder(sys.argv[3])
        base, now = load(base_records, now_records), load(now_records, base_records)
        keys = differing(base, now) + sorted(set(base) ^ set(now))
        for outer in sorted({k[0] for k in keys}):
            print(outer)
        return 0
    label = sys.argv[2]
    base_records, now_records = read_folder(sys.argv[3]), read_folder(sys.argv[4])
    base, now = load(base_records, now_records), load(now_records, base_records)
    # Second runs are keyed as the first runs of their build are.
    base2 = load(read_folder(sys.argv[5] if len(sys.argv) > 5 else None), now_records)
    now2 = load(read_folder(sys.argv[6] if len(sys.argv) > 6 else None), base_records)
    rerun = {k[0] for k in base2} | {k[0] for k in now2}
    count = varying = coarser = 0
    known = known_levels()
    tally = {}
    for key in differing(base, now):
        start = max([level for level, pattern in known if pattern.search(key_text(key))] or [0])
        verdict, level = judge(key, (base, now, base2, now2), start)
        if verdict == "varies":
            varying += 1
            print("VARIES   " + key_text(key))
            continue
        if verdict == "same":
            coarser += 1
            how = "BY %s" % LEVELS[level] if level > 0 else "WHEN RUN AGAIN"
            print("SAME %s (the output varies from run to run)  %s" % (how, key_text(key)))
            continue
        count += 1
        tally[key[0]] = tally.get(key[0], 0) + 1
        if level > 0:
            print("(compared by %s: the output varies from run to run)" % LEVELS[level])
        show_difference(key, base[key], now[key], label)
    only_base = sorted(set(base) - set(now))
    only_now = sorted(set(now) - set(base))
    for key in only_base:
        print("ONLY %s  %s" % (label, key_text(key)))
    for key in only_now:
        print("ONLY NOW  " + key_text(key))
    for key in only_base + only_now:
        tally[key[0]] = tally.get(key[0], 0) + 1
    if tally:
        print("\ndifferences by test:")
        for outer in sorted(tally, key=lambda t: (-tally[t], t)):
            print("  %5d  %s" % (tally[outer], outer))
    runs = sum(len(v) for v in now.values())
    print("\n%d runs now, %d under %s; %d keys compared" % (runs, sum(len(v) for v in base.values()), label,
                                                            len(set(base) & set(now))))
    if varying or coarser:
        print("%d keys vary in status between two runs of one build and are left out; %d whose output "
              "varies agree when compared less closely" % (varying, coarser))
    print("differences: %d (%d differ, %d only under %s, %d only now)" % (
        count + len(only_base) + len(only_now), count, len(only_base), label, len(only_now)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
