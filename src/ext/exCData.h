// The C data primitives: C memory by kind, single C values by type code, struct fields, C strings, type sizes.
#pragma once
#include <cstdint>

#include "mman/mmObject.h"

// The memory kinds: guarded native, 16-bit (a far pointer), plain native (13 and any other value).
constexpr uint32_t memKindGuarded = 11;
constexpr uint32_t memKindNative = 13;
// Type codes with an entry in the size table, and the words of one struct field record.
constexpr uint32_t cTypeSizeEntries = 35;
enum FieldRecordWord : uint32_t {
    fieldNameX = 0, fieldOffsetX = 1, fieldTypeX = 2, fieldCodeX = 3, fieldClassX = 4, fieldRecordWords = 5,
};

// The byte size of every type code 0-34 (0 for codes without a size); filled by initCTypeSizes.
extern uint8_t cTypeSizes[cTypeSizeEntries];
// Fills cTypeSizes from the call-out's type table.
void initCTypeSizes();

// Reads one C value of the type code at address (kind 12 through the thunk library, every other
// kind as flat memory, all under the fault guard); the object, or 0 for a null address, a code
// without a value, a fault or no room.
oop readFieldByType(uint32_t address, uint32_t kind, uint32_t code, oop resultClass, oop resultType);
// Converts value by the type code and stores it at address under the guard; non-zero when stored.
int writeFieldByType(uint32_t address, uint32_t kind, uint32_t code, oop value);

// The primitives as plain functions, receiver first.
PrimResult primFreeCMemory(oop receiver, oop address, oop kind);                                   // 392
PrimResult primAllocCMemoryCleared(oop receiver, oop size, oop kind);                              // 393
PrimResult primCTypeSize(oop receiver, oop code);                                                  // 396
PrimResult primAllocCMemory(oop receiver, oop size, oop kind);                                     // 397
PrimResult primCopyFromCMemory(oop receiver, oop address, oop kind, oop offset, oop bytes, oop count,
                               oop start);                                                         // 398
PrimResult primCopyToCMemory(oop receiver, oop address, oop kind, oop offset, oop bytes, oop count,
                             oop start);                                                           // 399
PrimResult primStringFromC(oop receiver, oop address, oop kind);                                   // 335
PrimResult primWideBytesFromC(oop receiver, oop address, oop kind);                                // 382
PrimResult primStringUpToZero(oop receiver);                                                       // 384
PrimResult primWideBytesUpToZero(oop receiver);                                                    // 385
PrimResult primReadField(oop receiver, oop name, oop target, oop kind);                            // 480
PrimResult primWriteField(oop receiver, oop name, oop target, oop value, oop kind);                // 481
PrimResult primReadCValue(oop receiver, oop address, oop kind, oop code, oop resultClass,
                          oop resultType);                                                         // 482
PrimResult primWriteCValue(oop receiver, oop address, oop kind, oop code, oop value);              // 483
PrimResult primReadStructField(oop receiver, oop name, oop structObject);                          // 484
PrimResult primWriteStructField(oop receiver, oop name, oop structObject, oop value);              // 485
PrimResult primFindRecord(oop receiver, oop key, oop recordSize);                                  // 486
PrimResult primReadCElement(oop receiver, oop base, oop index, oop kind, oop code, oop resultClass,
                            oop resultType);                                                       // 490
PrimResult primWriteCElement(oop receiver, oop base, oop index, oop kind, oop code, oop value);    // 491

// Fills the size table and enters primitives 335, 382, 384, 385, 392, 393, 396-399, 480-486, 490, 491.
void registerCDataPrimitives();
