// The C call-out: Smalltalk objects converted by C type code into a native frame, the guarded call, the result object.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ext/exPrimUtil.h"
#include "mman/mmObject.h"

// One byte per C type, as the image's type-code ByteArrays hold them.
enum CTypeCode : uint8_t {
    cChar = 0, cUChar = 1, cShort = 2, cUShort = 3, cLong = 4, cULong = 5, cInt = 6, cUInt = 7,
    cFloat = 8, cDouble = 9, cLongDouble = 10, cNearPointer = 11, cFarPointer = 12, cFlatPointer = 13,
    cUnsizedPointer = 14, cOop = 15, cPointer = 16, cStruct = 17, cVoid = 18, cObjectBytes = 19,
    cNearPointer2 = 20, cFarPointer2 = 21, cFlatPointer2 = 22, cUnsizedPointer2 = 23, cInt64 = 24,
    cUInt64 = 25, cBool8 = 26, cBool16 = 27, cBoolInt = 28, cBoolLong = 29, cBool64 = 30,
    cHResult = 31, cErrnoResult = 32, cWin32Bool = 33,
};
// The highest code an argument may have, and the highest a result may have.
constexpr uint32_t cLastArgumentCode = cBool64;
constexpr uint32_t cLastResultCode = cWin32Bool;

// Flag bits of a call that the call-out reads.
constexpr uint32_t callFlag16Bit = 0x1;
constexpr uint32_t callFlagLeftToRight = 0x4;
constexpr uint32_t callFlagInProgress = 0x8;
constexpr uint32_t callFlagThreaded = 0x40;

// The code words of the call-out's failure records: SmallInteger -(k+1) names failure element k.
constexpr uint32_t callFailNoMemory = makeSmallInteger(-2);        // -5
constexpr uint32_t callFailCError = makeSmallInteger(-10);         // -37
constexpr uint32_t callFailUnsupported = makeSmallInteger(-13);    // -49
constexpr uint32_t callFailBadFunction = makeSmallInteger(-14);    // -53
constexpr uint32_t callFailException = makeSmallInteger(-18);      // -69
constexpr uint32_t callFailHResult = makeSmallInteger(-19);        // -73
constexpr uint32_t callFailImmutable = makeSmallInteger(-24);      // -93
static_assert(callFailException == static_cast<uint32_t>(-69) && callFailImmutable == static_cast<uint32_t>(-93),
              "code words of the form -(4k+1)");

// Roles of the six registered external-call classes.
enum ExternalCallClassRole : uint32_t {
    structClassRole = 0,        // instances hold their bytes in slot 0
    firstAddressClassRole = 1,  // 1-3 match by identity or inheritance, 4 by inheritance only
    lastAddressClassRole = 4,
    byteHolderClassRole = 5,    // slot 0 holds a byte object of the external-bytes class
    externalCallClassCount = 6,
};
// The registry slots of the six classes; -1 until registered.
extern int32_t externalCallClassSlots[externalCallClassCount];
// The class of a role, or 0 when its slot was never filled.
oop externalCallClass(uint32_t role);

// The result object the calling primitive prepared while a C call runs on the engine thread; 0 otherwise.
extern oop currentCallOutRequest;
// Flag bit 3 of the running call's descriptor.
extern uint32_t callOutFlags;

// The address a pointer argument stands for (integers, characters, strings, byte objects, address
// and byte-holder objects, nil 0); false when the object gives none.
bool pointerWord(oop x, uint32_t* word);

// A number as a double: SmallIntegers converted, Floats and Doubles read; false for other objects.
bool numberAsDouble(oop x, double* value);

// The bits of a type code's C type; 0 for codes without a fixed size and codes outside 0-33.
uint32_t cTypeSizeInBits(uint32_t code);

// Calls a C function: arguments converted by typeCodes (return code first), laid out as a native
// frame and called under the exception guard. function is an Integer object, or with thisObject
// (a COM interface, passed first) a raw address. Argument j of nargs comes from argBase[k - j]
// while k - j > 0 (k = nargs - nRegArgs, at least 0), else from the current Stack's arg[j - k].
// Answers the result object, or 0 with the failure record filled.
oop callOut(uint32_t flags, oop thisObject, uint32_t function, const uint8_t* typeCodes, uint32_t nargs,
            uint32_t nRegArgs, const uint32_t* argBase, uint32_t structArgBytes, uint32_t structResultSize,
            ErrorRecord* failure);

// Converts a call's raw result (eax, edx, the x87 top, a struct buffer) by its return code,
// writing into holder where the type asks for one; 0 with the failure record filled.
oop cResultToObject(uint32_t type, uint32_t low, uint32_t high, double floatResult, const uint8_t* structBuffer,
                    uint32_t structResultSize, oop holder, uint32_t errnoValue, uint32_t lastError,
                    ErrorRecord* failure);

// What one guarded native call needs and leaves: the record the assembly stub reads and fills.
struct NativeCall {
    uint32_t function;                                    // 0: address to call
    uint32_t areaBytes;                                   // 4: bytes reserved for the arguments
    int (*fill)(void* context, uint32_t* area);           // 8: writes the arguments; 0 refuses the call
    uint32_t (*finish)(void* context, NativeCall* call);  // 12: converts the result, still guarded
    void* context;                                        // 16
    uint32_t resultLow;                                   // 20: eax after the call
    double floatResult;                                   // 24: the x87 top, when popFloat
    uint32_t resultHigh;                                  // 32: edx after the call
    uint32_t popFloat;                                    // 36
    uint32_t catchErrors;                                 // 40: the guard takes exceptions
    uint32_t exceptionCode;                               // 44
    uint32_t exceptionAddress;                            // 48
    uint32_t outcome;                                     // 52: a NativeCallOutcome
    uint32_t answer;                                      // 56: what finish answered
    uint32_t pad;
};
static_assert(sizeof(NativeCall) == 64 && offsetof(NativeCall, floatResult) == 24 &&
              offsetof(NativeCall, resultHigh) == 32 && offsetof(NativeCall, answer) == 56,
              "the stub's record layout");

enum NativeCallOutcome : uint32_t { nativeCallRefused = 0, nativeCallDone = 1, nativeCallFaulted = 2 };

extern "C" {
// Reserves the area on the native stack (page by page), fills it, calls the function with the
// area as its stack (it may pop its arguments or not) and finishes, all inside an exception
// frame; answers the outcome.
uint32_t nativeCallGuarded(NativeCall* call);
}

// The record of a threaded call at the head of its thread's record chain: what the call thread
// reads, and where it leaves the result.
struct CallRecord {
    uint32_t size;               // 0: bytes of the block (a multiple of 128)
    uint32_t next;               // 4: the older record, or 0
    uint32_t callback;           // 8: the callback block of a foreign callback
    uint32_t function;           // 12
    uint32_t error;              // 16: the HRESULT, minus errno, or GetLastError after the call
    int32_t returnCode;          // 20: the return type code; -69 after an exception
    uint32_t structResultSize;   // 24
    uint32_t argumentBytes;      // 28
};
static_assert(sizeof(CallRecord) == 32, "the argument words start at byte 32");
// The argument words, and after the call the raw result (or exception code and address).
inline uint8_t* callRecordArea(CallRecord* r) { return reinterpret_cast<uint8_t*>(r) + sizeof(CallRecord); }

struct ThreadInfo;
// Runs the head call record of a thread on that (calling) thread and stores result and error word.
void executeCallRecord(ThreadInfo* t);
// Converts a thread's completed call record with the holder the primitive prepared; 0 with the
// failure record filled.
oop callResultToObject(ThreadInfo* t, ErrorRecord* failure, oop holder);

