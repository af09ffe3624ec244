// The primitive table: registration, look-up and the consistency walker.
#include "tran/tPrimTable.h"

#include <cstdlib>
#include <cstring>

#include "ext/exError.h"

// Takes a sub-table from the C heap; used until the nMethod zone offers its fixed space.
static void* heapSubTableAllocator(uint32_t bytes) {
  return std::malloc(bytes);
}

PrimitiveEntry* primitiveTable[primTableRootEntries];
PrimitiveEntry defaultPrimitiveEntry = {nullptr, 0, primKindVariadic, 0, 0};
PrimSubTableAllocator primSubTableAllocator = heapSubTableAllocator;

// Empties the root and resets the default entry, so every number answers "no primitive".
void initPrimitiveTable() {
  std::memset(primitiveTable, 0, sizeof primitiveTable);
  defaultPrimitiveEntry = PrimitiveEntry{nullptr, 0, primKindVariadic, 0, 0};
}

// Answers the sub-table for a number's high byte, making one full of default entries when absent.
static PrimitiveEntry* subTableFor(uint32_t number) {
  uint32_t rootX = (number >> 8) & 0xFF;
  PrimitiveEntry* sub = primitiveTable[rootX];
  if (sub != nullptr) return sub;
  sub = static_cast<PrimitiveEntry*>(primSubTableAllocator ? primSubTableAllocator(primSubTableBytes)
                                                           : nullptr);
  if (sub == nullptr) {
    REPORT_ERROR("Can't allocate primitive sub-table", severityFatal | causeVMBug);
    return nullptr;
  }
  for (uint32_t i = 0; i < primSubTableEntries; i++) sub[i] = defaultPrimitiveEntry;
  primitiveTable[rootX] = sub;
  return sub;
}

// Overwrites one entry; a later registration of the same number replaces the earlier one.
void primTableSet(uint32_t number, const void* function, uint32_t argCount, uint32_t kind,
                  uint32_t flags) {
  PrimitiveEntry* sub = subTableFor(number);
  if (sub == nullptr) return;
  PrimitiveEntry& entry = sub[number & 0xFF];
  entry.function = function;
  entry.argCount = static_cast<uint8_t>(argCount);
  entry.kind = static_cast<uint8_t>(kind);
  entry.flags = static_cast<uint8_t>(flags);
  entry.pad = 0;
}

// Enters an ordinary primitive (kind 1) for the glue of its argument count.
void registerPrimitive(uint32_t number, const void* function, uint32_t argCount) {
  primTableSet(number, function, argCount, primKindGlue, 0);
}

// Enters a primitive whose count arrives in ecx at run time (kind 7, count 0).
void registerVariadicPrimitive(uint32_t number, const void* function) {
  primTableSet(number, function, 0, primKindVariadic, 0);
}

// Enters one variadic function for a range of numbers; an empty range enters nothing.
void registerVariadicPrimitiveRange(uint32_t first, uint32_t limit, const void* function) {
  for (uint32_t number = first; number < limit; number++) registerVariadicPrimitive(number, function);
}

// Enters a user primitive (kind 6) for the user-primitive dispatch glue.
void registerUserPrimitive(uint32_t number, const void* function, uint32_t argCount) {
  primTableSet(number, function, argCount, userPrimitiveKind, 0);
}

// Enters a primitive called directly from the method head (kind 0).
void registerDirectPrimitive(uint32_t number, const void* function, uint32_t argCount) {
  primTableSet(number, function, argCount, primKindDirect, 0);
}

// Enters a primitive for the second glue table, without failure jump and offset word (kind 2).
void registerAltGluePrimitive(uint32_t number, const void* function, uint32_t argCount) {
  primTableSet(number, function, argCount, primKindAltGlue, 0);
}

// Enters a primitive of the variadic call form whose count 0 is checked against the method (kind 8).
void registerVariadicPrimitive8(uint32_t number, const void* function) {
  primTableSet(number, function, 0, primKindVariadic8, 0);
}

// Answers the entry the translator reads; numbers beyond the table and unused ranges get the default.
const PrimitiveEntry* primTableLookup(uint32_t number) {
  if (number >= primNumberLimit) return &defaultPrimitiveEntry;
  const PrimitiveEntry* sub = primitiveTable[number >> 8];
  if (sub == nullptr) return &defaultPrimitiveEntry;
  return &sub[number & 0xFF];
}

// Replaces a primitive whose fixed argument count disagrees with its method by one that always fails.
uint32_t primNumberForMethod(uint32_t number, uint32_t methodArgCount) {
  const PrimitiveEntry* e = primTableLookup(number);
  if (e->kind != primKindVariadic && e->argCount != methodArgCount) return primNumberLimit;
  return number;
}

// Answers whether a kind is one the translator knows how to call.
static bool knownKind(uint8_t kind) {
  return kind <= primKindAltGlue || (kind >= primKindInline && kind <= primKindVariadic8);
}

// Checks the default entry and every entry of every sub-table; answers the first fault found.
const char* verifyPrimitiveTable() {
  const PrimitiveEntry& d = defaultPrimitiveEntry;
  if (d.function != nullptr || d.argCount != 0 || d.kind != primKindVariadic || d.flags != 0 ||
      d.pad != 0)
    return "the default entry is not {0, 0, 7, 0}";
  for (uint32_t rootX = 0; rootX < primTableRootEntries; rootX++) {
    const PrimitiveEntry* sub = primitiveTable[rootX];
    if (sub == nullptr) continue;
    for (uint32_t other = 0; other < rootX; other++)
      if (primitiveTable[other] == sub) return "two ranges share one sub-table";
    for (uint32_t i = 0; i < primSubTableEntries; i++) {
      const PrimitiveEntry& e = sub[i];
      if (!knownKind(e.kind)) return "an entry has an unknown kind";
      if (e.pad != 0) return "an entry's pad byte is not 0";
      if (e.kind != primKindInline && e.flags != 0) return "flags set on an entry that is not inline";
      if (e.kind == primKindInline && e.flags != 0 && e.flags != 0x01 && e.flags != 0xC0)
        return "an inline entry carries flags no inline record has";
      if ((e.kind == primKindVariadic || e.kind == primKindVariadic8) && e.argCount != 0)
        return "a variadic entry carries an argument count";
      if (e.function == nullptr && e.kind != primKindVariadic)
        return "an entry without function is not the no-primitive kind";
    }
  }
  return nullptr;
}
