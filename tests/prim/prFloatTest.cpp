// Float and Double cores checked against an independent oracle's cases and the known edge cases.
#include <float.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "prim/prFloat.h"

namespace {

// Sets the x87 unit as the engine's start-up does: 53-bit precision, nearest, exceptions masked.
void setEngineFpu() { _controlfp(0x9001F, 0xFFFFFFFF); }

struct FloatCase {
  std::string op;
  bool single;
  uint64_t receiver;
  std::string argument;
  std::string answer;
};

// Reads the oracle's cases whose operation is one of ops (space separated).
std::vector<FloatCase> oracleCases(const std::string& ops) {
  std::vector<FloatCase> cases;
  FILE* f = fopen(PRIM_ORACLE_DIR "/float.txt", "r");
  if (!f) return cases;
  char op[16], fam[4], rec[32], arg[32], ans[40];
  while (fscanf(f, "%15s %3s %31s %31s %39s", op, fam, rec, arg, ans) == 5) {
    if ((" " + ops + " ").find(std::string(" ") + op + " ") == std::string::npos) continue;
    cases.push_back(FloatCase{op, fam[0] == 'f', strtoull(rec, nullptr, 16), arg, ans});
  }
  fclose(f);
  return cases;
}

// Runs one case with the IEEE flag given.
FloatAnswer runCase(const FloatCase& c, int ieee) {
  uint32_t r32 = uint32_t(c.receiver);
  uint64_t argBits = strtoull(c.argument.c_str(), nullptr, 16);
  int32_t argInt = int32_t(strtol(c.argument.c_str(), nullptr, 10));
  static const char* arithmetic[] = {"add", "sub", "mul", "div"};
  for (uint32_t i = 0; i < 4; i++)
    if (c.op == arithmetic[i])
      return c.single ? floatArithmetic(FloatArithmetic(i), r32, uint32_t(argBits), ieee)
                      : doubleArithmetic(FloatArithmetic(i), c.receiver, argBits, ieee);
  static const char* comparisons[] = {"lt", "gt", "le", "ge", "eq", "ne"};
  for (uint32_t i = 0; i < 6; i++)
    if (c.op == comparisons[i])
      return c.single ? floatCompare(FloatComparison(i), r32, uint32_t(argBits))
                      : doubleCompare(FloatComparison(i), c.receiver, argBits);
  static const char* functions[] = {"sin", "cos", "tan", "asin", "acos", "atan", "sqrt", "log", "exp"};
  for (uint32_t i = 0; i < 9; i++)
    if (c.op == functions[i])
      return c.single ? floatElementary(FloatFunction(i), r32, ieee) : doubleElementary(FloatFunction(i), c.receiver, ieee);
  if (c.op == "pow") return c.single ? floatRaisedTo(r32, uint32_t(argBits), ieee) : doubleRaisedTo(c.receiver, argBits, ieee);
  if (c.op == "trunc") return c.single ? floatTruncated(r32) : doubleTruncated(c.receiver);
  if (c.op == "round") return c.single ? floatRounded(r32) : doubleRounded(c.receiver);
  if (c.op == "frac") return c.single ? floatFractionPart(r32) : doubleFractionPart(c.receiver);
  if (c.op == "expo") return c.single ? floatExponent(r32) : doubleExponent(c.receiver);
  if (c.op == "flog") return c.single ? floatFloorLog10(r32) : doubleFloorLog10(c.receiver);
  if (c.op == "ttp") return c.single ? floatTimesTwoPower(r32, argInt, ieee) : doubleTimesTwoPower(c.receiver, argInt, ieee);
  if (c.op == "tofloat") return doubleToFloat(c.receiver, ieee);
  if (c.op == "small")
    return c.single ? FloatAnswer{floatAnswerFloat, 0, floatFromSmall(argInt)}
                    : FloatAnswer{floatAnswerDouble, 0, doubleFromSmall(argInt)};
  return FloatAnswer{FloatAnswerKind(99), 0, 0};
}

// Distance in units of the last place between two finite or infinite values of one format.
uint64_t ulpDistance(uint64_t a, uint64_t b, bool single) {
  uint64_t sign = single ? 0x80000000ull : 0x8000000000000000ull;
  auto ordered = [&](uint64_t x) { return (x & sign) ? int64_t(0) - int64_t(x & ~sign) : int64_t(x); };
  int64_t d = ordered(a) - ordered(b);
  return uint64_t(d < 0 ? -d : d);
}

// Checks one answer against the oracle's notation; empty when it matches.
std::string mismatch(const FloatCase& c, const FloatAnswer& got, int ieee) {
  char buf[160];
  snprintf(buf, sizeof buf, "kind %u integer %d bits %llx", unsigned(got.kind), int(got.integer),
           (unsigned long long)got.bits);
  std::string shown = buf;
  const std::string& a = c.answer;
  if (a == "F") return got.kind == floatAnswerFailure ? "" : shown;
  if (a == "R") return got.kind == floatAnswerReceiver ? "" : shown;
  if (a[0] == 'B') return got.kind == floatAnswerBoolean && got.integer == a[1] - '0' ? "" : shown;
  if (a[0] == 'I') return got.kind == floatAnswerSmallInteger && got.integer == atoi(a.c_str() + 1) ? "" : shown;
  bool resultSingle = c.single || c.op == "tofloat";
  FloatAnswerKind kind = resultSingle ? floatAnswerFloat : floatAnswerDouble;
  uint64_t exponentMask = resultSingle ? 0x7F800000ull : 0x7FF0000000000000ull;
  uint64_t fractionMask = resultSingle ? 0x007FFFFFull : 0x000FFFFFFFFFFFFFull;
  bool wantNaN = a == "N";
  uint64_t want = wantNaN ? 0 : strtoull(a.c_str() + 1, nullptr, 16);
  bool special = wantNaN || (want & exponentMask) == exponentMask;
  if (special && !ieee) return got.kind == floatAnswerFailure ? "" : shown;
  if (got.kind != kind) return shown;
  bool gotNaN = (got.bits & exponentMask) == exponentMask && (got.bits & fractionMask) != 0;
  if (wantNaN || gotNaN) return wantNaN == gotNaN ? "" : shown;
  if (a[0] == 'U' && !special) return ulpDistance(got.bits, want, resultSingle) <= 1 ? "" : shown;
  return got.bits == want ? "" : shown;
}

class FloatOracle : public testing::TestWithParam<const char*> {};

TEST_P(FloatOracle, EveryCaseMatchesWithAndWithoutIeeeFlag) {
  setEngineFpu();
  std::vector<FloatCase> cases = oracleCases(GetParam());
  ASSERT_GT(cases.size(), 500u) << "oracle cases missing for " << GetParam();
  int failures = 0;
  for (const FloatCase& c : cases)
    for (int ieee = 0; ieee < 2; ieee++) {
      std::string bad = mismatch(c, runCase(c, ieee), ieee);
      if (!bad.empty() && ++failures <= 8)
        ADD_FAILURE() << c.op << (c.single ? " float " : " double ") << std::hex << c.receiver << " " << c.argument
                      << " ieee " << ieee << "\n  expected " << c.answer << "\n  got      " << bad;
    }
  EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Groups, FloatOracle,
                         testing::Values("add sub", "mul div", "lt gt le ge eq ne", "sqrt",
                                         "sin cos tan asin acos atan log exp pow", "trunc round frac expo",
                                         "flog tofloat small", "ttp"));

// Bits of a double and a float.
uint64_t bitsOf(double d) {
  uint64_t b;
  memcpy(&b, &d, 8);
  return b;
}
uint32_t bitsOf(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

// Argument conversions the primitives make before calling the cores.
TEST(FloatEdges, ArgumentConversionsCompareAsDocumented) {
  setEngineFpu();
  // 0.1 (Double) = 0.1 (Float) is false: the Float is widened exactly.
  EXPECT_EQ(doubleCompare(floatEqual, bitsOf(0.1), doubleFromFloat(bitsOf(0.1f))).integer, 0);
  EXPECT_EQ(doubleCompare(floatEqual, bitsOf(double(0.1f)), doubleFromFloat(bitsOf(0.1f))).integer, 1);
  // floatFromSmall rounds 16777217 to 16777216.0, as the Float arithmetic takes a SmallInteger.
  EXPECT_EQ(floatCompare(floatEqual, bitsOf(16777216.0f), floatFromSmall(16777217)).integer, 1);
  // Double + Float widens; Double raisedTo: 2 squares.
  FloatAnswer sum = doubleArithmetic(floatAdd, bitsOf(1.0), doubleFromFloat(bitsOf(0.5f)), 0);
  EXPECT_EQ(sum.bits, bitsOf(1.5));
  FloatAnswer square = doubleRaisedTo(bitsOf(3.0), doubleFromSmall(2), 0);
  EXPECT_EQ(square.bits, bitsOf(9.0));
}

// The logarithm primitives refuse infinities and NaNs instead of converting them to integers.
TEST(FloatEdges, FloorLogOfInfinityAndNaNFails) {
  setEngineFpu();
  const double values[] = {INFINITY, NAN, -NAN, 0.0, -0.0, -1.0};
  for (double v : values) {
    EXPECT_EQ(doubleFloorLog10(bitsOf(v)).kind, floatAnswerFailure) << v;
    EXPECT_EQ(floatFloorLog10(bitsOf(float(v))).kind, floatAnswerFailure) << v;
  }
  EXPECT_EQ(doubleFloorLog10(bitsOf(1000.0)).integer, 3);
  EXPECT_EQ(doubleFloorLog10(bitsOf(5e-324)).integer, -324);
}

// Scaling by huge powers stops at once with the loop's answer; infinities and NaNs stay.
TEST(FloatEdges, ScalingByHugePowersAndSpecialReceivers) {
  setEngineFpu();
  EXPECT_EQ(doubleTimesTwoPower(bitsOf(1.0), 536870911, 1).bits, bitsOf(double(INFINITY)));
  EXPECT_EQ(doubleTimesTwoPower(bitsOf(-1.0), -536870912, 1).bits, bitsOf(-0.0));
  EXPECT_EQ(doubleTimesTwoPower(bitsOf(1.0), 536870911, 0).kind, floatAnswerFailure);
  EXPECT_EQ(floatTimesTwoPower(bitsOf(-INFINITY), -1, 1).bits, bitsOf(-INFINITY));
  EXPECT_EQ(floatTimesTwoPower(bitsOf(-INFINITY), -1, 0).kind, floatAnswerFailure);
  // The smallest denormal Float times 2^149 is 1.0, not a number made of its raw fraction.
  EXPECT_EQ(floatTimesTwoPower(1u, 149, 0).bits, bitsOf(1.0f));
}

}  // namespace
