// New-space policy primitives: factors checked before any change, defaults restored, the defaults answered.
#include "mmScavengeKit.h"

#include <cstring>

#include "mman/mmImageHeader.h"
#include "mman/mmLargeSpace.h"
#include "tran/tPrimTable.h"

using namespace scavkit;

namespace {

// Runs the new-space policy primitives against a small heap and compares the limits they set with
// hand-worked numbers. SetUp builds a heap for each test with 8000 words of eden, 2000 of survivor
// space and 4000 of LargeSpace, and the expected values follow from these sizes. A test packs
// Floats, nil or wrong values into a three-element Array, passes it to the primitive, then reads
// the globals and the image header.
class ScavengePolicyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(startHeap()); }

    // A Float of the value (a four-byte body).
    oop flt(float v) {
        ObjectHeader* h = allocOld(sysOop(floatClassOopX), 4, flagsImmutable, 0, 1);
        std::memcpy(objBody(h), &v, 4);
        return oopOf(h);
    }
    // An Array of the three elements.
    oop factors(oop a, oop b, oop c) {
        // The elements are stored without the store check, which holds only while they are old
        // objects, nil or SmallIntegers, as flt() ensures by allocating in OldSpace.
        oop x = oopOf(oldArray(3));
        slot(x, 0) = a;
        slot(x, 1) = b;
        slot(x, 2) = c;
        return x;
    }
    static float value(oop f) {
        float v;
        std::memcpy(&v, objBody(hdr(f)), 4);
        return v;
    }
};

TEST_F(ScavengePolicyTest, FactorsAreCheckedFirstAndNilLeavesASettingAlone) {
    uint32_t soft = edenSoftLimit, past = pastLimitWords, budget = largeBudget;
    // In order: no object at all, an Array too short, a byte object as long as three slots, a
    // factor above 1, a SmallInteger instead of a Float, and a NaN. The fourth starts with a valid
    // 0.5, so an eden limit changed before the second factor was checked would show up below.
    oop bad[] = {makeSmallInteger(1), oopOf(newArray(2)), oopOf(newBytes(12, 0)), factors(flt(0.5f), flt(1.01f), nil()),
                 factors(makeSmallInteger(0), nil(), nil()), factors(nil(), nil(), flt(0.0f / 0.0f))};
    for (oop b : bad) EXPECT_EQ(primSetNewSpacePolicy(nil(), b).failCode, 3);
    EXPECT_EQ(edenSoftLimit, soft);
    EXPECT_EQ(pastLimitWords, past);
    PrimResult r = primSetNewSpacePolicy(nil(), factors(nil(), nil(), nil()));
    EXPECT_EQ(r.failCode, primSucceeded);
    EXPECT_EQ(edenSoftLimit, soft);
    EXPECT_EQ(pastLimitWords, past);
    EXPECT_EQ(largeBudget, budget);
}

TEST_F(ScavengePolicyTest, FactorsSetTheLimitsAndNegativeOnesRestoreTheDefaults) {
    uint32_t defaultSoft = edenSoftLimit;
    // Eden gets 0.25 * 8000 = 2000 words and the past limit is 0.5 * 2000 = 1000 words. The third
    // factor works the other way round: 0.75 leaves (1 - 0.75) * 4000 = 1000 words of budget. The
    // header keeps each factor times 10000.
    ASSERT_EQ(primSetNewSpacePolicy(nil(), factors(flt(0.25f), flt(0.5f), flt(0.75f))).failCode, primSucceeded);
    EXPECT_EQ(edenSoftLimit, edenStart + 4 * 2000);
    EXPECT_EQ(pastLimitWords, 1000u);
    EXPECT_EQ(largeBudget, 1000u);
    EXPECT_EQ(imageHeader.newSpaceFactor[0], 2500u);
    EXPECT_EQ(imageHeader.newSpaceFactor[2], 7500u);
    // The defaults are answered whatever is in force.
    PrimResult d = primDefaultNewSpacePolicy(nil());
    ASSERT_EQ(d.failCode, primSucceeded);
    EXPECT_FLOAT_EQ(value(slot(d.value, 0)), (8000.0f - 2048.0f) / 8000.0f);
    EXPECT_FLOAT_EQ(value(slot(d.value, 1)), 10240.0f / 2000.0f);
    // This default is itself negative, -0.25, because the default budget of 5000 words exceeds the
    // 4000 words of LargeSpace.
    EXPECT_FLOAT_EQ(value(slot(d.value, 2)), (4000.0f - 5000.0f) / 4000.0f);
    EXPECT_TRUE(hdr(slot(d.value, 0))->flags & isImmutableBit);
    ASSERT_EQ(primSetNewSpacePolicy(nil(), factors(flt(-1), flt(-1), flt(-1))).failCode, primSucceeded);
    EXPECT_EQ(edenSoftLimit, defaultSoft);
    EXPECT_EQ(pastLimitWords, defaultPastLimitWords);
    EXPECT_EQ(largeBudget, 5000u);
    EXPECT_EQ(imageHeader.newSpaceFactor[1], 0u);
    EXPECT_EQ(heapFault(), "");
}

// Each number gets a glue-callable entry (not the PrimResult function itself, whose returned
// structure the glue cannot receive) with its argument count.
TEST_F(ScavengePolicyTest, RegistrarsEnterEveryPrimitiveWithItsArgumentCount) {
    initPrimitiveTable();
    registerScavengePrimitives();
    registerFinalizationPrimitives();
    struct Case {
        uint32_t number;
        const void* resultFunction;
        uint32_t args;
    } cases[] = {
        {308, reinterpret_cast<const void*>(primSetNewSpacePolicy), 1}, {309, reinterpret_cast<const void*>(primDefaultNewSpacePolicy), 0},
        {300, reinterpret_cast<const void*>(primSetFinalizationSemaphore), 1}, {301, reinterpret_cast<const void*>(primNextFinalizedObject), 0},
        {465, reinterpret_cast<const void*>(primIsWeak), 0}, {466, reinterpret_cast<const void*>(primIsEphemeron), 0},
        {467, reinterpret_cast<const void*>(primSetWeak), 1}, {468, reinterpret_cast<const void*>(primSetEphemeron), 1},
    };
    for (const Case& c : cases) {
        const PrimitiveEntry* e = primTableLookup(c.number);
        ASSERT_NE(e, nullptr) << c.number;
        EXPECT_NE(e->function, nullptr) << c.number;
        EXPECT_NE(e->function, c.resultFunction) << c.number;
        EXPECT_EQ(e->argCount, c.args) << c.number;
    }
}

}  // namespace
