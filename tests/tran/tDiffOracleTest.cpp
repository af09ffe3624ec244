// The differential tester's oracle and harness: hand-written methods with known answers, and a wrong expectation found.
#include <gtest/gtest.h>

#include "support/runProgram.h"
#include "tDiffGen.h"
#include "tDiffOracle.h"

namespace {

// A small program beside the test methods: a class that passes blocks down, keeps a block that
// returns, guards blocks with ensure: and ifCurtailed:, and a subclass that sends to super.
DiffProgram oracleProgram() {
    DiffProgram p;
    p.classes.push_back({"DtA", "Object", {"a"}});
    p.classes.push_back({"DtB", "DtA", {"b"}});
    p.classes.push_back({"DtRun", "Object", {}});
    p.methods.push_back({"DtA", false, "initialize\n\ta := 5"});
    p.methods.push_back({"DtA", false, "a\n\t^a"});
    p.methods.push_back({"DtA", false, "who\n\t^a"});
    p.methods.push_back({"DtA", false, "pass: aBlock n: k\n\tk = 0 ifTrue: [^aBlock value: 7].\n\t^(self pass: aBlock n: k - 1) + 100"});
    p.methods.push_back({"DtA", false, "keeper\n\t^[:v | ^v]"});
    p.methods.push_back({"DtA", false, "guard: aBlock\n\t^[aBlock value] ensure: [a := a + 1]"});
    p.methods.push_back({"DtA", false, "run: o\n\to guard: [^7].\n\t^0"});
    p.methods.push_back({"DtA", false, "curtail: aBlock\n\t^aBlock ifCurtailed: [a := 0]"});
    p.methods.push_back({"DtA", false, "runCurtailed: o\n\to curtail: [^4].\n\t^0"});
    p.methods.push_back({"DtA", false, "with: x with: y with: z\n\t^x * 100 + (y * 10) + z + a"});
    p.methods.push_back({"DtB", false, "initialize\n\tsuper initialize. b := 2"});
    p.methods.push_back({"DtB", false, "who\n\t^super who * 10 + b"});
    return p;
}

// One hand-written test method and what the oracle must make of it.
struct OracleCase {
    const char* source;
    bool answered;
    int64_t value;       // when answered
    const char* refusal; // otherwise
};

const OracleCase kOracleCases[] = {
    // Floored // and \\, truncated quo: and rem:, right shifts of negatives rounding down.
    {"m ^(-7 // 2) * 1000 + ((-7 \\\\ 2) * 100) + ((-7 quo: 2) * 10) + (-7 rem: 2)", true, -3931, ""},
    {"m ^(-5 bitShift: -1) * 100 + (-1 bitShift: -40) + (3 bitShift: 40)", true, -301 + (int64_t(3) << 40), ""},
    {"m ^(-6 bitAnd: 13) * 10000 + ((-6 bitOr: 3) * 100) + (-6 bitXor: -1)", true, 8 * 10000 - 5 * 100 + 5, ""},
    // Across the SmallInteger boundary.
    {"m ^536870911 + 1 - (-536870912 - 1)", true, 536870912 + 536870913, ""},
    // A variable assigned after a block captured it is shared by both.
    {"m | t b | t := 1. b := [:x | t := t + x]. b value: 2. t := t * 10. ^(b value: 5) + t", true, 70, ""},
    // Each round of a loop has its own loop variable and its own temporaries.
    {"m | bs s | bs := Array new: 3. 1 to: 3 do: [:i | bs at: i put: [i * 10]]. s := 0. "
     "1 to: 3 do: [:i | s := s + (bs at: i) value]. ^s",
     true, 60, ""},
    {"m | s | s := 0. 1 to: 3 do: [:i | | u | u isNil ifTrue: [s := s + 1]. u := i]. ^s", true, 3, ""},
    // A block's return leaves every send it was passed down through.
    {"m ^(DtA new pass: [:v | v > 3 ifTrue: [^v * 2]. v] n: 3) + 1", true, 14, ""},
    {"m ^(DtA new pass: [:v | v > 9 ifTrue: [^v * 2]. v] n: 3) + 1", true, 308, ""},
    {"m 1 to: 5 do: [:i | [:x | x = 3 ifTrue: [^x * 11]] value: i]. ^0", true, 33, ""},
    // Returns from inlined loops inside blocks, and sends of three arguments after a block's
    // conditional return (shapes the translator once got wrong).
    {"m ^([:x | 1 to: 5 do: [:i | i = x ifTrue: [^i * 100]]. 0] value: 3) + 1", true, 300, ""},
    {"m | w | ^[:x | w := 0. [w < 5] whileTrue: [w = x ifTrue: [^w + 50]. w := w + 1]. 0] value: 2", true, 52, ""},
    {"m | w | ^[:x | w := 0. [w >= 5] whileFalse: [w = x ifTrue: [^w + 60]. w := w + 1]. 0] value: 4", true, 64, ""},
    {"m ^[:x | 3 timesRepeat: [x > 1 ifTrue: [^x]]. 0] value: 4", true, 4, ""},
    {"m ^[:x | x = 7 ifTrue: [^9]. DtA new with: x with: 2 with: 3] value: 5", true, 528, ""},
    {"m ^[:x | x = 7 ifTrue: [^9]. DtA new with: x with: 2 with: 3] value: 7", true, 9, ""},
    // Unwind blocks run after the receiver, and while a return leaves it.
    {"m | t | t := 0. ^([t := t + 1. 5] ensure: [t := t + 10]) + t", true, 16, ""},
    {"m | o | o := DtA new. ^(o run: o) * 10 + o a", true, 76, ""},
    {"m | o | o := DtA new. ^(o curtail: [3]) * 10 + o a", true, 35, ""},
    {"m | o | o := DtA new. ^(o runCurtailed: o) * 10 + o a", true, 40, ""},
    // Instance creation runs initialize; super sends start above the method's class.
    {"m ^DtB new who", true, 52, ""},
    {"m ^3 perform: #+ with: 4", true, 7, ""},
    {"m | a | a := Array new: 2. ^a at: 1 put: 3; at: 2 put: 4; at: 1", true, 3, ""},
    {"m ^(nil ifNil: [1] ifNotNil: [:x | 2]) * 10 + (3 ifNil: [1] ifNotNil: [:x | x + 2])", true, 15, ""},
    {"m | w | w := 0. [w < 4] whileTrue: [w := w + 1]. ^(3 timesRepeat: [w := w * 2]) + w", true, 35, ""},
    // What a generated method must never do is refused, never guessed.
    {"m ^DtA new keeper value: 3", false, 0, "a return to a method that has returned"},
    {"m ^5 // (3 - 3)", false, 0, "a division by zero"},
    {"m ^(Array new: 2) at: 3", false, 0, "an index out of range"},
    {"m ^(1073741824 == 1073741824) ifTrue: [1] ifFalse: [0]", false, 0, "identity of a LargeInteger"},
    {"m ^4611686018427387904 * 2", false, 0, "an integer beyond the modest range"},
    {"m ^nil + 1", false, 0, "UndefinedObject does not understand +"},
    {"m [true] whileTrue. ^0", false, 0, "too many steps"},
};

TEST(DiffOracle, AnswersHandWrittenMethods) {
    for (const OracleCase& c : kOracleCases) {
        DiffProgram p = oracleProgram();
        p.methods.push_back({"DtRun", true, c.source});
        DiffOracle oracle;
        std::string error;
        ASSERT_TRUE(diffOracleLoad(oracle, p, &error)) << error;
        DiffAnswer a = diffOracleRun(oracle, "DtRun", "m");
        EXPECT_EQ(a.answered, c.answered) << c.source << "\n" << a.refusal;
        if (c.answered) EXPECT_EQ(a.value, c.value) << c.source;
        else EXPECT_EQ(a.refusal, c.refusal) << c.source;
    }
}

// The same methods in the engine give the oracle's answers under every option set.
TEST(DiffOracle, EngineAgreesOnHandWrittenMethods) {
    DiffBatch batch;
    batch.program = oracleProgram();
    std::vector<DiffCheck> checks;
    int n = 0;
    for (const OracleCase& c : kOracleCases) {
        if (!c.answered) continue;
        std::string sel = "m" + std::to_string(n++);
        batch.program.methods.push_back({"DtRun", true, sel + "\n\t" + std::string(c.source + 2)});
        checks.push_back({sel, c.value});
    }
    IbImageSpec plan = programPlan(diffRenderProgram(batch, checks), diffRunClass, "main");
    for (const char* mode : diffModes) expectPlanStatus(plan, "diffHandWritten", 0, mode);
}

// A seed names one batch: the same methods every time, others for another seed.
TEST(DiffOracle, ASeedNamesOneBatch) {
    DiffGenOptions options;
    options.methods = 5;
    DiffBatch a = diffGenerateBatch(4242, options), b = diffGenerateBatch(4242, options),
              c = diffGenerateBatch(4243, options);
    ASSERT_EQ(a.program.methods.size(), b.program.methods.size());
    for (size_t i = 0; i < a.program.methods.size(); i++)
        EXPECT_EQ(a.program.methods[i].source, b.program.methods[i].source);
    EXPECT_NE(diffRenderSingle(a, a.tests[0]), diffRenderSingle(c, c.tests[0]));
}

// A batch whose expectation for one method is wrong ends with that method's index.
TEST(DiffOracle, AWrongExpectationIsFound) {
    DiffGenOptions options;
    options.methods = 12;
    DiffBatch batch = diffGenerateBatch(77, options);
    DiffOracle oracle;
    std::string error;
    ASSERT_TRUE(diffOracleLoad(oracle, batch.program, &error)) << error;
    std::vector<DiffCheck> checks;
    for (const std::string& sel : batch.tests) {
        DiffAnswer a = diffOracleRun(oracle, diffRunClass, sel);
        if (a.answered) checks.push_back({sel, a.value});
    }
    ASSERT_GE(checks.size(), 4u);
    checks[3].expected += 1;
    IbImageSpec plan = programPlan(diffRenderProgram(batch, checks), diffRunClass, "main");
    expectPlanStatus(plan, "diffWrongExpectation", diffMismatchBase + 3);
}

}  // namespace
