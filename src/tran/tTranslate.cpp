// The translator driver: method header decoding, the working block with its retries, and finishing the nMethod.
#include "tran/tTranslate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ext/exError.h"
#include "mman/mmObject.h"
#include "platpc/ntDiag.h"
#include "platpc/ntProcessInfo.h"
#include "tran/tBytecodes.h"
#include "tran/tDisasm.h"
#include "tran/tInlinePrims.h"
#include "tran/tStoreStubs.h"
#include "tran/tLookup.h"
#include "tran/tMap.h"
#include "tran/tNMethodZone.h"
#include "tran/tOperandStack.h"
#include "tran/tPrimTable.h"
#include "tran/tProfile.h"
#include "tran/tPrologue.h"
#include "tran/tTranPrims.h"
#include "tran/tVerify.h"

// Translates a method's bytecodes into native code in a zone block. translateMethod decodes the
// header into the shared methodInfo, has it verified and passes it to tTranslateInfo, which writes
// code and map into a generously sized block and starts again with a larger one until both fit.
// The PC-mapping functions take the same path but keep a temporary block with a bytecode-to-native
// table, which they free after one lookup. methodInfo, tBytecodeResult and mapWriter describe only
// the latest translation, so results must be read before the next one begins. initTranslator has
// to run first.
MethodInfo methodInfo = {};

// A non-zero object reference.
static bool isHeapObject(oop x) { return x != 0 && isObjectRef(x); }

namespace {
// Cleared only once the one-time setup in tTranslateInfo is through, so a setup that finds no room
// is tried again by the next translation.
bool firstTranslationPending = true;
// Whether the processor is of family 6 or later, recorded when the translator is set up; only then
// does a new nMethod call the instruction-cache flush hook.
static bool processorFamily6OrLater = true;
oop translatingSelector = 0;
// Non-null only while translateForPcTable runs; the problem report tests it but never reads the
// table through it.
uint32_t* translatingPcTable = nullptr;
uint32_t translatingBlock = 0;
}  // namespace

// Bits 8 to 31 hold three bytecodes, highest byte first. Leaving the two low bits aside,
// 0x6A404054 gives the bytecode 0x6A (the trailing 64s are padding and dropped), one temporary,
// one argument, a frame size of 12 and no block.
void tDecodeSmallIntegerHeader(oop header, oop lastLiteral, MethodInfo* info) {
    uint32_t n = 0;
    for (uint32_t shift : {24u, 16u, 8u}) info->inlineBytecodes[n++] = static_cast<uint8_t>(header >> shift);
    // A SmallInteger as last literal carries three more bytecodes, so it is taken out of the
    // literal count. Padding is stripped only after these are added, which keeps a 64 that stands
    // before a real bytecode.
    if (lastLiteral && isSmallInteger(lastLiteral)) {
        for (uint32_t shift : {24u, 16u, 8u}) info->inlineBytecodes[n++] = static_cast<uint8_t>(lastLiteral >> shift);
        if (info->literalCount) info->literalCount--;
    }
    while (n > 0 && info->inlineBytecodes[n - 1] == 64) n--;
    // The bytecodes live inside info itself: a copy of the struct would still point into the
    // original, which must therefore outlive it.
    info->bytecodeStart = info->inlineBytecodes;
    info->bytecodeEnd = info->inlineBytecodes + n;
    info->numTemps = static_cast<uint8_t>((header >> 2) & 3);
    info->numArgs = static_cast<uint8_t>((header >> 4) & 3);
    info->frameSize = (header & 0x40) ? 12 : 0;
    info->block = (header & 0x80) ? 1 : 0;
}

// The top bit chooses the form. Short: 0x16 means one argument, two temporaries and a frame size
// of 12, with bytecodes from bytes[1]. Long: 0x90, 2, 5, 0 means two arguments, five temporaries
// and a context receiver, whose zero frame size is raised to 12, with bytecodes from bytes[4].
bool tDecodeByteHeader(const uint8_t* bytes, uint32_t length, MethodInfo* info) {
    if (length < 1) return false;
    uint8_t h = bytes[0];
    uint32_t first = 1;
    if (h & 0x80) {
        if (length < 4) return false;
        info->numArgs = bytes[1];
        info->numTemps = bytes[2];
        info->frameSize = bytes[3];
        info->contextReceiver = (h >> 4) & 1;
        if (info->contextReceiver && info->frameSize == 0) info->frameSize = 12;
        info->unwind = (h >> 3) & 1;
        info->handle = (h >> 2) & 1;
        first = 4;
    } else {
        info->numArgs = (h >> 2) & 3;
        info->numTemps = h & 3;
        info->frameSize = (h & 0x10) ? 12 : 0;
    }
    info->block = (h >> 5) & 1;
    // These point into the method's byte object, not a copy, so they hold only while that object
    // stays in place.
    info->bytecodeStart = bytes + first;
    info->bytecodeEnd = bytes + length;
    return true;
}

// Needs numArgs and the bytecode range already decoded. The number is stored high byte first: 2,
// 10 after the mark is primitive 522. bytecodeStart is not advanced, so the mark remains part of
// the bytecodes to translate.
void tDecodePrimitiveSpec(MethodInfo* info) {
    const uint8_t* p = info->bytecodeStart;
    info->primitive = -1;
    info->failureTemp = noFailureTemp;
    if (info->bytecodeEnd - p < 3 || p[0] != bcPrimitiveMark) return;
    uint32_t number = static_cast<uint32_t>(p[1]) << 8 | p[2];
    const PrimitiveEntry* e = primTableLookup(number);
    // A primitive whose fixed argument count differs from the method's is replaced by
    // primitiveMismatch; a variadic one accepts any count.
    info->primitive = (e->kind != primKindVariadic && e->argCount != info->numArgs) ? primitiveMismatch : static_cast<int32_t>(number);
    p += 3;
    if (p < info->bytecodeEnd && *p == bcCMarker) p++;
    if (p >= info->bytecodeEnd) return;
    // The bytecode after the mark gives the failure temporary, with the index in the opcode itself
    // or, for 219, in the next byte. Arguments are numbered before temporaries, so they are
    // subtracted: 78 in a one-argument method is temporary 1.
    if (*p >= 76 && *p <= 83) info->failureTemp = static_cast<uint8_t>(*p - 76 - info->numArgs);
    else if (*p == 219 && p + 1 < info->bytecodeEnd) info->failureTemp = static_cast<uint8_t>(p[1] - info->numArgs);
}

// Answers 0 for anything not shaped like a method. The first named field is the header, either a
// SmallInteger or a byte object, and the words after the named fields are the literals: six words
// with two named leave four literals.
int decodeMethodHeader(oop method, MethodInfo* info) {
    *info = MethodInfo{};
    info->method = method;
    // The cleared struct holds primitive 0, which would count as having a primitive, so both
    // "none" values are set before any early return.
    info->failureTemp = noFailureTemp;
    info->primitive = -1;
    if (!isHeapObject(method) || !hasPtrs(hdr(method))) return 0;
    oop cls = hdr(method)->cls;
    if (!isHeapObject(cls) || !(classFormat(cls) & formatIndexable)) return 0;
    uint32_t named = classNamedCount(cls);
    uint32_t words = objDataSize(hdr(method)) / 4;
    // Guarantees that body[0] exists and that the literal count below cannot wrap.
    if (named < 1 || words < named) return 0;
    const oop* body = objBody(hdr(method));
    info->literals = body + named;
    info->literalCount = words - named;
    if (named >= 2) info->methodClass = body[1];
    if (named >= 2 && sysOopBody && !info->block) {
        if (body[1] == sysOop(smallIntegerClassOopX)) info->specialKind = 3;
        else if (body[1] == sysOop(characterClassOopX)) info->specialKind = 1;
    }
    oop header = body[0];
    if (isSmallInteger(header)) {
        tDecodeSmallIntegerHeader(header, info->literalCount ? info->literals[info->literalCount - 1] : 0, info);
    } else {
        if (!isHeapObject(header) || hasPtrs(hdr(header))) return 0;
        if (!tDecodeByteHeader(reinterpret_cast<const uint8_t*>(objBody(hdr(header))), objDataSize(hdr(header)), info)) return 0;
    }
    // Whether this is a block is known only now, so the special kind chosen above from the class
    // is withdrawn for one.
    if (info->block) info->specialKind = 0;
    tDecodePrimitiveSpec(info);
    return 1;
}

// The map bytes and trailer laid behind the code, the header fields and the primitive words.
static void finishNMethod(NMethod* nm, const MethodInfo& info, uint8_t* mapStop, uint32_t codeEnd, uint32_t trailer,
                          uint32_t frameSize) {
    // Expects code and map already proven to fit together in the block, as tTranslateInfo checks
    // before calling.
    uint32_t mapBytes = static_cast<uint32_t>(mapStop - mapWriter.start);
    uint32_t b = nmAddress(nm);
    // The map was written near the block's end and must move down before shrinking gives that end
    // away. Source and destination may overlap, hence memmove.
    memmove(nmByte(nmAt(0), codeEnd), mapWriter.start, mapBytes);
    // The header is rebuilt from its size bits below, so the bits that must survive are saved
    // first.
    uint32_t keepBits = nm->header & (nmHasNewRefBit | nmUsageMask);
    shrinkNMethod(nm, nmAlignedSize(codeEnd - b + mapBytes + trailer));
    uint32_t size = nmBlockSize(nm);
    uint32_t header = (nm->header & nmSizeBits) | keepBits;
    // Both count fields stop at 3, which is exact when there is no trailer. With five arguments,
    // two temporaries and frame size 12 the fields are 3, 2 and nmFrameExtended, and the trailer's
    // last bytes are 12, 2, 5.
    header |= (info.numArgs < 3 ? info.numArgs : 3u) << nmNumArgsShift;
    header |= (info.numTemps < 3 ? info.numTemps : 3u) << nmNumTempsShift;
    header |= (trailer ? nmFrameExtended : (frameSize < 14 ? frameSize : 14u)) << nmFrameShift;
    if (info.block) header |= nmBlockBit;
    if (info.primitive >= 0) header |= nmHasPrimBit;
    if (info.unwind) header |= nmIsUnwindBit;
    if (info.handle) header |= nmIsHandleBit;
    nm->header = header;
    // The range runs up to the trailer, whose place depends on the rounded final size, so this has
    // to follow the shrinking.
    mapReverse(codeEnd, b + size - trailer);
    if (trailer) {
        *nmByte(nm, size - 3) = static_cast<uint8_t>(frameSize);
        *nmByte(nm, size - 2) = info.numTemps;
        *nmByte(nm, size - 1) = info.numArgs;
    }
    // These two words use the 8 bytes tTranslateInfo added to codeEnd. 0xFFFFFFFF marks a missing
    // return point.
    if (info.primitive >= 0) {
        uint32_t words = nmMapEnd(nm) & ~3u;
        *wordAt(words - 8) = tBytecodeResult.restart - b;
        *wordAt(words - 4) = tBytecodeResult.returnPoint ? tBytecodeResult.returnPoint - b : 0xFFFFFFFFu;
    }
}

// Answers the block's address, or a lookup code below lookupSmallestNMethod on failure. With
// pcTableOut the block is left unfinished and the caller must free it.
uint32_t tTranslateInfo(const MethodInfo& info, oop selector, uint32_t* pcTableOut) {
    if (firstTranslationPending) {
        if (!tInitPrologue()) return lookupNoRoom;
        tInstallInlinePrimitives();
        tMakeStoreAndNotBooleanStubs();
        firstTranslationPending = false;
    }
    translatingSelector = selector;
    uint32_t n = static_cast<uint32_t>(info.bytecodeEnd - info.bytecodeStart);
    bool hasPrim = info.primitive >= 0;
    // First guesses for code and map bytes, doubled separately when one proves too small. Twenty
    // bytecodes without a primitive give c = 12 * 50 + 16 = 616 and m = 30; a primitive raises c
    // to 976.
    uint32_t c = 12 * (n + 30 + (hasPrim ? 30 : 0)) + 16, m = n + 10;
    uint32_t trailer = (info.numArgs > 3 || info.numTemps > 3) ? nmTrailerBytes : 0;
    for (;;) {
        // One slot for each bytecode and two more for the cannot-resume entry, placed at the very
        // end of the block. For twenty bytecodes that is 88 bytes, and the request becomes 644 + 4
        // + 88 = 736.
        uint32_t tableBytes = pcTableOut ? 4 * n + 8 : 0;
        uint32_t request = pcTableOut ? ((c + m) & ~3u) + 4 + tableBytes : c + m;
        NMethod* nm = allocateNMethod(nmAlignedSize(request));
        if (!nm) return lookupNoRoom;
        uint32_t b = nmAddress(nm), end = b + nmBlockSize(nm) - tableBytes;
        translatingBlock = b;
        uint32_t* table = pcTableOut ? wordAt(end) : nullptr;
        if (table) memset(table, 0, tableBytes);
        uint8_t* mapArea = nmByte(nmAt(0), end - m);
        uint32_t result;
        // Each block starts from the full threshold again. A long-jump retry lowers it by one and
        // rewrites the same block from the beginning, so the map writer is reset inside the loop
        // too.
        tLongJumpThreshold = 7;
        do {
            mapBegin(mapArea, nmByte(nmAt(0), end), table, n + 2);
            mapSetBases(addressOf(info.bytecodeStart), b);
            result = translateBytecodes(info, b, nmByte(nm, nmCodeOffset), mapArea);
            if (result == tRetryLongJumps) tLongJumpThreshold--;
        } while (result == tRetryLongJumps);
        if (result == tUnsupported) {
            freeNMethod(nm);
            return lookupInvalidMethod;
        }
        uint32_t frameSize = tFrameSizeFor(info.frameSize, info.numArgs, info.numTemps, info.contextReceiver != 0,
                                           info.bytecodeStart, info.bytecodeEnd);
        // A large frame also needs the trailer, but its size is known only after translation, so
        // the trailer is decided again here.
        uint32_t t = trailer || frameSize >= 15 ? nmTrailerBytes : 0;
        // One past the map area is translateBytecodes' sign that the code ran out of room.
        bool codeFits = result != addressOf(mapArea) + 1;
        uint32_t codeEnd = codeFits ? result : 0;
        // A code end of 0x1235 is rounded to 0x1238 and becomes 0x1240.
        if (codeFits && hasPrim) codeEnd = ((codeEnd + 3) & ~3u) + 8;   // room for the primitive words
        uint8_t* stop = codeFits ? mapEnd(t) : nullptr;
        // Only the map overflowed, so only its estimate grows.
        if (codeFits && !stop) {
            freeNMethod(nm);
            m *= 2;
            continue;
        }
        // Checks the final layout, with the map moved right behind the code. stop is null when the
        // code did not fit, so that test must come first.
        if (!codeFits || codeEnd + (stop - mapWriter.start) + t > end) {
            freeNMethod(nm);
            c *= 2;
            continue;
        }
        // Returned without shrinking, which would cut off the table at the block's end.
        if (pcTableOut) {
            *pcTableOut = addressOf(table);
            // Slot n is used unless the translation already filled it, then n + 1.
            table[table[n] ? n + 1 : n] = tBytecodeResult.cannotResumeEntry - b;
            nm->vmethod = info.method;
            nm->selector = selector;
            return b;
        }
        finishNMethod(nm, info, stop, codeEnd, t, frameSize);
        nm->vmethod = info.method;
        nm->selector = selector;
        // Set if the method, the selector or a reference noted by the map writer is in new space.
        if (isNewSpaceObject(info.method) || isNewSpaceObject(selector) || mapWriter.hasNewRef) nm->header |= nmHasNewRefBit;
        if (processorFamily6OrLater && nmZoneLinks.flushInstructionCache)
            nmZoneLinks.flushInstructionCache(b, nmBlockSize(nm));
        return b;
    }
}

uint32_t translateMethod(oop method, oop selector, uint32_t* pcTableOut) {
    if (sysOopBody) {
        tNilEntry = tConstantEntry(nilOop());
        tTrueEntry = tConstantEntry(trueOop());
        tFalseEntry = tConstantEntry(falseOop());
    }
    if (!decodeMethodHeader(method, &methodInfo)) return lookupInvalidMethod;
    // A method that cannot run safely is refused, or translated as a stand-in sending badBytecodeAt:.
    if (!tVerifyMethod(&methodInfo, selector)) return lookupInvalidMethod;
    return tTranslateInfo(methodInfo, selector, pcTableOut);
}

// Re-translates a method with a PC table; answers the temporary block (0 when translation failed).
uint32_t translateForPcTable(oop method, PCTable* t) {
    // On success the caller owns the block, and t->slots points into it, so the table is usable
    // only until freeNMethod.
    uint32_t tableAddress = 0;
    translatingPcTable = &tableAddress;
    uint32_t nm = translateMethod(method, 0, &tableAddress);
    translatingPcTable = nullptr;
    if (nm < lookupSmallestNMethod) return 0;
    t->slots = wordAt(tableAddress);
    // methodInfo and tBytecodeResult still describe the translation just made; another one in
    // between would mix two methods.
    t->bytecodeCount = static_cast<uint32_t>(methodInfo.bytecodeEnd - methodInfo.bytecodeStart);
    t->blockSize = nmBlockSize(nmAt(nm));
    t->hasPrim = methodInfo.primitive >= 0;
    t->bodyStart = tBytecodeResult.bodyStart - nm;
    // 0 can stand for "none" because code begins behind the block's header.
    t->returnPoint = tBytecodeResult.returnPoint ? tBytecodeResult.returnPoint - nm : 0;
    t->restart = tBytecodeResult.restart ? tBytecodeResult.restart - nm : 0;
    return nm;
}

// Translates the method again just to get the table. Without a translation only the cannot-resume
// entry can be mapped, to n + 1 (21 for twenty bytecodes); other offsets answer 0.
int32_t nativeToBytecodePC(oop method, uint32_t nativeOffset) {
    PCTable t{};
    uint32_t nm = translateForPcTable(method, &t);
    if (!nm) {
        MethodInfo info{};
        if (!decodeMethodHeader(method, &info)) return 0;
        uint32_t n = static_cast<uint32_t>(info.bytecodeEnd - info.bytecodeStart);
        return nativeOffset == nmLayout.cannotResumeEntry ? static_cast<int32_t>(n + 1) : 0;
    }
    int32_t index = pcTableBytecodeIndex(t, nativeOffset);
    freeNMethod(nmAt(nm));
    return index;
}

// The inverse of nativeToBytecodePC, with the matching fallback: only index n + 1 has an answer
// when translation fails.
int32_t bytecodeToNativePC(oop method, uint32_t bytecodeIndex) {
    PCTable t{};
    uint32_t nm = translateForPcTable(method, &t);
    if (!nm) {
        MethodInfo info{};
        if (!decodeMethodHeader(method, &info)) return 0;
        uint32_t n = static_cast<uint32_t>(info.bytecodeEnd - info.bytecodeStart);
        return bytecodeIndex == n + 1 ? static_cast<int32_t>(nmLayout.cannotResumeEntry) : 0;
    }
    int32_t offset = pcTableNativeOffset(t, bytecodeIndex);
    freeNMethod(nmAt(nm));
    return offset;
}

TStubRecord tStubRecords[tStubRecordCount] = {};
uint32_t tStubRecordsUsed = 0;

// Measures, places and writes a stub through emit, which runs the generator on a code area.
static uint32_t placeStub(void (*emit)(TCode* code, const void* context), const void* context, const char* name,
                          int32_t argumentCount) {
    // The generator runs twice: into scratch to learn the size, then at the final address, so code
    // that depends on its position comes out right. It must not emit more the second time. 37
    // measured bytes reserve 40, and the last three become no-ops. The static buffer rules out
    // nested calls.
    alignas(16) static uint8_t scratch[4096];
    TCode measure;
    tCodeInit(&measure, scratch, sizeof scratch);
    emit(&measure, context);
    if (!tCodeOk(&measure)) return 0;
    uint32_t size = (tCodeSize(&measure) + 3) & ~3u;
    uint32_t at = allocateZoneTop(size);
    if (!at) return 0;
    TCode code;
    tCodeInit(&code, nmByte(nmAt(at), 0), size);
    emit(&code, context);
    tEmitNopsTo(&code, at + size);
    if (!tCodeOk(&code)) return 0;
    if (nmZoneLinks.flushInstructionCache) nmZoneLinks.flushInstructionCache(at, size);
    // A full record table does not stop the stub from being made; it is only left out of the
    // records.
    if (tStubRecordsUsed < tStubRecordCount) {
        TStubRecord& r = tStubRecords[tStubRecordsUsed++];
        r.address = at;
        r.size = size;
        if (argumentCount >= 0) snprintf(r.name, sizeof r.name, "%s%d", name, static_cast<int>(argumentCount));
        else snprintf(r.name, sizeof r.name, "%s", name);
    }
    nzoneNameAdd(at, name, argumentCount >= 0, argumentCount >= 0 ? static_cast<uint32_t>(argumentCount) : 0);
    return at;
}

uint32_t generateFixedStub(void (*generator)(TCode* code), const char* name) {
    // The generator travels as the context pointer because a lambda that captured it could not be
    // passed as a plain function pointer.
    return placeStub([](TCode* code, const void* g) { reinterpret_cast<void (*)(TCode*)>(const_cast<void*>(g))(code); },
                     reinterpret_cast<const void*>(generator), name, -1);
}

uint32_t genNamedStubForArgs(void (*generator)(TCode* code, uint32_t argumentCount), uint32_t argumentCount, const char* name) {
    // May live on this stack frame, since placeStub finishes both passes before returning.
    struct Context {
        void (*generator)(TCode*, uint32_t);
        uint32_t count;
    } context{generator, argumentCount};
    return placeStub([](TCode* code, const void* c) {
        const Context* k = static_cast<const Context*>(c);
        k->generator(code, k->count);
    }, &context, name, static_cast<int32_t>(argumentCount));
}

// The translator's problem stop, installed for the emitter.
static void problemStop(const char* text) {
    // The emitter reports only a text, so the position is fetched from the bytecode walk.
    const uint8_t *bytecode, *codeEnd;
    tWalkPosition(&bytecode, &codeEnd);
    translatorProblem(text, bytecode, codeEnd);
}

void initTranslator(uint32_t zoneBase, uint32_t zoneSize) {
    processorFamily6OrLater = cpuIsP6OrLater() != 0;
    tLongNops = processorFamily6OrLater;
    initNMethodZone(zoneBase, zoneSize);
    initOperandStack();
    initPrimitiveTable();
    registerTranslatorPrimitives();
    initCodeProfiler();
    // Makes the next translation build the prologue and stubs anew in the zone just set up.
    firstTranslationPending = true;
    lookupLinks.translateMethod = translateMethod;
    tProblemHandler = problemStop;
}

// Does not return. It can be reached at many stages of a translation, so positions, selector,
// literals and bytecodes are each tested before they are printed.
void translatorProblem(const char* text, const uint8_t* bytecodePointer, const uint8_t* codeEnd) {
    const MethodInfo& i = methodInfo;
    FILE* out = debugStream(1);
    fprintf(out, "\nTranslator problem: %s\n", text);
    if (bytecodePointer) fprintf(out, "   vPC = %d\n", static_cast<int>(bytecodePointer - i.bytecodeStart));
    fprintf(out, "\n------ Translating %lx", static_cast<unsigned long>(i.method));
    oop sel = translatingSelector;
    if (sel) {
        fprintf(out, "/%lx (", static_cast<unsigned long>(sel));
        if (isHeapObject(sel) && !hasPtrs(hdr(sel)))
            fwrite(objBody(hdr(sel)), 1, objDataSize(hdr(sel)), out);
        fprintf(out, ")");
    }
    if (translatingPcTable) fprintf(out, " [for PC mapping]");
    fprintf(out, " ------\n");
    if (isHeapObject(i.method) && hasPtrs(hdr(i.method)))
        fprintf(out, "  bytes=%lx", static_cast<unsigned long>(objBody(hdr(i.method))[0]));
    fprintf(out, "  numArgs=%d  numTemps=%d  frameSize=%d\n", i.numArgs, i.numTemps, i.frameSize);
    fprintf(out, "numLits=%d\n", static_cast<int>(i.literalCount));
    for (uint32_t k = 0; k < i.literalCount && i.literals; k++) fprintf(out, " %lx", static_cast<unsigned long>(i.literals[k]));
    fprintf(out, "\nnbytes=%d\n", static_cast<int>(i.bytecodeEnd - i.bytecodeStart));
    for (const uint8_t* p = i.bytecodeStart; p && p < i.bytecodeEnd; p++) fprintf(out, " %x", *p);
    fprintf(out, "\n\n");
    if (codeEnd && translatingBlock) {
        static char listing[16384];
        const uint8_t* from = nmByte(nmAt(translatingBlock), nmCodeOffset);
        if (codeEnd > from) {
            disasmRange(from, static_cast<uint32_t>(codeEnd - from), addressOf(from), listing, sizeof listing, nullptr, nullptr, 1);
            fputs(listing, out);
        }
    }
    // The dump is flushed first because neither a fatal report nor abort can be relied on to write
    // out buffered text.
    fflush(out);
    char message[300];
    formatBounded(message, sizeof message, "Translator problem: %s", text);
    reportError(message, severityFatal | causeVMBug, __FILE__, 719);
    abort();
}
