// Process and platform information primitives, and the processor-family probe.
#include "platpc/ntProcessInfo.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "ext/exPrimUtil.h"
#include "mman/mmAlloc.h"
#include "mman/mmRegistry.h"
#include "mman/mmStoreCheck.h"
#include "platpc/ntCallOut.h"
#include "platpc/ntMain.h"
#include "platpc/ntPrint.h"
#include "stack/stPrimitive.h"
#include "tran/tCpuProbe.h"
#include "tran/tPrimTable.h"

extern "C" char** _environ;

int32_t errorClassIndex = -1;
int32_t cpuFamilyCache = -1;

namespace {

constexpr uint32_t languageCapacity = 32;   // 31 characters and the terminator
constexpr uint32_t descriptionCapacity = 64;
constexpr uint32_t pathCapacity = 260;
// What the holder of 770 and 771 receives for a path that does not convert and for a missing drive.
constexpr int32_t invalidRequestCode = 22, missingDriveCode = 19;

// Fails the running primitive with failure code k.
uint32_t fail(uint32_t k, uint32_t argCount) { return primitiveFailed(failureCode(k), argCount); }
// A new native string of a C string, or 0.
oop stringOf(const char* text) { return newStringFromC(text, static_cast<uint32_t>(std::strlen(text))); }
// A new Array of n nils, or 0.
ObjectHeader* newArray(uint32_t n) { return allocObject(sysOop(arrayClassOopX), 4 * n, flagsPointers, nilOop()); }

// An Array of strings from n C strings; failure code arrayCode when the Array cannot be made,
// stringCode when a string cannot.
uint32_t stringArray(char* const* texts, uint32_t n, uint32_t arrayCode, uint32_t stringCode) {
    ObjectHeader* a = newArray(n);
    if (!a) return fail(arrayCode, 0);
    for (uint32_t i = 0; i < n; i++) {
        oop s = stringOf(texts[i] ? texts[i] : "");
        if (!s) return fail(stringCode, 0);
        storeOop(a, i, s);
    }
    return oopOf(a);
}

}  // namespace

// The probe's call takes no arguments; its answer is eax.
static int noArguments(void*, uint32_t*) { return 1; }
static uint32_t probeAnswer(void*, NativeCall* call) { return call->resultLow; }

// The translator's CPUID probe run once under the call guard: a fault (no CPUID) answers 0.
int cpuIsP6OrLater() {
    if (cpuFamilyCache < 0) {
        NativeCall call{};
        call.function = cpuFamilyAtLeast6();
        call.fill = noArguments;
        call.finish = probeAnswer;
        call.catchErrors = 1;
        cpuFamilyCache = call.function && nativeCallGuarded(&call) == nativeCallDone && call.answer == 1 ? 1 : 0;
    }
    return cpuFamilyCache;
}

void formatOsDescription(char* out, uint32_t capacity, unsigned major, unsigned minor, unsigned platform) {
    const char* family = platform == VER_PLATFORM_WIN32_NT ? "nt" : platform == VER_PLATFORM_WIN32_WINDOWS ? "95" : "unknown";
    std::snprintf(out, capacity, "win32 V%u.%u %s i386", major, minor, family);
}

extern "C" {

// 690: one NAME=value string per entry of the C runtime's environment, in its order.
static uint32_t primEnvironmentStrings(oop) {
    uint32_t n = 0;
    while (_environ && _environ[n]) n++;
    if (n == 0) return fail(0, 0);
    return stringArray(_environ, n, 0, 0);
}

// 691: the words of the split command line, the program first.
static uint32_t primCommandLineWords(oop) {
    return stringArray(savedArgv, savedArgv ? static_cast<uint32_t>(savedArgc) : 0, 1, 0);
}

// 692: the OS process id.
static uint32_t primProcessId(oop) {
    oop id = unsigned32ToOop(GetCurrentProcessId());
    return id ? id : fail(1, 0);
}

// 699: the OS description; the first element of the three-element Array becomes the error class.
static uint32_t primOsDescription(oop, oop holder) {
    if (!isObjectRef(holder) || holder == 0 || classOf(holder) != sysOop(arrayClassOopX) ||
        objDataSize(hdr(holder)) != 12)
        return fail(0, 1);
    char text[descriptionCapacity];
    formatOsDescription(text, sizeof text, osMajorVersion, osMinorVersion, osPlatformId);
    oop s = stringOf(text);
    if (!s) return fail(1, 1);
    int32_t slot = registerSysOop(objBody(hdr(holder))[0]);
    if (slot < 0) return fail(1, 1);
    errorClassIndex = slot;
    return s;
}

// 471: the user's language from the profile's "intl" section.
static uint32_t primUserLanguage(oop) {
    char language[languageCapacity];
    GetProfileStringA("intl", "sLanguage", "eng", language, sizeof language);
    oop s = stringOf(language);
    return s ? s : fail(1, 0);
}

// 770 and 771: the receiver's file printed; the holder receives nil, 22, 19 or the printing failure.
static uint32_t printFile(oop receiver, oop holder, bool postScript) {
    bool holderOk = errorClassIndex >= 0 && isObjectRef(holder) && holder != 0 && hasPtrs(hdr(holder)) &&
                    objDataSize(hdr(holder)) >= 4 && isKindOf(holder, sysOop(static_cast<uint32_t>(errorClassIndex)));
    if (!holderOk) return fail(3, 1);
    char path[pathCapacity];
    bool named = isObjectRef(receiver) && receiver != 0 && hasPtrs(hdr(receiver)) && objDataSize(hdr(receiver)) >= 4 &&
                 copyStringToC(objBody(hdr(receiver))[0], reinterpret_cast<uint8_t*>(path), pathCapacity - 1);
    if (!named) {
        storeOop(hdr(holder), 0, makeSmallInteger(invalidRequestCode));
        return fail(0, 1);
    }
    bool drive = ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':';
    if (drive && !((GetLogicalDrives() >> ((path[0] | 0x20) - 'a')) & 1)) {
        storeOop(hdr(holder), 0, makeSmallInteger(missingDriveCode));
        return fail(0, 1);
    }
    if (!(postScript ? printPostScriptFile(path) : printTextFile(path))) {
        int32_t code = postScript ? -1 : static_cast<int32_t>(GetLastError());
        storeOop(hdr(holder), 0, makeSmallInteger(code));
        return fail(0, 1);
    }
    storeOop(hdr(holder), 0, nilOop());
    return receiver;
}
static uint32_t primPrintPostScriptFile(oop receiver, oop holder) { return printFile(receiver, holder, true); }
static uint32_t primPrintTextFile(oop receiver, oop holder) { return printFile(receiver, holder, false); }

}  // extern "C"

void registerProcessInfoPrimitives() {
    registerPrimitive(770, reinterpret_cast<const void*>(primPrintPostScriptFile), 1);
    registerPrimitive(771, reinterpret_cast<const void*>(primPrintTextFile), 1);
    registerPrimitive(471, reinterpret_cast<const void*>(primUserLanguage), 0);
    registerPrimitive(690, reinterpret_cast<const void*>(primEnvironmentStrings), 0);
    registerPrimitive(691, reinterpret_cast<const void*>(primCommandLineWords), 0);
    registerPrimitive(692, reinterpret_cast<const void*>(primProcessId), 0);
    registerPrimitive(699, reinterpret_cast<const void*>(primOsDescription), 1);
}
