// LargeInteger cores checked against an independent oracle's cases and the known edge cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "prim/prLargeInt.h"

namespace {

// A signed number as an object would hold it: magnitude bytes padded to whole words.
struct Number {
  bool negative = false;
  std::vector<uint8_t> bytes;  // least significant first, zero padding to a multiple of 4
  uint32_t length = 0;
  bool fitsSmall = false;
  int32_t smallValue = 0;
};

// The value of one hexadecimal digit.
int hexDigit(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Parses signed hexadecimal into a Number.
Number parseNumber(const std::string& text) {
  Number n;
  size_t start = 0;
  if (!text.empty() && text[0] == '-') n.negative = true, start = 1;
  std::string digits = text.substr(start);
  for (size_t i = 0; i < digits.size(); i++) {
    size_t fromLow = digits.size() - 1 - i;
    size_t byteX = fromLow / 2;
    if (n.bytes.size() <= byteX) n.bytes.resize(byteX + 1, 0);
    n.bytes[byteX] |= uint8_t(hexDigit(digits[i]) << (4 * (fromLow % 2)));
  }
  while (!n.bytes.empty() && n.bytes.back() == 0) n.bytes.pop_back();
  n.length = uint32_t(n.bytes.size());
  if (n.length == 0) n.negative = false;
  uint64_t mag = 0;
  if (n.length <= 4)
    for (uint32_t i = 0; i < n.length; i++) mag |= uint64_t(n.bytes[i]) << (8 * i);
  int64_t value = n.negative ? -int64_t(mag) : int64_t(mag);
  n.fitsSmall = n.length <= 4 && value >= smallIntegerMinValue && value <= smallIntegerMaxValue;
  n.smallValue = int32_t(value);
  n.bytes.resize((n.length + 3) / 4 * 4 + 4, 0);
  return n;
}

// The operand of a Number; SmallInteger values go through the conversion primitives use.
LargeIntOperand operandOf(const Number& n, uint8_t scratch[4]) {
  if (n.fitsSmall) return largeIntOperandFromSmall(n.smallValue, scratch);
  return LargeIntOperand{n.bytes.data(), n.length, n.negative ? 1u : 0u};
}

// The answer in the oracle's notation, or a note of a malformed answer.
std::string render(const LargeIntAnswer& a) {
  if (!largeIntVerifyAnswer(a)) return "malformed";
  char buf[16];
  switch (a.kind) {
    case largeIntAnswerFailure: return "F";
    case largeIntAnswerReceiver: return "R";
    case largeIntAnswerSmallInteger:
      snprintf(buf, sizeof buf, "%s%x", a.value < 0 ? "-" : "", a.value < 0 ? 0u - uint32_t(a.value) : uint32_t(a.value));
      return buf;
    case largeIntAnswerMagnitude: {
      std::string s = a.negative ? "-" : "";
      for (uint32_t i = a.length; i-- > 0;) {
        snprintf(buf, sizeof buf, i == a.length - 1 ? "%x" : "%02x", a.bytes[i]);
        s += buf;
      }
      return s;
    }
  }
  return "?";
}

// Runs one case and answers the rendered result; the result's SmallInteger-ness must match.
std::string runCase(const std::string& op, const std::string& receiverText, const std::string& argumentText) {
  Number r = parseNumber(receiverText), g = parseNumber(argumentText);
  uint8_t rs[4], gs[4];
  LargeIntOperand a = operandOf(r, rs), b = operandOf(g, gs);
  if (op == "cmp") {
    int c = largeIntCompare(a, b);
    return c < 0 ? "-1" : c > 0 ? "1" : "0";
  }
  if (op == "sgcd") return render(smallIntegerGcd(r.smallValue, g.smallValue));
  if (op == "shift") return render(largeIntBitShift(a, g.smallValue));
  LargeIntAnswer (*fn)(const LargeIntOperand&, const LargeIntOperand&) =
      op == "add" ? largeIntAdd : op == "sub" ? largeIntSubtract : op == "mul" ? largeIntMultiply
      : op == "div" ? largeIntDivideExact : op == "mod" ? largeIntModulo : op == "fdiv" ? largeIntFloorDivide
      : op == "quo" ? largeIntQuo : op == "and" ? largeIntBitAnd : op == "or" ? largeIntBitOr
      : op == "xor" ? largeIntBitXor : op == "gcd" ? largeIntGcd : nullptr;
  if (!fn) return "unknown op";
  LargeIntAnswer answer = fn(a, b);
  std::string text = render(answer);
  if (answer.kind == largeIntAnswerMagnitude || answer.kind == largeIntAnswerSmallInteger) {
    Number expectShape = parseNumber(text);
    if (expectShape.fitsSmall != (answer.kind == largeIntAnswerSmallInteger)) return "not normalised " + text;
  }
  return text;
}

struct OracleCase {
  std::string op, receiver, argument, answer;
};

// Reads the oracle's cases for one operation.
std::vector<OracleCase> oracleCases(const std::string& op) {
  std::vector<OracleCase> cases;
  FILE* f = fopen(PRIM_ORACLE_DIR "/largeint.txt", "r");
  if (!f) return cases;
  std::string line;
  char buf[8192];
  while (fgets(buf, sizeof buf, f)) {
    line += buf;
    if (line.empty() || line.back() != '\n') continue;
    line.pop_back();
    OracleCase c;
    size_t p1 = line.find(' '), p2 = line.find(' ', p1 + 1), p3 = line.find(' ', p2 + 1);
    c.op = line.substr(0, p1);
    if (c.op == op) {
      c.receiver = line.substr(p1 + 1, p2 - p1 - 1);
      c.argument = line.substr(p2 + 1, p3 - p2 - 1);
      c.answer = line.substr(p3 + 1);
      cases.push_back(c);
    }
    line.clear();
  }
  fclose(f);
  return cases;
}

class LargeIntOracle : public testing::TestWithParam<const char*> {};

TEST_P(LargeIntOracle, EveryCaseMatchesAndIsNormalised) {
  std::vector<OracleCase> cases = oracleCases(GetParam());
  ASSERT_GT(cases.size(), 1000u) << "oracle cases missing for " << GetParam();
  int failures = 0;
  for (const OracleCase& c : cases) {
    std::string got = runCase(c.op, c.receiver, c.argument);
    if (got != c.answer && ++failures <= 5)
      ADD_FAILURE() << c.op << " " << c.receiver << " " << c.argument << "\n  expected " << c.answer
                    << "\n  got      " << got;
  }
  EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(Operations, LargeIntOracle,
                         testing::Values("add", "sub", "cmp", "mul", "div", "mod", "fdiv", "quo", "and", "or",
                                         "xor", "shift", "gcd", "sgcd"));

// The documented edge cases of the primitives, in the oracle's notation.
TEST(LargeIntEdges, DocumentedCases) {
  const char* table[][4] = {
      {"sub", "20000000", "1", "1fffffff"},              // 536870912 - 1 is a SmallInteger
      {"add", "-20000001", "1", "-20000000"},            // -536870913 + 1 is -2^29
      {"sub", "123456789abcdef", "123456789abcdef", "0"},
      {"mul", "100000000", "0", "0"},
      {"mul", "ffffffff", "ffffffff", "fffffffe00000001"},
      {"div", "10000000000", "100", "100000000"},
      {"div", "10000000000", "3", "F"},
      {"div", "10000000000", "0", "F"},
      {"mod", "-10000000000", "3", "F"},
      {"fdiv", "-10000000000", "3", "F"},
      {"quo", "-10000000000", "3", "-5555555555"},       // -366503875925
      {"and", "-100000000", "ff", "0"},
      {"or", "-100000000", "1", "-ffffffff"},
      {"xor", "100000000", "-1", "-100000001"},
      {"and", "-ff", "-2", "-100"},                      // the result needs a byte more
      {"xor", "ffffffff", "-1", "-100000000"},
      {"shift", "10000000000", "0", "R"},
      {"shift", "10000000000", "-29", "0"},              // bitShift: -41
      {"shift", "-10000000000", "-1", "F"},
      {"shift", "1", "1d", "20000000"},                  // 1 bitShift: 29 is no SmallInteger
      {"shift", "-1", "1d", "-20000000"},
      {"gcd", "10000000000", "10000000", "10000000"},
      {"gcd", "-10000000000", "-30000000", "-10000000"},
      {"sgcd", "-20000000", "0", "F"},
      {"sgcd", "-20000000", "-20000000", "F"},
      {"sgcd", "c", "-12", "6"},
  };
  for (auto& row : table) EXPECT_EQ(runCase(row[0], row[1], row[2]), row[3]) << row[0] << " " << row[1] << " " << row[2];
}

// Products of every operand shape: a one-word operand on either side, zero words in the operand
// that gives the rows and in the one that is passed over, a carry into the top word or none.
TEST(LargeIntEdges, MultiplyShapes) {
  const char* table[][3] = {
      {"3", "100000000000000000000000000000001", "300000000000000000000000000000003"},
      {"10000000000000000", "ffffffff", "ffffffff0000000000000000"},
      {"1000000010000000000000005", "10000000000000001", "10000000100000001000000060000000000000005"},
      {"-10000000000000123", "10000000000000000ffffffff", "-10000000000000123ffffffff00000122fffffedd"},
      {"ffffffffffffffffffffffff", "ffffffff", "fffffffeffffffffffffffff00000001"},
      {"-20000000", "-1", "20000000"},
      {"20000000", "-1", "-20000000"},
  };
  for (auto& row : table) EXPECT_EQ(runCase("mul", row[0], row[1]), row[2]) << row[0] << " * " << row[1];
}

// A product by one word written straight into a body: wherever the receiver's top word settles the
// length, it is the normalised product's length and the words written are its bytes with zero
// padding; where the top word cannot settle it (0xffff × 0x10001 ends at 4 or 5 bytes) it answers 0.
TEST(LargeIntEdges, ProductByWordIntoABody) {
  const char* receivers[] = {"ffffffff", "100000000", "ffffffffffffffff", "800000000000000000000001",
                             "123456789abcdef0123", "ffffffffff", "ffffffffffff", "-20000001"};
  const uint32_t factors[] = {1, 2, 3, 255, 256, 0x1FFFFFFF, 0x20000000, 0xFFFF, 0x10001, 0x1000000};
  int settled = 0;
  for (const char* text : receivers) {
    for (uint32_t x : factors) {
      Number r = parseNumber(text);
      uint8_t rs[4];
      LargeIntOperand a = operandOf(r, rs);
      uint32_t length = largeIntProductLengthByWord(a, x);
      if (length == 0) continue;
      settled++;
      uint8_t xs[4];
      LargeIntAnswer want = largeIntMultiply(LargeIntOperand{a.bytes, a.length, 0}, largeIntOperandFromSmall(int32_t(x), xs));
      ASSERT_EQ(want.kind, largeIntAnswerMagnitude) << text << " * " << x;
      EXPECT_EQ(length, want.length) << text << " * " << x;
      std::vector<uint32_t> body((length + 3) / 4 + 1, 0xA5A5A5A5u);
      largeIntMultiplyByWordInto(a, x, body.data(), length);
      EXPECT_EQ(std::memcmp(body.data(), want.bytes, (length + 3) & ~3u), 0) << text << " * " << x;
      EXPECT_EQ(body[(length + 3) / 4], 0xA5A5A5A5u) << "nothing written beyond the body";
    }
  }
  EXPECT_GT(settled, 60);
  Number straddle = parseNumber("ffffffffffff");
  EXPECT_EQ(largeIntProductLengthByWord(LargeIntOperand{straddle.bytes.data(), straddle.length, 0}, 0x10001), 0u);
}

// Operands with leading zero bytes (not normalised) read as their values.
TEST(LargeIntEdges, LeadingZeroBytesAreIgnored) {
  uint8_t padded[12] = {0x01, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0};  // 2^32 + 1 in 11 bytes
  uint8_t plain[8] = {0x01, 0, 0, 0, 0x01, 0, 0, 0};                 // 2^32 + 1 in 5 bytes
  LargeIntOperand a{padded, 11, 0}, b{plain, 5, 0};
  EXPECT_EQ(largeIntCompare(a, b), 0);
  EXPECT_EQ(largeIntCompare(LargeIntOperand{padded, 11, 1}, b), -1);
  LargeIntAnswer d = largeIntSubtract(a, b);
  EXPECT_EQ(d.kind, largeIntAnswerSmallInteger);
  EXPECT_EQ(d.value, 0);
  LargeIntAnswer s = largeIntAdd(a, b);
  ASSERT_EQ(s.kind, largeIntAnswerMagnitude);
  EXPECT_EQ(s.length, 5u);
}

}  // namespace
