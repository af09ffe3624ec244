#!/usr/bin/env python3
# Writes seeded LargeInteger cases with their answers, computed with Python's exact integers.
#
# One case a line: "<op> <receiver> <argument> <answer>"; numbers in signed hexadecimal,
# the answer "F" for a failure and "R" for the receiver itself.
import math
import random
import sys

SMALL_MIN, SMALL_MAX = -(1 << 29), (1 << 29) - 1


def hx(v):
    return ("-" if v < 0 else "") + format(abs(v), "x")


def fmt(r):
    return r if r in ("F", "R") else hx(r)


def sign_negative(v):
    return v < 0


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return -q if (a < 0) != (b < 0) else q


def trunc_rem(a, b):
    r = abs(a) % abs(b)
    return -r if a < 0 else r


def answers(a, b):
    """Every two-operand operation's answer for receiver a and argument b."""
    out = [("add", a + b), ("sub", a - b), ("cmp", (a > b) - (a < b)), ("mul", a * b),
           ("and", a & b), ("or", a | b), ("xor", a ^ b)]
    if b == 0:
        out += [("div", "F"), ("mod", "F"), ("fdiv", "F"), ("quo", "F")]
    else:
        out.append(("div", "F" if a % b else a // b))
        same = sign_negative(a) == sign_negative(b)
        out.append(("mod", trunc_rem(a, b) if same else "F"))
        out.append(("fdiv", a // b if same else "F"))
        out.append(("quo", trunc_div(a, b)))
    g = math.gcd(a, b)
    out.append(("gcd", -g if a < 0 else g))
    return out


def shift_answer(a, s):
    if s == 0:
        return "R"
    if s < 0:
        return "F" if a < 0 else a >> -s
    return a << s


def random_magnitude(rng, nbytes):
    """A magnitude of exactly nbytes bytes, uniform or built of extreme words."""
    if rng.random() < 0.6:
        v = rng.getrandbits(8 * nbytes)
    else:
        v = 0
        for i in range((nbytes + 3) // 4):
            w = rng.choice([0, 0xFFFFFFFF, 0x80000000, 1, 0x7FFFFFFF, rng.getrandbits(32)])
            v |= w << (32 * i)
        v &= (1 << (8 * nbytes)) - 1
    return v | (rng.randrange(1, 256) << (8 * (nbytes - 1)))


def boundaries():
    vals = set()
    for base in [1 << 29, 1 << 30, 1 << 31, 1 << 32, 1 << 64]:
        for d in (-1, 0, 1):
            vals.add(base + d)
    for k in [1, 2, 3, 4, 5, 7, 8, 9, 12, 16, 17, 33]:
        vals.add(256 ** k)
        vals.add(256 ** k - 1)
    for k in [2, 3, 5]:
        vals.add((1 << (32 * k)) - 1)
        vals.add(1 << (32 * k - 1))
    vals.update([0, 1, 2, 255, 256, 0x1FFFFFFF])
    out = set()
    for v in vals:
        out.add(v)
        out.add(-v)
    return sorted(out)


def main():
    rng = random.Random(20261218)
    lines = []
    bounds = boundaries()
    pairs = [(a, b) for a in bounds for b in bounds]
    for _ in range(400):
        la, lb = rng.randint(1, 300), rng.randint(1, 300)
        if rng.random() < 0.3:
            lb = max(1, la - rng.randint(0, 8))
        a, b = random_magnitude(rng, la), random_magnitude(rng, lb)
        kind = rng.random()
        if kind < 0.15:
            a = b * random_magnitude(rng, rng.randint(1, 40))
        elif kind < 0.25:
            g = random_magnitude(rng, rng.randint(1, 60)) << rng.randint(0, 70)
            a, b = a * g, b * g
        a = -a if rng.random() < 0.5 else a
        b = -b if rng.random() < 0.5 else b
        pairs.append((a, b))
    for a, b in pairs:
        for op, r in answers(a, b):
            lines.append("%s %s %s %s" % (op, hx(a), hx(b), fmt(r)))
    shifts = [0, 1, -1, 7, -7, 8, -8, 31, -31, 32, -32, 33, -33, 64, -64, 100, -100, 2500, -2500]
    for a in bounds + [p[0] for p in pairs[-400:]]:
        for s in shifts + [rng.randint(-3000, 3000)]:
            lines.append("shift %s %s %s" % (hx(a), hx(s), fmt(shift_answer(a, s))))
    small = [SMALL_MIN, SMALL_MAX, 0, 1, -1, 12, -18, 1 << 28, -(1 << 28)]
    for _ in range(200):
        small.append(rng.randint(SMALL_MIN, SMALL_MAX))
    for i, a in enumerate(small):
        for b in small[:9] + [small[(i * 7 + 3) % len(small)]]:
            g = math.gcd(a, b)
            lines.append("sgcd %s %s %s" % (hx(a), hx(b), fmt("F" if g > SMALL_MAX else g)))
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
