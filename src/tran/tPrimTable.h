// The primitive table: primitive numbers 0-65535 mapped to entries through 256 lazily made sub-tables.
#pragma once
#include <cstdint>

// How the translator calls the function of an entry at the head of a primitive method.
enum PrimitiveKind : uint8_t {
  primKindDirect = 0,      // a direct call to the function
  primKindGlue = 1,        // through the primitive glue for the argument count
  primKindAltGlue = 2,     // through the second primitive glue table, no failure jump
  primKindInline = 5,      // code written by an inline record's generator
  userPrimitiveKind = 6,   // through the user-primitive dispatch glue
  primKindVariadic = 7,    // argument count passed at run time; function 0: no primitive
  primKindVariadic8 = 8,   // the variadic call form, its count 0 checked like a fixed one
};

// One entry: the function (or inline record), its argument count, its kind and flags.
struct PrimitiveEntry {
  const void* function;
  uint8_t argCount;
  uint8_t kind;
  uint8_t flags;
  uint8_t pad;
};
static_assert(sizeof(void*) == 4, "the engine is a 32-bit program");
static_assert(sizeof(PrimitiveEntry) == 8, "a primitive entry is two words");

constexpr uint32_t primSubTableEntries = 256;
constexpr uint32_t primSubTableBytes = primSubTableEntries * sizeof(PrimitiveEntry);
constexpr uint32_t primTableRootEntries = 256;
constexpr uint32_t primNumberLimit = 0x10000;   // numbers from here on look up as the default entry

// Fixed-space allocator for sub-tables: answers `bytes` of memory that is never freed, or 0.
using PrimSubTableAllocator = void* (*)(uint32_t bytes);

extern "C" {
// The root: sub-table addresses indexed by a number's high byte, 0 until first use.
extern PrimitiveEntry* primitiveTable[primTableRootEntries];
// The no-primitive entry {0, 0, kind 7, 0}, answered for every unregistered number.
extern PrimitiveEntry defaultPrimitiveEntry;
// Where sub-tables come from; the nMethod zone installs its top allocator here, the C heap until then.
extern PrimSubTableAllocator primSubTableAllocator;

// Clears the root and sets the default entry; called once before any registrar runs.
void initPrimitiveTable();
// The one writer: sets entry `number` (0-65535), making its sub-table when absent.
void primTableSet(uint32_t number, const void* function, uint32_t argCount, uint32_t kind,
                  uint32_t flags);
// Enters an ordinary primitive called through the glue for its argument count.
void registerPrimitive(uint32_t number, const void* function, uint32_t argCount);
// Enters a primitive whose argument count is passed at run time and never checked.
void registerVariadicPrimitive(uint32_t number, const void* function);
// Enters `function` as a variadic primitive for every number from first up to limit - 1.
void registerVariadicPrimitiveRange(uint32_t first, uint32_t limit, const void* function);
// Enters a user primitive, called through the user-primitive dispatch glue.
void registerUserPrimitive(uint32_t number, const void* function, uint32_t argCount);
// Enters a primitive the method head calls directly (kind 0): the function runs with the
// method's entry registers, returns to the sender itself on success and returns to the method
// head, with the failure value in edx, to run the failure code.
void registerDirectPrimitive(uint32_t number, const void* function, uint32_t argCount);
// Enters a primitive called through the second glue table without failure jump (kind 2): it
// answers its result or fails through primitiveFailed, and never builds its method's frame.
void registerAltGluePrimitive(uint32_t number, const void* function, uint32_t argCount);
// Enters a primitive called in the variadic form (kind 8) whose count is checked like a fixed
// one: it serves only methods without arguments.
void registerVariadicPrimitive8(uint32_t number, const void* function);
// Answers the entry of `number`: the default entry when none was ever set; never allocates.
const PrimitiveEntry* primTableLookup(uint32_t number);
// Answers the number a method naming `number` is translated with: its own, or 0x10000 (which
// looks up as the default entry, so the primitive always fails) when the entry is not variadic
// and takes another argument count than the method.
uint32_t primNumberForMethod(uint32_t number, uint32_t methodArgCount);
// Walks the whole table and answers a text naming the first inconsistency, or 0 when sound.
const char* verifyPrimitiveTable();
}
