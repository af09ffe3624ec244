// Inline Float and Double primitives: arithmetic (41, 42, 49, 50, 561, 562, 569, 570), comparisons
// (43-48, 563-568), the conversions of a SmallInteger (40, 589) and the Double square root (582),
// on the x87 unit, and the Double arithmetic and square root on SSE2 where the processor has it.
#include "tran/tInlinePrims.h"

#include <cpuid.h>

#include "ext/exOptions.h"
#include "mman/mmNewSpace.h"

namespace {

// The word through which a SmallInteger argument of the Float arithmetic is rounded to single precision.
uint32_t singleRoundingWord = 0;

bool isDoublePrimitive(uint32_t p) { return p >= 560; }

// ffree st(0); fincstp: the top register is freed and the stack rotated, so that the next load
// cannot overflow the FPU stack.
void freeTop(TCode* code) { tBytes(code, {0xDD, 0xC0, 0xD9, 0xF7}); }

// The object in `object` has a body of the family's 4 or 8 bytes, or of more bytes whose first 4
// or 8 the native primitive reads as well: the low byte of its header's size field (bits 16-23)
// is 4 or 8, which also sends every extended size (0x7E0-0x7E3) to the native primitive. A Float
// or Double of a size the native primitive refuses is left to it, so no value is read past a body.
void bodySizeCheck(TCode* code, bool dbl, TReg object, TLabel* fail) {
    tBytes(code, {0x80, static_cast<uint8_t>(0x78 | object), 0x0A, static_cast<uint8_t>(dbl ? 8 : 4)});   // cmp byte [r+10], size
    tJumpTo(fail, code, condNE);
}

// The receiver of exactly the family's class (edx := that class): a method of another class
// (Object, SmallInteger) may carry these primitives, and a subclass's instances are answered by
// the native primitive in their own class. A method of the family's class needs no tag test.
void receiverCheck(TCode* code, bool dbl, TLabel* fail) {
    oop cls = sysOop(dbl ? doubleClassOopX : floatClassOopX);
    if (tInlineMethodClass() != cls) {
        tBytes(code, {0xF6, 0xC3, 0x01});                        // test bl, 1: an immediate
        tJumpTo(fail, code, condNE);
    }
    tEmitOopImm(code, regEdx, cls);
    tBytes(code, {0x3B, 0x53, 0x04});                            // cmp edx, [ebx+4]
    tJumpTo(fail, code, condNE);
    bodySizeCheck(code, dbl, regEbx, fail);
}

// The receiver check (edx the class), then the argument: an immediate goes to `immediate`, an
// object of another class or size falls back, and eax := the body of one of exactly the class.
void checkObjectArgument(TCode* code, bool dbl, TLabel* immediate, TLabel* fail) {
    receiverCheck(code, dbl, fail);
    tEmitBtRI(code, regEsi, 0);
    tJumpTo(immediate, code, condB);
    tBytes(code, {0x3B, 0x56, 0x04});                            // cmp edx, [esi+4]
    tJumpTo(fail, code, condNE);
    bodySizeCheck(code, dbl, regEsi, fail);
    tBytes(code, {0x8B, 0x06});                                  // mov eax, [esi]
}

// Steps 1 to 3 after the receiver check (edx the class): an immediate argument goes to
// `immediate`; an argument of exactly the class is loaded into st(0); anything else falls back.
void loadObjectArgument(TCode* code, bool dbl, TLabel* immediate, TLabel* fail) {
    checkObjectArgument(code, dbl, immediate, fail);
    freeTop(code);
    tBytes(code, {static_cast<uint8_t>(dbl ? 0xDD : 0xD9), 0x00});   // fld [eax]
}

// Step 8: a SmallInteger argument loaded into st(0) (a Float's rounded to single precision for the
// arithmetic; the comparisons take it exactly), then back to the operation at `operation`; a
// Character falls back. The comparisons keep the value in esi.
void loadSmallIntegerArgument(TCode* code, bool dbl, bool comparison, uint32_t operation, TLabel* fail) {
    tEmitBtRI(code, regEsi, 1);
    tJumpTo(fail, code, condAE);
    if (comparison) tBytes(code, {0xC1, 0xFE, 0x02, 0x56});      // sar esi, 2; push esi
    else tBytes(code, {0x89, 0xF0, 0xC1, 0xF8, 0x02, 0x50});     // mov eax, esi; sar eax, 2; push eax
    freeTop(code);
    tBytes(code, {0xDB, 0x04, 0x24, 0x9B, 0x83, 0xC4, 0x04});    // fild dword [esp]; wait; add esp, 4
    if (!dbl && !comparison) {
        tOpWord(code, {0xD9, 0x1D}, addressOf(&singleRoundingWord));   // fstp dword [word]
        tOpWord(code, {0xD9, 0x05}, addressOf(&singleRoundingWord));   // fld dword [word]
    }
    tEmit2(code, 0xEB, 0x00);
    if (!code->full && !tPatchRel8(tHere(code) - 1, operation)) tInlineJumpMissed = true;
}

// The result object from eden (step 5): ecx its body, edi its header (ebx with toEbx), the value
// of st(0) stored into it.
void newResultObject(TCode* code, bool dbl, bool toEbx, TLabel* fail) {
    genEdenBump(code, dbl ? 20 : 16, fail);
    tOpWord(code, {0xC7, 0x41, 0x08}, dbl ? 0x08080000 : 0x08040000);   // flags: immutable, size
    tBytes(code, {0x89, static_cast<uint8_t>(toEbx ? 0xCB : 0xCF)});    // the header
    tBytes(code, {0x83, 0xC1, 0x0C});                                   // add ecx, 12
    tBytes(code, {0x89, static_cast<uint8_t>(toEbx ? 0x0B : 0x0F)});    // dataPtr
    tEmitOopImm(code, regEax, sysOop(dbl ? doubleClassOopX : floatClassOopX));
    tBytes(code, {0x89, 0x41, 0xF8});                                   // the class word
    tBytes(code, {static_cast<uint8_t>(dbl ? 0xDD : 0xD9), 0x11, 0x9B}); // fst [ecx]; wait
}

// Step 6: while the IEEE flag is 0 an infinity or NaN falls back (the new object stays in eden).
void infinityCheck(TCode* code, bool dbl, TLabel* fail) {
    if (IEEEFloatingPointPrimitives) return;
    if (dbl) tBytes(code, {0x8B, 0x41, 0x04});                   // mov eax, [ecx+4]
    else tBytes(code, {0x8B, 0x01});                             // mov eax, [ecx]
    uint32_t mask = dbl ? 0x7FF00000 : 0x7F800000;
    tOpWord(code, {0x81, 0xE0}, mask);
    tOpWord(code, {0x81, 0xF8}, mask);
    tJumpTo(fail, code, condE);
}

// The receiver's Double value pushed onto the FPU stack: mov ecx, [ebx]; ffree st(7), so that the
// push cannot overflow the stack whatever other code left on it; fld qword [ecx].
void loadDoubleReceiver(TCode* code) { tBytes(code, {0x8B, 0x0B, 0xDD, 0xC7, 0xDD, 0x01}); }

// The header of a new Double at ecx (edx holds the class): its flags, class word and dataPtr.
void writeDoubleHeader(TCode* code) {
    tOpWord(code, {0xC7, 0x41, 0x08}, 0x08080000);              // flags: immutable, size 8
    tBytes(code, {0x89, 0x51, 0x04});                            // mov [ecx+4], edx: the class word
    tBytes(code, {0x8D, 0x41, 0x0C, 0x89, 0x01});                // lea eax, [ecx+12]; mov [ecx], eax
}

// The Double result object (edx holds the class): the value popped from st(0) into a new object
// from eden, ecx its header. No room goes to `failLoaded`, which pops the value.
void newDoubleFromTop(TCode* code, TLabel* failLoaded) {
    genEdenBump(code, 20, failLoaded);
    writeDoubleHeader(code);
    tBytes(code, {0xDD, 0x59, 0x0C});                            // fstp qword [ecx+12]
}

// True when the processor has SSE2 (cpuid leaf 1, edx bit 26).
bool processorHasSse2() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (edx & (1u << 26));
}

// The Double result object from eden (edx holds the class) holding xmm0; ebx its header, then ret.
// edenPtr is read and written through eax rather than at its address: one result after another
// then does not wait for the previous store of edenPtr to reach its load.
void newDoubleFromXmm0(TCode* code, TLabel* fail) {
    tEmitMovRI(code, regEax, addressOf(&edenPtr));
    tBytes(code, {0x8B, 0x08, 0x8D, 0x79, 0x14});                // mov ecx, [eax]; lea edi, [ecx+20]
    tOpWord(code, {0x81, 0xFF}, edenSoftLimit);                  // cmp edi, edenSoftLimit
    tJumpTo(fail, code, condA);
    tBytes(code, {0x89, 0x38});                                  // mov [eax], edi
    writeDoubleHeader(code);
    tBytes(code, {0xF2, 0x0F, 0x11, 0x41, 0x0C});                // movsd [ecx+12], xmm0
    tBytes(code, {0x89, 0xCB, 0xC3});                            // mov ebx, ecx; ret
}

// The Double arithmetic on SSE2, written while the IEEE flag is 0. SSE2 rounds every result once to
// double, and so do the native primitives: the x87 at 53 bits rounds normal results alike, sums
// below the normal range are exact, and there the native primitive rounds products and quotients
// once itself. An infinity or NaN goes to the native primitive before anything is allocated.
void genDoubleArithSse2(TCode* code, uint32_t x) {
    static const uint8_t operations[] = {0x58, 0x5C, 0x59, 0x5E};   // addsd, subsd, mulsd, divsd
    TLabel immediate{}, fail{};
    checkObjectArgument(code, true, &immediate, &fail);
    tBytes(code, {0x8B, 0x0B});                                  // mov ecx, [ebx]
    tBytes(code, {0xF2, 0x0F, 0x10, 0x01});                      // movsd xmm0, [ecx]
    tBytes(code, {0xF2, 0x0F, operations[x], 0x00});             // op xmm0, [eax]
    uint32_t result = tHere(code);
    // The exponent field from the result's top 16 bits, read from the register, not from a store.
    tBytes(code, {0x66, 0x0F, 0xC5, 0xC0, 0x03});                // pextrw eax, xmm0, 3
    tOpWord(code, {0x25}, 0x7FF0);                               // and eax, 0x7ff0
    tOpWord(code, {0x3D}, 0x7FF0);                               // cmp eax, 0x7ff0
    tJumpTo(&fail, code, condE);
    newDoubleFromXmm0(code, &fail);
    // A SmallInteger argument, converted exactly.
    tPlace(&immediate, code);
    tEmitBtRI(code, regEsi, 1);
    tJumpTo(&fail, code, condAE);
    tBytes(code, {0x89, 0xF0, 0xC1, 0xF8, 0x02});                // mov eax, esi; sar eax, 2
    tBytes(code, {0xF2, 0x0F, 0x2A, 0xC8});                      // cvtsi2sd xmm1, eax
    tBytes(code, {0x8B, 0x0B, 0xF2, 0x0F, 0x10, 0x01});          // mov ecx, [ebx]; movsd xmm0, [ecx]
    tBytes(code, {0xF2, 0x0F, operations[x], 0xC1});             // op xmm0, xmm1
    tEmit2(code, 0xEB, 0x00);
    if (!code->full && !tPatchRel8(tHere(code) - 1, result)) tInlineJumpMissed = true;
    tPlace(&fail, code);
}

// The Double arithmetic: the receiver pushed, the argument applied from memory (or as a SmallInteger
// from the stack), the result popped into its object, so that the FPU stack is left as it was.
// The exponent of the high word, read back once, decides both fall-backs: an infinity or NaN while
// the IEEE flag is 0, and a product or quotient below the normal range, which the unit rounded
// twice (to 53 bits, then to the denormal grid by the store) where the native primitive rounds once.
void genDoubleArith(TCode* code, uint32_t p) {
    uint32_t x = p == 561 ? 0 : p == 562 ? 1 : p == 569 ? 2 : 3;
    if (tInlineSse2 && !IEEEFloatingPointPrimitives) {
        genDoubleArithSse2(code, x);
        return;
    }
    static const uint8_t onMemory[] = {0x00, 0x20, 0x08, 0x30};        // fadd, fsub, fmul, fdiv qword [eax]
    static const uint8_t onInteger[] = {0x04, 0x24, 0x0C, 0x34};       // fiadd ... fidiv dword [esp]
    bool tinyFails = x >= 2;
    TLabel immediate{}, fail{}, failLoaded{};
    checkObjectArgument(code, true, &immediate, &fail);
    loadDoubleReceiver(code);
    tBytes(code, {0xDC, onMemory[x]});
    uint32_t result = tHere(code);
    newDoubleFromTop(code, &failLoaded);
    if (tinyFails || !IEEEFloatingPointPrimitives) {
        tBytes(code, {0x8B, 0x41, 0x10});                        // mov eax, [ecx+16]: the high word
        tOpWord(code, {0x25}, 0x7FF00000);                       // and eax, 0x7ff00000
        if (tinyFails) tJumpTo(&fail, code, condE);
        if (!IEEEFloatingPointPrimitives) {
            tOpWord(code, {0x3D}, 0x7FF00000);
            tJumpTo(&fail, code, condE);
        }
    }
    tBytes(code, {0x89, 0xCB, 0xC3});                            // mov ebx, ecx; ret
    // A SmallInteger argument: exact on the unit, applied from the stack.
    tPlace(&immediate, code);
    tEmitBtRI(code, regEsi, 1);
    tJumpTo(&fail, code, condAE);
    tBytes(code, {0x89, 0xF0, 0xC1, 0xF8, 0x02, 0x50});          // mov eax, esi; sar eax, 2; push eax
    loadDoubleReceiver(code);
    tBytes(code, {0xDA, onInteger[x], 0x24, 0x58});              // fiop dword [esp]; pop eax
    tEmit2(code, 0xEB, 0x00);
    if (!code->full && !tPatchRel8(tHere(code) - 1, result)) tInlineJumpMissed = true;
    tPlace(&failLoaded, code);
    tBytes(code, {0xDD, 0xD8});                                  // fstp st(0)
    tPlace(&fail, code);
}

}  // namespace

bool tInlineSse2 = processorHasSse2();

void genFloatArith(TCode* code, const InlinePrimRecord* record, bool) {
    uint32_t p = record->number;
    if (tTranslatedFloatPrimitives() && isDoublePrimitive(p)) {
        genDoubleArith(code, p);
    } else if (tTranslatedFloatPrimitives()) {
        // fadd, fsubr (receiver - argument), fmul, fdivr (receiver / argument) on [eax].
        uint8_t op = p == 41 ? 0x00 : p == 42 ? 0x28 : p == 49 ? 0x08 : 0x38;
        // The checks of the head fall back through a jump placed after the answer, so that every
        // jump stays short.
        TLabel immediate{}, fail{}, headFail{};
        loadObjectArgument(code, false, &immediate, &headFail);
        uint32_t operation = tHere(code);
        tBytes(code, {0x8B, 0x03, 0xD8, op});
        newResultObject(code, false, false, &fail);
        infinityCheck(code, false, &fail);
        tBytes(code, {0x89, 0xFB, 0xC3});                        // mov ebx, edi; ret
        tPlace(&headFail, code);
        tJumpTo(&fail, code, tJmp);
        tPlace(&immediate, code);
        loadSmallIntegerArgument(code, false, false, operation, &fail);
        tPlace(&fail, code);
    }
    genPrimFailCall(record, code, false);
}

void genFloatCompare(TCode* code, const InlinePrimRecord* record, bool) {
    uint32_t p = record->number;
    bool dbl = isDoublePrimitive(p);
    if (tTranslatedFloatPrimitives()) {
        uint32_t x = p - (dbl ? 563 : 43);   // <, >, <=, >=, =, ~=
        // fcom compares the argument in st(0) with the receiver.
        static const uint8_t conditions[] = {0x77, 0x72, 0x73, 0x76, 0x74, 0x75};
        TLabel immediate{}, fail{};
        loadObjectArgument(code, dbl, &immediate, &fail);
        uint32_t operation = tHere(code);
        tBytes(code, {0x8B, 0x03, static_cast<uint8_t>(dbl ? 0xDC : 0xD8), 0x10});   // fcom [eax]
        tBytes(code, {0x89, 0xC2, 0x9B, 0xDF, 0xE0, 0x9E, 0x89, 0xD0});            // flags from the FPU
        // Unordered (a NaN) sets ZF, PF and CF: jb, jbe and je would take it as true, jne as
        // false; jp answers false for the five ordered compares and =, true for ~=.
        if (x == 1 || x == 3 || x == 4) tEmit2(code, 0x7A, 0x02);
        else if (x == 5) tEmit2(code, 0x7A, 0x08);
        genBooleanAnswer(code, conditions[x]);
        tPlace(&immediate, code);
        loadSmallIntegerArgument(code, dbl, true, operation, &fail);
        tPlace(&fail, code);
    }
    genPrimFailCall(record, code, false);
}

void genAsFloat(TCode* code, const InlinePrimRecord* record, bool) {
    bool dbl = record->number == 589;
    if (tTranslatedFloatPrimitives()) {
        TLabel fail{};
        genSmallIntegerReceiverCheck(code, &fail);
        tBytes(code, {0x89, 0xD8, 0xC1, 0xF8, 0x02, 0x50});      // mov eax, ebx; sar eax, 2; push eax
        freeTop(code);
        tBytes(code, {0xDB, 0x04, 0x24, 0x9B, 0x83, 0xC4, 0x04});
        // The header goes to ebx at once: its dataPtr is written through ebx, not through edi
        // (which holds the new end of eden).
        newResultObject(code, dbl, true, &fail);
        tEmit1(code, 0xC3);
        tPlace(&fail, code);
    }
    genPrimFailCall(record, code, false);
}

void genDoubleSquareRoot(TCode* code, const InlinePrimRecord* record, bool) {
    if (tTranslatedFloatPrimitives() && tInlineSse2) {
        TLabel fail{};
        receiverCheck(code, true, &fail);
        tBytes(code, {0x8B, 0x0B, 0xF2, 0x0F, 0x10, 0x01});      // mov ecx, [ebx]; movsd xmm0, [ecx]
        // A negative receiver (-0.0 too), an infinity or a NaN is the native primitive's: the top
        // 16 bits compared unsigned with 0x7ff0. Every other square root is finite and normal.
        tBytes(code, {0x66, 0x0F, 0xC5, 0xC0, 0x03});            // pextrw eax, xmm0, 3
        tOpWord(code, {0x3D}, 0x7FF0);                           // cmp eax, 0x7ff0
        tJumpTo(&fail, code, condAE);
        tBytes(code, {0xF2, 0x0F, 0x51, 0xC0});                  // sqrtsd xmm0, xmm0
        newDoubleFromXmm0(code, &fail);
        tPlace(&fail, code);
    } else if (tTranslatedFloatPrimitives()) {
        TLabel fail{}, failLoaded{};
        receiverCheck(code, true, &fail);
        // A negative receiver (-0.0 too), an infinity or a NaN is the native primitive's: the high
        // word compared unsigned with 0x7ff00000. Every other square root is finite and normal,
        // rounded once to 53 bits.
        tBytes(code, {0x8B, 0x03, 0x8B, 0x40, 0x04});            // mov eax, [ebx]; mov eax, [eax+4]
        tOpWord(code, {0x3D}, 0x7FF00000);                       // cmp eax, 0x7ff00000
        tJumpTo(&fail, code, condAE);
        loadDoubleReceiver(code);
        tBytes(code, {0xD9, 0xFA});                              // fsqrt
        newDoubleFromTop(code, &failLoaded);
        tBytes(code, {0x89, 0xCB, 0xC3});                        // mov ebx, ecx; ret
        tPlace(&failLoaded, code);
        tBytes(code, {0xDD, 0xD8});                              // fstp st(0)
        tPlace(&fail, code);
    }
    genPrimFailCall(record, code, false);
}
