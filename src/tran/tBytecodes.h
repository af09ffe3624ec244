// The bytecode walk: one generator per bytecode group over the lazy operand stack, and the jump actions.
#pragma once
#include <cstdint>
#include "tran/tEmit.h"
#include "tran/tTranslate.h"

// Answers of translateBytecodes besides a code end.
constexpr uint32_t tRetryLongJumps = 1;
constexpr uint32_t tUnsupported = 0;        // a bytecode with no generator yet: the method is not translated

// Kinds of jump actions.
enum TActionKind : uint32_t {
    actionEnd = 0, actionLong = 1, actionShort = 2, actionLoopHead = 3, actionCarry = 4,
    actionCondLong = 5, actionCondShort = 7,
};

// One pending jump action or loop head.
struct ActionRecord {
    uint32_t bytecodeOffset;   // where it fires (from the bytecode start)
    uint32_t kind;
    uint32_t depth;            // operand-stack depth to restore
    uint32_t patch;            // the byte after the displacement; for a loop head its native address
    bool live;
};

// What a translation learnt besides the code: for a primitive method its restart and return points.
struct TBytecodeResult {
    uint32_t restart;          // native address of the restart code, 0 without a primitive
    uint32_t returnPoint;      // native address of the 'C' return point, 0 without one
    uint32_t bodyStart;
    uint32_t cannotResumeEntry;
};
extern TBytecodeResult tBytecodeResult;

// The long-jump threshold in bytecodes for this translation.
extern int32_t tLongJumpThreshold;

// Walks info's bytecodes writing code into [codeStart, codeLimit) of the block at blockStart:
// answers the code end, tRetryLongJumps, codeLimit + 1 when the area ran out, or tUnsupported.
uint32_t translateBytecodes(const MethodInfo& info, uint32_t blockStart, uint8_t* codeStart, uint8_t* codeLimit);
// The length of a bytecode with its operand bytes.
uint32_t tBytecodeLength(uint8_t op);
// Where the walk is: the bytecode being translated and the code end (0 outside a walk).
void tWalkPosition(const uint8_t** bytecode, const uint8_t** codeEnd);
// Services of the walk for the special-selector inliners: the method being translated, whether
// a jump action is pending at a bytecode offset, and a new jump action whose displacement ends
// at patch, joining with the operand stack at depth.
const MethodInfo* tWalkMethod();
bool tActionPendingAt(uint32_t offset);
void tAddJumpAction(uint32_t offset, uint32_t kind, uint32_t patch, uint32_t depth);
// The recorded actions (for tests and the checker).
const char* verifyActions();
