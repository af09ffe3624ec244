// The OS handle registry: serials, lookups both ways, growth, freeing by type at exit and the verifier.
#include <gtest/gtest.h>

#include <windows.h>

#include "mman/mmObject.h"
#include "mman/mmRegistry.h"
#include "mman/mmStartup.h"
#include "mman/mmTenure.h"
#include "platpc/ntHandles.h"
#include "platpc/ntMain.h"
#include "platpc/ntWindows.h"

namespace {

// A handle value that is never dereferenced.
void* fakeHandle(uintptr_t n) { return reinterpret_cast<void*>(n * 16); }

// The registry's triples as they stand in its slot.
HandleTriple* triples() {
    return reinterpret_cast<HandleTriple*>(objBody(hdr(sysOop(static_cast<uint32_t>(handleRegistrySlot)))));
}

class HandleRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(startTestMemory());
        initSysOopRegistry();
        initHandleRegistry();
    }
};

}  // namespace

// Serials start at 1 and are never handed out again; a lookup needs both serial and type;
// a freed triple is reused for the next handle under a new serial.
TEST_F(HandleRegistryTest, SerialsAndLookupsBothWays) {
    EXPECT_EQ(handleRegistryCapacity(), initialHandleTriples);
    EXPECT_EQ(objDataSize(hdr(sysOop(static_cast<uint32_t>(handleRegistrySlot)))), 1536u);
    EXPECT_EQ(registerHandle(fakeHandle(1), registryTypeBitmap), 1u);
    EXPECT_EQ(registerHandle(fakeHandle(2), registryTypeFont), 2u);
    EXPECT_EQ(registerHandle(fakeHandle(1), registryTypeWindow), 3u);  // same handle, other type
    EXPECT_EQ(registerHandle(nullptr, registryTypeBitmap), 0u);
    EXPECT_EQ(handleForSerial(2, registryTypeFont), fakeHandle(2));
    EXPECT_EQ(handleForSerial(2, registryTypeBitmap), nullptr);
    EXPECT_EQ(handleForSerial(0, 0), nullptr);
    EXPECT_EQ(serialForHandle(fakeHandle(1), registryTypeWindow), 3u);
    EXPECT_EQ(serialForHandle(fakeHandle(1), registryTypeBitmap), 1u);
    EXPECT_EQ(serialForHandle(fakeHandle(1), registryTypeIcon), 0u);
    EXPECT_EQ(serialForHandle(nullptr, 0), 0u);

    EXPECT_EQ(unregisterHandle(fakeHandle(1), registryTypeBitmap), 1);
    EXPECT_EQ(unregisterHandle(fakeHandle(1), registryTypeBitmap), 0);
    EXPECT_EQ(handleForSerial(1, registryTypeBitmap), nullptr);
    EXPECT_EQ(serialForHandle(fakeHandle(1), registryTypeWindow), 3u);
    EXPECT_EQ(registerHandle(fakeHandle(4), registryTypeBitmap), 4u);
    EXPECT_EQ(triples()[0].serial, 4u);   // the freed first triple took it
    EXPECT_EQ(verifyHandleRegistry(), nullptr);

    int32_t slot = handleRegistrySlot;
    handleRegistrySlot = -1;
    EXPECT_EQ(registerHandle(fakeHandle(5), registryTypeBitmap), 0u);
    EXPECT_EQ(freeAllRegisteredHandles(), 0);
    handleRegistrySlot = slot;
}

// The 129th registration doubles the registry to 3072 bytes and lands in triple 128; every
// earlier entry is kept, also after a scavenge has moved the registry.
TEST_F(HandleRegistryTest, GrowsPast128) {
    for (uintptr_t i = 1; i <= 128; i++) ASSERT_EQ(registerHandle(fakeHandle(i), registryTypeBitmap), i);
    EXPECT_EQ(handleRegistryCapacity(), 128u);
    oop before = sysOop(static_cast<uint32_t>(handleRegistrySlot));
    EXPECT_EQ(registerHandle(fakeHandle(129), registryTypeCursor), 129u);
    EXPECT_NE(sysOop(static_cast<uint32_t>(handleRegistrySlot)), before);
    EXPECT_EQ(objDataSize(hdr(sysOop(static_cast<uint32_t>(handleRegistrySlot)))), 3072u);
    EXPECT_EQ(triples()[128].serial, 129u);
    EXPECT_EQ(triples()[128].handle, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fakeHandle(129))));
    scavenge();
    for (uintptr_t i = 1; i <= 128; i++) ASSERT_EQ(handleForSerial(static_cast<uint32_t>(i), registryTypeBitmap), fakeHandle(i));
    EXPECT_EQ(serialForHandle(fakeHandle(129), registryTypeCursor), 129u);
    EXPECT_EQ(verifyHandleRegistry(), nullptr);
}

namespace {
void* freedThunkLibrary = nullptr;
}

// At exit every recorded handle is released by its type: GDI objects deleted, cursor and icon
// destroyed, library freed, memory released, the window's record, brush and icon freed and the
// window destroyed; the registry is left empty.
TEST_F(HandleRegistryTest, FreesEveryHandleByTypeAtExit) {
    initModuleNames();
    ASSERT_EQ(registerWindowClasses(instanceHandle), 1);
    HBITMAP bitmap = CreateBitmap(8, 8, 1, 1, nullptr);
    HFONT font = CreateFontA(12, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "Arial");
    LOGPALETTE paletteSpec = {0x300, 1, {{1, 2, 3, 0}}};
    HPALETTE palette = CreatePalette(&paletteSpec);
    BYTE andMask[128] = {}, xorMask[128] = {};
    HCURSOR cursor = CreateCursor(instanceHandle, 0, 0, 32, 32, andMask, xorMask);
    HICON icon = CreateIcon(instanceHandle, 32, 32, 1, 1, andMask, xorMask);
    HDC printerDC = CreateCompatibleDC(nullptr);
    HGLOBAL devMode = GlobalAlloc(GMEM_MOVEABLE, 64);
    ASSERT_EQ(GetModuleHandleA("cabinet.dll"), nullptr);   // so that freeing it unloads it
    HMODULE library = LoadLibraryA("cabinet.dll");
    ASSERT_TRUE(bitmap && font && palette && cursor && icon && printerDC && devMode && library);
    SetCursor(cursor);

    HWND window = CreateWindowExA(0, "ZYLK2", "", WS_OVERLAPPED, 0, 0, 50, 50, nullptr, nullptr, instanceHandle, nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_NE(attachWindowRecord(window, 0), 0u);
    HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
    HICON windowIcon = CreateIcon(instanceHandle, 32, 32, 1, 1, andMask, xorMask);
    SetWindowLongA(window, windowLongBackground, static_cast<LONG>(reinterpret_cast<uintptr_t>(brush)));
    SetWindowLongA(window, windowLongIcon, static_cast<LONG>(reinterpret_cast<uintptr_t>(windowIcon)));
    registerHandle(window, registryTypeWindowBrush);
    registerHandle(windowIcon, registryTypeIcon);
    // A second window whose brush is recorded without a record: its brush still goes.
    HWND bare = CreateWindowExA(0, "ZYLK2", "", WS_OVERLAPPED, 0, 0, 50, 50, nullptr, nullptr, instanceHandle, nullptr);
    HBRUSH bareBrush = CreateSolidBrush(RGB(4, 5, 6));
    SetWindowLongA(bare, windowLongBackground, static_cast<LONG>(reinterpret_cast<uintptr_t>(bareBrush)));
    registerHandle(bare, registryTypeWindow);
    registerHandle(bare, registryTypeWindowBrush);

    struct Recorded { void* handle; uint32_t type; };
    const Recorded recorded[] = {
        {bitmap, registryTypeBitmap}, {font, registryTypeFont}, {palette, registryTypePalette},
        {cursor, registryTypeCursor}, {icon, registryTypeIcon}, {printerDC, registryTypePrinterDC},
        {devMode, registryTypeDevMode}, {library, registryTypeLibrary}, {fakeHandle(7), registryTypeThunkLibrary},
    };
    for (const Recorded& r : recorded) ASSERT_NE(registerHandle(r.handle, r.type), 0u);
    freeThunkLibraryHook = [](void* library) { freedThunkLibrary = library; };

    EXPECT_EQ(freeAllRegisteredHandles(), 1);
    for (HGDIOBJ gone : {static_cast<HGDIOBJ>(bitmap), static_cast<HGDIOBJ>(font), static_cast<HGDIOBJ>(palette),
                         static_cast<HGDIOBJ>(printerDC), static_cast<HGDIOBJ>(brush), static_cast<HGDIOBJ>(bareBrush)})
        EXPECT_EQ(GetObjectType(gone), 0u) << gone;
    ICONINFO info;
    EXPECT_FALSE(GetIconInfo(icon, &info));
    EXPECT_FALSE(GetIconInfo(windowIcon, &info));
    EXPECT_FALSE(GetIconInfo(cursor, &info));
    EXPECT_EQ(GetCursor(), nullptr);
    EXPECT_EQ(GlobalSize(devMode), 0u);
    EXPECT_EQ(GetModuleHandleA("cabinet.dll"), nullptr);
    EXPECT_EQ(freedThunkLibrary, fakeHandle(7));
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(IsWindow(bare));
    for (uint32_t i = 0; i < handleRegistryCapacity(); i++) EXPECT_EQ(triples()[i].handle, 0u) << i;
    EXPECT_EQ(verifyHandleRegistry(), nullptr);
    EXPECT_EQ(freeAllRegisteredHandles(), 1);   // nothing is left to free twice
}

// The verifier names each kind of damage to the registry.
TEST_F(HandleRegistryTest, VerifierFindsDamage) {
    registerHandle(fakeHandle(1), registryTypeBitmap);
    registerHandle(fakeHandle(2), registryTypeFont);
    struct Case { void (*damage)(); const char* fault; };
    const Case cases[] = {
        {[] { triples()[1].serial = 1; }, "handle registry: serial recorded twice"},
        {[] { triples()[1].type = registryTypeFont | registryTypeBitmap; }, "handle registry: type is not one known flag"},
        {[] { triples()[1].type = 0x8000; }, "handle registry: type is not one known flag"},
        {[] { triples()[1].serial = 3; }, "handle registry: serial not yet handed out"},
        {[] { triples()[5].serial = 9; }, "handle registry: free triple not cleared"},
        {[] { sysOopAtPut(nilOop(), static_cast<uint32_t>(handleRegistrySlot)); }, "handle registry: missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        oop registry = sysOop(static_cast<uint32_t>(handleRegistrySlot));
        HandleTriple saved[8];
        for (int i = 0; i < 8; i++) saved[i] = triples()[i];
        c.damage();
        EXPECT_STREQ(verifyHandleRegistry(), c.fault);
        sysOopAtPut(registry, static_cast<uint32_t>(handleRegistrySlot));
        for (int i = 0; i < 8; i++) triples()[i] = saved[i];
        EXPECT_EQ(verifyHandleRegistry(), nullptr);
    }
}
