// Differential tester: a seeded generator of random, legal, terminating Smalltalk methods over generated classes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tDiffOracle.h"

// Shapes the generator may produce. Two are switchable so that a campaign can leave out a shape
// whose translation was once wrong (a run with QRN_DIFF_LOOP_RETURN=0 or
// QRN_DIFF_WIDE_AFTER_RETURN=0 leaves it out).
struct DiffGenOptions {
    int methods = 200;                       // test methods in the batch
    bool returnInLoopInBlock = true;         // ^ inside an inlined loop inside a real block
    bool wideSendsInReturningBlock = true;   // sends of 3 or more arguments in a block holding a ^
};

// One batch: the generated classes, their methods and the test methods (class-side unary
// methods of `diffRunClass`, named in `tests`).
struct DiffBatch {
    DiffProgram program;
    std::vector<std::string> tests;
};

// The class whose class side holds the test methods and the checks.
extern const char* const diffRunClass;

// Generates the batch of a seed.
DiffBatch diffGenerateBatch(uint64_t seed, const DiffGenOptions& options);

// One test method to check in the image, with the answer it must give.
struct DiffCheck {
    std::string selector;
    int64_t expected = 0;
};

// Renders the batch's classes and methods (of the test methods only those checked) in chunk
// format, with `diffRunClass class>>main`, which answers 0 when every checked method gives its
// expected answer and otherwise diffMismatchBase + the index of the first that does not.
std::string diffRenderProgram(const DiffBatch& batch, const std::vector<DiffCheck>& checks);

// Renders the batch with a main that answers one test method's own answer.
std::string diffRenderSingle(const DiffBatch& batch, const std::string& selector);

constexpr uint32_t diffMismatchBase = 100000;

// The engine option sets every answer must agree under: the defaults, no inline primitives, and
// the collector stress mode.
constexpr int diffModeCount = 3;
extern const char* const diffModes[diffModeCount];
