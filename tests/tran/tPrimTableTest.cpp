// Tests of the primitive table: registration, look-up, lazy sub-tables and the walker.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ext/exError.h"
#include "tran/tPrimTable.h"

namespace {

// Only the addresses matter: the table stores them as function pointers and the tests compare
// them, but nothing here calls through them.
int fnA, fnB, fnC;   // distinct addresses standing for primitive functions

// Counts sub-table allocations and serves them from the C heap.
int allocations = 0;
std::vector<void*> handedOut;
// Installed through primSubTableAllocator, so the tests can tell from the counter how many
// 256-entry ranges a registration has touched.
void* countingAllocator(uint32_t bytes) {
  allocations++;
  void* p = ::operator new(bytes);
  std::memset(p, 0xCC, bytes);   // garbage: every entry must be written by the table itself
  handedOut.push_back(p);
  return p;
}

// Each test starts with an empty table and a zero allocation count. TearDown runs the walker, so
// every state a test leaves behind must also pass verification.
class PrimTable : public ::testing::Test {
 protected:
  void SetUp() override {
    allocations = 0;
    primSubTableAllocator = countingAllocator;
    initPrimitiveTable();
  }
  void TearDown() override { EXPECT_EQ(verifyPrimitiveTable(), nullptr); }
};

// Compares contents, not addresses: within a range that has a sub-table, an unregistered number
// has its own entry there, distinct from defaultPrimitiveEntry.
bool isDefault(const PrimitiveEntry* e) {
  return e->function == nullptr && e->argCount == 0 && e->kind == primKindVariadic && e->flags == 0;
}

TEST_F(PrimTable, UnregisteredAndOutOfRangeNumbersAnswerTheDefaultEntry) {
  registerPrimitive(60, &fnA, 1);
  // 0 and 59 share the sub-table that 60 created; 256, 1690 and 65535 fall in ranges 1, 6 and 255,
  // which have none.
  for (uint32_t n : {0u, 59u, 256u, 1690u, 65535u})
    EXPECT_TRUE(isDefault(primTableLookup(n))) << n;
  // 65536 + 60 has the low 16 bits of the registered 60, so a look-up that truncated the number
  // would wrongly find fnA.
  for (uint32_t n : {65536u, 65536u + 60u, 0x7FFFFFFFu, 0xFFFFFFFFu})
    EXPECT_EQ(primTableLookup(n), &defaultPrimitiveEntry) << n;
  EXPECT_EQ(primTableLookup(1000), &defaultPrimitiveEntry);   // its range was never touched
  // The one allocation came from registering 60; look-ups must not create sub-tables.
  EXPECT_EQ(allocations, 1);
}

TEST_F(PrimTable, FirstRegistrationFillsItsSubTableWithDefaults) {
  // The high byte 0x12 picks the sub-table and the low byte 0x34 the entry inside it.
  registerPrimitive(0x1234, &fnA, 2);
  const PrimitiveEntry* e = primTableLookup(0x1234);
  EXPECT_EQ(e->function, &fnA);
  EXPECT_EQ(e->argCount, 2);
  EXPECT_EQ(e->kind, primKindGlue);
  EXPECT_EQ(e->flags, 0);
  int defaults = 0;
  for (uint32_t low = 0; low < 256; low++)
    if (low != 0x34) defaults += isDefault(primTableLookup(0x1200 + low)) ? 1 : 0;
  EXPECT_EQ(defaults, 255);
  // Stepping back 0x34 entries from the found one must give the start of the sub-table, which
  // proves the entry lies at its low-byte index.
  EXPECT_EQ(primitiveTable[0x12], e - 0x34);
  EXPECT_EQ(allocations, 1);
}

TEST_F(PrimTable, RegistrationKindsAndReplacement) {
  registerPrimitive(113, &fnA, 0);
  registerPrimitive(113, &fnB, 1);   // replaces
  registerVariadicPrimitive(390, &fnC);
  registerUserPrimitive(10000, &fnA, 3);
  registerDirectPrimitive(10001, &fnB, 2);
  registerAltGluePrimitive(10002, &fnC, 4);
  registerVariadicPrimitive8(10003, &fnA);
  struct Case { uint32_t number; const void* fn; int args; int kind; } cases[] = {
      {113, &fnB, 1, primKindGlue},
      {390, &fnC, 0, primKindVariadic},
      {10000, &fnA, 3, userPrimitiveKind},
      {10001, &fnB, 2, primKindDirect},
      {10002, &fnC, 4, primKindAltGlue},
      {10003, &fnA, 0, primKindVariadic8},
  };
  for (const Case& c : cases) {
    const PrimitiveEntry* e = primTableLookup(c.number);
    EXPECT_EQ(e->function, c.fn) << c.number;
    EXPECT_EQ(e->argCount, c.args) << c.number;
    EXPECT_EQ(e->kind, c.kind) << c.number;
  }
  EXPECT_EQ(allocations, 3);   // ranges 0, 1 and 39 (10000 >> 8)
}

TEST_F(PrimTable, VariadicRangeCoversExactlyFirstUpToLimitAcrossSubTables) {
  // The limit is exclusive: 250 to 255 land in range 0 and 256 to 261 in range 1, hence two
  // allocations.
  registerVariadicPrimitiveRange(250, 262, &fnA);
  EXPECT_TRUE(isDefault(primTableLookup(249)));
  for (uint32_t n = 250; n < 262; n++) EXPECT_EQ(primTableLookup(n)->function, &fnA) << n;
  EXPECT_TRUE(isDefault(primTableLookup(262)));
  EXPECT_EQ(allocations, 2);
  // An empty range and a reversed one register nothing, and do not even allocate the sub-table for
  // range 19.
  registerVariadicPrimitiveRange(5000, 5000, &fnB);
  registerVariadicPrimitiveRange(5001, 5000, &fnB);
  EXPECT_EQ(primitiveTable[5000 >> 8], nullptr);
}

TEST_F(PrimTable, InitForgetsEveryEarlierRegistration) {
  registerPrimitive(1, &fnA, 1);
  defaultPrimitiveEntry.argCount = 9;   // a stray write
  initPrimitiveTable();
  EXPECT_TRUE(isDefault(primTableLookup(1)));
  // Address equality shows that the sub-table itself was dropped, not just its entry reset; the
  // content check before it shows that the stray count was repaired.
  EXPECT_EQ(primTableLookup(1), &defaultPrimitiveEntry);
}

// On a match primNumberForMethod answers the number unchanged, otherwise 0x10000. That is one past
// the 16-bit numbers, so its look-up yields the default entry, which has no function.
TEST_F(PrimTable, MethodsWhoseCountDisagreesGetAPrimitiveThatAlwaysFails) {
  registerPrimitive(60, &fnA, 2);
  registerUserPrimitive(20000, &fnB, 1);
  registerVariadicPrimitive(394, &fnC);
  registerDirectPrimitive(20001, &fnA, 3);
  registerAltGluePrimitive(20002, &fnB, 1);
  registerVariadicPrimitive8(20003, &fnC);
  struct Case { uint32_t number, methodArgs, translatedAs; } cases[] = {
      {60, 2, 60}, {60, 1, 0x10000}, {60, 3, 0x10000},
      {20000, 1, 20000}, {20000, 0, 0x10000},
      {20001, 3, 20001}, {20001, 2, 0x10000}, {20002, 1, 20002}, {20002, 4, 0x10000},
      {20003, 0, 20003}, {20003, 2, 0x10000},   // kind 8 is checked, with its count 0
      {394, 0, 394}, {394, 7, 394},    // the count comes at run time
      {61, 5, 61}, {70000, 1, 70000},  // unregistered: the default entry is variadic
  };
  for (const Case& c : cases)
    EXPECT_EQ(primNumberForMethod(c.number, c.methodArgs), c.translatedAs) << c.number << "/" << c.methodArgs;
  EXPECT_EQ(primTableLookup(primNumberForMethod(60, 1)), &defaultPrimitiveEntry);
}

// Each case damages a table in one way; the walker must name a fault.
TEST(PrimTableVerify, FindsEveryKindOfDamage) {
  // The lambdas capture nothing, so they convert to plain function pointers. They rely on entries
  // 5, 7 and 9, which the loop registers before applying the damage.
  struct Damage { const char* what; void (*apply)(); } damages[] = {
      {"unknown kind", [] { primitiveTable[0][5].kind = 3; }},
      {"kind above 8", [] { primitiveTable[0][5].kind = 9; }},
      {"pad byte", [] { primitiveTable[0][5].pad = 1; }},
      {"flags on kind 1", [] { primitiveTable[0][5].flags = 0x40; }},
      {"variadic with a count", [] { primitiveTable[0][7].argCount = 2; }},
      {"kind 1 without function", [] { primitiveTable[0][5].function = nullptr; }},
      {"shared sub-table", [] { primitiveTable[3] = primitiveTable[0]; }},
      {"default entry changed", [] { defaultPrimitiveEntry.kind = primKindGlue; }},
      {"inline flags of no record", [] { primitiveTable[0][9].flags = 0x80; }},
  };
  for (const Damage& d : damages) {
    primSubTableAllocator = countingAllocator;
    // Rebuilding the table each round keeps one case's damage from causing the next case's fault.
    initPrimitiveTable();
    registerPrimitive(5, &fnA, 1);
    registerVariadicPrimitive(7, &fnB);
    primTableSet(9, &fnC, 1, primKindInline, 0x01);
    // The table must verify before the damage, otherwise the fault found afterwards would prove
    // nothing.
    ASSERT_EQ(verifyPrimitiveTable(), nullptr) << d.what;
    d.apply();
    EXPECT_NE(verifyPrimitiveTable(), nullptr) << d.what;
  }
  // The last case leaves a damaged entry, and without the fixture nothing else here resets the
  // table.
  initPrimitiveTable();
}

TEST(PrimTableVerify, AcceptsInlineEntriesWithFlags) {
  initPrimitiveTable();
  primTableSet(1, &fnA, 1, primKindInline, 0x01);
  primTableSet(109, &fnB, 1, primKindInline, 0xC0);
  EXPECT_EQ(verifyPrimitiveTable(), nullptr);
  EXPECT_EQ(primTableLookup(109)->flags, 0xC0);
}

// With no room for a sub-table the engine stops with a virtual-machine-bug report.
TEST(PrimTableDeath, NoRoomForASubTableIsFatal) {
  // The statement runs in a child process, so the failing allocator does not stay installed for
  // other tests.
  EXPECT_EXIT(
      {
        primSubTableAllocator = [](uint32_t) -> void* { return nullptr; };
        initPrimitiveTable();
        registerPrimitive(42, &fnA, 0);
      },
      ::testing::ExitedWithCode(static_cast<int>(severityFatal | causeVMBug)), "");
}

}  // namespace
