#!/usr/bin/env python3
# Writes seeded Float (single) and Double cases with their answers, from Python's IEEE doubles
# and struct's rounding to single precision.
#
# One case a line: "<op> <family f|d> <receiver bits> <argument> <answer>". The argument is
# bits in hexadecimal, or a decimal integer for the scaling and conversion operations. Answers:
# F failure, R the receiver, B0/B1 a Boolean, I<n> a SmallInteger, X<hex> exact result bits,
# U<hex> result bits within one unit in the last place, N any NaN. An X, U or N answer that is
# an infinity or NaN fails while the IEEE flag is clear.
import math
import random
import struct
import sys
from fractions import Fraction


def f32(x):
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def fbits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def dbits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def fval(b):
    return struct.unpack("<f", struct.pack("<I", b))[0]


def dval(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


def exact(fam, x, tag="X"):
    if math.isnan(x):
        return "N"
    return tag + format(fbits(x) if fam == "f" else dbits(x), "x")


def rnd(fam, x):
    return f32(x) if fam == "f" else x


def divide(a, b):
    if b == 0:
        if a == 0 or math.isnan(a):
            return math.nan
        return math.copysign(math.inf, math.copysign(1, a) * math.copysign(1, b))
    return a / b


def arith(op, a, b):
    return {"add": lambda: a + b, "sub": lambda: a - b, "mul": lambda: a * b, "div": lambda: divide(a, b)}[op]()


def field_exponent(fam, bits):
    return ((bits >> 23) & 0xFF) - 127 if fam == "f" else ((bits >> 52) & 0x7FF) - 1023


def truncated(fam, bits, x):
    e = field_exponent(fam, bits)
    if e < 0:
        return "I0"
    if e > 28:
        return "F"
    return "I%d" % math.trunc(x)


def rounded(fam, bits, x):
    e = field_exponent(fam, bits)
    if e > 28:
        return "F"
    v = math.floor(abs(Fraction(x)) + Fraction(1, 2))
    if v >= 1 << 29:
        return "F"
    return "I%d" % (-v if x < 0 else v)


def fraction_part(fam, bits, x):
    e = field_exponent(fam, bits)
    if e < 0:
        return "R"
    if fam == "d":
        if e >= 53:
            return exact(fam, 0.0)
        if e > 28:
            return "F"
    elif e > 27:
        return exact(fam, 0.0)
    return exact(fam, x - float(math.trunc(x)))


def exponent(fam, bits, x):
    if fam == "f" and x == 0:
        return "I0"
    return "I%d" % field_exponent(fam, bits)


def times_two_power(fam, bits, x, n):
    # IEEE scaling: one rounding of the exact x * 2^n (math.ldexp), also below the normal range.
    if x == 0 or math.isinf(x) or math.isnan(x):
        return exact(fam, x)
    if fam == "f" and math.frexp(x)[1] - 1 + n > 127:
        return "F"
    try:
        y = math.ldexp(x, n)
    except OverflowError:
        y = math.copysign(math.inf, x)
    return exact(fam, f32(y) if fam == "f" else y)


def floor_log10(fam, x):
    if not (x > 0) or math.isinf(x):
        return "F"
    return "I%d" % math.floor(rnd(fam, math.log10(x)))


def c_function(name, x):
    """The C library's value of a function, with its infinities and NaNs."""
    try:
        return getattr(math, name)(x)
    except ValueError:
        if name == "log" and x == 0:
            return -math.inf
        return math.nan
    except OverflowError:
        return math.inf


def c_pow(x, y):
    try:
        return math.pow(x, y)
    except ValueError:
        return math.inf if x == 0 and y < 0 else math.nan
    except OverflowError:
        return math.inf


SPECIAL_D = [0.0, -0.0, math.inf, -math.inf, math.nan, 5e-324, -5e-324, 2.2250738585072009e-308,
             2.2250738585072014e-308, 1.7976931348623157e308, -1.7976931348623157e308, 1.0, -1.0, 0.5,
             -0.5, 1.5, 2.5, -2.5, 3.0, 0.1, 1e10, 1e20, -1e20, 536870911.9, 536870912.0, -536870912.0,
             536870911.5, -536870911.6, 0.49999999999999994, 4503599627370497.0, 1e308, 10.0, 1000.0]
SPECIAL_F = [0.0, -0.0, math.inf, -math.inf, math.nan, 1e-45, -1e-45, 1.1754942e-38, 1.17549435e-38,
             3.4028235e38, -3.4028235e38, 1.0, -1.0, 0.5, -0.5, 1.5, 2.5, -2.5, 3.0, 0.1, 1e10,
             16777216.0, 16777217.0, 8388609.0, 0.49999997, 268435456.0, 536870912.0, 134217727.0,
             -134217728.0, 1000.0, 999.99994]


def random_bits(rng, fam):
    width = 32 if fam == "f" else 64
    pick = rng.random()
    if pick < 0.5:
        return rng.getrandbits(width)
    if pick < 0.8:  # moderate magnitudes
        x = rng.uniform(-1, 1) * 2.0 ** rng.randint(-30, 40)
        return fbits(f32(x)) if fam == "f" else dbits(x)
    if pick < 0.9:  # denormals
        return rng.getrandbits(23 if fam == "f" else 52) | (rng.getrandbits(1) << (width - 1))
    x = rng.uniform(0.5, 1) * 2.0 ** (rng.randint(-80, -60) if fam == "f" else rng.randint(-540, -500))
    return fbits(f32(x)) if fam == "f" else dbits(x)


def main():
    rng = random.Random(1812)
    out = []
    for fam in ("f", "d"):
        val, tobits = (fval, fbits) if fam == "f" else (dval, dbits)
        specials = [tobits(x if fam == "d" else f32(x)) for x in (SPECIAL_F if fam == "f" else SPECIAL_D)]
        operands = specials + [random_bits(rng, fam) for _ in range(1500)]
        pairs = [(a, b) for a in specials for b in specials]
        pairs += [(random_bits(rng, fam), random_bits(rng, fam)) for _ in range(3000)]
        scale = (-80, -60) if fam == "f" else (-540, -500)
        for _ in range(600):  # products and quotients in the denormal range
            x = rnd(fam, rng.uniform(0.5, 1) * 2.0 ** rng.randint(*scale))
            y = rnd(fam, rng.uniform(-1, 1) * 2.0 ** rng.randint(*scale))
            pairs.append((tobits(x), tobits(y)))
            pairs.append((tobits(rnd(fam, x * 2.0 ** scale[0])), tobits(rnd(fam, 2.0 ** -scale[0] / y if y else 3.0))))
        for a, b in pairs:
            x, y = val(a), val(b)
            for op in ("add", "sub", "mul", "div"):
                out.append("%s %s %x %x %s" % (op, fam, a, b, exact(fam, rnd(fam, arith(op, x, y)))))
            for op, r in (("lt", x < y), ("gt", x > y), ("le", x <= y), ("ge", x >= y), ("eq", x == y),
                          ("ne", x != y)):
                out.append("%s %s %x %x B%d" % (op, fam, a, b, int(r)))
        for a in operands:
            x = val(a)
            out.append("trunc %s %x 0 %s" % (fam, a, "F" if math.isnan(x) or math.isinf(x) else truncated(fam, a, x)))
            out.append("round %s %x 0 %s" % (fam, a, "F" if math.isnan(x) or math.isinf(x) else rounded(fam, a, x)))
            if not (math.isnan(x) or math.isinf(x)):
                out.append("frac %s %x 0 %s" % (fam, a, fraction_part(fam, a, x)))
            else:
                out.append("frac %s %x 0 %s" % (fam, a, exact(fam, 0.0)))
            out.append("expo %s %x 0 %s" % (fam, a, exponent(fam, a, x)))
            out.append("flog %s %x 0 %s" % (fam, a, floor_log10(fam, x)))
            out.append("sqrt %s %x 0 %s" % (fam, a, exact(fam, rnd(fam, c_function("sqrt", x)))))
            for n in (0, 1, -1, 3, -3, 30, -30, 150, -150, 200, -200, 1100, -1100, 2100, -2100,
                      536870911, -536870912, rng.randint(-400, 400)):
                out.append("ttp %s %x %d %s" % (fam, a, n, times_two_power(fam, a, x, n)))
            if fam == "d":
                out.append("tofloat d %x 0 %s" % (a, exact("f", f32(x))))
        for v in [0, 1, -1, 16777217, -16777219, 536870911, -536870912, 123456789]:
            out.append("small %s 0 %d %s" % (fam, v, exact(fam, rnd(fam, float(v)))))
        domains = {"sin": (-10, 10), "cos": (-10, 10), "tan": (-10, 10), "asin": (-1, 1), "acos": (-1, 1),
                   "atan": (-1e6, 1e6), "log": (0, 1e6), "exp": (-700, 700)}
        for name, (lo, hi) in domains.items():
            xs = [rng.uniform(lo, hi) for _ in range(300)] + [val(random_bits(rng, fam)) for _ in range(300)]
            xs += [0.0, -0.0, math.inf, -math.inf, math.nan, 1.0,
                   -1.0, 2.0, 1e22, -1e300, 5e-324, 1e-10, 710.0]
            for x in xs:
                x = rnd(fam, x)
                out.append("%s %s %x 0 %s" % (name, fam, tobits(x), exact(fam, rnd(fam, c_function(name, x)), "U")))
        for _ in range(300):
            x, y = rnd(fam, rng.uniform(0, 100)), rnd(fam, rng.uniform(-60, 60))
            out.append("pow %s %x %x %s" % (fam, tobits(x), tobits(y), exact(fam, rnd(fam, c_pow(x, y)), "U")))
            x, y = abs(val(random_bits(rng, fam))), val(random_bits(rng, fam))
            out.append("pow %s %x %x %s" % (fam, tobits(x), tobits(y), exact(fam, rnd(fam, c_pow(x, y)), "U")))
        for x, y in ((2.0, 10.0), (-2.0, 2.0), (-8.0, 1 / 3), (0.0, -1.0), (10.0, 400.0), (1.0, math.nan)):
            x, y = rnd(fam, x), rnd(fam, y)
            out.append("pow %s %x %x %s" % (fam, tobits(x), tobits(y), exact(fam, rnd(fam, c_pow(x, y)), "U")))
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
