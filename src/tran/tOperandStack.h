// The translation-time operand stack: descriptors, the frame's tables, and the code that materialises them.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"
#include "tran/tEmit.h"

// What a descriptor stands for.
enum TEntryKind : uint32_t {
    entryRegister = 0,        // a tagged oop in a register
    entryRegisterAlt = 1,     // handled like entryRegister
    entryUntaggedInt = 2,     // a SmallInteger value (untagged) in a register
    entryUntaggedChar = 3,    // a Character code (untagged) in a register
    entryHomeRegister = 4,    // like entryRegister, a register that is a slot's home
    entryConstant = 5,        // a constant oop
    entryMachineStack = 6,    // on the machine stack; value: the address of its home descriptor
    entryMemory = 7,          // [base + offset]: temporaries, the evaluation stack, instance variables
    entryArgMemory = 8,       // like 7: stacked arguments, self's and register arguments' slots, homes
    entryAbsolute = 9,        // a word at an absolute address
    entryLocalAddress = 10,   // an absolute address inside the nMethod being built
    entryCondition = 11,      // a condition; value: the condition byte of its "true" jump
};

// One descriptor: a kind and a value word (a register, a constant, or base u16 and offset i16).
struct TStackEntry {
    uint32_t kind;
    uint32_t value;
};
static_assert(sizeof(TStackEntry) == 8, "descriptors are two words");

constexpr uint32_t frameDescriptorBytes = 4080;
constexpr uint32_t operandStackBytes = 2056;
constexpr uint32_t frameDescriptorCount = frameDescriptorBytes / sizeof(TStackEntry);
constexpr uint32_t operandStackCount = operandStackBytes / sizeof(TStackEntry);
constexpr uint32_t stackedArgDescriptors = 253;
constexpr uint32_t esiHomeX = 253, ediHomeX = 254, firstSlotX = 255;

// What the register-base caches hold besides a temporary index.
constexpr int16_t cacheUnknown = -1, cacheReset = -2, cacheReceiverBody = 0;

// Descriptor builders and readers.
inline TStackEntry tRegisterEntry(TReg r) { return {entryRegister, r}; }
inline TStackEntry tConstantEntry(oop value) { return {entryConstant, value}; }
inline TStackEntry tMemoryEntry(uint32_t kind, TReg base, int32_t offset) {
    return {kind, static_cast<uint32_t>(base) | static_cast<uint32_t>(static_cast<uint16_t>(offset)) << 16};
}
inline TReg tEntryRegister(const TStackEntry& e) { return static_cast<TReg>(e.value & 7); }
inline TReg tEntryBase(const TStackEntry& e) { return static_cast<TReg>(e.value & 7); }
inline int32_t tEntryOffset(const TStackEntry& e) { return static_cast<int16_t>(e.value >> 16); }
inline bool tIsRegisterKind(uint32_t kind) { return kind <= entryHomeRegister; }
inline bool tIsMemoryKind(uint32_t kind) { return kind == entryMemory || kind == entryArgMemory; }

extern TStackEntry* tFrameDescriptors;   // frameDescriptorCount entries
extern TStackEntry* tOperandStack;       // operandStackCount entries
extern TStackEntry* tHomeDescriptors;    // operandStackCount entries
extern TStackEntry tSelfEntry, tStackLimitEntry, tTrueEntry, tFalseEntry, tNilEntry;
extern uint32_t tStackBaseX;             // the first entry above the method's fixed part
extern uint32_t tStackDepth;             // entries in use (the top is tStackDepth - 1)
extern bool tFramelessMethod;
extern int16_t tInstCache;               // what edx holds
extern int16_t tTempBaseCache;           // which temporary's body ecx holds

// Takes the tables from the zone's fixed space; fatal when it has no room.
void initOperandStack();
// Sets the descriptors for a method about to be translated: self, arguments, temporaries, the
// fixed part of the stack (with the failure value of a primitive method) and the caches.
void tStartOperandStack(uint32_t numArgs, uint32_t numTemps, bool frameless, bool hasPrim, oop nil, oop trueOop, oop falseOop);
// The descriptor of temporary t (arguments first).
const TStackEntry* tTempEntry(uint32_t t);
// Adds an entry on top (no code); false when the stack is full (a problem is recorded).
bool tStackAdd(const TStackEntry& e, TCode* code);
// Drops the top entry: add esp, 4 when it was on the machine stack.
void tStackDrop(TCode* code);
// Forgets what the base-register caches hold.
void tInvalidateCaches(int16_t why);

// Pushes an entry onto the machine stack; an operand-stack entry becomes machine-stack.
void tStackPush(TStackEntry* e, TCode* code);
// Loads an entry into register r.
void tStackLoad(TStackEntry* e, TReg r, TCode* code);
// The same for an entry used as a base register; also absolute and local-address entries.
void tStackLoadBase(TStackEntry* e, TReg r, TCode* code);
// Answers the register an entry already is, or loads it into r and answers r.
TReg tStackLoadPair(TStackEntry* e, TReg r, TCode* code);
// Stores an entry into [base + offset].
void tStackStore(TStackEntry* e, TReg base, int32_t offset, TCode* code);
// cmp r, entry for a register, constant or absolute operand.
void tStackCompareBase(const TStackEntry* e, TReg r, TCode* code);
// cmp r, entry for any operand.
void tStackCompare(TStackEntry* e, TReg r, TCode* code);
// Flush modes (add tFlushSync to also synchronise the register state).
constexpr uint32_t tFlushRegisters = 1, tFlushNonHome = 2, tFlushAll = 3, tFlushSync = 4;
// Materialises the entries from the lowest one not on the machine stack up to index x.
void tStackFlush(uint32_t x, uint32_t mode, TCode* code);
// Marks the entries from the base up to index x as being on the machine stack.
void tStackSetTop(uint32_t x);
// Prepares a send of n arguments whose last argument is entry topX: the receiver into ebx, the
// last two arguments into esi and edi, the others (with the receiver) pushed for n >= 3.
void prepareSend(uint32_t n, uint32_t topX, TCode* code);
// edx := the receiver's body pointer, unless it already holds it.
void tLoadInst(TCode* code);
// Checks the tables and the stack; a text naming the first fault, or 0.
const char* verifyOperandStack();
