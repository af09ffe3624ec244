// Dynamic libraries: loading by name, freeing and looking up functions, and binding the 16-bit thunk loader.
#include "platpc/ntLibraries.h"

#include <cstdlib>
#include <cstring>

#include "ext/exPrimUtil.h"
#include "platpc/ntCall16.h"
#include "platpc/ntHandles.h"
#include "platpc/ntMain.h"
#include "tran/tPrimTable.h"

const char* const thunkEntryNames[thunkEntryCount] = {
    "TOLV16LoadLibrary", "TOLV16FreeLibrary", "TOLV16GetProcAddress", "TOLV16InitCall",
    "TOLV16CallFar",     "TOLV16Xlate1632",   "TOLV16Alloc",          "TOLV16Free",
    "TOLV16Xlate3216",   "TOLV16AllocCbThunk", "TOLV16FreeCbThunk",   "TOLV16InitCallback",
};
FARPROC thunkEntries[thunkEntryCount] = {};

// The platform ids of the NT family and of the systems the thunk library serves.
constexpr uint16_t ntPlatformId = 2;
constexpr uint16_t windows9xPlatformId = 1;
// Failure codes of the library primitives.
constexpr int32_t libFailNoRoom = 1, libFailNoMemory = 2, libFailBadArgument = 3, libFailOsError = 9,
                  libFailNoThunkEntry = 12, libFailRefused = 25;
// Longest function name looked up, its terminator and the "_" retry prefix not counted.
constexpr uint32_t procNameCapacity = 1022;
// The highest ordinal; larger values would be read as name pointers by the lookup.
constexpr int32_t highestOrdinal = 0xFFFF;

// The default message: a box with an OK button.
static void showThunkMessage(const char* text, const char* title) { MessageBoxA(nullptr, text, title, MB_OK); }
void (*thunkInitMessageHook)(const char* text, const char* title) = showThunkMessage;

static HMODULE thunkModule = nullptr;

// Signatures of the thunk entries the library primitives call.
using ThunkLoadFn = HMODULE(WINAPI*)(const char* name);
using ThunkFreeFn = BOOL(WINAPI*)(HMODULE module);
using ThunkProcFn = FARPROC(WINAPI*)(HMODULE module, const char* name);
using ThunkInitCallbackFn = void(WINAPI*)(FARPROC entry);

// A bound entry as a function of its signature.
template <typename Fn>
static Fn thunkEntry(uint32_t x) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(thunkEntries[x]));
}

// A library that is absent is reported once, not once per entry; only a failed load is retried.
int bindThunkLibrary(const char* libraryName, FARPROC callbackEntry) {
    HMODULE module = nullptr;
    for (int attempt = 0; attempt < 2 && !module; attempt++) module = LoadLibraryA(libraryName);
    if (!module) {
        thunkInitMessageHook(libraryName, thunkInitErrorTitle);
        return 0;
    }
    thunkModule = module;
    for (uint32_t i = 0; i < thunkEntryCount; i++) {
        thunkEntries[i] = GetProcAddress(module, thunkEntryNames[i]);
        if (!thunkEntries[i]) thunkInitMessageHook(thunkEntryNames[i], thunkInitErrorTitle);
    }
    if (thunkEntries[thunkInitCallbackX] && callbackEntry)
        thunkEntry<ThunkInitCallbackFn>(thunkInitCallbackX)(callbackEntry);
    return thunkEntries[thunkLoadLibraryX] != nullptr;
}

// A library already in the process is used as it is; one loaded here stays loaded.
FARPROC systemLibraryEntry(const char* library, const char* name) {
    HMODULE module = GetModuleHandleA(library);
    if (!module) module = LoadLibraryA(library);
    return module ? GetProcAddress(module, name) : nullptr;
}

void unbindThunkLibrary() {
    for (uint32_t i = 0; i < thunkEntryCount; i++) thunkEntries[i] = nullptr;
    if (thunkModule) FreeLibrary(thunkModule);
    thunkModule = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Loaded libraries
// ---------------------------------------------------------------------------------------------

static LibraryHandleEntry* libraryHandles = nullptr;
static uint32_t libraryHandleCapacity = 0;
static uint32_t nextLibrarySerial = 1;

// A free entry is one whose record is 0; the table doubles when none is free.
uint32_t registerLibraryHandle(LibraryRecord* record, uint32_t type) {
    uint32_t i = 0;
    while (i < libraryHandleCapacity && libraryHandles[i].record) i++;
    if (i == libraryHandleCapacity) {
        uint32_t capacity = libraryHandleCapacity ? 2 * libraryHandleCapacity : 16;
        void* grown = std::realloc(libraryHandles, capacity * sizeof(LibraryHandleEntry));
        if (!grown) return 0;
        libraryHandles = static_cast<LibraryHandleEntry*>(grown);
        std::memset(libraryHandles + libraryHandleCapacity, 0,
                    (capacity - libraryHandleCapacity) * sizeof(LibraryHandleEntry));
        libraryHandleCapacity = capacity;
    }
    libraryHandles[i] = {record, record->module, type, nextLibrarySerial++};
    return libraryHandles[i].serial;
}

// Only addresses of records made here are ever read as records.
LibraryHandleEntry* findLibraryHandle(uint32_t recordAddress) {
    if (recordAddress == 0) return nullptr;
    for (uint32_t i = 0; i < libraryHandleCapacity; i++)
        if (addressOf(libraryHandles[i].record) == recordAddress) return &libraryHandles[i];
    return nullptr;
}

void unregisterLibraryHandle(LibraryRecord* record) {
    LibraryHandleEntry* e = findLibraryHandle(addressOf(record));
    if (e) *e = {};
}

// ---------------------------------------------------------------------------------------------
// Primitives
// ---------------------------------------------------------------------------------------------

// Frees a module the way it was loaded; FALSE when that fails or the thunk entry is missing.
static BOOL freeModule(const LibraryRecord* r) {
    if (r->loadedByLoadLibrary) return FreeLibrary(r->module);
    if (!thunkEntries[thunkFreeLibraryX]) return FALSE;
    return thunkEntry<ThunkFreeFn>(thunkFreeLibraryX)(r->module);
}

// The OS error of the last call as a failure carrying it.
static PrimResult osFailure() { return primFailWith(libFailOsError, static_cast<int32_t>(GetLastError())); }

// nil loads the engine's own executable; the thunk loader is tried first when it exists; a
// thunk-loaded module with an initialisation export of its own is refused.
PrimResult primLibraryLoad(oop, oop name) {
    char path[MAX_PATH + 1];
    if (name == nilOop()) {
        lstrcpynA(path, moduleFileName, sizeof path);
    } else if (!copyStringToC(name, reinterpret_cast<uint8_t*>(path), MAX_PATH)) {
        return primFail(libFailBadArgument);
    }
    LibraryRecord* r = static_cast<LibraryRecord*>(std::malloc(sizeof(LibraryRecord)));
    if (!r) return primFail(libFailNoMemory);
    r->module = nullptr;
    if (thunkEntries[thunkLoadLibraryX]) r->module = thunkEntry<ThunkLoadFn>(thunkLoadLibraryX)(path);
    r->loadedByLoadLibrary = r->module ? 0 : 1;
    if (!r->module) {
        r->module = LoadLibraryA(path);
        if (!r->module) {
            PrimResult failure = osFailure();
            std::free(r);
            return failure;
        }
    }
    if (!r->loadedByLoadLibrary &&
        (GetProcAddress(r->module, "UPLoadInitialize") || GetProcAddress(r->module, "oeLoadInitialize"))) {
        freeModule(r);
        std::free(r);
        return primFail(libFailRefused);
    }
    oop handle = unsigned64ToOop(addressOf(r), 0);
    uint32_t type = r->loadedByLoadLibrary ? libraryHandleType32 : libraryHandleTypeThunk;
    // The OS handle registry frees the module at exit when the image does not.
    if (!handle || !registerLibraryHandle(r, type)) {
        freeModule(r);
        std::free(r);
        return primFail(libFailNoRoom);
    }
    if (!registerHandle(r->module, type)) {
        unregisterLibraryHandle(r);
        freeModule(r);
        std::free(r);
        return primFail(libFailNoRoom);
    }
    return primAnswer(handle);
}

// The record of a handle integer, when it names a library loaded here.
static LibraryHandleEntry* libraryOfHandle(oop handle) {
    uint32_t address = 0;
    if (!oopToCInteger(&address, handle, 1, 4)) return nullptr;
    return findLibraryHandle(address);
}

// A handle freed once is no longer registered, so a second free is a bad argument.
PrimResult primLibraryFree(oop receiver, oop handle) {
    LibraryHandleEntry* e = libraryOfHandle(handle);
    if (!e) return primFail(libFailBadArgument);
    LibraryRecord* r = e->record;
    if (!r->loadedByLoadLibrary && !thunkEntries[thunkFreeLibraryX]) return primFail(libFailNoThunkEntry);
    if (!freeModule(r)) return osFailure();
    unregisterHandle(r->module, r->loadedByLoadLibrary ? libraryHandleType32 : libraryHandleTypeThunk);
    unregisterLibraryHandle(r);
    std::free(r);
    return primAnswer(receiver);
}

// Looks a name up, then once more as the decorated C name "_name"; ordinals are looked up once.
PrimResult primLibraryProcAddress(oop, oop nameOrOrdinal, oop handle) {
    char name[procNameCapacity + 2];
    const char* lookup;
    bool byName = !isSmallInteger(nameOrOrdinal);
    if (byName) {
        if (!copyStringToC(nameOrOrdinal, reinterpret_cast<uint8_t*>(name + 1), procNameCapacity))
            return primFail(libFailBadArgument);
        name[0] = '_';
        lookup = name + 1;
    } else {
        int32_t ordinal = smallIntegerValue(nameOrOrdinal);
        if (ordinal < 1 || ordinal > highestOrdinal) return primFail(libFailBadArgument);
        lookup = MAKEINTRESOURCEA(ordinal);
    }
    LibraryHandleEntry* e = libraryOfHandle(handle);
    if (!e) return primFail(libFailBadArgument);
    const LibraryRecord* r = e->record;
    ThunkProcFn thunkLookup = thunkEntry<ThunkProcFn>(thunkGetProcAddressX);
    if (!r->loadedByLoadLibrary && !thunkLookup) return primFail(libFailNoThunkEntry);
    auto find = [&](const char* n) { return r->loadedByLoadLibrary ? GetProcAddress(r->module, n) : thunkLookup(r->module, n); };
    FARPROC address = find(lookup);
    if (!address && byName) address = find(name);
    if (!address) return osFailure();
    oop answer = unsigned64ToOop(addressOf(reinterpret_cast<const void*>(address)), 0);
    if (!answer) return primFail(libFailNoRoom);
    return primAnswer(answer);
}

// The glue-called forms of the three primitives.
static uint32_t primLibraryLoadEntry(oop receiver, oop name) { return answerPrimResult(primLibraryLoad(receiver, name), 1); }
static uint32_t primLibraryFreeEntry(oop receiver, oop handle) {
    return answerPrimResult(primLibraryFree(receiver, handle), 1);
}
static uint32_t primLibraryProcAddressEntry(oop receiver, oop name, oop handle) {
    return answerPrimResult(primLibraryProcAddress(receiver, name, handle), 2);
}

// The thunk library is handed the 16-bit callback entry. Only a platform id read from the OS that
// is not the NT family binds it: 0 (not read yet, as in a process that never ran the start-up)
// binds nothing and shows nothing.
void registerLibraryPrimitives() {
    if (osPlatformId != ntPlatformId && osPlatformId >= windows9xPlatformId)
        bindThunkLibrary(thunkLibraryName, reinterpret_cast<FARPROC>(reinterpret_cast<void*>(callback16Entry)));
    registerPrimitive(330, reinterpret_cast<const void*>(primLibraryLoadEntry), 1);
    registerPrimitive(331, reinterpret_cast<const void*>(primLibraryFreeEntry), 1);
    registerPrimitive(332, reinterpret_cast<const void*>(primLibraryProcAddressEntry), 2);
}
