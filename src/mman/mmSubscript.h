// Indexed-access primitives: elements, named fields, bytes, two-byte units, streams, searches,
// replacements, paged tables and numbers at byte offsets, and their registrar.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// The failure code of an outcome whose failure value is nil itself (paged table at:put:).
constexpr int32_t failWithNilValue = -2;

// The primitives as plain functions (receiver first). The forms taking the object as their first
// argument ignore the receiver.
PrimResult primAt(oop receiver, oop index);                                      // 60
// The value comes last here and in the other at-put forms, after the index. Index and value are
// both of type oop, so a call that swaps them still compiles.
PrimResult primAtPut(oop receiver, oop index, oop value);                        // 61
PrimResult primBasicSize(oop receiver);                                          // 62
PrimResult primByteCharAt(oop receiver, oop index);                              // 63
PrimResult primByteCharAtPut(oop receiver, oop index, oop value);                // 64
PrimResult primByte7At(oop receiver, oop index);                                 // 342
PrimResult primByte7AtPut(oop receiver, oop index, oop value);                   // 343
// This has the same signature as primByteCharAt and primByte7At, so the type system cannot catch
// one being used in place of another. The three writing forms are alike in the same way.
PrimResult primByteAt(oop receiver, oop index);                                  // 420
PrimResult primByteAtPut(oop receiver, oop index, oop value);                    // 421
PrimResult primTwoByteCharAt(oop receiver, oop index);                           // 412
PrimResult primTwoByteCharAtPut(oop receiver, oop index, oop value);             // 413
PrimResult primTwoByteAt(oop receiver, oop index);                               // 423
PrimResult primTwoByteAtPut(oop receiver, oop index, oop value);                 // 424
PrimResult primInstVarAt(oop receiver, oop index);                               // 73
PrimResult primInstVarAtPut(oop receiver, oop index, oop value);                 // 74
// The object forms carry numbers 100 above their plain counterparts: 60 to 62 become 160 to 162,
// and 73 and 74 become 173 and 174. Each takes one parameter more, because the receiver keeps its
// place ahead of the object.
PrimResult primObjectAt(oop receiver, oop object, oop index);                    // 160
PrimResult primObjectAtPut(oop receiver, oop object, oop index, oop value);      // 161
PrimResult primObjectBasicSize(oop receiver, oop object);                        // 162
PrimResult primObjectInstVarAt(oop receiver, oop object, oop index);             // 173
PrimResult primObjectInstVarAtPut(oop receiver, oop object, oop index, oop value);  // 174
// No index is passed, so the position has to be found through the receiver.
PrimResult primStreamNext(oop receiver);                                         // 65
PrimResult primStreamNextPut(oop receiver, oop value);                           // 66
PrimResult primStreamAtEnd(oop receiver);                                        // 67
PrimResult primBytesEqual(oop receiver, oop other);                              // 223
PrimResult primStringCompare(oop receiver, oop other);                           // 417
PrimResult primTwoByteIndexOf(oop receiver, oop character, oop start, oop stop);     // 344
// The bounds come high first, the reverse of primTwoByteIndexOf: a search between 3 and 9 passes
// 3, 9 there and 9, 3 here. All are oops, so the wrong order compiles.
PrimResult primTwoByteLastIndexOf(oop receiver, oop character, oop high, oop low);   // 345
PrimResult primByteIndexOf(oop receiver, oop character, oop start, oop stop);        // 418
// The bounds are high then low here too, unlike the start and stop of primByteIndexOf.
PrimResult primByteLastIndexOf(oop receiver, oop character, oop high, oop low);      // 419
// The value to look for precedes its replacement, and the range follows both.
PrimResult primReplaceIdentical(oop receiver, oop old, oop replacement, oop from, oop to);  // 422
PrimResult primFindEqualSymbol(oop receiver, oop string);                        // 432
// The range in the receiver is the only length given; the source has a starting index but no end.
PrimResult primReplaceBytes(oop receiver, oop start, oop stop, oop source, oop sourceStart);        // 105
PrimResult primReplaceBytesFromAny(oop receiver, oop start, oop stop, oop source, oop sourceStart); // 559
// The map goes last, making this the longest parameter list here: six with the receiver, against
// five for primReplaceBytes. An argument count copied from that one would be one short.
PrimResult primReplaceBytesMapped(oop receiver, oop start, oop stop, oop source, oop sourceStart,
                                  oop map);                                      // 558
PrimResult primReplacePointers(oop receiver, oop start, oop stop, oop source, oop sourceStart);     // 450
PrimResult primPagedAt(oop receiver, oop index);                                 // 425
// Nil is the failure value here, so the value alone does not mark a failure; failWithNilValue
// serves this case.
PrimResult primPagedAtPut(oop receiver, oop index, oop value);                   // 426
// From here to primSigned64AtPut each read has an even number and its write the next odd one, as
// with 540 and 541. A signed form stands two above its unsigned one: 540 and 542, 552 and 554.
PrimResult primUnsigned16At(oop receiver, oop index);                            // 540
PrimResult primUnsigned16AtPut(oop receiver, oop index, oop value);              // 541
PrimResult primSigned16At(oop receiver, oop index);                              // 542
PrimResult primSigned16AtPut(oop receiver, oop index, oop value);                // 543
PrimResult primUnsigned32At(oop receiver, oop index);                            // 544
PrimResult primUnsigned32AtPut(oop receiver, oop index, oop value);              // 545
PrimResult primSigned32At(oop receiver, oop index);                              // 546
PrimResult primSigned32AtPut(oop receiver, oop index, oop value);                // 547
PrimResult primFloatAt(oop receiver, oop index);                                 // 548
PrimResult primFloatAtPut(oop receiver, oop index, oop value);                   // 549
PrimResult primDoubleAt(oop receiver, oop index);                                // 550
PrimResult primDoubleAtPut(oop receiver, oop index, oop value);                  // 551
PrimResult primUnsigned64At(oop receiver, oop index);                            // 552
PrimResult primUnsigned64AtPut(oop receiver, oop index, oop value);              // 553
PrimResult primSigned64At(oop receiver, oop index);                              // 554
PrimResult primSigned64AtPut(oop receiver, oop index, oop value);                // 555
PrimResult primIdentityAsInteger(oop receiver);                                  // 410
// The code arrives as an argument of its own, separate from the receiver.
PrimResult primCharacterValue(oop receiver, oop code);                           // 411
// Adding or removing a declaration in this list also changes the count of 56 given for the
// registrar below.
PrimResult primConstantFalse(oop receiver);                                      // 534

// Enters the 56 primitives above with their argument counts.
void registerSubscriptPrimitives();
