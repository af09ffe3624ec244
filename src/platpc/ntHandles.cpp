// The OS handle registry: registering, looking up both ways, growing, and freeing everything at exit.
#include "platpc/ntHandles.h"

#include <windows.h>

#include <cstring>

#include "mman/mmAlloc.h"
#include "mman/mmRegistry.h"
#include "platpc/ntWindows.h"

int32_t handleRegistrySlot = -1;
uint32_t nextHandleSerial = 1;
void (*freeThunkLibraryHook)(void* library) = nullptr;

namespace {

constexpr uint32_t knownHandleTypes = registryTypeBitmap | registryTypeCursor | registryTypeIcon |
                                      registryTypePalette | registryTypeLibrary | registryTypeFont |
                                      registryTypeWindowBrush | registryTypeWindow |
                                      registryTypeThunkLibrary | registryTypePrinterDC |
                                      registryTypeDevMode;

// A zeroed byte object of that many bytes: eden first, then wherever the allocator finds room.
ObjectHeader* newRegistryObject(uint32_t bytes)
{
    oop byteArrayClass = sysOop(byteArrayClassOopX);
    ObjectHeader* h = allocInEdenInline(byteArrayClass, bytes, flagsBytes, 0);
    if (!h) h = allocObject(byteArrayClass, bytes, flagsBytes, 0);
    return h;
}

// The registry's triples, read afresh from its slot since the collectors move the object.
HandleTriple* registryTriples(uint32_t* countOut)
{
    *countOut = 0;
    if (handleRegistrySlot < 0) return nullptr;
    oop registry = sysOop(static_cast<uint32_t>(handleRegistrySlot));
    if (!isObjectRef(registry) || registry == nilOop() || hdr(registry)->dataPtr == 0) return nullptr;
    *countOut = objDataSize(hdr(registry)) / sizeof(HandleTriple);
    return reinterpret_cast<HandleTriple*>(objBody(hdr(registry)));
}

// Replaces the registry by one twice its size holding the same triples; false without room.
bool growRegistry()
{
    uint32_t count;
    if (!registryTriples(&count)) return false;
    ObjectHeader* larger = newRegistryObject(2 * count * sizeof(HandleTriple));
    if (!larger) return false;
    HandleTriple* old = registryTriples(&count);
    std::memcpy(objBody(larger), old, count * sizeof(HandleTriple));
    sysOopAtPut(oopOf(larger), static_cast<uint32_t>(handleRegistrySlot));
    return true;
}

// The triple recording handle with that type, or 0.
HandleTriple* findTriple(uint32_t handle, uint32_t type)
{
    uint32_t count;
    HandleTriple* triples = registryTriples(&count);
    for (uint32_t i = 0; i < count; i++)
        if (triples[i].handle == handle && triples[i].type == type) return &triples[i];
    return nullptr;
}

// A handle as the 32-bit word the registry stores.
uint32_t handleWord(const void* handle) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)); }

// Releases one handle as its type asks. Cursors stop being current first, so the system never
// draws a destroyed one; a window's brush is taken out of the window before it is deleted.
void freeHandleByType(uint32_t handleValue, uint32_t type)
{
    void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(handleValue));
    switch (type) {
    case registryTypeBitmap:
    case registryTypePalette:
    case registryTypeFont: DeleteObject(static_cast<HGDIOBJ>(handle)); break;
    case registryTypeCursor:
        if (GetCursor() == static_cast<HCURSOR>(handle)) SetCursor(nullptr);
        DestroyCursor(static_cast<HCURSOR>(handle));
        break;
    case registryTypeIcon: DestroyIcon(static_cast<HICON>(handle)); break;
    case registryTypeLibrary: FreeLibrary(static_cast<HMODULE>(handle)); break;
    case registryTypeThunkLibrary:
        if (freeThunkLibraryHook) freeThunkLibraryHook(handle);
        break;
    case registryTypeWindowBrush: {
        HWND window = static_cast<HWND>(handle);
        HGDIOBJ brush = reinterpret_cast<HGDIOBJ>(static_cast<uintptr_t>(
            static_cast<uint32_t>(SetWindowLongA(window, windowLongBackground, 0))));
        if (brush) DeleteObject(brush);
        break;
    }
    case registryTypeWindow: DestroyWindow(static_cast<HWND>(handle)); break;
    case registryTypePrinterDC: DeleteDC(static_cast<HDC>(handle)); break;
    case registryTypeDevMode: GlobalFree(static_cast<HGLOBAL>(handle)); break;
    default: break;
    }
}

// Frees and forgets every triple the filter selects; the registry is read again after each
// release because destroying a window runs its window procedure, which unregisters it.
void freeTriplesWhere(bool (*selected)(uint32_t type))
{
    uint32_t count;
    registryTriples(&count);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t n;
        HandleTriple* triples = registryTriples(&n);
        if (i >= n || triples[i].handle == 0 || !selected(triples[i].type)) continue;
        HandleTriple taken = triples[i];
        triples[i] = HandleTriple{0, 0, 0};
        freeHandleByType(taken.handle, taken.type);
    }
}

}  // namespace

// The registry object lives in a registry slot of its own; serials start again at 1.
void initHandleRegistry()
{
    int32_t slot = allocSysOopSlot();
    ObjectHeader* registry = slot < 0 ? nullptr : newRegistryObject(initialHandleRegistryBytes);
    if (!registry) REPORT_ERROR("Couldn't init pixmap registry", handleRegistryFailureFlags);
    handleRegistrySlot = slot;
    sysOopAtPut(oopOf(registry), static_cast<uint32_t>(slot));
    nextHandleSerial = 1;
}

// The first free triple takes the handle; a full registry doubles first.
uint32_t registerHandle(const void* handle, uint32_t type)
{
    if (handle == nullptr) return 0;
    HandleTriple* free = findTriple(0, 0);
    if (!free) {
        if (!growRegistry()) return 0;
        free = findTriple(0, 0);
        if (!free) return 0;
    }
    uint32_t serial = nextHandleSerial++;
    *free = HandleTriple{handleWord(handle), type, serial};
    return serial;
}

// Serial 0 names no entry: free triples hold serial 0.
void* handleForSerial(uint32_t serial, uint32_t type)
{
    if (serial == 0) return nullptr;
    uint32_t count;
    HandleTriple* triples = registryTriples(&count);
    for (uint32_t i = 0; i < count; i++)
        if (triples[i].serial == serial && triples[i].type == type && triples[i].handle != 0)
            return reinterpret_cast<void*>(static_cast<uintptr_t>(triples[i].handle));
    return nullptr;
}

// A null handle names no entry: free triples hold handle 0.
uint32_t serialForHandle(const void* handle, uint32_t type)
{
    if (handle == nullptr) return 0;
    HandleTriple* t = findTriple(handleWord(handle), type);
    return t ? t->serial : 0;
}

// The whole triple is zeroed; its serial is not handed out again.
int unregisterHandle(const void* handle, uint32_t type)
{
    if (handle == nullptr) return 0;
    HandleTriple* t = findTriple(handleWord(handle), type);
    if (!t) return 0;
    *t = HandleTriple{0, 0, 0};
    return 1;
}

// Window records and window brushes go while their windows still exist, then every other
// handle, and the windows themselves last.
int freeAllRegisteredHandles()
{
    uint32_t count;
    if (!registryTriples(&count)) return 0;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t n;
        HandleTriple* triples = registryTriples(&n);
        if (i < n && triples[i].handle != 0 && triples[i].type == registryTypeWindow)
            freeWindowRecord(reinterpret_cast<HWND>(static_cast<uintptr_t>(triples[i].handle)));
    }
    freeTriplesWhere([](uint32_t type) { return type == registryTypeWindowBrush; });
    freeTriplesWhere([](uint32_t type) { return type != registryTypeWindow; });
    freeTriplesWhere([](uint32_t type) { return type == registryTypeWindow; });
    return 1;
}

// The registry's size in triples.
uint32_t handleRegistryCapacity()
{
    uint32_t count;
    registryTriples(&count);
    return count;
}

// A byte object of whole triples, at least 128; used triples carry one known type bit and a
// serial below the next one, no serial twice; free triples are all zero.
const char* verifyHandleRegistry()
{
    uint32_t count;
    HandleTriple* triples = registryTriples(&count);
    if (!triples) return "handle registry: missing";
    oop registry = sysOop(static_cast<uint32_t>(handleRegistrySlot));
    if (hdr(registry)->cls != sysOop(byteArrayClassOopX) || hasPtrs(hdr(registry)))
        return "handle registry: not a byte object";
    if (objDataSize(hdr(registry)) % sizeof(HandleTriple) != 0 || count < initialHandleTriples)
        return "handle registry: size is not whole triples";
    for (uint32_t i = 0; i < count; i++) {
        const HandleTriple& t = triples[i];
        if (t.handle == 0) {
            if (t.type != 0 || t.serial != 0) return "handle registry: free triple not cleared";
            continue;
        }
        if ((t.type & knownHandleTypes) != t.type || t.type == 0 || (t.type & (t.type - 1)) != 0)
            return "handle registry: type is not one known flag";
        if (t.serial == 0 || t.serial >= nextHandleSerial)
            return "handle registry: serial not yet handed out";
        for (uint32_t j = 0; j < i; j++)
            if (triples[j].handle != 0 && triples[j].serial == t.serial)
                return "handle registry: serial recorded twice";
    }
    return nullptr;
}
