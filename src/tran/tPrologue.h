// Method prologues (entries, primitive call, frame, limit check), abort stubs, returns and layout constants.
#pragma once
#include <cstdint>
#include "tran/tEmit.h"
#include "tran/tPrimTable.h"

// The abort stubs, in the order of the first code words that compaction rebuilds.
enum TAbortStubX : uint32_t {
    abortSendNoFrameX = 0,
    abortPrimFail0X = 1,   // then 1 and 2+ arguments
    abortSend0X = 4,       // then 1 and 2+ arguments
    abortStubCount = 7,
};
// The addresses of the abort stubs (0 until made) and their names.
extern uint32_t tAbortStubs[abortStubCount];
extern const char* const tAbortStubNames[abortStubCount];

// Special kinds of a method: the receiver's class is known from its tag.
constexpr uint32_t specialKindNone = 0, specialKindCharacter = 1, specialKindSmallInteger = 3;

// What a prologue is generated for.
struct TPrologueSpec {
    uint32_t nmAddress;         // the block start (pushed as the method word)
    uint32_t numArgs;
    uint32_t numTemps;
    uint32_t frameSize;         // 0: frameless (see tFrameSizeFor)
    uint32_t specialKind;       // specialKind*
    uint32_t methodClass;       // the class the method belongs to, 0 when unknown (the receiver is
                                // an instance of it or of a subclass)
    bool block;
    bool hasPrim;               // names a primitive (also one that always fails)
    const PrimitiveEntry* prim; // its entry, 0 without a primitive
    bool primReturnPoint;       // the primitive declaration carries the 'C' marker
    bool failValuePopped;       // the bytecode after the declaration pops the failure value
    uint32_t nilOop;            // pushed into temporaries and given as failure value
};

// Where things landed (addresses; 0 when absent).
struct TPrologueResult {
    uint32_t cannotResumeEntry; // the code start
    uint32_t bodyOffsetPosition;// the 16-bit body offset
    uint32_t missReturn;        // return address of the icMissGlue call (methods)
    uint32_t entry, entryNonImm, entryNoCheck;   // methods (entryNonImm 0 for special kinds)
    uint32_t blockEntry;        // blocks
    uint32_t primCallReturn;    // the failure jump after the primitive call
    uint32_t primWordEnd;       // the end of the offset word after it
    uint32_t primReturnPoint;   // the 'C' return point
    uint32_t bodyStart;         // the first bytecode's code
};

// Hands a kind-5 primitive to its inline generator with the prologue's plan and result (the
// fall-back call fills the primitive fields); answers false when it wrote nothing usable.
extern bool (*tInlinePrimitiveHook)(TCode* code, const PrimitiveEntry* entry, const TPrologueSpec& plan,
                                    TPrologueResult* result);
// The failure jump after a primitive call, its offset word and the 'C' return point.
void tGenPrimitiveTail(TCode* code, const TPrologueSpec& plan, TPrologueResult* result);
// A call whose displacement the map names as a relative call.
void tGenRelCall(TCode* code, uint32_t target);

// The frame size a method runs with: the header's, or for a header frame size of 0 either 0
// (frameless) or the size its temporaries need, decided by scanning its bytecodes.
uint32_t tFrameSizeFor(uint32_t headerFrameSize, uint32_t numArgs, uint32_t numTemps, bool contextReceiver,
                       const uint8_t* bytecodes, const uint8_t* end);
// The abort stub a method's cannot-resume entry calls.
uint32_t tAbortStubIndex(uint32_t frameSize, bool hasPrim, uint32_t numArgs);
// Writes abort stub x.
void tGenAbortStub(TCode* code, uint32_t x);
// Makes the seven abort stubs in the zone's fixed space; answers false when it has no room.
bool tMakeAbortStubs();
// Writes a whole prologue at the code start of the block plan.nmAddress (code must be there).
bool tGenPrologue(TCode* code, const TPrologueSpec& plan, TPrologueResult* result);
// Writes a method return: leave when framed, then ret dropping the stacked receiver and arguments.
void tGenMethodReturn(TCode* code, uint32_t numArgs, bool framed);
// Measures the entry offsets and first code words on template prologues and fills the send glue
// table; the abort stubs must exist. Answers false when a template could not be generated.
bool tMeasureLayout();
// The abort stubs, then the layout; answers false when either failed.
bool tInitPrologue();
// The measured primitive jump size (the failure jump and its offset word).
extern uint32_t tPrimitiveJumpSize;
// Answers a layout constant by the name the image asks for; false for an unknown name.
bool tLayoutConstant(const char* name, uint32_t* value);
// Checks the layout against the abort stubs and the send glue table; a text naming the first
// fault, or 0.
const char* verifyPrologueLayout();
