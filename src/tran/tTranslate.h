// The translator driver: method header decoding, the working block with its retries, and finishing the nMethod.
#pragma once
#include <cstdint>
#include <vector>
#include "mman/mmObject.h"
#include "tran/tEmit.h"
#include "tran/tNMethod.h"

// The decoded facts of the method being translated.
struct MethodInfo {
    oop method;
    uint8_t contextReceiver;
    uint8_t block;
    uint8_t unwind;
    uint8_t handle;
    const uint8_t* bytecodeStart;
    const uint8_t* bytecodeEnd;
    uint8_t inlineBytecodes[6];
    uint8_t frameSize;
    uint8_t numArgs;
    uint8_t numTemps;
    uint8_t specialKind;
    uint8_t failureTemp;
    oop methodClass;                // the class the method belongs to (0 when it names none)
    const oop* literals;
    uint32_t literalCount;
    int32_t primitive;
    // What the method check proved of the receivers of sends of kind 1 (no class test) and 2 (no
    // tag test): set by tCheckBytecodes for these bytecodes. Until a check has passed, every such
    // send tests its receiver in full.
    uint8_t checked;
    std::vector<uint32_t> receiverTests;   // offsets of the sends that must test their receiver, ascending
};
extern MethodInfo methodInfo;

constexpr uint8_t noFailureTemp = 255;
constexpr int32_t primitiveMismatch = 65536;
constexpr uint8_t bcPrimitiveMark = 254, bcCMarker = 67;

// Decodes the SmallInteger header form; lastLiteral is 0 when the method has no literals.
void tDecodeSmallIntegerHeader(oop header, oop lastLiteral, MethodInfo* info);
// Decodes the ByteArray header form held in bytes[0, length); answers false when too short.
bool tDecodeByteHeader(const uint8_t* bytes, uint32_t length, MethodInfo* info);
// Reads the primitive declaration at the start of the bytecodes into info.
void tDecodePrimitiveSpec(MethodInfo* info);
// Fills info from a CompiledMethod; answers 1, or 0 for an invalid method.
int decodeMethodHeader(oop method, MethodInfo* info);

// Translates a decoded method: the nMethod address, 2 (no room) or 3 (invalid method).
uint32_t tTranslateInfo(const MethodInfo& info, oop selector, uint32_t* pcTableOut);
// Translates one CompiledMethod: the nMethod address, 2 (no room) or 3 (invalid method).
uint32_t translateMethod(oop method, oop selector, uint32_t* pcTableOut);
// The bytecode index (1 to n + 1) whose code holds a native offset from the block start, -1
// when none does; by re-translating the method with a PC table.
int32_t nativeToBytecodePC(oop method, uint32_t nativeOffset);
// The native offset from the block start of bytecode index (1 to n + 1), -1 where no code starts.
int32_t bytecodeToNativePC(oop method, uint32_t bytecodeIndex);
// Re-translates a method with a PC table into t; answers the temporary block (0 when translation failed).
struct PCTable;
uint32_t translateForPcTable(oop method, PCTable* t);
// Sets the translator up on the nMethod zone [zoneBase, zoneBase + zoneSize): the zone, the
// operand-stack tables, the primitive table, the lookup's translation link and the problem stop.
// The stubs and templates follow at the first translation.
void initTranslator(uint32_t zoneBase, uint32_t zoneSize);
// Generated code that lives in the zone's fixed space: the generator is run once to measure it
// and again into its space, padded to 4 with no-ops; answers the address, or 0 without room.
uint32_t generateFixedStub(void (*generator)(TCode* code), const char* name);
// The same for a generator of one argument count; the count is appended to the recorded name.
uint32_t genNamedStubForArgs(void (*generator)(TCode* code, uint32_t argumentCount), uint32_t argumentCount, const char* name);
// The generated stubs with their names, for the code profiler and listings.
struct TStubRecord {
    uint32_t address;
    uint32_t size;
    char name[40];
};
constexpr uint32_t tStubRecordCount = 64;
extern TStubRecord tStubRecords[tStubRecordCount];
extern uint32_t tStubRecordsUsed;
// The fatal stop of the translator.
[[noreturn]] void translatorProblem(const char* text, const uint8_t* bytecodePointer, const uint8_t* codeEnd);
