#!/usr/bin/env python3
# Writes a Smalltalk program of seeded integer expressions with their answers, computed with
# Python's exact integers under Smalltalk-80's rules (floored // and \\, truncated quo: and rem:,
# two's-complement bit operations of unbounded width, Integers coerced to Double in mixed use).
#
# Usage: ibNumberOracle.py SEED COUNT OUT.st
# The program's class NumberCheck answers COUNT plus the regression cases from `run`; a wrong
# answer ends it with 100000 + the case's index, a failed primitive with 200000 + index, an
# error with 300000 + index and an unknown message with 400000 + index.
import math
import random
import struct
import sys
from fractions import Fraction

SMALL_MIN, SMALL_MAX = -(1 << 29), (1 << 29) - 1
EDGES = [0, 1, -1, 2, -2, 3, 7, 10, 255, 256, SMALL_MAX, SMALL_MIN, SMALL_MAX + 1, SMALL_MIN - 1,
         1 << 30, -(1 << 30), (1 << 31) - 1, -(1 << 31), 1 << 31, (1 << 32) - 1, 1 << 32,
         -(1 << 32), (1 << 32) + 1, (1 << 63) - 1, -(1 << 63), 1 << 63, (1 << 64) - 1, 1 << 64,
         -(1 << 64), (1 << 64) + 1]

# Cases a run once got wrong, kept for every run: (kind, operands...).
REGRESSION = [
    ("bin", "bitAnd:", -7, 1 << 40),
    ("bin", "bitOr:", 5, -(1 << 40)),
    ("bin", "bitXor:", -1, 1 << 64),
    ("bin", "\\\\", -(1 << 40), 3),
    ("bin", "//", -(1 << 40), 3),
    ("bin", "\\\\", 1 << 40, -3),
    ("bin", "//", 7, -(1 << 40)),
    ("bin", "\\\\", -7, 1 << 40),
    ("bin", "rem:", -(1 << 40), 7),
    ("bin", "quo:", SMALL_MIN, -1),
    ("bin", "//", SMALL_MIN, -1),
    ("bin", "*", SMALL_MIN, -1),
    ("bin", "gcd:", SMALL_MIN, 0),
    ("bin", "gcd:", 1 << 40, 268435456),
    ("bin", "bitShift:", -(1 << 40), -38),
    ("bin", "bitShift:", -(1 << 40), -41),
    ("bin", "bitShift:", -5, -1),
    ("bin", "bitShift:", SMALL_MIN, 1),
    ("bin", "-", SMALL_MIN, 1),
    ("bin", "<", 5, 1 << 40),
    ("bin", "=", 1 << 40, 1 << 40),
    ("print", 10, -(10 ** 40)),
    ("print", 16, (1 << 64) - 1),
    ("print", 36, -(1 << 100)),
    ("read", 10, -(10 ** 30) - 7),
    ("read", 2, 1 << 70),
    ("double", "truncated", 10 ** 20),
    ("double", "truncated", -(1 << 100) - 1),
    ("ratio", "rounded", -(10 ** 18) - 1, 2),
    ("ratio", "truncated", (1 << 53) + 1, 1),
    ("float", "truncated", -(1 << 40) - 1),
    ("hash", (1 << 53)),
]


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return -q if (a < 0) != (b < 0) else q


def binary(op, a, b):
    if op == "+": return a + b
    if op == "-": return a - b
    if op == "*": return a * b
    if op == "//": return a // b
    if op == "\\\\": return a % b
    if op == "quo:": return trunc_div(a, b)
    if op == "rem:": return a - b * trunc_div(a, b)
    if op == "bitAnd:": return a & b
    if op == "bitOr:": return a | b
    if op == "bitXor:": return a ^ b
    if op == "bitShift:": return a << b if b >= 0 else a >> -b
    if op == "gcd:": return math.gcd(a, b)
    if op == "<": return a < b
    if op == ">": return a > b
    if op == "<=": return a <= b
    if op == ">=": return a >= b
    if op == "=": return a == b
    if op == "~=": return a != b
    raise ValueError(op)


DIVISIONS = {"//", "\\\\", "quo:", "rem:"}
ARITH = ["+", "-", "*", "//", "\\\\", "quo:", "rem:", "bitAnd:", "bitOr:", "bitXor:", "gcd:"]
COMPARE = ["<", ">", "<=", ">=", "=", "~="]
DIGITS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"


def in_base(v, base):
    if v == 0:
        return "0"
    s, n = "", abs(v)
    while n:
        s = DIGITS[n % base] + s
        n //= base
    return ("-" if v < 0 else "") + s


def single(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def rounded(x):
    f = Fraction(x)
    m = math.floor(abs(f) + Fraction(1, 2))
    return -m if f < 0 else m


def lit(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, str):
        return "'" + v + "'"
    return "(%d)" % v if v < 0 else "%d" % v


def case_text(case):
    """The Smalltalk expression of a case and its answer."""
    kind = case[0]
    if kind == "bin":
        _, op, a, b = case
        return "%s %s %s" % (lit(a), op, lit(b)), binary(op, a, b)
    if kind == "mix":
        _, op1, a, b, cmp, op2, c, d = case
        return ("(%s %s %s) %s (%s %s %s)" % (lit(a), op1, lit(b), cmp, lit(c), op2, lit(d)),
                binary(cmp, binary(op1, a, b), binary(op2, c, d)))
    if kind == "print":
        _, base, a = case
        if base == 10:
            return "%s printString" % lit(a), str(a)
        return "%s printString: %d" % (lit(a), base), in_base(a, base)
    if kind == "read":
        _, base, a = case
        if base == 10:
            return "Integer readFrom: '%d'" % a, a
        return "Integer readFrom: '%s' radix: %d" % (in_base(a, base), base), a
    if kind == "double":
        _, sel, a = case
        return "%s asDouble %s" % (lit(a), sel), int(float(a))
    if kind == "float":
        _, sel, a = case
        return "%s asFloat %s" % (lit(a), sel), int(single(float(a)))
    if kind == "ratio":
        _, sel, a, b = case
        x = float(a) / float(b)
        return ("(%s asDouble / %s asDouble) %s" % (lit(a), lit(b), sel),
                rounded(x) if sel == "rounded" else int(x))
    if kind == "dmix":
        _, op, a, b = case
        if op in COMPARE:
            return "%s %s %s asDouble" % (lit(a), op, lit(b)), binary(op, float(a), float(b))
        return "(%s %s %s asDouble) truncated" % (lit(a), op, lit(b)), int(binary(op, float(a), float(b)))
    if kind == "fmix":
        _, op, a, b = case
        x, y = single(float(a)), single(float(b))
        if op in COMPARE:
            return "%s %s %s asFloat" % (lit(a), op, lit(b)), binary(op, x, y)
        return "(%s %s %s asFloat) truncated" % (lit(a), op, lit(b)), int(single(x * y))
    if kind == "hash":
        _, a = case
        return "%s asDouble hash = %s hash" % (lit(a), lit(a)), True
    if kind == "fhash":
        _, a = case
        return "%s asFloat hash = %s hash" % (lit(a), lit(a)), True
    raise ValueError(kind)


def number(rng):
    r = rng.random()
    if r < 0.25:
        return rng.choice(EDGES) + rng.choice([0, 0, 0, 1, -1])
    if r < 0.45:
        return rng.randint(SMALL_MIN, SMALL_MAX)
    if r < 0.75:
        v = rng.getrandbits(rng.randint(30, 64))
    else:
        v = rng.randint(1, 10 ** rng.randint(10, 100))
    return -v if rng.random() < 0.5 else v


def nonzero(rng):
    v = number(rng)
    return v if v != 0 else 3


def random_case(rng):
    r = rng.random()
    if r < 0.45:
        op = rng.choice(ARITH)
        a = number(rng)
        return ("bin", op, a, nonzero(rng) if op in DIVISIONS else number(rng))
    if r < 0.52:
        return ("bin", "bitShift:", number(rng), rng.randint(-130, 130))
    if r < 0.62:
        a, b = number(rng), number(rng)
        if rng.random() < 0.3:
            b = a + rng.choice([0, 1, -1])
        return ("bin", rng.choice(COMPARE), a, b)
    if r < 0.70:
        op1, op2 = rng.choice(ARITH), rng.choice(ARITH)
        return ("mix", op1, number(rng), nonzero(rng) if op1 in DIVISIONS else number(rng),
                rng.choice(COMPARE), op2, number(rng), nonzero(rng) if op2 in DIVISIONS else number(rng))
    if r < 0.78:
        return ("print", rng.choice([10, 10, 2, 8, 16, 36, rng.randint(2, 36)]), number(rng))
    if r < 0.83:
        return ("read", rng.choice([10, 16, rng.randint(2, 36)]), number(rng))
    if r < 0.87:
        return ("double", "truncated", number(rng))
    if r < 0.89:
        return ("float", rng.choice(["truncated", "rounded"]), rng.randint(-(1 << 40), 1 << 40))
    if r < 0.94:
        return ("ratio", rng.choice(["truncated", "rounded"]), number(rng), nonzero(rng))
    if r < 0.96:
        return ("dmix", rng.choice(["+", "-", "*", "<", "<=", "=", ">"]), number(rng), number(rng))
    if r < 0.98:
        # Single precision reaches about 3.4e38: keep both operands and their product below it.
        a, b = number(rng), number(rng)
        a, b = abs(a) % (1 << 60) * (1 if a >= 0 else -1), abs(b) % (1 << 60) * (1 if b >= 0 else -1)
        return ("fmix", rng.choice(["*", "<", "<=", "=", ">"]), a, b)
    a = number(rng) >> rng.randint(0, 60)
    if rng.random() < 0.5:
        return ("hash", a if float(a) == a else int(float(a)))
    a = a % (1 << 100)
    return ("fhash", a if single(float(a)) == a else int(single(float(a))))


def program(seed, count):
    rng = random.Random(seed)
    cases = REGRESSION + [random_case(rng) for _ in range(count)]
    lines = ['"NumberCheck: %d integer expressions of seed %d with their answers. Cases: %d"' %
             (len(cases), seed, len(cases)), "",
             "Object subclass: #NumberCheck", "\tinstanceVariableNames: ''",
             "\tclassVariableNames: 'Current'", "\tpackage: 'NumberCheck'!", "",
             "!Object methodsFor: 'number checks'!",
             "primitiveFailed", "\t^Smalltalk exit: 200000 + (NumberCheck current ifNil: [0])!",
             "error: aString", "\t^Smalltalk exit: 300000 + (NumberCheck current ifNil: [0])!",
             "doesNotUnderstand: aMessage", "\t^Smalltalk exit: 400000 + (NumberCheck current ifNil: [0])! !", "",
             "!NumberCheck class methodsFor: 'checking'!",
             "current", "\t^Current!",
             "check: index value: aBlock expect: expected", "\t| v |", "\tCurrent := index.",
             "\tv := aBlock value.",
             "\t(v = expected and: [v class == expected class]) ifFalse: [^Smalltalk exit: 100000 + index]!"]
    per = 20
    parts = (len(cases) + per - 1) // per
    lines.append("run")
    lines.extend("\tself part%d." % p for p in range(parts))
    lines.append("\t^%d!" % len(cases))
    for p in range(parts):
        lines.append("part%d" % p)
        for i in range(p * per, min(len(cases), (p + 1) * per)):
            expr, answer = case_text(cases[i])
            lines.append("\tself check: %d value: [%s] expect: %s." % (i, expr, lit(answer)))
        lines[-1] = lines[-1][:-1] + "!"
    lines[-1] += " !"
    return "\n".join(lines) + "\n"


def main():
    seed, count, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    with open(out, "w") as f:
        f.write(program(seed, count))


if __name__ == "__main__":
    main()
