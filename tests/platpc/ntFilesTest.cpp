// The descriptor list, the refusals of the descriptor and file-system primitives, and the error holder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>

#include "ext/exPrimUtil.h"
#include "mman/mmScavengeKit.h"
#include "platpc/ntFiles.h"
#include "platpc/ntProcessInfo.h"
#include "platpc/ntSemaphores.h"
#include "stack/stZone.h"
#include "tran/tPrimTable.h"

namespace {

constexpr uint32_t failMarker = 0xFA11ED00;   // the receiver word primitiveFailed answers

using Fn0 = uint32_t (*)(uint32_t);
using Fn1 = uint32_t (*)(uint32_t, uint32_t);
using Fn2 = uint32_t (*)(uint32_t, uint32_t, uint32_t);
using Fn3 = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t);
using Fn4 = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);

oop S(int32_t v) { return makeSmallInteger(v); }

class FilesTest : public ::testing::Test {
protected:
    uint32_t page[64] = {};
    Stack* stack = reinterpret_cast<Stack*>(page);
    std::string folder;

    void SetUp() override {
        ASSERT_TRUE(scavkit::startHeap());
        semRegistrySysOopSlot = -1;
        ASSERT_EQ(semRegistryCreate(), 1);
        initPrimitiveTable();
        platInitPrimitives();
        currentStack = stack;
        errorClassIndex = arrayClassOopX;
        char temp[MAX_PATH];
        GetTempPathA(sizeof temp, temp);
        folder = std::string(temp) + "ntFilesTest" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(folder.c_str(), nullptr);
    }
    void TearDown() override {
        while (IoDescriptor* d = firstIoDescriptor()) {
            CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(d->handle)));
            freeIoDescriptor(d);
        }
        EXPECT_EQ(verifySemRegistry(), nullptr);
        currentStack = nullptr;
        errorClassIndex = -1;
        DeleteFileA((folder + "\\f.txt").c_str());
        RemoveDirectoryA(folder.c_str());
    }

    // Calls a primitive as the glue would; failed tells whether it went through primitiveFailed.
    oop call(uint32_t number, const std::vector<oop>& a, bool* failed) {
        const PrimitiveEntry* e = primTableLookup(number);
        EXPECT_EQ(e->argCount + 1, a.size()) << number;
        stack->sp = addressOf(&page[60]);
        stack->receiver = failMarker;
        stack->primErr = 0;
        const void* f = e->function;
        uint32_t answer = 0;
        switch (a.size()) {
        case 1: answer = reinterpret_cast<Fn0>(const_cast<void*>(f))(a[0]); break;
        case 2: answer = reinterpret_cast<Fn1>(const_cast<void*>(f))(a[0], a[1]); break;
        case 3: answer = reinterpret_cast<Fn2>(const_cast<void*>(f))(a[0], a[1], a[2]); break;
        case 4: answer = reinterpret_cast<Fn3>(const_cast<void*>(f))(a[0], a[1], a[2], a[3]); break;
        default: answer = reinterpret_cast<Fn4>(const_cast<void*>(f))(a[0], a[1], a[2], a[3], a[4]); break;
        }
        *failed = stack->primErr != 0;
        return *failed ? stack->primErr : answer;
    }
    // The failure object of a call expected to fail.
    oop failure(uint32_t number, const std::vector<oop>& a) {
        bool failed = false;
        oop got = call(number, a, &failed);
        EXPECT_TRUE(failed) << "primitive " << number;
        return got;
    }
    // The answer of a call expected to succeed.
    oop answer(uint32_t number, const std::vector<oop>& a) {
        bool failed = false;
        oop got = call(number, a, &failed);
        EXPECT_FALSE(failed) << "primitive " << number;
        return got;
    }

    // A native string object of text.
    static oop string(const std::string& text) { return newStringFromC(text.data(), static_cast<uint32_t>(text.size())); }
    // An error holder (an instance of the registered class) with a nil error.
    static oop holder() { return oopOf(scavkit::newArray(1)); }
    static oop errorOf(oop object) { return objBody(hdr(object))[0]; }
    // A descriptor accessor whose handle object holds the word.
    static oop accessor(uint32_t word) {
        ObjectHeader* h = allocInEden(sysOop(byteArrayClassOopX), 4, flagsBytes, 0);
        objBody(h)[0] = word;
        ObjectHeader* a = scavkit::newArray(2);
        objBody(a)[1] = oopOf(h);
        return oopOf(a);
    }
    // Opens the test file with the modes; an accessor of the new handle object.
    oop open(int32_t access, int32_t creation) {
        oop h = holder();
        oop handleObject = answer(650, {nilOop(), string(folder + "\\f.txt"), S(access), S(creation), h});
        EXPECT_EQ(errorOf(h), nilOop());
        ObjectHeader* a = scavkit::newArray(2);
        objBody(a)[1] = handleObject;
        return oopOf(a);
    }
};

// New descriptors become the head; lookups find only listed ones; an iteration survives freeing
// what it answered; freeing gives back both registry slots, slot 0 included.
TEST_F(FilesTest, DescriptorListLinksFindsIteratesAndFrees) {
    uint32_t error = 0;
    std::vector<IoDescriptor*> made;
    for (uint32_t k = 0; k < 3; k++) {
        IoDescriptor* d = newIoDescriptor(k == 2 ? ioKindPipe : ioKindFile, &error);
        ASSERT_NE(d, nullptr);
        d->handle = 100 + k;
        EXPECT_EQ(ioDescriptorHead, d);
        EXPECT_EQ(d->readPending, 1u);
        EXPECT_EQ(d->writePending, 1u);
        EXPECT_TRUE(semRegistryInUse(d->readSlot) && semRegistryInUse(d->writeSlot));
        made.push_back(d);
    }
    EXPECT_EQ(made[2]->available, pipeDescAvailable);
    EXPECT_EQ(made[0]->available, fileDescAvailable);
    EXPECT_EQ(findIoDescriptor(101), made[1]);
    EXPECT_EQ(findIoDescriptor(7), nullptr);
    EXPECT_FALSE(isIoDescriptor(&error));
    int32_t slots[2] = {made[1]->readSlot, made[1]->writeSlot};
    std::vector<IoDescriptor*> seen;
    for (IoDescriptor* d = firstIoDescriptor(); d; d = nextIoDescriptor()) {
        seen.push_back(d);
        freeIoDescriptor(d);
    }
    EXPECT_EQ(seen, (std::vector<IoDescriptor*>{made[2], made[1], made[0]}));
    EXPECT_EQ(ioDescriptorHead, nullptr);
    EXPECT_FALSE(semRegistryInUse(slots[0]) || semRegistryInUse(slots[1]));
    freeIoDescriptor(made[0]);   // no longer listed: ignored

    while (semRegistryAllocate() != 0) {}
    semRegistryFree(0);
    IoDescriptor* low = newIoDescriptor(ioKindFile, &error);
    ASSERT_NE(low, nullptr);
    int32_t lowSlots[2] = {low->readSlot, low->writeSlot};
    EXPECT_TRUE(lowSlots[0] == 0 || lowSlots[1] == 0);
    freeIoDescriptor(low);
    EXPECT_FALSE(semRegistryInUse(lowSlots[0]) || semRegistryInUse(lowSlots[1]));
}

// Kinds without operations are refused with 22.
TEST_F(FilesTest, KindsWithoutOperationsAreRefused) {
    for (uint32_t kind : {3u, 0xFFFFFFFFu}) {
        uint32_t error = 0;
        EXPECT_EQ(newIoDescriptor(kind, &error), nullptr);
        EXPECT_EQ(error, 22u);
    }
    EXPECT_EQ(ioDescriptorHead, nullptr);
}

// The open checks its holder first, then modes and name (22 in the holder), then the OS (its error).
TEST_F(FilesTest, OpenFillsTheErrorHolder) {
    std::string missing = folder + "\\missing.txt";
    errorClassIndex = -1;
    EXPECT_EQ(failure(650, {nilOop(), string(missing), S(0), S(0), holder()}), failureCode(3));
    errorClassIndex = arrayClassOopX;
    oop notHolder = oopOf(allocInEden(sysOop(byteArrayClassOopX), 4, flagsBytes, 0));
    EXPECT_EQ(failure(650, {nilOop(), string(missing), S(0), S(0), notHolder}), failureCode(3));
    struct Case { oop name, access, creation; };
    const Case refused[] = {{string(missing), S(5), S(0)}, {string(missing), S(0), S(-1)},
                            {string(missing), nilOop(), S(0)}, {S(3), S(0), S(0)},
                            {string(std::string(300, 'x')), S(0), S(0)}};
    for (const Case& c : refused) {
        oop h = holder();
        EXPECT_EQ(failure(650, {nilOop(), c.name, c.access, c.creation, h}), failureCode(3));
        EXPECT_EQ(errorOf(h), S(22));
    }
    oop h = holder();
    EXPECT_EQ(failure(650, {nilOop(), string(missing), S(0), S(0), h}), failureCode(0));
    EXPECT_EQ(errorOf(h), S(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(ioDescriptorHead, nullptr);
    oop f = open(2, 4);
    EXPECT_TRUE(isIoDescriptor(reinterpret_cast<void*>(static_cast<uintptr_t>(objBody(hdr(objBody(hdr(f))[1]))[0]))));
    EXPECT_EQ(ioDescriptorHead->readOnly, 0u);
}

// Without a listed descriptor every descriptor primitive fails with its code and 22 in the slot.
TEST_F(FilesTest, DescriptorPrimitivesRefuseForgedHandles) {
    oop buffer = string("abcd");
    struct Case { uint32_t prim; std::vector<oop> arguments; uint32_t code; };
    const Case cases[] = {
        {651, {}, 4},  {660, {buffer, S(1), S(4)}, 3}, {661, {buffer, S(1), S(4)}, 3}, {662, {S(0)}, 3},
        {664, {S(0)}, 3}, {665, {}, 4}, {666, {}, 4}, {667, {trueOop(), S(1)}, 3}, {669, {}, 0}, {611, {}, 4},
    };
    uint32_t error = 0;
    IoDescriptor* listed = newIoDescriptor(ioKindFile, &error);
    ASSERT_NE(listed, nullptr);
    for (uint32_t word : {0u, 0x12345678u, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(listed)) + 4}) {
        for (const Case& c : cases) {
            oop a = accessor(word);
            std::vector<oop> all{a};
            all.insert(all.end(), c.arguments.begin(), c.arguments.end());
            EXPECT_EQ(failure(c.prim, all), failureCode(c.code)) << c.prim;
            EXPECT_EQ(errorOf(a), S(22)) << c.prim;
        }
        oop a = accessor(word);
        EXPECT_EQ(failure(612, {a}), failureCode(4));
        EXPECT_EQ(errorOf(a), nilOop());
    }
}

// Reads and writes check start, count and the buffer; an immutable buffer cannot be read into.
TEST_F(FilesTest, TransfersCheckTheirBounds) {
    oop f = open(2, 4);
    oop buffer = string("0123456789");
    EXPECT_EQ(answer(661, {f, buffer, S(1), S(10)}), S(10));
    EXPECT_EQ(errorOf(f), nilOop());
    EXPECT_EQ(answer(662, {f, S(0)}), S(0));
    oop into = string("..........");
    struct Case { oop buffer, start, count; };
    const Case refused[] = {{into, S(1), S(11)}, {into, S(2), S(10)}, {into, S(0), S(1)}, {into, S(1), S(0)},
                            {into, S(1), S(-1)}, {into, nilOop(), S(1)}, {holder(), S(1), S(1)}, {S(4), S(1), S(1)}};
    for (const Case& c : refused) {
        EXPECT_EQ(failure(660, {f, c.buffer, c.start, c.count}), failureCode(3));
        EXPECT_EQ(errorOf(f), S(22));
    }
    EXPECT_EQ(answer(660, {f, into, S(1), S(10)}), S(10));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(objBody(hdr(into))), 10), "0123456789");
    hdr(into)->flags |= isImmutableBit;
    EXPECT_EQ(answer(662, {f, S(0)}), S(0));
    EXPECT_EQ(failure(660, {f, into, S(1), S(1)}), failureCode(3));
    EXPECT_EQ(answer(661, {f, into, S(1), S(1)}), S(1));
    EXPECT_EQ(answer(666, {f}), S(10));
    EXPECT_EQ(failure(662, {f, S(-1)}), failureCode(3));
    EXPECT_EQ(failure(664, {f, trueOop()}), failureCode(3));
    EXPECT_EQ(failure(667, {f, nilOop(), S(1)}), failureCode(3));
}

// A pipe opened by name gets the file operations and answers the bytes waiting in it.
TEST_F(FilesTest, PipesReadWriteAndTellWhatWaits) {
    std::string name = "\\\\.\\pipe\\ntFilesTest" + std::to_string(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    oop h = holder();
    oop handleObject = answer(650, {nilOop(), string(name), S(2), S(0), h});
    ASSERT_EQ(errorOf(h), nilOop());
    oop p = oopOf(scavkit::newArray(2));
    objBody(hdr(p))[1] = handleObject;
    ConnectNamedPipe(server, nullptr);
    EXPECT_EQ(ioDescriptorHead->kind, ioKindPipe);
    EXPECT_EQ(answer(669, {p}), S(0));
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(server, "abc", 3, &done, nullptr));
    EXPECT_EQ(answer(669, {p}), S(3));
    oop into = string("....");
    EXPECT_EQ(answer(660, {p, into, S(2), S(3)}), S(3));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(objBody(hdr(into))), 4), ".abc");
    EXPECT_EQ(answer(661, {p, into, S(1), S(2)}), S(2));
    char back[2] = {};
    ASSERT_TRUE(ReadFile(server, back, 2, &done, nullptr));
    EXPECT_EQ(std::string(back, 2), ".a");
    EXPECT_EQ(answer(651, {p}), p);
    EXPECT_EQ(ioDescriptorHead, nullptr);
    CloseHandle(server);
}

// The file-system primitives refuse a receiver without a convertible path (4) and bad arguments (3).
TEST_F(FilesTest, FileSystemPrimitivesRefuseBadNames) {
    oop bad = oopOf(scavkit::newArray(1));
    for (uint32_t prim : {1600u, 1601u, 1602u, 1604u, 1606u, 1607u, 1609u, 1690u})
        EXPECT_EQ(failure(prim, {bad}), failureCode(4)) << prim;
    oop good = oopOf(scavkit::newArray(1));
    objBody(hdr(good))[0] = string(folder);
    EXPECT_EQ(failure(1603, {good, string("x")}), failureCode(3));
    EXPECT_EQ(failure(1608, {good, nilOop()}), failureCode(3));
    for (uint32_t prim : {1620u, 1622u}) {
        EXPECT_EQ(failure(prim, {nilOop(), string("relative")}), failureCode(3));
        EXPECT_EQ(failure(prim, {nilOop(), S(1)}), failureCode(4));
    }
    EXPECT_EQ(answer(1602, {good}), trueOop());
    ObjectHeader* empty = hdr(answer(1690, {good}));
    EXPECT_EQ(objDataSize(empty), 0u);
}

}  // namespace
