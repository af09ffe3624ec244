// Inline primitives: the four record tables, their installation and the code their generators write.
#pragma once
#include <cstdint>
#include <initializer_list>
#include "mman/mmObject.h"
#include "tran/tEmit.h"
#include "tran/tPrologue.h"

struct InlinePrimRecord;
// Writes a primitive's inline code at the head of its method; popsFailure is set when the
// bytecode after the primitive declaration pops the failure value.
using TInlineGenerator = void (*)(TCode* code, const InlinePrimRecord* record, bool popsFailure);

// One inline primitive (16 bytes); a record of number 0 ends a table.
struct InlinePrimRecord {
    uint16_t number;
    uint8_t argsAndLevel;          // argument count in bits 0-4, level requirement in bits 5-7
    uint8_t flags;                 // copied into the primitive entry
    TInlineGenerator generator;
    uint32_t fallbackGlue;         // the primitive glue for the argument count (set at installation)
    uint32_t nativeFunction;       // the native primitive's function (set at installation)
};
static_assert(sizeof(InlinePrimRecord) == 16, "an inline record is four words");

constexpr uint32_t inlineArgMask = 0x1F, inlineLevelShift = 5;
constexpr uint32_t inlineLevelOn = 1;          // bit 0: inline primitives on
constexpr uint32_t inlineLevelPlatform = 4;    // bit 2: the platform reports inline support

// The four tables.
extern InlinePrimRecord inlineArithmeticTable[], inlineBlockTable[], inlineObjectTable[], inlineIndexedTable[];

// Enters every record of table that qualifies at level as a kind-5 primitive; kind is the glue
// table for the fall-back (primKindGlue or primKindAltGlue when the current entry is of kind 2).
void installInlineTable(InlinePrimRecord* table, uint32_t level);
// The inline level the engine options ask for: 0 when inline primitives are off, else 5.
uint32_t tInlineLevel();
// The first-translation set-up: the four tables at the level of the options, the hook in the
// prologue, and the allocation-limit patcher for the scavenger's policy primitives.
void tInstallInlinePrimitives();
// Checks the four tables against the primitive table: every installed entry names its own record
// with its argument count and flags, and each installed record its native function and glue; a
// text naming the first fault, or 0.
const char* verifyInlineTables();
// Whether the Float and Double generators write their inline code (the translated-float switch).
bool tTranslatedFloatPrimitives();

// The fall-back: mov edx, native function; the count load above 3 arguments; call the fall-back
// glue; then the failure jump and the offset word (and the 'C' return point) as after an
// ordinary primitive call, so the glue's failure address always identifies the nMethod.
void genPrimFailCall(const InlinePrimRecord* record, TCode* code, bool withJump);
// The failure label of the generators that consult popsFailure.
void genFailureLabel(const InlinePrimRecord* record, TCode* code, bool popsFailure);

// What the prologue knows of the receiver of the primitive method being generated: its special
// kind, and the method's class (the receiver is an instance of it or of a subclass). Outside a
// method (0) nothing is known, and every receiver check is written.
uint32_t tInlineSpecialKind();
oop tInlineMethodClass();

// The receiver's class in register r (from ebx): an immediate's from its tag, else the class
// word, a tagged class word replaced by the registry slot it names. Uses eax.
void genClassOf(TReg r, TCode* code);
// Rewrites the recorded allocation-limit immediates of the generated stubs after edenSoftLimit
// changed.
void patchAllocThresholds();
// Records the address of a 32-bit allocation-limit immediate written into a generated stub.
void tRecordAllocThreshold(uint32_t address);
extern uint32_t tAllocThresholds[4];
extern uint32_t tAllocThresholdCount;

// Forward jumps of a generator to one label, patched when the label is placed. A jump that does
// not reach in 8 bits marks the generation for a retry with 32-bit jumps.
struct TLabel {
    uint32_t ends[24];             // the address after each open displacement
    bool longForm[24];
    uint32_t count;
};
// Emits a jcc (or jmp for cc = 0xFF) to the label.
void tJumpTo(TLabel* label, TCode* code, uint8_t cc);
constexpr uint8_t tJmp = 0xFF;
// Places the label here, patching every jump to it.
void tPlace(TLabel* label, TCode* code);
// Set while a generator runs with 32-bit forward jumps.
extern bool tInlineLongJumps;
extern bool tInlineJumpMissed;

// bt ebx, 1; jae fail: the receiver is not a SmallInteger; left out where the method's entry has
// tested the tag (a method of SmallInteger).
void genSmallIntegerReceiverCheck(TCode* code, TLabel* fail);

// Emits a sequence of bytes.
inline void tBytes(TCode* code, std::initializer_list<uint8_t> b) { tEmitBytes(code, b.begin(), static_cast<uint32_t>(b.size())); }
// Emits an opcode with a 32-bit immediate (or address).
inline void tOpWord(TCode* code, std::initializer_list<uint8_t> op, uint32_t w) {
    tBytes(code, op);
    tEmitWord(code, w);
}
// mov r, an oop; recorded in the map as a new-lit when the object lies in new space.
void tEmitOopImm(TCode* code, TReg r, oop value);
// The generated body of a SmallInteger or Character-and-Boolean answer: jcc disp 6 over
// mov ebx, false; ret to mov ebx, true; ret.
void genBooleanAnswer(TCode* code, uint8_t jcc);

// The generator families (in their own files).
void genSmallIntegerArith(TCode* code, const InlinePrimRecord* record, bool popsFailure);
void genFloatArith(TCode* code, const InlinePrimRecord* record, bool popsFailure);
void genFloatCompare(TCode* code, const InlinePrimRecord* record, bool popsFailure);
void genAsFloat(TCode* code, const InlinePrimRecord* record, bool popsFailure);
void genDoubleSquareRoot(TCode* code, const InlinePrimRecord* record, bool popsFailure);
// Whether the Double arithmetic and square root are written for SSE2 (the processor has it; the
// arithmetic only while the IEEE flag is 0) or for the x87 unit.
extern bool tInlineSse2;
void genIndexed(TCode* code, const InlinePrimRecord* record, bool popsFailure);
// The eden bump of a fixed-size object with the new end in edi (lea edi, [ecx+bytes]); jumps to
// fail when eden's soft limit would be crossed.
void genEdenBump(TCode* code, uint32_t bytes, TLabel* fail);
