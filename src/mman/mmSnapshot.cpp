// Snapshot writer: the snapshot and image-text primitives, the memory's saved form, the file.
#include "mman/mmSnapshot.h"
#include "mman/mmCards.h"

#include <cstdio>
#include <cstring>

#include "ext/exError.h"
#include "ext/exPrimUtil.h"
#include "ext/exVersion.h"
#include "mman/mmFinalize.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmIncGC.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmNewSpace.h"
#include "mman/mmOldSpace.h"
#include "mman/mmPermSpace.h"
#include "mman/mmProcess.h"
#include "mman/mmRemembered.h"
#include "mman/mmStoreCheck.h"
#include "mman/mmTenure.h"
#include "platpc/ntAlarm.h"
#include "stack/stContext.h"
#include "stack/stInterrupt.h"
#include "stack/stPrimitive.h"
#include "stack/stZone.h"
#include "tran/tNMethod.h"
#include "tran/tNMethodZone.h"
#include "tran/tPrimTable.h"
#include "tran/tTranslate.h"

namespace {

// Windows' "disk full", answered for a write that stored fewer bytes than asked without an error.
constexpr uint32_t shortWriteError = 0x70;

// The space writers' output: one write of count bytes to the snapshot file, 0 or the OS error.
uint32_t writeToSnapshot(void* file, const void* bytes, uint32_t count) {
    if (count == 0) return 0;
    uint32_t error = 0;
    uint32_t put = writeImageFile(reinterpret_cast<ImageHandle>(file), bytes, count, &error);
    if (error == 0 && put != count) error = shortWriteError;
    return error;
}

// Writes count bytes and counts them; 0 or the OS error.
uint32_t writeCounted(ImageHandle file, uint32_t address, uint32_t count, uint32_t* bytes) {
    uint32_t error = writeToSnapshot(reinterpret_cast<void*>(file), wordAt(address), count);
    if (error == 0) *bytes += count;
    return error;
}

// Data bytes and OT bytes of a space record as the file holds them.
uint32_t recordDataBytes(const SpaceRecord* r) { return (r->dataFill - r->dataStart) & ~3u; }
uint32_t recordOtBytes(const SpaceRecord* r) { return r->otEnd - r->otLow; }

// Writes the OT entries of PermSpace linked in as a segment without the marks of PermSpace (its
// permanent mark and its OldRt membership), so that they are saved as ordinary OldSpace objects;
// the memory keeps them. 0 or the OS error.
uint32_t writeEntriesAsOldSpace(ImageHandle file, uint32_t low, uint32_t count, uint32_t* bytes) {
    ObjectHeader buffer[256];
    for (uint32_t done = 0; done < count;) {
        uint32_t n = (count - done) / headerBytes;
        if (n > 256) n = 256;
        std::memcpy(buffer, wordAt(low + done), n * headerBytes);
        for (uint32_t i = 0; i < n; i++)
            if (buffer[i].cls != 0) buffer[i].flags &= ~(isMarkedBit | isInOldRtBit);
        uint32_t error = writeCounted(file, addressOf(buffer), n * headerBytes, bytes);
        if (error) return error;
        done += n * headerBytes;
    }
    return 0;
}

// PermSpace: its data, then its OT entries (nothing while it is linked in as a segment).
uint32_t writePermSpace(ImageHandle file, uint32_t* bytes) {
    uint32_t error = writeCounted(file, permSpace.dataStart, recordDataBytes(&permSpace), bytes);
    if (error == 0) error = writeCounted(file, permSpace.otLow + headerBytes, recordOtBytes(&permSpace), bytes);
    return error;
}

// OldSpace: every segment's data, the segment table when there are several, every segment's OT.
uint32_t writeOldSpace(ImageHandle file, uint32_t* bytes) {
    writeBackSegmentCache();
    uint32_t count = 0;
    for (SpaceRecord* s = firstSegment; s; s = s->next) {
        const SpaceRecord* r = liveRecord(s);
        uint32_t error = writeCounted(file, r->dataStart, recordDataBytes(r), bytes);
        if (error) return error;
        count++;
    }
    if (count > 1) {
        for (SpaceRecord* s = firstSegment; s; s = s->next) {
            const SpaceRecord* r = liveRecord(s);
            uint32_t record[4] = {r->dataStart, recordDataBytes(r), r->otLow + headerBytes, recordOtBytes(r)};
            uint32_t error = writeCounted(file, addressOf(record), sizeof record, bytes);
            if (error) return error;
        }
    }
    for (SpaceRecord* s = firstSegment; s; s = s->next) {
        const SpaceRecord* r = liveRecord(s);
        uint32_t error = s == firstSegment && permIncluded
                             ? writeEntriesAsOldSpace(file, r->otLow + headerBytes, recordOtBytes(r), bytes)
                             : writeCounted(file, r->otLow + headerBytes, recordOtBytes(r), bytes);
        if (error) return error;
    }
    return 0;
}

// The native offset a context's pc stands for, mapped with the translator; the code zone is
// reclaimed, then flushed, when the method cannot be translated for want of room.
int32_t mapNativeOffset(oop method, uint32_t offset) {
    int32_t pc = nativeToBytecodePC(method, offset);
    if (pc == 0) {
        reclaimNMethodSpace();
        pc = nativeToBytecodePC(method, offset);
    }
    if (pc == 0) {
        flushNMethodZone();
        pc = nativeToBytecodePC(method, offset);
    }
    return pc;
}

// Maps the pc of one context; false when neither its pc nor the cannot-resume entry maps.
bool mapContextPc(ObjectHeader* h) {
    if (!hasPtrs(h) || h->dataPtr == 0 || objDataSize(h) < 4 * (contextPcX + 1)) return true;
    uint32_t* body = objBody(h);
    oop pc = body[contextPcX];
    if (!isSmallInteger(pc) || smallIntegerValue(pc) >= 0) return true;
    oop method = body[contextMethodX];
    uint32_t offset = static_cast<uint32_t>(-smallIntegerValue(pc));
    int32_t mapped = isObjectRef(method) ? mapNativeOffset(method, offset) : 0;
    if (mapped < 1) {
        char text[160];
        formatBounded(text, sizeof text, "Unmappable n-PC encountered:\n\t\tn-PC = %d,\n\t\tv-PC = %d,\n\t\tmethod = 0x%x\n",
                      smallIntegerValue(pc), mapped, method);
        REPORT_ERROR(text, unmappablePcFlags);
        // A context that cannot continue is saved as one that reports so when resumed.
        mapped = isObjectRef(method) ? mapNativeOffset(method, nmLayout.cannotResumeEntry) : 0;
    }
    if (mapped < 1) return false;
    body[contextPcX] = makeSmallInteger(mapped);
    return true;
}

// Maps every context of one object table [low, end].
bool mapContextsInTable(uint32_t low, uint32_t end, oop methodContext, oop blockContext) {
    bool ok = true;
    for (uint32_t a = low; a <= end && a >= low; a += headerBytes) {
        ObjectHeader* h = hdr(a);
        if (h->cls != 0 && (h->cls == methodContext || h->cls == blockContext) && !mapContextPc(h)) ok = false;
    }
    return ok;
}

// Maps every context of one new-space area [start, fill).
bool mapContextsInArea(uint32_t start, uint32_t fill, oop methodContext, oop blockContext) {
    bool ok = true;
    for (uint32_t a = start; a < fill; a = addressOf(nextObjectInSpace(hdr(a)))) {
        ObjectHeader* h = hdr(a);
        if (h->cls != 0 && (h->cls == methodContext || h->cls == blockContext) && !mapContextPc(h)) ok = false;
    }
    return ok;
}

// The active process when it can hold a suspended context, else 0.
oop suspendableActiveProcess() {
    oop p = activeProcess();
    if (!isObjectRef(p) || p == 0 || p == nilOop()) return 0;
    ObjectHeader* h = hdr(p);
    if (!hasPtrs(h) || h->dataPtr == 0 || objDataSize(h) < 4 * (suspendedCtxX + 1)) return 0;
    return p;
}

// The name of the file a snapshot is written to before it replaces the named one.
void temporaryName(const char* name, char* out, size_t size) {
    formatBounded(out, static_cast<int>(size), "%s%s", name, snapshotTemporarySuffix);
}

}  // namespace

// Every space field from the spaces as they lie; policy words and factors as they stand now.
void snapshotSpaceFields(ImageHeader* h, uint32_t freeListBlock) {
    std::memset(h, 0, sizeof *h);
    for (int i = 0; i < 3; i++) h->newSpaceFactor[i] = imageHeader.newSpaceFactor[i];
    for (int i = 0; i < 3; i++) h->policyLow[i] = imagePolicyWord(static_cast<uint32_t>(i));
    for (int i = 0; i < 3; i++) h->policyHigh[i] = imagePolicyWord(static_cast<uint32_t>(i + 4));
    h->policyWord3 = imagePolicyWord(3);
    h->savedSurvivorBase = pastStart < futureStart ? pastStart : futureStart;
    h->savedPastStart = pastStart;
    h->pastBytes = (pastFill - pastStart) & ~3u;
    if (firstLargeChunk && lastLargeChunk) {
        h->savedLargeDataBase = firstLargeChunk->data;
        h->largeDataBytes = (lastLargeChunk->data - firstLargeChunk->data) & ~3u;
        h->savedLargeTableBase = addressOf(largeTableBase);
        h->largeTableBytes = addressOf(largeTableTop + 1) - addressOf(largeTableBase);
    }
    if (firstFixedSegment && firstFixedSegment->first) {
        h->savedFixedDataBase = firstFixedSegment->first->data;
        h->savedFixedTableBase = addressOf(firstFixedSegment->tableBase);
        for (FixedSegment* s = firstFixedSegment; s; s = s->next) {
            h->fixedTableBytes += addressOf(s->tableTop + 1) - addressOf(s->tableBase);
            for (LargeChunk* c = s->first; c; c = c->next)
                if (c->owner != 0) h->fixedDataBytes += 4 * c->words;
        }
    }
    writeBackSegmentCache();
    if (firstSegment) {
        h->savedOldDataBase = liveRecord(firstSegment)->dataStart;
        h->savedOldOtStart = liveRecord(firstSegment)->otLow + headerBytes;
        for (SpaceRecord* s = firstSegment; s; s = s->next) {
            h->oldDataBytes += recordDataBytes(liveRecord(s));
            h->oldOtBytes += recordOtBytes(liveRecord(s));
            if (s != firstSegment) h->extraSegments++;
        }
    }
    h->registryOop = sysOopRegistry;
    h->otFreeList = otFreeList;
    h->otFreeCount = otFreeCount;
    h->freeListBlock = freeListBlock;
    h->freeBlockCount = freeBlockCount;
    h->freeWords = freeWords;
    h->lastIdentityHash = lastIdentityHash;
    h->savedPermBase = permSpace.dataStart;
    h->permDataBytes = recordDataBytes(&permSpace);
    h->savedPermOtStart = permSpace.otLow + headerBytes;
    h->permOtBytes = recordOtBytes(&permSpace);
    h->permFreeChain = permFreeChain;
}

// Every method and block context of PermSpace, OldSpace, eden and pastSpace; all are walked
// even after a failure, so that every pc that can be mapped is.
int mapContextPCsForSnapshot() {
    oop methodContext = sysOop(methodContextClassOopX), blockContext = sysOop(blockContextClassOopX);
    bool ok = true;
    if (permSpacePresent && !mapContextsInTable(permSpace.otLow + headerBytes, permSpace.otEnd, methodContext, blockContext))
        ok = false;
    writeBackSegmentCache();
    for (SpaceRecord* s = firstSegment; s; s = s->next) {
        const SpaceRecord* r = liveRecord(s);
        if (!mapContextsInTable(r->otLow + headerBytes, r->otEnd, methodContext, blockContext)) ok = false;
    }
    if (!mapContextsInArea(edenStart, edenPtr, methodContext, blockContext)) ok = false;
    if (!mapContextsInArea(pastStart, pastFill, methodContext, blockContext)) ok = false;
    return ok ? 1 : 0;
}

// Remembered tables and the finalization queue into their saved form, PermSpace linked in for
// kinds 1 and 2, then the header and the spaces in the file's order.
uint32_t writeSnapshot(ImageHandle file, uint32_t kind, uint32_t freeListBlock, uint32_t* bytesOut) {
    *bytesOut = 0;
    clearRtTail();
    compactFinalizationQueue();
    storeOldRtInRegistry();
    bool linkPerm = kind == loadPromote || kind == loadDemote;
    if (linkPerm) includePermInOldSpace();
    disablePolling();
    ImageHeader spaces;
    snapshotSpaceFields(&spaces, freeListBlock);
    uint32_t bytes = 0;
    uint32_t error = writeImageHeader(file, kind, &spaces, &bytes);
    if (error == 0) error = writePermSpace(file, &bytes);
    if (error == 0) error = writeCounted(file, pastStart, spaces.pastBytes, &bytes);
    if (error == 0) error = writeLargeSpace(writeToSnapshot, reinterpret_cast<void*>(file), &bytes);
    if (error == 0) error = writeFixedSpace(writeToSnapshot, reinterpret_cast<void*>(file), &bytes);
    if (error == 0) error = writeOldSpace(file, &bytes);
    *bytesOut = bytes;
    if (linkPerm) excludePermFromOldSpace();
    enablePolling();
    return error;
}

// The incremental collector is brought to rest first and there is no compaction of
// OldSpace to finish, so the memory is in its saved form once the frames are contexts, eden
// is empty and the chunk spaces are compacted. The snapshot goes to a file beside the named one
// that replaces it only when written whole: a failed snapshot never spoils an existing image.
PrimResult snapshotMemoryToFile(const char* name, uint32_t kind) {
    uint32_t freeListBlock = 0;
    blowAwayIncGC();
    if (!flushAllStackPages() || !scavenge()) return primFail(snapshotNoRoomCode);
    rememberCardedObjectsWhole();   // the saved RT lists every old object referring to new space
    if (!saveFreeListHeads(&freeListBlock)) return primFail(snapshotNoRoomCode);
    compactLargeSpace();
    compactFixedTables();
    if (!mapContextPCsForSnapshot()) return primFail(snapshotUnmappableCode);
    char temporary[snapshotNameLimit + sizeof snapshotTemporarySuffix + 1];
    temporaryName(name, temporary, sizeof temporary);
    uint32_t error = 0;
    ImageHandle file = openImageFile(temporary, 1, &error);
    if (file == imageHandleNone) return primFailWith(snapshotFileCode, static_cast<int32_t>(error ? error : shortWriteError));
    uint32_t bytes = 0;
    error = writeSnapshot(file, kind, freeListBlock, &bytes);
    uint32_t closeError = closeImageFile(file);
    if (error == 0) error = closeError;
    if (error == 0 && !fileSizeIs(temporary, static_cast<int32_t>(bytes))) error = shortWriteError;
    if (error == 0) error = replaceImageFile(temporary, name);
    if (error != 0) {
        deleteImageFile(temporary);
        return primFailWith(snapshotFileCode, static_cast<int32_t>(error));
    }
    return primAnswer(nilOop());
}

// A non-empty String without NUL characters names the file; the kind is a load policy.
PrimResult snapshotArguments(oop receiver, oop kind, char* name, uint32_t* kindOut) {
    oop nameObject = 0;
    if (isObjectRef(receiver) && receiver != 0 && hasPtrs(hdr(receiver)) && hdr(receiver)->dataPtr != 0 &&
        objDataSize(hdr(receiver)) >= 4)
        nameObject = objBody(hdr(receiver))[0];
    uint8_t* copied = nameObject ? copyStringToC(nameObject, reinterpret_cast<uint8_t*>(name), snapshotNameLimit) : nullptr;
    if (!copied || name[0] == 0) return primFail(snapshotBadNameCode);
    // A NUL inside the name would cut it short and name another file.
    oop cls = classOf(nameObject);
    bool twoByte = cls == sysOop(twoByteStringClassOopX) || cls == sysOop(twoByteSymbolClassOopX);
    if (std::strlen(name) != objDataSize(hdr(nameObject)) / (twoByte ? 2 : 1)) return primFail(snapshotBadNameCode);
    if (!isSmallInteger(kind) || smallIntegerValue(kind) < 0 || smallIntegerValue(kind) > static_cast<int32_t>(loadDemote))
        return primFail(snapshotBadKindCode);
    if (!suspendableActiveProcess()) return primFail(snapshotNoRoomCode);
    *kindOut = static_cast<uint32_t>(smallIntegerValue(kind));
    return primAnswer(nilOop());
}

// The image text, or the banner while the image has set none, as a new String.
PrimResult primImageText(oop) {
    const char* text = reportBanner();
    oop s = newStringFromC(text, static_cast<uint32_t>(std::strlen(text)));
    return s ? primAnswer(s) : primFail(1);
}

// The text replaces the whole image text, the rest of which is cleared.
PrimResult primSetImageText(oop receiver, oop text) {
    char copied[imageTextLimit + 1];
    if (!copyStringToC(text, reinterpret_cast<uint8_t*>(copied), imageTextLimit)) return primFail(3);
    std::memset(imageVersionText, 0, sizeof imageVersionText);
    std::memcpy(imageVersionText, copied, std::strlen(copied));
    return primAnswer(receiver);
}

extern "C" {

// Primitive 405: the running activation is saved as the active process's context, so that the
// image resumed from the file continues there with the receiver as the primitive's answer; the
// image that keeps running gets nil.
static uint32_t snapshotEntry(oop receiver, oop kindOop) {
    char name[snapshotNameLimit + 1];
    uint32_t kind = 0;
    PrimResult r = snapshotArguments(receiver, kindOop, name, &kind);
    if (r.failCode != primSucceeded) return answerPrimResult(r, 1);
    disablePolling();
    primReturnValue(receiver);
    oop process = suspendableActiveProcess();
    storeOop(hdr(process), suspendedCtxX, currentContext());
    r = snapshotMemoryToFile(name, kind);
    // Objects may have moved: the process and its context are read again.
    process = suspendableActiveProcess();
    oop context = objBody(hdr(process))[suspendedCtxX];
    storeOop(hdr(process), suspendedCtxX, nilOop());
    enablePolling();
    resumeContext(context);
    if (r.failCode != primSucceeded) return answerPrimResult(r, 1);
    return anyInterruptPending() ? primReturnAndPoll(nilOop()) : nilOop();
}

// Primitives 303 and 304 as the glue calls them.
static uint32_t imageTextEntry(oop receiver) { return answerPrimResult(primImageText(receiver), 0); }
static uint32_t setImageTextEntry(oop receiver, oop text) { return answerPrimResult(primSetImageText(receiver, text), 1); }

}  // extern "C"

// The snapshot and image-text primitives, called through the glue for their argument counts.
void registerSnapshotPrimitives() {
    registerPrimitive(303, reinterpret_cast<const void*>(imageTextEntry), 0);
    registerPrimitive(304, reinterpret_cast<const void*>(setImageTextEntry), 1);
    registerPrimitive(405, reinterpret_cast<const void*>(snapshotEntry), 1);
}
