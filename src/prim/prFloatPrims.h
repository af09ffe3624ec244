// Float primitives 40-54, 590-609 and Double primitives 560-589: object wrappers over the float cores.
#pragma once
#include <cstdint>
#include "mman/mmObject.h"

// Each takes the receiver (and its argument) and answers the result oop or what primitiveFailed
// answers with failure code 0 and the primitive's argument count.
extern "C" {
// The return word carries either the result or the failure answer, and its type doesn't tell
// which, so a caller can't treat the word as a result on the strength of the declaration. With one
// parameter, the argument count given on failure is 0.
uint32_t primSmallIntegerAsFloat(oop receiver);                 // 40
// Two-parameter primitives give an argument count of 1 on failure. Changing a parameter list here
// therefore also changes the count that its failure has to report.
uint32_t primFloatAdd(oop receiver, oop argument);              // 41
uint32_t primFloatSubtract(oop receiver, oop argument);         // 42
// The six comparisons answer through the same word as the arithmetic, as an oop or a failure
// answer. It isn't a C++ truth value, so testing it directly in a condition doesn't test the
// comparison.
uint32_t primFloatLessThan(oop receiver, oop argument);         // 43
uint32_t primFloatGreaterThan(oop receiver, oop argument);      // 44
uint32_t primFloatLessOrEqual(oop receiver, oop argument);      // 45
uint32_t primFloatGreaterOrEqual(oop receiver, oop argument);   // 46
uint32_t primFloatEqual(oop receiver, oop argument);            // 47
uint32_t primFloatNotEqual(oop receiver, oop argument);         // 48
uint32_t primFloatMultiply(oop receiver, oop argument);         // 49
uint32_t primFloatDivide(oop receiver, oop argument);           // 50
uint32_t primFloatTruncated(oop receiver);                      // 51
uint32_t primFloatFractionPart(oop receiver);                   // 52
uint32_t primFloatExponent(oop receiver);                       // 53
uint32_t primFloatTimesTwoPower(oop receiver, oop argument);    // 54
// From here the numbers no longer follow the order of declaration: 590 is followed by 600, then
// 591, then 601. Take the number from the line itself and don't count on from the one above.
uint32_t primFloatRounded(oop receiver);                        // 590
uint32_t primFloatSine(oop receiver);                           // 600
uint32_t primFloatCosine(oop receiver);                         // 591
uint32_t primFloatTangent(oop receiver);                        // 601
uint32_t primFloatArcSine(oop receiver);                        // 592
uint32_t primFloatArcCosine(oop receiver);                      // 593
uint32_t primFloatArcTangent(oop receiver);                     // 602
uint32_t primFloatSquareRoot(oop receiver);                     // 603
uint32_t primFloatLn(oop receiver);                             // 604
uint32_t primFloatExp(oop receiver);                            // 605
uint32_t primFloatRaisedTo(oop receiver, oop argument);         // 606
uint32_t primFloatFloorLog10(oop receiver);                     // 609

// C linkage rules out overloading on parameter types, so the two families need distinct names.
// Their signatures match, so the compiler can't notice a Float function used where its Double
// counterpart belongs.
uint32_t primDoubleNewFrom(oop receiver, oop argument);         // 560
// From here to 574 a Double number is its Float counterpart's plus 520: add is 41 and 561, times
// two power is 54 and 574.
uint32_t primDoubleAdd(oop receiver, oop argument);             // 561
uint32_t primDoubleSubtract(oop receiver, oop argument);        // 562
uint32_t primDoubleLessThan(oop receiver, oop argument);        // 563
uint32_t primDoubleGreaterThan(oop receiver, oop argument);     // 564
uint32_t primDoubleLessOrEqual(oop receiver, oop argument);     // 565
uint32_t primDoubleGreaterOrEqual(oop receiver, oop argument);  // 566
uint32_t primDoubleEqual(oop receiver, oop argument);           // 567
uint32_t primDoubleNotEqual(oop receiver, oop argument);        // 568
uint32_t primDoubleMultiply(oop receiver, oop argument);        // 569
uint32_t primDoubleDivide(oop receiver, oop argument);          // 570
uint32_t primDoubleTruncated(oop receiver);                     // 571
uint32_t primDoubleFractionPart(oop receiver);                  // 572
uint32_t primDoubleExponent(oop receiver);                      // 573
uint32_t primDoubleTimesTwoPower(oop receiver, oop argument);   // 574
// The offset of 520 ends here, since the Float counterpart is 590 and not 55.
uint32_t primDoubleRounded(oop receiver);                       // 575
uint32_t primDoubleSine(oop receiver);                          // 576
uint32_t primDoubleCosine(oop receiver);                        // 577
uint32_t primDoubleTangent(oop receiver);                       // 578
uint32_t primDoubleArcSine(oop receiver);                       // 579
uint32_t primDoubleArcCosine(oop receiver);                     // 580
uint32_t primDoubleArcTangent(oop receiver);                    // 581
uint32_t primDoubleSquareRoot(oop receiver);                    // 582
uint32_t primDoubleLn(oop receiver);                            // 583
uint32_t primDoubleExp(oop receiver);                           // 584
uint32_t primDoubleRaisedTo(oop receiver, oop argument);        // 585
// The number steps from 585 to 587, so 586 has no declaration in this list.
uint32_t primDoubleFloorLog10(oop receiver);                    // 587
uint32_t primDoubleToFloat(oop receiver);                       // 588
// The Float counterpart is 40, but 40 plus 520 is 560, which belongs to primDoubleNewFrom, so this
// conversion sits at the end of the range.
uint32_t primSmallIntegerAsDouble(oop receiver);                // 589
}

// Enters the Float family and then, through registerDoublePrimitives, the Double family.
void registerFloatPrimitives();
// Enters the Double family alone (registerFloatPrimitives already does; a second call is harmless).
void registerDoublePrimitives();
