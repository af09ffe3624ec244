// Inline indexed-access primitives: at:, at:put:, basicSize, the byte accessors, stream atEnd,
// the unsigned byte-offset reads, byte-wise equality and the byte hash.
#include "tran/tInlinePrims.h"

#include "ext/exOptions.h"
#include "mman/mmNewSpace.h"
#include "tran/tNMethod.h"
#include "tran/tStoreCheck.h"

namespace {

// The receiver's byte size into r from its size field in r's low half (bits 16-26 of the flags,
// already shifted down, or read as a half word): the field, or the size word before the body
// (read through body, or through eax := [ebx] when body is eax). A writer masks with 0xFFF, so
// that an immutable receiver (bit 27) shows as above 0x7FF and goes to immutable.
void genSizeField(TCode* code, TReg r, TReg body, bool writer, TLabel* immutable) {
    TLabel field{};
    tOpWord(code, {0x81, static_cast<uint8_t>(0xE0 + r)}, writer ? 0xFFF : 0x7FF);
    tOpWord(code, {0x81, static_cast<uint8_t>(0xF8 + r)}, 0x7DF);
    tJumpTo(&field, code, condBE);
    if (writer) {
        tOpWord(code, {0x81, static_cast<uint8_t>(0xF8 + r)}, 0x7FF);
        tJumpTo(immutable, code, condA);
    }
    if (body == regEax) tBytes(code, {0x8B, 0x03});              // mov eax, [ebx]
    tBytes(code, {0x8B, static_cast<uint8_t>(0x40 | r << 3 | body), 0xFC});   // mov r, [body-4]
    tPlace(&field, code);
}

// mov r16, [ebx+10]: the high half of the flags word; a pointer receiver (hasPtrs, its bit 15)
// goes to pointers, since its oops must never be read or written as bytes; then its size. r is
// one of eax, ecx, edx and ebx, whose bits 8-15 test r8h, 0x80 reads.
void genSizeOfReceiver(TCode* code, TReg r, bool writer, TLabel* immutable, TLabel* pointers) {
    tBytes(code, {0x66, 0x8B, static_cast<uint8_t>(0x43 | r << 3), 0x0A});
    tBytes(code, {0xF6, static_cast<uint8_t>(0xC4 + r), 0x80});   // test r8h, 0x80
    tJumpTo(pointers, code, condNE);
    genSizeField(code, r, regEax, writer, immutable);
}

// test bl, 1; jne: an immediate receiver (a method of any class may carry these primitives).
void immediateReceiverCheck(TCode* code, TLabel* fail) {
    tBytes(code, {0xF6, 0xC3, 0x01});
    tJumpTo(fail, code, condNE);
}

// bt esi, 1; jae: the index is not a SmallInteger.
void indexCheck(TCode* code, TLabel* fail) {
    tEmitBtRI(code, regEsi, 1);
    tJumpTo(fail, code, condAE);
}

// The 1-based index into i - 1 (sar esi, 2; dec esi).
void zeroBasedIndex(TCode* code) { tBytes(code, {0xC1, 0xFE, 0x02, 0x4E}); }

// Back to the tagged index from i - 1 (shl esi, 2; add esi, 7).
void retagIndex(TCode* code) { tBytes(code, {0xC1, 0xE6, 0x02, 0x83, 0xC6, 0x07}); }

// The class body of a pointer receiver into eax; a tagged class word (a hybrid context) goes to fail.
void classBody(TCode* code, TLabel* fail) {
    tBytes(code, {0x8B, 0x43, 0x04, 0xA8, 0x03});                // mov eax, [ebx+4]; test al, 3
    tJumpTo(fail, code, condNE);
    tBytes(code, {0x8B, 0x00});                                  // mov eax, [eax]
}

// The Array class when the pointer paths may take its instances without reading the class: an
// object whose format, read at translation, has no named fields; else 0.
oop arrayClassWithoutNamedFields() {
    oop c = sysOopBody ? sysOop(arrayClassOopX) : 0;
    if (c == 0 || isImmediate(c) || c == nilOop()) return 0;
    const ObjectHeader* h = hdr(c);
    if (!hasPtrs(h) || h->dataPtr == 0 || objDataSize(h) < 4 * (classFormatSlot + 1)) return 0;
    oop format = objBody(h)[classFormatSlot];
    return isSmallInteger(format) && (classFormat(c) & formatNamedMask) == 0 ? c : 0;
}

// cmp dword [ebx+4], the Array class; jne general: an Array's elements start at its body, so
// the index needs no named-field offset and one unsigned compare bounds it on both sides.
// Answers false (and emits nothing) when no such class is known.
bool arrayClassTest(TCode* code, TLabel* general) {
    oop c = arrayClassWithoutNamedFields();
    if (!c) return false;
    tOpWord(code, {0x81, 0x7B, 0x04}, c);
    if (!code->full && isNewSpaceObject(c)) tNote(code, mapNewLitByte, tHere(code) - 4);
    tJumpTo(general, code, condNE);
    return true;
}

// 60: at:.
void genAt(TCode* code, const InlinePrimRecord* record, bool popsFailure) {
    TLabel fail{}, bytePath{}, undoOffset{}, undoScale{}, retag{}, general{};
    immediateReceiverCheck(code, &fail);
    indexCheck(code, &fail);
    tBytes(code, {0x8B, 0x53, 0x00, 0x83, 0xEE, 0x07, 0x8B, 0x4B, 0x08, 0x83, 0xF9, 0x00});
    tJumpTo(&bytePath, code, condGE);
    if (arrayClassTest(code, &general)) {
        tBytes(code, {0xC1, 0xE9, 0x10});                        // shr ecx, 16
        genSizeField(code, regEcx, regEdx, false, nullptr);
        tBytes(code, {0x3B, 0xF1});
        tJumpTo(&undoScale, code, condAE);
        tBytes(code, {0x8B, 0x1C, 0x32, 0xC3});                  // mov ebx, [edx+esi]; ret
        tPlace(&general, code);
    }
    classBody(code, &undoScale);
    tBytes(code, {0xC1, 0xE9, 0x10});                            // shr ecx, 16
    genSizeField(code, regEcx, regEdx, false, nullptr);
    tBytes(code, {0x8B, 0x40, 0x08});                            // the raw class format
    tOpWord(code, {0x81, 0xE0}, 0x3FC);                          // 4 x named fields
    tBytes(code, {0x03, 0xF0, 0x3B, 0xF0});                      // add esi, eax; cmp esi, eax
    tJumpTo(&undoOffset, code, condL);
    tBytes(code, {0x3B, 0xF1});
    tJumpTo(&undoOffset, code, condAE);
    tBytes(code, {0x8B, 0x1C, 0x32, 0xC3});                      // mov ebx, [edx+esi]; ret
    tPlace(&bytePath, code);
    tBytes(code, {0xC1, 0xFE, 0x02, 0xC1, 0xE9, 0x10});          // sar esi, 2; shr ecx, 16
    genSizeField(code, regEcx, regEdx, false, nullptr);
    tBytes(code, {0x3B, 0xF1});
    tJumpTo(&retag, code, condAE);
    tBytes(code, {0x0F, 0xB6, 0x1C, 0x32, 0xC1, 0xE3, 0x02, 0x83, 0xC3, 0x03, 0xC3});
    tPlace(&undoOffset, code);
    tBytes(code, {0x2B, 0xF0});                                  // sub esi, eax
    tPlace(&undoScale, code);
    tBytes(code, {0xC1, 0xFE, 0x02});                            // sar esi, 2
    tPlace(&retag, code);
    retagIndex(code);
    tPlace(&fail, code);
    genFailureLabel(record, code, popsFailure);
}

// The pointer store of at:put: once the store check has passed: the range and the store.
struct AtPutLabels {
    TLabel* undoOffset;
    TLabel* undoScale;
};
void atPutStore(TCode* code, void* context) {
    AtPutLabels* l = static_cast<AtPutLabels*>(context);
    TLabel general{};
    tBytes(code, {0x8B, 0x13});                                  // mov edx, [ebx]: the body
    if (arrayClassTest(code, &general)) {
        tBytes(code, {0xC1, 0xE9, 0x10});
        genSizeField(code, regEcx, regEdx, true, l->undoScale);
        tBytes(code, {0x3B, 0xF1});
        tJumpTo(l->undoScale, code, condAE);
        tBytes(code, {0x89, 0x3C, 0x32, 0x89, 0xFB, 0xC3});      // mov [edx+esi], edi; mov ebx, edi; ret
        tPlace(&general, code);
    }
    classBody(code, l->undoScale);
    tBytes(code, {0xC1, 0xE9, 0x10});
    genSizeField(code, regEcx, regEdx, true, l->undoScale);
    tBytes(code, {0x8B, 0x40, 0x08});
    tOpWord(code, {0x81, 0xE0}, 0x3FC);
    tBytes(code, {0x03, 0xF0, 0x3B, 0xF0});
    tJumpTo(l->undoOffset, code, condL);
    tBytes(code, {0x3B, 0xF1});
    tJumpTo(l->undoOffset, code, condAE);
    tBytes(code, {0x89, 0x3C, 0x32, 0x89, 0xFB, 0xC3});          // mov [edx+esi], edi; mov ebx, edi; ret
}

// 61: at:put:; a store that needs the remembered tables or marking is left to the native primitive.
void genAtPut(TCode* code, const InlinePrimRecord* record) {
    TLabel fail{}, bytePath{}, undoOffset{}, undoScale{}, retag{};
    immediateReceiverCheck(code, &fail);
    indexCheck(code, &fail);
    tBytes(code, {0x8B, 0x4B, 0x08, 0x83, 0xEE, 0x07, 0x83, 0xF9, 0x00});
    tJumpTo(&bytePath, code, condGE);
    AtPutLabels labels{&undoOffset, &undoScale};
    genStoreCheck(code, regEbx, regEdi, regEcx, true, atPutStore, &labels, {&undoScale, &undoScale, &undoScale});
    tPlace(&bytePath, code);
    tBytes(code, {0xC1, 0xFE, 0x02, 0xC1, 0xE9, 0x10});
    tBytes(code, {0x8B, 0x13});                                  // mov edx, [ebx]
    genSizeField(code, regEcx, regEdx, true, &retag);
    tBytes(code, {0x3B, 0xF1});
    tJumpTo(&retag, code, condAE);
    tEmitBtRI(code, regEdi, 1);                                  // the value a SmallInteger
    tJumpTo(&retag, code, condAE);
    tBytes(code, {0x89, 0xF9, 0xC1, 0xF9, 0x02});
    tOpWord(code, {0x81, 0xF9}, 0xFF);                           // from 0 to 255
    tJumpTo(&retag, code, condA);
    tBytes(code, {0x88, 0x0C, 0x32, 0x89, 0xFB, 0xC3});          // mov [edx+esi], cl
    tPlace(&undoOffset, code);
    tBytes(code, {0x2B, 0xF0});
    tPlace(&undoScale, code);
    tBytes(code, {0xC1, 0xFE, 0x02});
    tPlace(&retag, code);
    retagIndex(code);
    tPlace(&fail, code);
    genPrimFailCall(record, code, false);
}

// 62: basicSize.
void genBasicSize(TCode* code, const InlinePrimRecord* record, bool popsFailure) {
    TLabel fail{}, bytePath{}, none{};
    immediateReceiverCheck(code, &fail);
    tBytes(code, {0x8B, 0x4B, 0x08, 0x83, 0xF9, 0x00});
    tJumpTo(&bytePath, code, condGE);
    classBody(code, &fail);
    tBytes(code, {0x8B, 0x13, 0xC1, 0xE9, 0x10});                // mov edx, [ebx]; shr ecx, 16
    genSizeField(code, regEcx, regEdx, false, nullptr);
    tBytes(code, {0x8B, 0x78, 0x08, 0x89, 0xFE});                // edi := the raw format; esi := a copy
    tOpWord(code, {0x81, 0xE6}, 0x3FC);
    tBytes(code, {0x2B, 0xCE});                                  // sub ecx, esi: 4 x the element count
    tJumpTo(&none, code, condE);
    uint32_t answer = tHere(code);
    tBytes(code, {0x89, 0xCB, 0x83, 0xC3, 0x03, 0xC3});
    tPlace(&none, code);
    tEmitBtRI(code, regEdi, 14);                                 // indexable
    tEmit2(code, 0x72, 0x00);
    if (!code->full && !tPatchRel8(tHere(code) - 1, answer)) tInlineJumpMissed = true;
    tJumpTo(&fail, code, tJmp);
    tPlace(&bytePath, code);
    tBytes(code, {0x8B, 0x13, 0xC1, 0xE9, 0x10});
    genSizeField(code, regEcx, regEdx, false, nullptr);
    tBytes(code, {0xC1, 0xE1, 0x02, 0x89, 0xCB, 0x83, 0xC3, 0x03, 0xC3});
    tPlace(&fail, code);
    genFailureLabel(record, code, popsFailure);
}

// 63, 420 (byte at: as a Character or a SmallInteger), 540 and 544 (unsigned 16 and 32 bits at a
// byte index): the receiver is a byte object (these serve methods of byte classes).
void genByteRead(TCode* code, const InlinePrimRecord* record, bool popsFailure) {
    uint32_t p = record->number;
    TLabel fail{}, retag{};
    immediateReceiverCheck(code, &fail);
    indexCheck(code, &fail);
    zeroBasedIndex(code);
    genSizeOfReceiver(code, regEdx, false, nullptr, &retag);
    tBytes(code, {0x3B, 0xF2});                                  // cmp esi, edx
    tJumpTo(&retag, code, condAE);
    if (p == 63 || p == 420) {
        tBytes(code, {0x8B, 0x03, 0x0F, 0xB6, 0x1C, 0x30, 0xC1, 0xE3, 0x02});
        if (p == 63) tEmit1(code, 0x43);                         // inc ebx: a Character
        else tBytes(code, {0x83, 0xC3, 0x03});
        tEmit1(code, 0xC3);
    } else {
        tBytes(code, {0x83, 0xEA, static_cast<uint8_t>(p == 540 ? 2 : 4), 0x3B, 0xF2});
        tJumpTo(&retag, code, condG);                            // the last byte beyond the size
        if (p == 540) {
            tBytes(code, {0x8B, 0x03, 0x03, 0xC6, 0x0F, 0xB6, 0x58, 0x01, 0x0F, 0xB6, 0x30});
            tBytes(code, {0xC1, 0xE3, 0x08, 0x03, 0xDE});
        } else {
            tBytes(code, {0x8B, 0x03, 0x8B, 0x14, 0x30});        // mov edx, [eax+esi]
            tOpWord(code, {0x81, 0xFA}, 0x20000000);             // 2^29 and more: a LargePositiveInteger
            tJumpTo(&retag, code, condAE);
            tBytes(code, {0x89, 0xD3});
        }
        tBytes(code, {0xC1, 0xE3, 0x02, 0x83, 0xC3, 0x03, 0xC3});
    }
    tPlace(&retag, code);
    retagIndex(code);
    tPlace(&fail, code);
    if (p == 544) genPrimFailCall(record, code, false);
    else genFailureLabel(record, code, popsFailure);
}

// 223: byte-wise equality of two objects of one byte class: the sizes, then the bodies four
// bytes at a time from the end and the odd first bytes one by one. An immediate receiver or
// argument, classes that differ and a pointer receiver go to the native primitive.
void genBytesEqual(TCode* code, const InlinePrimRecord* record, bool popsFailure) {
    TLabel fail{}, differ{}, same{}, tail{};
    immediateReceiverCheck(code, &fail);
    tBytes(code, {0xF7, 0xC6, 0x01, 0x00, 0x00, 0x00});         // test esi, 1: an immediate argument
    tJumpTo(&fail, code, condNE);
    tBytes(code, {0x8B, 0x43, 0x04, 0x3B, 0x46, 0x04});         // mov eax, [ebx+4]; cmp eax, [esi+4]
    tJumpTo(&fail, code, condNE);
    tBytes(code, {0xF6, 0x43, 0x0B, 0x80});                     // test byte [ebx+11], 0x80: hasPtrs
    tJumpTo(&fail, code, condNE);
    // Both are byte objects of one class from here on: ebx and esi are free.
    tBytes(code, {0x0F, 0xB7, 0x4B, 0x0A, 0x8B, 0x03});         // movzx ecx, word [ebx+10]; mov eax, [ebx]
    genSizeField(code, regEcx, regEax, false, nullptr);
    tBytes(code, {0x0F, 0xB7, 0x56, 0x0A, 0x8B, 0x36});         // movzx edx, word [esi+10]; mov esi, [esi]
    genSizeField(code, regEdx, regEsi, false, nullptr);
    tBytes(code, {0x3B, 0xCA});                                  // cmp ecx, edx
    tJumpTo(&differ, code, condNE);
    tBytes(code, {0x83, 0xE9, 0x04});                            // sub ecx, 4
    tJumpTo(&tail, code, condB);
    uint32_t words = tHere(code);
    tBytes(code, {0x8B, 0x14, 0x08, 0x3B, 0x14, 0x0E});         // mov edx, [eax+ecx]; cmp edx, [esi+ecx]
    tJumpTo(&differ, code, condNE);
    tBytes(code, {0x83, 0xE9, 0x04});                            // sub ecx, 4
    tEmit2(code, 0x73, 0x00);                                    // jae words
    if (!code->full && !tPatchRel8(tHere(code) - 1, words)) tInlineJumpMissed = true;
    tPlace(&tail, code);
    tBytes(code, {0x83, 0xC1, 0x04});                            // add ecx, 4: the first 0 to 3 bytes
    tJumpTo(&same, code, condE);
    uint32_t bytes = tHere(code);
    tBytes(code, {0x8A, 0x54, 0x08, 0xFF, 0x3A, 0x54, 0x0E, 0xFF});   // mov dl, [eax+ecx-1]; cmp dl, [esi+ecx-1]
    tJumpTo(&differ, code, condNE);
    tEmit1(code, 0x49);                                          // dec ecx
    tEmit2(code, 0x75, 0x00);                                    // jne bytes
    if (!code->full && !tPatchRel8(tHere(code) - 1, bytes)) tInlineJumpMissed = true;
    tPlace(&same, code);
    tEmitMovRI(code, regEbx, trueOop());
    tEmit1(code, 0xC3);
    tPlace(&differ, code);
    tEmitMovRI(code, regEbx, falseOop());
    tEmit1(code, 0xC3);
    tPlace(&fail, code);
    genFailureLabel(record, code, popsFailure);
}

// One step of the byte hash with the unit in edi: edx := (edx & 0x3FFF) * 32749 + (edx >> 14) + edi.
void byteHashStep(TCode* code) {
    tBytes(code, {0x89, 0xD3, 0xC1, 0xEB, 0x0E, 0x01, 0xFB});    // mov ebx, edx; shr ebx, 14; add ebx, edi
    tOpWord(code, {0x81, 0xE2}, 0x3FFF);                         // and edx, 0x3FFF
    tEmitMovRI(code, regEdi, 32749);
    tBytes(code, {0x0F, 0xAF, 0xD7, 0x01, 0xDA});                // imul edx, edi; add edx, ebx
}

// 556: the byte hash of a byte object (prByteHash.h): its size, then its bytes two at a time and
// an odd last one alone. An immediate or pointer receiver goes to the native primitive.
void genByteHash(TCode* code, const InlinePrimRecord* record, bool popsFailure) {
    TLabel fail{}, odd{}, done{};
    immediateReceiverCheck(code, &fail);
    tBytes(code, {0xF6, 0x43, 0x0B, 0x80});                     // test byte [ebx+11], 0x80: hasPtrs
    tJumpTo(&fail, code, condNE);
    tBytes(code, {0x0F, 0xB7, 0x4B, 0x0A, 0x8B, 0x03});         // movzx ecx, word [ebx+10]; mov eax, [ebx]
    genSizeField(code, regEcx, regEax, false, nullptr);
    tBytes(code, {0x89, 0xCA, 0x31, 0xF6});                      // mov edx, ecx; xor esi, esi
    uint32_t units = tHere(code);
    tBytes(code, {0x8D, 0x5E, 0x01, 0x3B, 0xD9});                // lea ebx, [esi+1]; cmp ebx, ecx
    tJumpTo(&odd, code, condAE);
    tBytes(code, {0x0F, 0xB7, 0x3C, 0x30});                      // movzx edi, word [eax+esi]
    byteHashStep(code);
    tBytes(code, {0x83, 0xC6, 0x02});                            // add esi, 2
    tEmit2(code, 0xEB, 0x00);                                    // jmp units
    if (!code->full && !tPatchRel8(tHere(code) - 1, units)) tInlineJumpMissed = true;
    tPlace(&odd, code);
    tBytes(code, {0xF6, 0xC1, 0x01});                            // test cl, 1
    tJumpTo(&done, code, condE);
    tBytes(code, {0x0F, 0xB6, 0x7C, 0x08, 0xFF});                // movzx edi, byte [eax+ecx-1]
    byteHashStep(code);
    tPlace(&done, code);
    tBytes(code, {0x8D, 0x1C, 0x95, 0x03, 0x00, 0x00, 0x00, 0xC3});   // lea ebx, [edx*4+3]; ret
    tPlace(&fail, code);
    genFailureLabel(record, code, popsFailure);
}

// 64 (byte at:put: of a Character) and 421 (of a SmallInteger 0-255).
void genBytePut(TCode* code, const InlinePrimRecord* record, bool popsFailure) {
    TLabel fail{}, retag{};
    immediateReceiverCheck(code, &fail);
    if (record->number == 64) {
        tBytes(code, {0x89, 0xFA, 0x83, 0xE2, 0x03, 0x4A});      // a Character
        tJumpTo(&fail, code, condNE);
        tBytes(code, {0x89, 0xFA, 0xC1, 0xFA, 0x02});
        tOpWord(code, {0x81, 0xFA}, 0xFF);
        tJumpTo(&fail, code, condA);
        indexCheck(code, &fail);
        tBytes(code, {0x89, 0xF1, 0xC1, 0xF9, 0x02});            // ecx := i
        genSizeOfReceiver(code, regEax, true, &fail, &fail);
        tBytes(code, {0x49, 0x3B, 0xC8});                        // dec ecx; cmp ecx, eax
        tJumpTo(&fail, code, condAE);
        tBytes(code, {0x8B, 0x03, 0x88, 0x14, 0x08, 0x89, 0xFB, 0xC3});
    } else {
        indexCheck(code, &fail);
        zeroBasedIndex(code);
        genSizeOfReceiver(code, regEdx, true, &retag, &retag);
        tBytes(code, {0x3B, 0xF2});
        tJumpTo(&retag, code, condAE);
        tEmitBtRI(code, regEdi, 1);
        tJumpTo(&retag, code, condAE);
        tBytes(code, {0x89, 0xF9, 0xC1, 0xF9, 0x02});
        tOpWord(code, {0x81, 0xF9}, 0xFF);
        tJumpTo(&retag, code, condA);
        tBytes(code, {0x8B, 0x03, 0x88, 0x0C, 0x30, 0x89, 0xFB, 0xC3});
        tPlace(&retag, code);
        retagIndex(code);
    }
    tPlace(&fail, code);
    genFailureLabel(record, code, popsFailure);
}

// A stream receiver as the native primitives take it: an object (no immediate, no hybrid
// context's tagged class word) with pointers and at least `fields` of them, and for a writer not
// immutable. Uses eax and ecx.
void streamReceiverCheck(TCode* code, uint32_t fields, bool writer, TLabel* fail) {
    immediateReceiverCheck(code, fail);
    tBytes(code, {0x8B, 0x43, 0x04, 0xA8, 0x03});                // mov eax, [ebx+4]; test al, 3
    tJumpTo(fail, code, condNE);
    tBytes(code, {0x8B, 0x4B, 0x08, 0x85, 0xC9});                // mov ecx, [ebx+8]; test ecx, ecx
    tJumpTo(fail, code, condNS);                                 // hasPtrs clear
    if (writer) {
        tEmitBtRI(code, regEcx, 27);                             // isImmutable
        tJumpTo(fail, code, condB);
    }
    tBytes(code, {0xC1, 0xE9, 0x10});                            // shr ecx, 16: the size field
    tOpWord(code, {0x81, 0xE1}, 0x7FF);                          // (an escape code is above any count)
    tBytes(code, {0x83, 0xF9, static_cast<uint8_t>(4 * fields)});
    tJumpTo(fail, code, condB);
}

// 67: a stream's atEnd from its position and read limit (both SmallIntegers).
void genAtEnd(TCode* code, const InlinePrimRecord* record, bool popsFailure) {
    TLabel fail{};
    streamReceiverCheck(code, 3, false, &fail);
    tBytes(code, {0x8B, 0x03, 0x8B, 0x50, 0x04, 0x8B, 0x40, 0x08, 0xF6, 0xC2, 0x02});
    tJumpTo(&fail, code, condE);
    tBytes(code, {0xA8, 0x02});
    tJumpTo(&fail, code, condE);
    tBytes(code, {0x3B, 0xD0});
    genBooleanAnswer(code, 0x7D);
    tPlace(&fail, code);
    genFailureLabel(record, code, popsFailure);
}

// 66: nextPut: of a Character into a write stream on a String (field 0 the collection, field 1
// the position, field 3 the write limit), below its write limit and its size.
void genNextPut(TCode* code, const InlinePrimRecord* record, bool popsFailure) {
    TLabel fail{}, field{};
    tBytes(code, {0x89, 0xF2, 0x83, 0xE2, 0x03, 0x4A});          // the argument a Character
    tJumpTo(&fail, code, condNE);
    streamReceiverCheck(code, 4, true, &fail);
    tBytes(code, {0x8B, 0x03, 0x8B, 0x08, 0xF6, 0xC1, 0x01});    // ecx := the collection
    tJumpTo(&fail, code, condNE);
    tEmitOopImm(code, regEdx, sysOop(stringClassOopX));
    tBytes(code, {0x3B, 0x51, 0x04});
    tJumpTo(&fail, code, condNE);
    tBytes(code, {0x8B, 0x03, 0x8B, 0x78, 0x04, 0x8B, 0x50, 0x0C});   // edi := position; edx := write limit
    tEmitBtRI(code, regEdi, 1);
    tJumpTo(&fail, code, condAE);
    tBytes(code, {0xF6, 0xC2, 0x02});
    tJumpTo(&fail, code, condE);
    tBytes(code, {0x3B, 0xD7});                                  // the write limit above the position
    tJumpTo(&fail, code, condLE);
    tBytes(code, {0xC1, 0xFF, 0x02, 0x66, 0x8B, 0x41, 0x0A});    // sar edi, 2; ax := the size field
    tOpWord(code, {0x81, 0xE0}, 0xFFF);
    tOpWord(code, {0x81, 0xF8}, 0x7DF);
    tJumpTo(&field, code, condBE);
    tOpWord(code, {0x81, 0xF8}, 0x7FF);                          // an immutable collection
    tJumpTo(&fail, code, condA);
    tBytes(code, {0x8B, 0x01, 0x8B, 0x40, 0xFC});                // its size word
    tPlace(&field, code);
    tBytes(code, {0x3B, 0xF8});                                  // the position below the size
    tJumpTo(&fail, code, condAE);
    tBytes(code, {0x89, 0xF2, 0xC1, 0xFA, 0x02});
    tOpWord(code, {0x81, 0xFA}, 0xFF);
    tJumpTo(&fail, code, condA);
    tBytes(code, {0x8B, 0x01, 0x88, 0x14, 0x38, 0x8B, 0x13, 0x89, 0xF3, 0x83, 0x42, 0x04, 0x04, 0xC3});
    tPlace(&fail, code);
    genFailureLabel(record, code, popsFailure);
}

// The index (esi := i - 1) and the range of a `width`-byte value at byte index i.
void byteOffsetRange(TCode* code, uint32_t width, bool writer, TLabel* fail, TLabel* retag) {
    immediateReceiverCheck(code, fail);
    indexCheck(code, fail);
    zeroBasedIndex(code);
    genSizeOfReceiver(code, regEdx, writer, retag, retag);
    tBytes(code, {0x3B, 0xF2});
    tJumpTo(retag, code, condAE);
    tBytes(code, {0x83, 0xEA, static_cast<uint8_t>(width), 0x3B, 0xF2});
    tJumpTo(retag, code, condG);
}

// 548 and 550: a Float or Double from the 4 or 8 bytes at a byte index; inline only while the IEEE
// flag is set (the bytes may hold an infinity or a NaN).
void genFloatAtOffset(TCode* code, const InlinePrimRecord* record) {
    bool dbl = record->number == 550;
    if (IEEEFloatingPointPrimitives) {
        TLabel fail{}, retag{};
        byteOffsetRange(code, dbl ? 8 : 4, false, &fail, &retag);
        tBytes(code, {0x8B, 0x03, 0x89, 0xC2, 0x03, 0xD6});      // edx := the address of byte i - 1
        genEdenBump(code, dbl ? 20 : 16, &retag);
        tOpWord(code, {0xC7, 0x41, 0x08}, dbl ? 0x08080000 : 0x08040000);
        tBytes(code, {0x89, 0xCB, 0x83, 0xC1, 0x0C, 0x89, 0x0B});
        tEmitOopImm(code, regEax, sysOop(dbl ? doubleClassOopX : floatClassOopX));
        tBytes(code, {0x89, 0x41, 0xF8, 0x8B, 0x02, 0x89, 0x01});
        if (dbl) tBytes(code, {0x8B, 0x42, 0x04, 0x89, 0x41, 0x04});
        tEmit1(code, 0xC3);
        tPlace(&retag, code);
        retagIndex(code);
        tPlace(&fail, code);
    }
    genPrimFailCall(record, code, false);
}

// 549 and 551: a Float (Double) value's bytes stored at a byte index; the value is answered.
void genFloatAtOffsetPut(TCode* code, const InlinePrimRecord* record) {
    bool dbl = record->number == 551;
    TLabel fail{}, retag{};
    byteOffsetRange(code, dbl ? 8 : 4, true, &fail, &retag);
    tBytes(code, {0x8B, 0x03});
    tEmitOopImm(code, regEdx, sysOop(dbl ? doubleClassOopX : floatClassOopX));
    tEmitBtRI(code, regEdi, 0);                                  // an immediate value falls back
    tJumpTo(&retag, code, condB);
    tBytes(code, {0x3B, 0x57, 0x04});                            // exactly a Float (Double)
    tJumpTo(&retag, code, condNE);
    tBytes(code, {0x80, 0x7F, 0x0A, static_cast<uint8_t>(dbl ? 8 : 4)});   // size field low byte 4 (8):
    tJumpTo(&retag, code, condNE);                               // a body of at least 4 (8) bytes
    tBytes(code, {0x8B, 0x0F, 0x8B, 0x13, 0x03, 0xD6, 0x8B, 0x01, 0x89, 0x02});
    if (dbl) tBytes(code, {0x8B, 0x41, 0x04, 0x89, 0x42, 0x04});
    tBytes(code, {0x89, 0xFB, 0xC3});
    tPlace(&retag, code);
    retagIndex(code);
    tPlace(&fail, code);
    genPrimFailCall(record, code, false);
}

}  // namespace

void genIndexed(TCode* code, const InlinePrimRecord* record, bool popsFailure) {
    switch (record->number) {
    case 60: genAt(code, record, popsFailure); break;
    case 61: genAtPut(code, record); break;
    case 62: genBasicSize(code, record, popsFailure); break;
    case 63: case 420: case 540: case 544: genByteRead(code, record, popsFailure); break;
    case 64: case 421: genBytePut(code, record, popsFailure); break;
    case 223: genBytesEqual(code, record, popsFailure); break;
    case 556: genByteHash(code, record, popsFailure); break;
    case 66: genNextPut(code, record, popsFailure); break;
    case 67: genAtEnd(code, record, popsFailure); break;
    case 548: case 550: genFloatAtOffset(code, record); break;
    case 549: case 551: genFloatAtOffsetPut(code, record); break;
    default: genFailureLabel(record, code, popsFailure); break;   // 65: the method's own code
    }
}
