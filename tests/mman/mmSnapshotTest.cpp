// Snapshot writer in this process: the header and body it writes, its argument checks, the image-text primitives.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ext/exPrimUtil.h"
#include "ext/exVersion.h"
#include "mman/mmFixedSpace.h"
#include "mman/mmImageHeader.h"
#include "mman/mmLargeSpace.h"
#include "mman/mmScavengeKit.h"
#include "mman/mmSnapshot.h"
#include "mman/mmStartup.h"
#include "stack/stPrimitive.h"
#include "stack/stZone.h"

using namespace scavkit;

namespace {

// A heap holding survivors, OldSpace and PermSpace objects, a LargeSpace and a FixedSpace body,
// and a running process for the snapshot primitive's checks.
class SnapshotWorld : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(startHeap());
        ASSERT_TRUE(allocateStackZone(0, 2));
        // The text is global and outlasts a test. Clearing it makes primImageText answer the
        // banner again, whichever test ran before.
        imageVersionText[0] = 0;
        young = newArray(3);
        ASSERT_NE(young, nullptr);
        // The address of youngOop is registered, so its value can follow one line later. Scavenges
        // update youngOop but not `young`, which is out of date once the array has moved.
        ASSERT_TRUE(addScavengeRootSlot(&youngOop));
        youngOop = oopOf(young);
        ObjectHeader* large = allocLargeObject(sysOop(byteArrayClassOopX), 6000, flagsBytes, 0);
        ObjectHeader* fixed = allocFixedObject(sysOop(byteArrayClassOopX), 100, flagsBytes, 0);
        ASSERT_NE(large, nullptr);
        ASSERT_NE(fixed, nullptr);
        put(youngOop, 0, oopOf(large));
        put(youngOop, 1, oopOf(fixed));
        ObjectHeader* perm = permArray(2);
        ASSERT_NE(perm, nullptr);
        ObjectHeader* old = oldArray(2);
        ASSERT_NE(old, nullptr);
        // This reference from PermSpace to OldSpace puts the PermSpace array into OldRt; the test
        // of kinds 1 and 2 needs that mark to exist.
        put(oopOf(perm), 0, oopOf(old));
        put(youngOop, 2, oopOf(perm));
        ObjectHeader* scheduler = oldArray(2);
        ObjectHeader* process = oldArray(4);
        ASSERT_NE(scheduler, nullptr);
        ASSERT_NE(process, nullptr);
        // Slot 1 of the scheduler holds the running process. Without it snapshotArguments refuses
        // even sound arguments.
        put(oopOf(scheduler), 1, oopOf(process));
        sysOopAtPut(oopOf(scheduler), schedulerOopX);
        // The scavenge moves the young array out of eden into pastSpace, so that a snapshot has
        // survivors to save.
        ASSERT_TRUE(scavenge());
        // The process id keeps test processes that run side by side in one folder from writing the
        // same file.
        file = "snapshot_" + std::to_string(GetCurrentProcessId()) + ".im";
    }
    void TearDown() override {
        // The registered root is a member of this fixture, so it must be dropped before the
        // fixture is destroyed.
        clearScavengeRootSlots();
        DeleteFileA(file.c_str());
    }

    // Writes a snapshot of the kind to the file; answers its bytes, with the count written.
    std::vector<uint8_t> written(uint32_t kind, uint32_t* count) {
        uint32_t error = 0;
        ImageHandle h = openImageFile(file.c_str(), 1, &error);
        EXPECT_NE(h, imageHandleNone) << error;
        // The value 0x1234 is passed through to the header, where the normal test finds it again
        // as freeListBlock.
        EXPECT_EQ(writeSnapshot(h, kind, 0x1234, count), 0u);
        EXPECT_EQ(closeImageFile(h), 0u);
        return contents(file);
    }
    // The bytes of a file.
    static std::vector<uint8_t> contents(const std::string& name) {
        std::vector<uint8_t> bytes;
        FILE* f = std::fopen(name.c_str(), "rb");
        // A missing file gives an empty vector; callers check the size before they copy a header
        // out of it.
        if (!f) return bytes;
        // An int can hold EOF beside all 256 byte values; in a char, a byte of 0xFF could end the
        // reading early.
        int c;
        while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
        return bytes;
    }
    // A String of the given text in eden.
    static oop string(const std::string& text) { return newStringFromC(text.data(), static_cast<uint32_t>(text.size())); }

    ObjectHeader* young = nullptr;
    oop youngOop = 0;
    std::string file;
};

// The header describes the spaces as they lie; the body holds them in the file's order.
TEST_F(SnapshotWorld, NormalSnapshotWritesEverySpaceAsItLies) {
    uint32_t count = 0;
    std::vector<uint8_t> bytes = written(loadNormal, &count);
    ASSERT_GE(bytes.size(), imageHeaderBytes);
    ImageHeader h;
    // Copying the bytes into a real ImageHeader avoids any demand on how the vector's storage is
    // aligned.
    std::memcpy(&h, bytes.data(), sizeof h);
    EXPECT_EQ(bytes.size(), count);
    // File size, reported count and the size derived from the header must agree, so a section
    // written but not described, or the reverse, shows up here.
    EXPECT_EQ(count, imageHeaderBytes + imageBodyBytes(&h));
    EXPECT_EQ(h.checksum, imageHeaderChecksum(&h));
    EXPECT_EQ(h.formatMajor, 9);
    EXPECT_EQ(h.snapshotKind, loadNormal);
    EXPECT_EQ(h.byteOrder, 1);
    EXPECT_EQ(h.fixedRegistrySlots, 40u);
    EXPECT_EQ(h.fixedWord, 0xF6D10000u);
    EXPECT_EQ(h.freeListBlock, 0x1234u);
    EXPECT_EQ(h.registryOop, sysOopRegistry);
    EXPECT_EQ(h.lastIdentityHash, lastIdentityHash);
    EXPECT_EQ(h.otFreeList, otFreeList);
    EXPECT_EQ(h.freeWords, freeWords);
    EXPECT_EQ(h.savedPastStart, pastStart);
    EXPECT_EQ(h.savedSurvivorBase, std::min(pastStart, futureStart));
    EXPECT_EQ(h.pastBytes, pastFill - pastStart);
    EXPECT_GT(h.pastBytes, 0u) << "the survivors are saved";
    EXPECT_EQ(h.savedLargeDataBase, firstLargeChunk->data);
    EXPECT_GE(h.largeDataBytes, 6000u);
    EXPECT_EQ(h.largeTableBytes % sizeof(LargeChunk), 0u);
    EXPECT_EQ(h.fixedDataBytes, 4 * fixedChunkWordsFor(100));
    EXPECT_EQ(h.savedPermBase, permSpace.dataStart);
    EXPECT_EQ(h.permDataBytes, permSpace.dataFill - permSpace.dataStart);
    EXPECT_EQ(h.permOtBytes, permSpace.otEnd - permSpace.otLow);
    // The first segment has fields of its own in the header, so only those after it count as
    // extra.
    EXPECT_EQ(h.extraSegments, segmentCount() - 1);
    EXPECT_EQ(h.savedOldDataBase, firstSegment->dataStart);
    // PermSpace data first, then the survivors exactly as they lie in pastSpace.
    EXPECT_EQ(std::memcmp(bytes.data() + imageHeaderBytes, wordAt(permSpace.dataStart), h.permDataBytes), 0);
    // The survivors come after the header, the PermSpace data and the PermSpace object table, so
    // their offset is the sum of the three sizes.
    uint32_t past = imageHeaderBytes + h.permDataBytes + h.permOtBytes;
    EXPECT_EQ(std::memcmp(bytes.data() + past, wordAt(pastStart), h.pastBytes), 0);
}

// Kinds 1 and 2 write PermSpace as the first OldSpace segment, without its marks, and leave
// PermSpace as it was.
TEST_F(SnapshotWorld, PermSpaceIsWrittenAsTheFirstOldSpaceSegment) {
    // The record is copied beforehand, because the writer has to leave PermSpace as it found it
    // and only a copy can show that.
    SpaceRecord perm = permSpace;
    uint32_t segments = segmentCount();
    for (uint32_t kind : {loadPromote, loadDemote}) {
        SCOPED_TRACE(kind);
        uint32_t count = 0;
        std::vector<uint8_t> bytes = written(kind, &count);
        ASSERT_GE(bytes.size(), imageHeaderBytes);
        ImageHeader h;
        std::memcpy(&h, bytes.data(), sizeof h);
        EXPECT_EQ(h.snapshotKind, kind);
        EXPECT_EQ(h.permDataBytes + h.permOtBytes, 0u);
        // PermSpace takes the place of the first segment, so every real segment becomes an extra
        // one. With a single segment, a normal snapshot has 0 extra and these kinds have 1.
        EXPECT_EQ(h.extraSegments, segments);
        EXPECT_EQ(h.savedOldDataBase, perm.dataStart);
        EXPECT_EQ(h.savedOldOtStart, perm.otLow + headerBytes);
        EXPECT_EQ(count, imageHeaderBytes + imageBodyBytes(&h));
        EXPECT_EQ(permIncluded, 0);
        EXPECT_EQ(segmentCount(), segments);
        EXPECT_EQ(permSpace.dataStart, perm.dataStart);
        EXPECT_EQ(permSpace.otLow, perm.otLow);
        // The segment's OT entries stand last but for those of the other segments.
        uint32_t otherOt = h.oldOtBytes - (perm.otEnd - perm.otLow);
        // The object table bytes in the header include those of PermSpace. Counting back from the
        // end of the file over the other segments' entries and then over its own finds where its
        // table begins.
        const uint8_t* ot = bytes.data() + bytes.size() - otherOt - (perm.otEnd - perm.otLow);
        bool marksKept = false, marksWritten = false;
        // The first entry lies one header above otLow and the last at otEnd itself, hence the
        // inclusive bound. The pointer into the file advances in step, so each saved header is
        // compared with its own original.
        for (uint32_t a = perm.otLow + headerBytes; a <= perm.otEnd; a += headerBytes, ot += headerBytes) {
            ObjectHeader saved;
            std::memcpy(&saved, ot, sizeof saved);
            EXPECT_EQ(saved.cls, hdr(a)->cls);
            // At least one header in memory must carry the mark; otherwise its absence from the
            // file would prove nothing.
            if (hdr(a)->flags & isInOldRtBit) marksKept = true;
            if (saved.cls && (saved.flags & (isInOldRtBit | isMarkedBit))) marksWritten = true;
        }
        EXPECT_TRUE(marksKept) << "the PermSpace array is in OldRt";
        EXPECT_FALSE(marksWritten);
    }
}

// The snapshot's steps empty eden and replace the named file only once it is written whole.
TEST_F(SnapshotWorld, SnapshotReplacesTheFileOnlyWhenWrittenWhole) {
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("an older image", f);
    std::fclose(f);
    // Something has to lie in eden first, or finding edenPtr at edenStart afterwards would not
    // show that the snapshot emptied it.
    ASSERT_NE(newArray(5), nullptr);
    PrimResult r = snapshotMemoryToFile(file.c_str(), loadNormal);
    EXPECT_EQ(r.failCode, primSucceeded);
    EXPECT_EQ(r.value, nilOop());
    EXPECT_EQ(edenPtr, edenStart);
    std::vector<uint8_t> bytes = contents(file);
    ASSERT_GE(bytes.size(), imageHeaderBytes);
    ImageHeader h;
    std::memcpy(&h, bytes.data(), sizeof h);
    EXPECT_EQ(bytes.size(), imageHeaderBytes + imageBodyBytes(&h));
    // The temporary file must be gone, and the named file must hold a whole image in place of the
    // older text.
    EXPECT_EQ(GetFileAttributesA((file + snapshotTemporarySuffix).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(heapFault(), "");
}

// A file that cannot be made or put in place fails with code 9 and the OS error, leaving nothing.
TEST_F(SnapshotWorld, UnwritableFilesFailWithTheOsError) {
    std::string folder = file + ".dir";
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    // The first name lies in a folder that does not exist. The second is itself a folder, so no
    // file can be put in its place. Each must report its own OS error.
    struct Case { std::string name; int32_t error; } cases[] = {
        {"no_such_folder\\x.im", ERROR_PATH_NOT_FOUND},
        {folder, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrimResult r = snapshotMemoryToFile(c.name.c_str(), loadNormal);
        EXPECT_EQ(r.failCode, snapshotFileCode);
        EXPECT_TRUE(r.hasParam);
        EXPECT_EQ(r.failParam, c.error);
        EXPECT_EQ(GetFileAttributesA((c.name + snapshotTemporarySuffix).c_str()), INVALID_FILE_ATTRIBUTES);
    }
    EXPECT_NE(GetFileAttributesA(folder.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u) << "the folder is left alone";
    RemoveDirectoryA(folder.c_str());
}

// The receiver's name and the kind are checked before anything changes.
TEST_F(SnapshotWorld, ArgumentsAreCheckedFirst) {
    // The name is taken from slot 0 of the receiver, so each case wraps its name in a one-slot
    // array.
    auto holder = [](oop name) {
        ObjectHeader* h = newArray(1);
        objBody(h)[0] = name;
        return oopOf(h);
    };
    // 256 characters are one more than allowed; the last row succeeds with 255, which pins the
    // limit from both sides.
    std::string tooLong(256, 'a');
    // The length is given explicitly, since a std::string made from the literal alone would end at
    // the NUL and hold just "ab".
    std::string withNul("ab\0c.im", 7);
    struct Case { const char* what; oop receiver; oop kind; int32_t code; } cases[] = {
        {"kind 3", holder(string("a.im")), makeSmallInteger(3), snapshotBadKindCode},
        {"kind -1", holder(string("a.im")), makeSmallInteger(-1), snapshotBadKindCode},
        {"kind nil", holder(string("a.im")), nilOop(), snapshotBadKindCode},
        {"name not a String", holder(makeSmallInteger(4)), makeSmallInteger(0), snapshotBadNameCode},
        {"empty name", holder(string("")), makeSmallInteger(0), snapshotBadNameCode},
        {"name of 256 characters", holder(string(tooLong)), makeSmallInteger(0), snapshotBadNameCode},
        {"name with a NUL", holder(string(withNul)), makeSmallInteger(0), snapshotBadNameCode},
        {"immediate receiver", makeSmallInteger(1), makeSmallInteger(0), snapshotBadNameCode},
        {"receiver without slots", oopOf(newArray(0)), makeSmallInteger(0), snapshotBadNameCode},
        {"sound", holder(string(std::string(255, 'b'))), makeSmallInteger(2), primSucceeded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The extra byte is for the terminating NUL of a name of full length.
        char name[snapshotNameLimit + 1] = {};
        uint32_t kind = 99;
        PrimResult r = snapshotArguments(c.receiver, c.kind, name, &kind);
        EXPECT_EQ(r.failCode, c.code);
        if (c.code == primSucceeded) {
            EXPECT_EQ(std::strlen(name), 255u);
            EXPECT_EQ(kind, 2u);
        }
    }
    // Without a process to resume, nothing can be saved.
    sysOopAtPut(nilOop(), schedulerOopX);
    char name[snapshotNameLimit + 1] = {};
    uint32_t kind = 0;
    // Name and kind are both sound here, so the missing process is the only ground for refusal.
    EXPECT_EQ(snapshotArguments(holder(string("a.im")), makeSmallInteger(0), name, &kind).failCode, snapshotNoRoomCode);
}

// Context pcs: bytecode positions stay, native ones without a method cannot be mapped.
TEST_F(SnapshotWorld, ContextPcsWithoutMethodsCannotBeMapped) {
    oop contextClass = makeTestClass(formatPointers | 6);
    ASSERT_NE(contextClass, 0u);
    // Registering the class marks its instances as method contexts. Their 24 bytes are six slots,
    // of which slot 1 holds the pc.
    sysOopAtPut(contextClass, methodContextClassOopX);
    ObjectHeader* saved = allocOld(contextClass, 24, flagsPointers, nilOop(), 1);
    ASSERT_NE(saved, nullptr);
    // A positive pc is a bytecode position and needs no mapping, so the call succeeds and leaves
    // the 7 alone.
    objBody(saved)[1] = makeSmallInteger(7);
    EXPECT_EQ(mapContextPCsForSnapshot(), 1);
    EXPECT_EQ(objBody(saved)[1], makeSmallInteger(7));
    ObjectHeader* native = allocInEden(contextClass, 24, flagsPointers, nilOop());
    ASSERT_NE(native, nullptr);
    objBody(native)[0] = makeSmallInteger(0);
    // A negative pc is a native one, and this context has no method to map it with. It lies in
    // eden and the other in OldSpace, so the failure also shows that the search covers new
    // objects.
    objBody(native)[1] = makeSmallInteger(-40);
    EXPECT_EQ(mapContextPCsForSnapshot(), 0);
    // The failed mapping must change neither context, since the program goes on running with them.
    EXPECT_EQ(objBody(native)[1], makeSmallInteger(-40));
    EXPECT_EQ(objBody(saved)[1], makeSmallInteger(7));
}

// 303 answers the banner until a text is set; 304 takes Strings of up to 100 characters.
TEST_F(SnapshotWorld, ImageTextIsReadAndSet) {
    // The length comes from the object's size, because a String's body is not relied on to end in
    // a NUL.
    auto text = [](oop s) { return std::string(reinterpret_cast<const char*>(objBody(hdr(s))), objDataSize(hdr(s))); };
    PrimResult r = primImageText(0);
    ASSERT_EQ(r.failCode, primSucceeded);
    EXPECT_EQ(text(r.value), engineBanner);
    oop receiver = makeSmallInteger(5);
    // The rows run in order against one global text. The last one that succeeds sets "saved",
    // which is what the reads after the loop expect.
    struct Case { const char* what; oop argument; int32_t code; } cases[] = {
        {"100 characters", string(std::string(100, 'x')), primSucceeded},
        {"101 characters", string(std::string(101, 'y')), 3},
        {"not a String", makeSmallInteger(3), 3},
        {"a short text", string("saved"), primSucceeded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r = primSetImageText(receiver, c.argument);
        EXPECT_EQ(r.failCode, c.code);
        if (c.code == primSucceeded) EXPECT_EQ(r.value, receiver);
    }
    r = primImageText(0);
    ASSERT_EQ(r.failCode, primSucceeded);
    EXPECT_EQ(text(r.value), "saved");
    // Composing a header needs no file and no real space sizes, so zeroed fields are enough to see
    // the text arrive.
    ImageHeader spaces{}, out;
    composeImageHeader(&out, &spaces, 0);
    EXPECT_STREQ(out.imageText, "saved") << "the text goes into the next snapshot";
}

}  // namespace
