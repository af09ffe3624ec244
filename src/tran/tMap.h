// The relocation and PC map writer, the map readers by position, the map printer and PC tables.
#pragma once
#include <cstdint>
#include <cstdio>
#include "tran/tEmit.h"
#include "tran/tNMethod.h"

// The one map writer. Positions are native addresses; the stream is written forwards from
// start and reversed into the finished block later.
struct MapWriter {
    uint8_t* start;          // first byte of the map area
    uint8_t* cursor;         // next byte to write (may pass limit: such writes are only counted)
    uint8_t* limit;          // end of the usable map area
    uint32_t last;           // native position the stream has reached
    uint32_t bytecodeBase;   // the first bytecode's address: table slot 0
    uint32_t blockStart;     // the block being built
    uint32_t* table;         // the PC table (one native offset from the block start per bytecode), or 0
    uint32_t tableSlots;     // slots of the PC table
    bool hasNewRef;          // a young literal or selector was recorded
    uint32_t pairBytecode;   // without a table: the last recorded bytecode position and its native address
    uint32_t pairNative;
    uint8_t* savedCursor;    // mapSave / mapRestore
    uint32_t savedLast;
};
extern MapWriter mapWriter;

// Largest advance one map byte holds.
constexpr uint32_t mapMaxStep = 31;
// Map byte of kind k with count n.
constexpr uint8_t mapByteOf(uint8_t kind, uint32_t n) { return static_cast<uint8_t>(kind << 5 | n); }

// Starts the writer on [buffer, limit) (length rounded down to even) with a PC table of
// tableSlots words, or none when table is 0.
void mapBegin(uint8_t* buffer, uint8_t* limit, uint32_t* table, uint32_t tableSlots);
// Sets the bytecode base and the block start; the position starts at the block's code.
void mapSetBases(uint32_t bytecodeBase, uint32_t blockStart);
// Records a send site (r its return address) of a send glue index; maps the bytecode to r.
// The glue routine is not needed by the map; it is taken for the callers' convenience.
void mapRecordSend(oop selector, uint32_t bytecodePointer, uint32_t returnAddress, uint32_t glueIndex, uint32_t glue);
// Records the 32-bit displacement that ends at end as a relative reference out of the nMethod.
void mapRecordRelCall(uint32_t end);
// Records the word at address + adjust as an absolute address inside the nMethod.
void mapRecordLocProg(uint32_t address, int32_t adjust);
// Records the word at address + adjust as holding value, when value is a young object.
void mapRecordNewLit(oop value, uint32_t address, int32_t adjust);
// Notes where the code of a bytecode begins.
void mapRecordPC(uint32_t bytecodePointer, uint32_t nativeAddress);
// Where the code of a bytecode begins, as far as it was recorded; 0 when unknown.
uint32_t mapLookupPC(uint32_t bytecodePointer);
// Keeps / puts back the cursor and position, so that a sequence can be emitted twice.
void mapSave();
void mapRestore();
// Ends the map; the address after its end byte, or 0 when it and the trailer do not fit
// (the writes were counted but dropped). Marks the block when a young reference was recorded.
uint8_t* mapEnd(uint32_t trailerSize);
// The bytes written so far (those past the limit included).
inline uint32_t mapLength() { return static_cast<uint32_t>(mapWriter.cursor - mapWriter.start); }
// The emitter's note hook: records a new-lit, loc-prog or rel-call word announced by position.
void mapNote(TCode* code, uint8_t mapByte, uint32_t position);
// Reverses the bytes of [from, to): turns the forward stream into the stored backward map.
void mapReverse(uint32_t from, uint32_t to);

// Copies the map bytes describing native position pc (the end byte when pc is the end) into
// out, at most outLength; answers how many. With outGlueEntry the copy stops at the first send
// at pc, whose glue entry is stored there (0 when pc has no send).
uint32_t nmMapAtPC(const NMethod* nm, uint32_t pc, uint8_t* out, uint32_t outLength, const SendGlueEntry** outGlueEntry);
// Whether a frame of nm may continue at offset from its block start: the return of a send or of
// a call out of the nMethod, the test a not-Boolean condition goes back to, the body start, a
// primitive's restart and return points, or the cannot-resume entry. A context's saved native
// pc is resumed only at one of these.
bool nmIsResumeOffset(const NMethod* nm, uint32_t offset);
// Prints one map byte with its name and count.
void mapPrintByte(FILE* out, uint8_t b);
// Prints a block's map from its last byte to its end byte, blank separated, ending the line.
void mapPrint(FILE* out, const NMethod* nm);

// A temporary nMethod's PC table and the facts of its method that PC mapping needs; offsets
// are from the block start.
struct PCTable {
    const uint32_t* slots;       // one slot per bytecode index from 1, then the slot after the last
    uint32_t bytecodeCount;      // n
    uint32_t blockSize;
    bool hasPrim;
    uint32_t bodyStart;          // after the prologue and the primitive call
    uint32_t returnPoint;        // with a primitive: where its return continues (its call returns
                                 // the primitive jump size before it)
    uint32_t restart;            // with a primitive: the restart code, where a process suspended
                                 // inside the primitive (a wait) resumes with the delivered value
};
// The bytecode index (1 to n + 1) whose code holds a native offset, or -1.
int32_t pcTableBytecodeIndex(const PCTable& t, uint32_t offset);
// The native offset of bytecode index (1 to n + 1), or -1 where no code starts.
int32_t pcTableNativeOffset(const PCTable& t, uint32_t index);

// Checks a block's map: an end byte, only known bytes, every named word and send site inside
// the code below the map (and below the primitive words); the text of the first fault, or 0.
const char* verifyNMethodMap(const NMethod* nm);
